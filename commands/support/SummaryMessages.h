// The catalogue messages of qxsummary: its usage, help, and the checks of its report, section and date words.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kSummaryMessages.
namespace summarymsg {

inline constexpr CatalogMessage BadReport{
    16, 4,
    "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: all, resource, throughput, "
    "avgthroughput,\n minthroughput, maxthroughput, numeric.\n"};
inline constexpr CatalogMessage MissingDate{16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n"};
inline constexpr CatalogMessage BadRange{16, 6, "%1$s: 2512-313 The date range specified is not valid.\n"};
inline constexpr CatalogMessage BadSection{
    16, 7,
    "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: all, user, group, class, "
    "account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n"};
inline constexpr CatalogMessage Usage{
    16, 8,
    "%1$s: Usage: qxsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
    "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] "
    "[-c <class>] [-u <user>] [<filelist>]\n"};
inline constexpr CatalogMessage DateForms{16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n"};
inline constexpr CatalogMessage Options{
    16, 13,
    "Options:\n\n"
    " -?  Provides a short usage message.\n\n"
    " -H  Provides extended help information.\n\n"
    " -v  Outputs the name of the command, release number, service level,\n"
    "     service level date, and operating system used to build the command.\n\n"
    " -x  Provides extended information; meaningful only with -l. It needs\n"
    "     the recording of accounting data (\"ACCT = A_ON A_DETAIL\" in the\n"
    "     Quorx_config file).\n\n"
    " -l  Specifies that the long form of output is displayed.\n\n"
    " -s  The range of start (queue) dates. A job is reported when at least\n"
    "     one of its steps falls within it. A date is MM/DD/YYYY or a count\n"
    "     of seconds since 1970. The default is all data.\n\n"
    " -e  The range of end (completion) dates, with the same rules.\n\n"
    " -u user\n     The user whose accounting data is reported.\n\n"
    " -c class\n     The class whose accounting data is reported.\n\n"
    " -g group\n     The Quorix group whose accounting data is reported.\n\n"
    " -G unixgroup\n     The UNIX group whose accounting data is reported.\n\n"
    " -a allocated\n     The host allocated to run the jobs, in short or long form.\n\n"
    " -r report\n     The report type: resource (CPU usage of all submitted jobs,\n"
    "     including those that did not run; the default), avgthroughput,\n"
    "     maxthroughput, minthroughput (average, maximum and minimum queue\n"
    "     time, run time and CPU time of jobs that ran), throughput (all\n"
    "     throughput reports), numeric (CPU times in seconds rather than\n"
    "     hours, minutes and seconds), all.\n\n"
    " -d section\n     The data sections: user, group, unixgroup, class, account, day,\n"
    "     week, month, jobid, jobname, allocated, all.\n\n"
    " -j host.jobid\n     The job: the submitting machine and the job id assigned by\n"
    "     \"qxsubmit\"; the whole host.jobid text is required.\n\n"
    " filelist\n     A blank-delimited list of history files; the default is the local\n"
    "     history file. The files given (rotated ones, or those of several\n"
    "     schedd machines) are summarised together.\n\n"};
inline constexpr CatalogMessage BadDate{
    16, 81, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n"};
inline constexpr CatalogMessage Line{15, 6, "%1$s\n"};

}  // namespace summarymsg

inline constexpr const CatalogMessage* kSummaryMessages[] = {
    &summarymsg::BadReport, &summarymsg::MissingDate, &summarymsg::BadRange, &summarymsg::BadSection,
    &summarymsg::Usage,     &summarymsg::DateForms,   &summarymsg::Options,  &summarymsg::BadDate,
    &summarymsg::Line};
