// The catalogue messages of the command support library and the command frame.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kSupportMessages.
namespace cmdmsg {

// Lists, checks and fatal exits.
inline constexpr CatalogMessage OutOfMemory{1, 9, "%1$s: 2512-010 Unable to allocate memory.\n"};
inline constexpr CatalogMessage BadJobId{
    12, 8, "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a Quorix job or job step.\n"};
inline constexpr CatalogMessage BadCategory{
    15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n"};
inline constexpr CatalogMessage DuplicateCategory{
    15, 85, "%1$s: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"};
inline constexpr CatalogMessage TooManyCategories{
    15, 900, "%1$s: No more than %2$d categories can be associated with the -f or -r option.\n"};
inline constexpr CatalogMessage Line{15, 6, "%1$s\n"};
inline constexpr CatalogMessage InternalErrors{7, 32, "%1$s: 2512-176 Internal errors detected. Exiting.\n"};
inline constexpr CatalogMessage NotAscii{
    15, 89,
    "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n"};

// The frame.
inline constexpr CatalogMessage Version{1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"};
inline constexpr CatalogMessage NoConfig{1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"};
inline constexpr CatalogMessage RequestSent{1, 73, "%1$s: request has been sent to Quorix.\n"};
inline constexpr CatalogMessage RequestNotSent{1, 74, "%1$s: request has not been sent to Quorix.\n"};
inline constexpr CatalogMessage NoCluster{5, 6, "%1$s: 2512-284 The cluster must be provided for -X for this command.\n"};
inline constexpr CatalogMessage ReservedWord{
    1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n"};
inline constexpr CatalogMessage NoMulticluster{15, 137, "%1$s: No multicluster environment found.\n"};
inline constexpr CatalogMessage UnknownCluster{
    15, 960, "%1$s: The cluster %2$s is not configured in this multicluster.\n"};

// Pieces of the assembled usage lines and of the extended help.
inline constexpr CatalogMessage UsageHead{1, 41, "Usage: %1$s"};
inline constexpr CatalogMessage UsageOpen{1, 42, " ["};
inline constexpr CatalogMessage UsageClose{1, 43, " ]"};
inline constexpr CatalogMessage UsageBraceOpen{1, 44, " {"};
inline constexpr CatalogMessage UsageBraceClose{1, 45, " }"};
inline constexpr CatalogMessage UsageH{1, 46, " -H"};
inline constexpr CatalogMessage UsageOr{1, 47, " |"};
inline constexpr CatalogMessage UsageQuery{1, 48, " -?"};
inline constexpr CatalogMessage UsageV{1, 49, " -v"};
inline constexpr CatalogMessage UsageQ{1, 65, " -q"};
inline constexpr CatalogMessage UsageJobstep{1, 69, " jobstep"};
inline constexpr CatalogMessage UsageJobsteplist{1, 104, " jobsteplist"};
inline constexpr CatalogMessage HelpOptions{1, 61, "Options:"};
inline constexpr CatalogMessage HelpQuery{1, 63, " -?  Provides a short usage message."};
inline constexpr CatalogMessage HelpH{1, 62, " -H  Provides extended help information."};
inline constexpr CatalogMessage HelpV{
    1, 119,
    " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
    "system used to build the command."};
inline constexpr CatalogMessage HelpQ{1, 66, " -q  Specifies quiet mode: print no messages other than error messages."};

}  // namespace cmdmsg

inline constexpr const CatalogMessage* kSupportMessages[] = {
    &cmdmsg::OutOfMemory,    &cmdmsg::BadJobId,       &cmdmsg::BadCategory,      &cmdmsg::DuplicateCategory,
    &cmdmsg::TooManyCategories, &cmdmsg::Line,        &cmdmsg::InternalErrors,   &cmdmsg::NotAscii,
    &cmdmsg::Version,        &cmdmsg::NoConfig,       &cmdmsg::RequestSent,      &cmdmsg::RequestNotSent,
    &cmdmsg::NoCluster,      &cmdmsg::ReservedWord,   &cmdmsg::NoMulticluster,   &cmdmsg::UsageHead,
    &cmdmsg::UsageOpen,      &cmdmsg::UsageClose,     &cmdmsg::UsageBraceOpen,   &cmdmsg::UsageBraceClose,
    &cmdmsg::UsageH,         &cmdmsg::UsageOr,        &cmdmsg::UsageQuery,       &cmdmsg::UsageV,
    &cmdmsg::UsageQ,         &cmdmsg::UsageJobstep,   &cmdmsg::UsageJobsteplist, &cmdmsg::HelpOptions,
    &cmdmsg::HelpQuery,      &cmdmsg::HelpH,          &cmdmsg::HelpV,            &cmdmsg::HelpQ,
    &cmdmsg::UnknownCluster,
};

// Printed through the message printer with mask 1: no catalogue entry.
inline constexpr const char* kAnyIsReserved = "The reserved word \"%1$s\" is not a valid value for -X for this command.\n";
