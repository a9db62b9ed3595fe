// The catalogue messages of qxconfig: its usage, the database initialisation and the keyword listing.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kConfigDbMessages.
namespace configdbmsg {

inline constexpr CatalogMessage Usage{
    61, 21,
    "%1$s: Usage: qxconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] {-d "
    "keywords ... | -c keyword=value ...}\n"};
inline constexpr CatalogMessage Help{
    61, 22,
    "Options:\n\n"
    " -?          Provides a short usage message.\n\n"
    " -H          Provides extended help information.\n\n"
    " -v          Outputs the name of the command, release number, service level,\n"
    "             service level date, and operating system used to build the command.\n\n"
    " -q          Quiet mode for initialization database procedure.\n\n"
    " -i          Initializes the configuration database.\n\n"
    " -f config_file_list\n"
    "             Is a blank-delimited list of configuration files which are used\n"
    "             to initialize the database\n\n"
    " -t topology_file\n"
    "             Specifies an Drovix Cluster Configuration file.\n\n"
    " -h hostlist\n"
    "             Is a blank-delimited list of machines.\n\n"
    " -d keywords\n"
    "             Displays the value set for the specified keywords for the machines set in the\n"
    "             -h option. If no machine is specified, the value of the default\n"
    "             machine is displayed.\n\n"
    " -c keyword=value\n"
    "             Changes the value of the keyword to the new value provided. The change applies\n"
    "             to machines specified by the -h option. If no machine is specified, the change\n"
    "             applies to the default machine.\n"};
inline constexpr CatalogMessage Incompatible{
    1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n"};
inline constexpr CatalogMessage NotRoot{32, 31, "%1$s: 2539-615 The %2$s command must be run as root.\n"};
inline constexpr CatalogMessage CannotStat{1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n"};
inline constexpr CatalogMessage NoDsn{
    59, 11,
    "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will contain Quorix "
    "database tables.\n"};
// Its own number: 1 55 is a usage piece of the job commands.
inline constexpr CatalogMessage CannotCreate{59, 901, "%1$s: 2512-409 unable to create file %2$s.\n"};
inline constexpr CatalogMessage NoConnection{
    59, 1, "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n"};
inline constexpr CatalogMessage NoPoolConnection{
    59, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n"};
inline constexpr CatalogMessage Creating{61, 4, "Quorix tables are being created in the %1$s database.\n"};
inline constexpr CatalogMessage Replacing{
    61, 6,
    "The database specified, %1$s, already contains Quorix configuration data.\nAll configuration data in the Quorix "
    "tables is replaced.\n"};
inline constexpr CatalogMessage ReplaceQuestion{
    61, 5,
    "The database specified, %1$s, already contains Quorix configuration data.\nDo you want to replace the Quorix "
    "configuration data? (y/n): "};
inline constexpr CatalogMessage NoFiles{
    59, 12, "%1$s: 2544-012 No configuration files are found for initializing the database.\n"};
inline constexpr CatalogMessage Initializing{
    61, 8, "Initializing configuration data in the Quorix tables from the following file or files:\n%1$s\n"};
inline constexpr CatalogMessage ContinueQuestion{
    61, 7,
    "Initializing configuration data in the Quorix tables from the following file or files:\n%1$s\nContinue? (y/n): "};
inline constexpr CatalogMessage EnterYN{61, 9, "Enter y or n: "};
inline constexpr CatalogMessage Done{61, 1, "%1$s: The database initialization has completed.\n"};
inline constexpr CatalogMessage NotDone{61, 2, "%1$s: The database was not initialized.\n"};
inline constexpr CatalogMessage NoDbKey{
    59, 17, "%1$s: 2544-017 A value for the keyword QuorxDB is not specified in the master configuration file.\n"};
inline constexpr CatalogMessage DbFailed{61, 3, "%1$s: A database operation was not successful.\n"};
inline constexpr CatalogMessage ConfigErrors{
    59, 13, "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n"};
inline constexpr CatalogMessage MasterFileError{26, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n"};
inline constexpr CatalogMessage NoDefault{61, 14, "No configured default value has been set for %1$s.\n"};
inline constexpr CatalogMessage NoValue{61, 15, "No configured value has been set for %1$s on %2$s.\n"};
inline constexpr CatalogMessage HostValue{61, 16, "%1$s:%2$s = %3$s\n"};
inline constexpr CatalogMessage DefaultValue{61, 17, "%1$s = %2$s\n"};
inline constexpr CatalogMessage FromDefault{61, 18, "The configured default value: %1$s is used.\n"};
inline constexpr CatalogMessage FromGroup{61, 20, "The configured value from machine group %1$s %2$s is used.\n"};

}  // namespace configdbmsg

inline constexpr const CatalogMessage* kConfigDbMessages[] = {
    &configdbmsg::Usage,           &configdbmsg::Help,         &configdbmsg::Incompatible,
    &configdbmsg::NotRoot,         &configdbmsg::CannotStat,   &configdbmsg::NoDsn,
    &configdbmsg::CannotCreate,    &configdbmsg::NoConnection, &configdbmsg::NoPoolConnection,
    &configdbmsg::Creating,        &configdbmsg::Replacing,    &configdbmsg::ReplaceQuestion,
    &configdbmsg::NoFiles,         &configdbmsg::Initializing, &configdbmsg::ContinueQuestion,
    &configdbmsg::EnterYN,         &configdbmsg::Done,         &configdbmsg::NotDone,
    &configdbmsg::NoDbKey,         &configdbmsg::DbFailed,     &configdbmsg::ConfigErrors,
    &configdbmsg::MasterFileError, &configdbmsg::NoDefault,    &configdbmsg::NoValue,
    &configdbmsg::HostValue,       &configdbmsg::DefaultValue, &configdbmsg::FromDefault,
    &configdbmsg::FromGroup,
};
