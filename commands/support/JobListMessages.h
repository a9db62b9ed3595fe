// The catalogue messages of qxcancel, qxhold, qxprio, qxfavorjob and qxfavoruser.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kJobListMessages.
namespace joblistmsg {

// Holds the message texts of the five job-list commands as constants that pair a catalogue set and
// message number with a default printf format. Arguments are positional (%1$s, %2$s), so a
// translated text can use them in another order. The extended helps are joined at compile time
// from adjacent string literals: the command's synopsis, a common option block, its own options
// and, for commands that take jobs, a joblist paragraph. The two macros that supply the shared
// parts are undefined after the last help. The pointer table near the end must be kept in step
// with the constants by hand.
#define QX_HELP_COMMON                                                                                         \
    "\nOptions:\n\n"                                                                                           \
    " -?  Provides a short usage message.\n\n"                                                                 \
    " -H  Provides extended help information.\n\n"                                                             \
    " -v  Outputs the name of the command, release number, service level,\n"                                 \
    "     service level date, and operating system used to build the command.\n\n"                           \
    " -q  Specifies quiet mode: print no messages other than error messages.\n\n"
// The verb must be a string literal, because it is joined to its neighbours by the preprocessor's
// output; a variable would not compile. "cancelled" gives "jobs or job steps to be cancelled, each
// in the". The paragraph ends with a blank line, so more text may follow it, as in CancelHelp.
#define QX_HELP_JOBLIST(verb)                                                                                  \
    " joblist\n"                                                                                               \
    "     Is a blank-delimited list of jobs or job steps to be " verb ", each in the\n"                          \
    "     form host.jobid.stepid: host defaults to the local machine, jobid is\n"                               \
    "     required, and stepid defaults to all steps of the job.\n\n"

// qxcancel (set 5).
inline constexpr CatalogMessage CancelUsage{
    5, 1,
    "%1$s: Usage: qxcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n"};
// The synopsis is a second copy of the one in CancelUsage, so a changed option must be edited in
// both. -f is an alternative to the bracketed options, not an addition to them; in the request it
// becomes JobListParms::kForceCancel with the machines in hosts.
inline constexpr CatalogMessage CancelHelp{
    5, 2,
    "%1$s: Usage: qxcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n" QX_HELP_COMMON
    " -f hostlist\n"
    "     Forces all jobs running on the listed machines to be vacated and the\n"
    "     machines to be marked \"Down\". Use it only for machines that have gone\n"
    "     down and still show jobs in the queue, to clean up after a permanent\n"
    "     crash; clear the spool and execute directories of those machines before\n"
    "     they rejoin the cluster. Only a Quorix administrator may use it.\n\n"
    " -X cluster_name\n"
    "     Cancels the jobs in that remote cluster.\n\n"
    " -u userlist\n"
    "     With -h, cancels only these users' jobs on the listed machines; alone,\n"
    "     only their jobs monitored by the local machine.\n\n"
    " -h hostlist\n"
    "     Cancels all jobs monitored on the listed machines (further selected\n"
    "     by -u).\n\n" QX_HELP_JOBLIST("cancelled")
    " Note: when an administrator gives -h, all jobs the administrator submitted\n"
    " are cancelled unless -u is given too.\n"};
// Reports only that the request went out. Steps that could not be acted on have their own texts,
// NotActedOn and NoneActedOn.
inline constexpr CatalogMessage CancelSent{5, 3, "%1$s: Cancel command has been sent to the central manager.\n"};
// The synopsis shows each of the three lists as optional, so this text carries the rule that at
// least one of them is needed.
inline constexpr CatalogMessage NoLists{5, 4, "%1$s: 2512-282 A userlist, hostlist or joblist must be specified.\n"};
inline constexpr CatalogMessage CancelNotSent{
    5, 5, "%1$s: 2512-283 Cancel command has not been sent to the central manager.\n"};

// qxhold (set 12).
inline constexpr CatalogMessage HoldUsage{
    12, 1,
    "%1$s: Usage: qxhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n"};
// The joblist verb covers both directions because -r makes the same command release jobs. In the
// request the choice is a type code: 0 user hold, 1 system hold, 2 release. A job under both holds
// therefore needs two requests of type 2.
inline constexpr CatalogMessage HoldHelp{
    12, 2,
    "%1$s: Usage: qxhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n" QX_HELP_COMMON
    " -s  Puts the jobs in system hold. Only a Quorix administrator may use it.\n\n"
    " -r  Releases the jobs from hold. A job in both system and user hold needs\n"
    "     two releases; only a Quorix administrator can release a job from\n"
    "     system hold.\n\n"
    " -X cluster_name\n"
    "     Holds or releases the jobs in that remote cluster.\n\n"
    " -u userlist\n"
    "     With -h, holds or releases only these users' jobs on the listed\n"
    "     machines; alone, only their jobs monitored by the local machine.\n\n"
    " -h hostlist\n"
    "     Holds or releases all jobs monitored on the listed machines (further\n"
    "     selected by -u).\n\n" QX_HELP_JOBLIST("held or released")};
// There is no separate text for -r, so the wording says "Hold command" whichever direction was
// asked for.
inline constexpr CatalogMessage HoldSent{12, 3, "%1$s: Hold command has been sent to the central manager.\n"};
// Refuses just the -s option; OnlyAdministrator is the text that refuses a whole command.
inline constexpr CatalogMessage HoldSystemAdmin{
    12, 4, "%1$s: 2512-229 Only a Quorix administrator is permitted to use the -s option of this command.\n"};
// Number 6 follows 4 here. The numbers are keys into the catalogue, so they must not be closed up.
inline constexpr CatalogMessage HoldNotSent{
    12, 6, "%1$s: 2512-231 Hold command has not been sent to the central manager.\n"};

// qxprio (set 13).
inline constexpr CatalogMessage PrioUsage{
    13, 1,
    "%1$s: Usage: qxprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n"};
// The two ways to set a priority differ in the request's type code: -p 50 is type 0 with value 50,
// while +10 and -10 are type 1 with the signed values 10 and -10. The range 0 to 100 is stated for
// -p only.
inline constexpr CatalogMessage PrioHelp{
    13, 2,
    "%1$s: Usage: qxprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n" QX_HELP_COMMON
    " -X cluster_name\n"
    "     Changes the priority of the jobs in that remote cluster.\n\n"
    " +integer | -integer\n"
    "     Raises or lowers the current priority of the jobs by that amount.\n\n"
    " -p priority\n"
    "     Is the new absolute priority; the valid range is 0 to 100, 0 the\n"
    "     lowest and 100 the highest.\n\n" QX_HELP_JOBLIST("changed")};
inline constexpr CatalogMessage PrioSent{13, 3, "%1$s: Priority command has been sent to the central manager.\n"};
inline constexpr CatalogMessage PrioNotSent{
    13, 4, "%1$s: 2512-243 Priority command has not been sent to the central manager.\n"};
// The sign and the number must form one argument: +5 is an adjustment, but the shell splits "+ 5"
// into two words.
inline constexpr CatalogMessage PrioBlank{
    13, 5,
    "%1$s: 2512-244 Blank space is not allowed between + or - sign and priority adjustment specification.\n"};

// qxfavorjob (set 10).
inline constexpr CatalogMessage FavorjobUsage{10, 1, "%1$s: Usage: qxfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"};
// Here -u is a plain switch, unlike the -u userlist of qxcancel and qxhold. It selects type code 1
// (unfavour) in place of 0.
inline constexpr CatalogMessage FavorjobHelp{
    10, 2,
    "%1$s: Usage: qxfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n" QX_HELP_COMMON
    " -u  Unfavours jobs that were favoured before: they are queued again by the\n"
    "     priority they had before.\n\n" QX_HELP_JOBLIST("favoured")};
inline constexpr CatalogMessage FavorjobSent{10, 3, "%1$s: Favorjob command has been sent to the central manager.\n"};
inline constexpr CatalogMessage FavorjobNotSent{
    10, 4, "%1$s: 2512-220 Favorjob command has not been sent to the central manager.\n"};

// qxfavoruser (set 11).
inline constexpr CatalogMessage FavoruserUsage{
    11, 1, "%1$s: Usage: qxfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"};
// Ends with its own userlist paragraph instead of QX_HELP_JOBLIST, because the operands are user
// names and have no host.jobid.stepid form.
inline constexpr CatalogMessage FavoruserHelp{
    11, 2,
    "%1$s: Usage: qxfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n" QX_HELP_COMMON
    " -u  Unfavours users that were favoured before; without it the users' jobs\n"
    "     are favoured.\n\n"
    " userlist\n"
    "     Is a blank-delimited list of users.\n"};
inline constexpr CatalogMessage FavoruserSent{
    11, 3, "%1$s: Favoruser command has been sent to the central manager.\n"};
inline constexpr CatalogMessage FavoruserNotSent{
    11, 4, "%1$s: 2512-225 Favoruser command has not been sent to the central manager.\n"};

#undef QX_HELP_JOBLIST
#undef QX_HELP_COMMON

// Shared by the family (set 1 and set 8).
inline constexpr CatalogMessage JobIdsWithNames{
    1, 13, "%1$s: 2512-019 Job ids must not be specified when host or user names are also specified.\n"};
inline constexpr CatalogMessage OnlyAdministrator{
    1, 18, "%1$s: 2512-025 Only the Quorix administrator is permitted to issue this command.\n"};
// Wider than OnlyAdministrator, since a job's owner is accepted too. The command name is needed
// twice, as the prefix and as %2$s inside the sentence.
inline constexpr CatalogMessage NotAuthorized{
    1, 38,
    "%1$s: You are not authorized to issue this command. Only the owner of the job or the Quorix administrator may "
    "issue the %2$s command.\n"};
// Takes three strings: the prefix, the feature that is enabled and the keyword that lacks a value.
inline constexpr CatalogMessage SecurityKeyword{
    8, 34,
    "%1$s: 2512-191 %2$s is enabled for this Quorix cluster. The %3$s keyword of the configuration file must be "
    "assigned a value.\n"};
// Takes four strings; %3$s says what sort of group it is and %4$s names it. Leaving one out is
// undefined behaviour in a printf-style call.
inline constexpr CatalogMessage SecurityGroup{
    8, 35,
    "%1$s: 2512-193 %2$s is enabled for this Quorix cluster. Only members of the %3$s group %4$s are permitted to "
    "issue this command.\n"};

// Cancel and hold: what the central manager could not act on.
inline constexpr CatalogMessage NotActedOn{
    1, 200,
    "%1$s: 2512-930 Nothing was done to %2$s: there is no such job or step, it is not yours to change, or it is "
    "not in a state this command changes.\n"};
// Names no target, unlike NotActedOn: it is the text for a request that changed no step at all.
inline constexpr CatalogMessage NoneActedOn{1, 201, "%1$s: 2512-931 No job step was acted on.\n"};

}  // namespace joblistmsg

// A constant that is added above but not listed here escapes the comparison with the catalogue
// file. Inline constexpr objects have one address in the whole program, so these pointers are the
// same in every source file that includes the header.
inline constexpr const CatalogMessage* kJobListMessages[] = {
    &joblistmsg::CancelUsage,     &joblistmsg::CancelHelp,       &joblistmsg::CancelSent,
    &joblistmsg::NoLists,         &joblistmsg::CancelNotSent,    &joblistmsg::HoldUsage,
    &joblistmsg::HoldHelp,        &joblistmsg::HoldSent,         &joblistmsg::HoldSystemAdmin,
    &joblistmsg::HoldNotSent,     &joblistmsg::PrioUsage,        &joblistmsg::PrioHelp,
    &joblistmsg::PrioSent,        &joblistmsg::PrioNotSent,      &joblistmsg::PrioBlank,
    &joblistmsg::FavorjobUsage,   &joblistmsg::FavorjobHelp,     &joblistmsg::FavorjobSent,
    &joblistmsg::FavorjobNotSent, &joblistmsg::FavoruserUsage,   &joblistmsg::FavoruserHelp,
    &joblistmsg::FavoruserSent,   &joblistmsg::FavoruserNotSent, &joblistmsg::JobIdsWithNames,
    &joblistmsg::OnlyAdministrator, &joblistmsg::NotAuthorized,  &joblistmsg::SecurityKeyword,
    &joblistmsg::SecurityGroup,   &joblistmsg::NotActedOn,       &joblistmsg::NoneActedOn,
};

// Printed without the catalogue (mask 1).
inline constexpr const char* kCancelNeedsHosts =
    "%1$s: The hostlist must be specified when the cluster name and the userlist are specified.\n";
// Covers the same case as kCancelNeedsHosts, -X and -u without -h, but the wording differs, so the
// two cannot share one constant. With no set or message number, neither fits in the table above.
inline constexpr const char* kHoldNeedsHosts =
    "%1$s: The hostlist is not specified when the cluster name and the userlist are specified.\n";
