// The catalogue messages of qxctl: its usage lines, the keyword checks and what it says of each machine.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kCtlMessages.
namespace ctlmsg {

// The two numbers select the catalogue entry, and the text is the default for that entry.
// Arguments are positional: in every text here %1$s opens the line as the prefix before the colon,
// and %2$s onward follow the order of the call. A caller must therefore pass as many strings as
// the highest position used.
inline constexpr CatalogMessage ShortUsage{
    8, 7, "%1$s: Usage: qxctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"};
// The first line of this text repeats ShortUsage word for word, so a change to the options has to
// be made in both. The adjacent literals join into one string, and the tabs and the blank line are
// part of it.
inline constexpr CatalogMessage LongUsage{
    8, 15,
    "%1$s: Usage: qxctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
    "\t-H means \"display usage\"\n"
    "\t-v means \"display command version\"\n"
    "\t-q means \"display error messages only\"\n"
    "\t-g means \"send command to all machines in the cluster\"\n"
    "\t-h means \"send command to <hostname>\"\n\n"
    "\tWhere <keyword> is one of\n"
    "\t\t\"version\"\n"
    "\t\t\"start [drained]\"\n"
    "\t\t\"stop\"\n"
    "\t\t\"recycle\"\n"
    "\t\t\"reconfig\"\n"
    "\t\t\"dumplogs\"\n"
    "\t\t\"flush\"\n"
    "\t\t\"suspend\"\n"
    "\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n"
    "\t\t\"resume [schedd | startd [<classlist> | allclasses]]\"\n"
    "\t\t\"purge <machinelist>\"\n"
    "\t\t\"capture <eventname>\"\n"
    "\t\t\"ckconfig\"\n"
    "\t\t\"rmshm\"\n"};
// %2$s is the option refused and %3$s the already joined list of the options it clashes with.
inline constexpr CatalogMessage Incompatible{
    15, 901, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n"};
// %2$s is the value typed and %3$s what it was given for, so "abc" and "drain" give: "abc" is not
// valid for "drain".
inline constexpr CatalogMessage InvalidInput{
    1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n"};
// The wording promises that nothing went out, so it fits only a path that ends before the send.
inline constexpr CatalogMessage NoPurgeList{8, 8, "%1$s: 2512-181 No machinelist specified for purge. Command was not sent.\n"};
inline constexpr CatalogMessage BadKeyword{8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n"};
inline constexpr CatalogMessage NoEventName{
    8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n"};
// %2$s is the security mechanism and %3$s the keyword that has no value.
inline constexpr CatalogMessage NoGroupValue{
    8, 34,
    "%1$s: 2512-191 %2$s is enabled for this Quorix cluster. The %3$s keyword of the configuration file must be "
    "assigned a value.\n"};
// %3$s is the kind of group and %4$s its name, in that order.
inline constexpr CatalogMessage NotInGroup{
    8, 35,
    "%1$s: 2512-193 %2$s is enabled for this Quorix cluster. Only members of the %3$s group %4$s are permitted to "
    "issue this command.\n"};
// The newline inside the text starts a second output line, which carries no command prefix.
inline constexpr CatalogMessage NoAdminList{
    1, 8, "%1$s: 2512-007 QUORX_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n"};
inline constexpr CatalogMessage NotAdmin{1, 18, "%1$s: 2512-025 Only the Quorix administrator is permitted to issue this command.\n"};
inline constexpr CatalogMessage FileNotFound{1, 26, "%1$s: 2512-034 File %2$s not found.\n"};
// %3$s is the value as configured and %4$s the program that was looked for; both must be passed
// even when they are equal.
inline constexpr CatalogMessage NoRsh{
    26, 181,
    "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not found on the "
    "system.  Please verify that the full path name of the executable is specified.\n"};
inline constexpr CatalogMessage Attempting{8, 2, "%1$s: Attempting to start Quorix on host %2$s\n"};
inline constexpr CatalogMessage Sent{8, 3, "%1$s: Sent %2$s command to host %3$s\n"};
inline constexpr CatalogMessage NotInMachineList{8, 5, "%1$s: Host name %2$s not in machine list.\n"};
inline constexpr CatalogMessage NotStarting{8, 6, "%1$s: Not starting Quorix on %2$s.\n"};
// Takes the command before the host, the same order as Sent; Attempting takes the host alone.
inline constexpr CatalogMessage SendError{8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n"};
inline constexpr CatalogMessage NoMachineObject{8, 14, "%1$s: 2512-188 Error allocating machine object for %2$s.\n"};
// Its own number: 8 6 is the "Not starting" line.
inline constexpr CatalogMessage Unreachable{8, 903, "%1$s: Unable to reach host %2$s.\n"};
// %2$s is the reason for the failed read.
inline constexpr CatalogMessage NoRegisteredHosts{
    8, 904, "%1$s: The hosts registered in the configuration database cannot be read: %2$s\n"};

}  // namespace ctlmsg

// Only messages listed here are reached through the table, so a new constant above needs its
// address added or its default text goes uncompared.
inline constexpr const CatalogMessage* kCtlMessages[] = {
    &ctlmsg::ShortUsage,   &ctlmsg::LongUsage,   &ctlmsg::Incompatible,    &ctlmsg::InvalidInput,
    &ctlmsg::NoPurgeList,  &ctlmsg::BadKeyword,  &ctlmsg::NoEventName,     &ctlmsg::NoGroupValue,
    &ctlmsg::NotInGroup,   &ctlmsg::NoAdminList, &ctlmsg::NotAdmin,        &ctlmsg::FileNotFound,
    &ctlmsg::NoRsh,        &ctlmsg::Attempting,  &ctlmsg::Sent,            &ctlmsg::NotInMachineList,
    &ctlmsg::NotStarting,  &ctlmsg::SendError,   &ctlmsg::NoMachineObject, &ctlmsg::Unreachable,
    &ctlmsg::NoRegisteredHosts,
};
