// The catalogue messages of the reservation commands qxqres, qxmkres, qxchres, qxrmres and qxbind.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kReservationMessages. An entry several commands
// word alike is one message here.
namespace resmsg {

// Usage pieces of set 1 and set 42.
inline constexpr CatalogMessage UsageS{1, 51, " -s"};
// The leading blank is part of the piece, so a usage line is built by appending pieces with
// nothing between them: " -l" followed by " -W" gives " -l -W". A piece written without the blank
// would run into the one before it. None of the pieces ends in a newline, so ending or wrapping
// the line is left to whoever joins them.
inline constexpr CatalogMessage UsageL{1, 54, " -l"};
inline constexpr CatalogMessage UsageW{1, 67, " -W"};
// Where both cases of a letter are options, the names tell them apart by meaning rather than by
// case: UsageB is -b and UsageBp is -B, UsageG is -g and UsageGroups is -G, UsageRaw is -r and
// UsageR is -R. Check the text as well as the name before using one.
inline constexpr CatalogMessage UsageB{1, 81, " -b"};
inline constexpr CatalogMessage UsageD{1, 82, " -d"};
inline constexpr CatalogMessage UsageE{1, 83, " -e"};
inline constexpr CatalogMessage UsageF{1, 84, " -f"};
inline constexpr CatalogMessage UsageG{1, 85, " -g"};
inline constexpr CatalogMessage UsageHost{1, 86, " -h"};
inline constexpr CatalogMessage UsageI{1, 87, " -i"};
inline constexpr CatalogMessage UsageJ{1, 88, " -j"};
inline constexpr CatalogMessage UsageM{1, 89, " -m"};
inline constexpr CatalogMessage UsageN{1, 90, " -n"};
inline constexpr CatalogMessage UsageO{1, 91, " -o"};
inline constexpr CatalogMessage UsageRaw{1, 92, " -r"};
inline constexpr CatalogMessage UsageT{1, 93, " -t"};
inline constexpr CatalogMessage UsageU{1, 94, " -u"};
inline constexpr CatalogMessage UsageHostFile{1, 95, " -F"};
inline constexpr CatalogMessage UsageGroups{1, 96, " -G"};
inline constexpr CatalogMessage UsageR{1, 97, " -R"};
inline constexpr CatalogMessage UsageUsers{1, 98, " -U"};
// From here on the pieces are mostly the words that stand for an option's value rather than
// options themselves. Flag and value are separate entries, so one word can follow different flags:
// " -b" and " begin_time" join to " -b begin_time".
inline constexpr CatalogMessage UsageBeginTime{1, 99, " begin_time"};
inline constexpr CatalogMessage UsageBindingMethod{1, 100, " binding_method"};
inline constexpr CatalogMessage UsageEndTime{1, 101, " end_time"};
inline constexpr CatalogMessage UsageExpiration{1, 102, " expiration"};
inline constexpr CatalogMessage UsageUser{1, 103, " user"};
inline constexpr CatalogMessage UsageHostlist{1, 105, " hostlist"};
inline constexpr CatalogMessage UsageUserlist{1, 106, " userlist"};
inline constexpr CatalogMessage UsageGrouplist{1, 107, " grouplist"};
inline constexpr CatalogMessage UsageGroup{1, 108, " group"};
inline constexpr CatalogMessage UsageJobstepWord{1, 109, " jobstep"};
inline constexpr CatalogMessage UsageJcf{1, 110, " job_command_file"};
inline constexpr CatalogMessage UsageHostFileWord{1, 111, " host_file"};
// A reserved word the user types literally, not a placeholder like " hostlist". The same holds for
// " yes", " no" and " free", so a change to one of these words also touches the help paragraphs
// that quote it.
inline constexpr CatalogMessage UsageAll{1, 112, " all"};
inline constexpr CatalogMessage UsageYes{1, 113, " yes"};
inline constexpr CatalogMessage UsageNo{1, 114, " no"};
// The sign has its own leading blank and no trailing one. Joined to a value word it reads " +
// userlist", because the value word brings its own blank.
inline constexpr CatalogMessage UsagePlus{1, 116, " +"};
inline constexpr CatalogMessage UsageMinus{1, 117, " -"};
inline constexpr CatalogMessage UsageReservation{1, 118, " reservation"};
inline constexpr CatalogMessage UsageReservationId{42, 1, " reservation_id"};
inline constexpr CatalogMessage UsageStartTime{42, 2, " start_time"};
inline constexpr CatalogMessage UsageDuration{42, 3, " duration"};
inline constexpr CatalogMessage UsageNodes{42, 4, " number_of_nodes"};
inline constexpr CatalogMessage UsageResList{42, 5, " reservationlist"};
// Same text as UsageBpList but a different catalogue number, 12 against 14. Each number is an
// entry of its own to be matched, so the two cannot be folded into one constant without dropping
// an entry.
inline constexpr CatalogMessage UsageBpListHelp{42, 12, " base_partition_list"};
inline constexpr CatalogMessage UsageBp{42, 13, " -B"};
inline constexpr CatalogMessage UsageBpList{42, 14, " base_partition_list"};
inline constexpr CatalogMessage UsageC{42, 15, " -c"};
inline constexpr CatalogMessage UsageCnodes{42, 16, " number_of_zb_cnodes"};
inline constexpr CatalogMessage UsageFree{42, 17, " free"};

// Shared help paragraphs.
inline constexpr CatalogMessage HelpW{
    1, 68, " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry."};
// Like HelpW, this line carries its own flag. Most of the other help paragraphs start with the
// description alone and rely on the flag being printed before them, so printing " -m" ahead of
// this one would show the flag twice.
inline constexpr CatalogMessage HelpBindM{1, 72, " -m  Specifies binding method: soft or firm."};
// Continues a paragraph that ends in "where:", such as MkHelpJ or BindHelpSteps, and explains the
// parts of the job step form given there. It leaves open whether stepid may be omitted, which lets
// it serve both the form that requires a stepid and the one that does not.
inline constexpr CatalogMessage HelpStepParts{
    42, 7,
    "     host   - The name of the schedd machine to which the job was\n              submitted. The default is the local "
    "machine.\n     jobid  - The job ID assigned to the job when it was submitted. The\n              jobid is "
    "required.\n     stepid - The step ID assigned to the job step when it was submitted."};
// Indented to sit under the continuation lines of HelpStepParts, so it reads as one more sentence
// about stepid. It agrees with the form [host.]jobid.stepid of MkHelpJ and ChHelpJ, and would
// contradict BindHelpSteps, where stepid stands in brackets.
inline constexpr CatalogMessage HelpStepRequired{42, 8, "              The stepid is required."};
inline constexpr CatalogMessage HelpStepTorrix{
    42, 18,
    "     If the job step is of type torrix, then only Torrix c-nodes\n     will be reserved to satisfy the Torrix "
    "resource requirements\n     of the job step."};
// The counterpart of HelpStepParts for reservation IDs. It explains host, rid and r but not oid,
// the extra part that BindHelpId allows in its form.
inline constexpr CatalogMessage HelpIdParts{
    42, 19,
    "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default is "
    "the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
    "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional."};

// Refusals shared by the commands.
inline constexpr CatalogMessage NotCompatible{1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n"};
// For one option against several: %2$s is a single option and %3$s a ready-made list, since the
// sentence says "options". NotCompatible is the form for exactly two. With qxmkres, -n and "-h -j"
// this one reads "qxmkres: 2512-039 The -n option is not compatible with the -h -j options."
inline constexpr CatalogMessage NotCompatibleAny{1, 31, "%1$s: 2512-039 The %2$s option is not compatible with the %3$s options.\n"};
inline constexpr CatalogMessage ScaleAcrossMain{
    1, 164, "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this command.\n"};
// The order of the arguments carries the meaning: %2$s is the option that is missing its partner's
// company and %3$s the one it has to accompany. Swapped, the sentence still reads well but states
// the opposite dependency.
inline constexpr CatalogMessage MustGoWith{1, 690, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n"};
// The option letter is fixed in the text, so this fits only a host list given with -h. A list read
// for another option needs NoValue, which takes the option as an argument.
inline constexpr CatalogMessage NoHostlist{
    14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"};
// Tied to -u in the same way. For -U the general NoValue is the fitting one: with "userlist", "A
// userlist" and "-U" it gives "No userlist was specified. A userlist is required with the -U
// option."
inline constexpr CatalogMessage NoUserlist{
    14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"};
// A closing summary that names none of the hosts at fault. Whatever identifies a single bad name
// has to be reported separately. BadUserList, BadGroupList, BadResList and BadBpList work the same
// way.
inline constexpr CatalogMessage BadHostList{
    14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n"};
inline constexpr CatalogMessage BadUserList{
    14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n"};
// BadFullId has the same sentence but the number 2512-870 where this one has 2512-252. The printed
// numbers differ, so the two are not interchangeable to anyone who looks a message up by its
// number.
inline constexpr CatalogMessage BadResList{
    14, 631, "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n"};
// The daemon's name and its host are separate arguments, in that order, so the text is not bound
// to one daemon.
inline constexpr CatalogMessage ReceiveFailed{
    15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n"};
// The minimum is a long (%2$ld) and counts minutes, the unit in which MkHelpD and LDuration also
// express a duration. The limit is passed in, so the text does not change when the limit does.
inline constexpr CatalogMessage MinDuration{43, 2, "%1$s: 2512-847 Duration of at least %2$ld minutes must be specified.\n"};
// %3$s carries its article where the refusal has one ("A userlist").
inline constexpr CatalogMessage NoValue{43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n"};
inline constexpr CatalogMessage BadGroupList{
    43, 4, "%1$s: 2512-849 Encountered one or more errors while processing the list of group names.\n"};
// Like MinDuration it takes its limit as a long, so no node count is written into the text.
inline constexpr CatalogMessage MinNodes{43, 7, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n"};
// NotDone further down has the same text and even the same 2512-867, but it is entry 22 of set 45
// where this is entry 22 of set 43. Both defaults are compared with their own entries, so an edit
// to the wording has to be made in both. %2$s is the name of the call and %3$s what it returned.
inline constexpr CatalogMessage ChangeNotDone{43, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n"};
// Names no option, unlike NotCompatible and NotCompatibleAny. Prefer those where the clashing
// options are known, since this one leaves the user to find them.
inline constexpr CatalogMessage Incompatible{43, 23, "%1$s: 2512-868 Incompatible options specified.\n"};
inline constexpr CatalogMessage IdRequired{43, 24, "%1$s: 2512-869 Reservation ID is required.\n"};
inline constexpr CatalogMessage BadFullId{
    43, 25, "%1$s: 2512-870 Encountered one or more errors while processing the list of reservation IDs.\n"};
// One text for two mistakes: no argument after the option, or an argument written without the
// blank that must separate it from the option.
inline constexpr CatalogMessage MissingArgument{
    43, 27, "%1$s: 2512-872 The argument for the %2$s option is missing or missing a blank.\n"};
// Covers both kinds of start time, because the same option takes either. The one-time form is a
// clock time with an optional date; the recurring form is five crontab fields. "30 8 * * 1", for
// example, is minute 30 of hour 8 on any day of any month that is a Monday, so 08:30 every Monday.
inline constexpr CatalogMessage BadStartTime{
    43, 30,
    "%1$s: 2512-846 Either the start time was not specified or the time format is not valid.\n     For a one-time "
    "reservation, the start time must be specified using the format:\n     [mm/dd[/[cc]yy] ]HH:MM.\n\n     For a "
    "recurring reservation, the start time must be specified\n     using the crontab format of 'minute hour "
    "day_of_month month day_of_week'.\n"};
// The acceptable options arrive as one string in %2$s, so commands or clusters that offer
// different methods can share the entry. The caller has to format the list itself, separators
// included.
inline constexpr CatalogMessage NoMethod{
    45, 1,
    "%1$s: 2512-875 The method for reserving nodes and the associated data must be specified using one of the "
    "following options: %2$s.\n"};
// Carries the return value of qx_make_reservation() as a string, so a numeric code has to be
// turned into text or a name first. NotCreated reports the same outcome without any code.
inline constexpr CatalogMessage NotCreatedRc{
    45, 2, "%1$s: 2512-876 The reservation has not been created. qx_make_reservation() returns %2$s.\n"};
inline constexpr CatalogMessage NoBpList{
    45, 3,
    "%1$s: 2512-877 A base_partition_list was not specified. A base_partition_list is required with the -B option.\n"};
inline constexpr CatalogMessage BadBpList{
    45, 4, "%1$s: 2512-878 Encountered one or more errors while processing the list of base partition names.\n"};
// Has no message number and gives no reason, only the outcome. On its own it does not tell the
// user what to correct.
inline constexpr CatalogMessage NotCreated{45, 12, "%1$s: The reservation has not been created.\n"};
inline constexpr CatalogMessage NotDone{45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n"};
// For an outcome that is neither a success nor a refusal: the request may still be granted. It
// therefore must not be replaced by NotDone, which says the request could not be completed. %4$s
// is the command to check with; TimeoutNote names qxqres for that purpose.
inline constexpr CatalogMessage Undecided{
    45, 29, "%1$s: 2512-874 %2$s returns %3$s. Please use %4$s to check whether the request has been granted.\n"};
inline constexpr CatalogMessage BadBindId{
    47, 6,
    "%1$s: 2512-885 The ID of an existing reservation to which job steps are bound must be in the format "
    "[host.]rid[r[.oid]].\n"};
// The brackets nest, which gives four accepted shapes: HH:MM, mm/dd HH:MM, mm/dd/yy HH:MM and
// mm/dd/ccyy HH:MM. The century can appear only together with a year, and a year only together
// with month and day. There is no crontab form here, which sets it apart from BadStartTime.
inline constexpr CatalogMessage BadTime{
    49, 4, "%1$s: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n"};
// The two words are written into the text, as they are in HelpBindM and HelpM. A change to the
// accepted methods has to reach all three.
inline constexpr CatalogMessage BadMethod{51, 4, "%1$s: 2512-895 The binding method must be soft or firm.\n"};
// Also covers an expiration that was left out altogether, which BadTime does not mention.
inline constexpr CatalogMessage BadExpiration{
    51, 5,
    "%1$s: 2512-776 Either the expiration time was not specified or the time format is not valid.\n     The time "
    "should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n"};
// An expiration ends a series of occurrences, so it is refused where there is only one. HelpE
// limits the option to recurring reservations in the same way.
inline constexpr CatalogMessage OneTimeExpiration{
    51, 6, "%1$s: 2512-777 The expiration time cannot be set for a one-time reservation.\n"};
// Belongs to the optional start time that MkHelpT allows after the crontab string. With the
// schedule "30 8 * * 1", a first occurrence at 09:00, or on a Tuesday, is not a time the schedule
// produces.
inline constexpr CatalogMessage NotOnSchedule{
    51, 7,
    "%1$s: 2512-778 The start time specified for the first occurrence of a reservation does not correspond to a "
    "time that the reservation is to occur.\n"};

// qxmkres.
inline constexpr CatalogMessage Made{44, 1, "%1$s: The reservation %2$s has been successfully made.\n"};
// Entry 17 stands ahead of entry 3 because the paragraphs follow the order of the options, not of
// the numbers. The number is what ties a text to its catalogue entry, so moving a constant is
// harmless while renumbering it to suit its position is not.
inline constexpr CatalogMessage MkHelpT{
    44, 17,
    "     For a one-time reservation, specifies the start time\n     of the reservation using the format: "
    "[mm/dd[/[cc]yy] ] HH:MM.\n     Hours must be specified using a 24-hour clock.\n\n     For a recurring "
    "reservation, specifies the\n     frequency at which the reservation will occur using the\n     crontab format "
    "of 'minute hour day_of_month month day_of_week'.\n     This string can be optionally followed by a start time "
    "(as described previously\n     for  a one-time reservation) to indicate a start time for the first occurrence."};
inline constexpr CatalogMessage MkHelpD{44, 3, "     Specifies the duration of the reservation in minutes."};
inline constexpr CatalogMessage MkHelpN{
    44, 4,
    "     Specifies the number of nodes to reserve. For reserving a\n     number of Torrix c-nodes, see the -c option."};
// Two rules for success live side by side here: a named list fails as a whole if one node cannot
// be reserved, while the word free succeeds with at least one node. ChHelpH repeats the rule for
// free.
inline constexpr CatalogMessage MkHelpH{
    44, 5,
    "     Specifies a blank-delimited list of machines to reserve.\n     To reserve every node in the Quorix "
    "cluster,\n     the -h hostlist option will need to be used and if\n     any one of the nodes can not be "
    "reserved, the request will fail.\n     Specifying the reserved word free will reserve all machines\n     "
    "available for this reservation which currently have an active\n     Quorx_startd daemon. The reservation "
    "request will succeed\n     if at least one node can be included in the reservation."};
// Ends in "where:" and is incomplete without HelpStepParts and, since this form requires a stepid,
// HelpStepRequired.
inline constexpr CatalogMessage MkHelpJ{
    44, 6,
    "     Specifies the job step whose requirements will be used to\n     determine what resources to reserve. The job "
    "step must be in an\n     idle-like state and takes the form [host.]jobid.stepid where:"};
// ChHelpF describes the same option for a change. In both, the job is submitted first and its
// steps end up NotQueued if the request fails, so a failed request still leaves a job behind, and
// the text has to warn of it.
inline constexpr CatalogMessage MkHelpF{
    44, 7,
    "     Specifies the full path to a job_command_file that will be\n     submitted and the first job step used to "
    "determine what nodes to\n     reserve. All job steps will be bound to the reservation, or if the\n     "
    "reservation request fails, be placed in the NotQueued state.\n     The jobid of the newly created job will be "
    "displayed."};
inline constexpr CatalogMessage MkHelpU{
    44, 8,
    "     Specifies a blank-delimited list of users who can use the\n     reservation."};
inline constexpr CatalogMessage MkHelpG{
    44, 9,
    "     Specifies a blank-delimited list of Quorix groups whose users\n     can use the reservation."};
inline constexpr CatalogMessage MkHelpS{
    44, 10,
    "     Specifies whether SHARED mode is enabled. When enabled, the\n     reserved nodes may be used by job steps not "
    "bound to the\n     reservation once no bound job step is left to run."};
// For a recurring reservation the removal stops at the active occurrence. Without that sentence
// the option would read as if it ended the whole series.
inline constexpr CatalogMessage MkHelpI{
    44, 11,
    "     Specifies whether REMOVE_ON_IDLE mode is enabled. When enabled,\n     the reservation is removed as soon as no "
    "bound job step is left\n     to run. For a recurring\n     reservation, only the active occurrence will be "
    "removed."};
inline constexpr CatalogMessage MkHelpGroup{44, 12, "     Specifies the Quorix group that will own the reservation."};
// One long line without breaks of its own except the final newline, unlike the help paragraphs,
// which are wrapped by hand and indented. Any wrapping is left to the terminal or to the code that
// prints it.
inline constexpr CatalogMessage TimeoutNote{
    44, 13,
    "Note that it is possible for a time out to occur while this command is waiting for a response from the Quorix "
    "central manager. Even if a time out occurs or the command process is killed, the command may still succeed. To "
    "determine if the request has been granted, issue the qxqres command.\n"};
// The number asked for is a lower bound. A shape may hold more c-nodes than requested, so a size
// shown later in a listing can be larger than the one given with -c.
inline constexpr CatalogMessage HelpC{
    44, 14,
    "     Specifies the number of compute nodes to reserve in the\n     Torrix system.  No guarantees are made as to "
    "the shape\n     of the allocated resource for a given size. The only guarantee\n     is that the size of the "
    "allocated shape will be no smaller\n     than the requested size and as close to the requested size\n     as "
    "possible."};
// The file format part matches ChHelpHostFile word for word, but the outcome differs: here one
// node that cannot be reserved fails the request. That is why there are two entries. An edit to
// the format belongs in both, an edit to the last sentence in only one.
inline constexpr CatalogMessage MkHelpHostFile{
    44, 15,
    "     Specifies the name of a file containing a list of machines to reserve.\n     If the full path is not "
    "specified, then the current working directory\n     is assumed.  The format of the file is to have one host "
    "name per line.\n     It can also contain blank lines and comment lines.\n     Comment lines start with a "
    "'#'.\n     If any one of the nodes cannot be reserved, the request will fail."};
// The list in the file replaces all the machines, so there is no + or - form as with ChHelpH, and
// one reservable node is enough for success.
inline constexpr CatalogMessage ChHelpHostFile{
    44, 16,
    "     Specifies the name of a file containing a list of machines to reserve.\n     If the full path is not "
    "specified, then the current working directory\n     is assumed.  The format of the file is to have one host "
    "name per line.\n     It can also contain blank lines and comment lines.\n     Comment lines start with a "
    "'#'.\n     The host file is a full replacement of all the machines to be changed.\n     The reservation change "
    "request will succeed if at least one node\n     can be included in the reservation."};
// The method sets only the default. Either word still allows the other kind of binding, which the
// shorter HelpBindM does not say.
inline constexpr CatalogMessage HelpM{
    44, 18,
    "     Specifies the method that  will be used when job steps are bound to a\n     reservation. Possible options "
    "are:\n     firm: Use firm-binding by default, but allow soft-binding\n     soft: Use soft-binding by default, but "
    "allow firm-binding"};
inline constexpr CatalogMessage HelpE{
    44, 19,
    "     Specifies the expiration date for a recurring reservation using the format\n     [mm/dd[/[cc]yy]HH:MM. Hours "
    "must be specified using a 24-hour clock."};

// qxchres.
inline constexpr CatalogMessage ChHelpD{
    50, 2,
    "     Specifies a new duration for the reservation in minutes.\n     If duration is preceded by a + or -, the "
    "current duration\n     of the reservation is increased or decreased, respectively,\n     by the value "
    "specified."};
// A sign makes the number relative. With 4 nodes reserved, +2 asks for 6 and -1 for 3, while a
// plain 2 asks for 2 in total.
inline constexpr CatalogMessage ChHelpN{
    50, 3,
    "     Specifies a new request for the number of nodes to reserve.\n     If number_of_nodes is preceded by a + or "
    "-, the current\n     number of nodes in the reservation is increased or decreased,\n     respectively, by the "
    "value specified."};
// The sign before the list decides between adding, removing and replacing, which is why no host
// name in it may begin with + or -. The text ends in a newline and five blanks, unlike its
// neighbours, so what is printed next starts on an indented line.
inline constexpr CatalogMessage ChHelpH{
    50, 4,
    "     Specifies a change to the list of machines to be reserved.\n     When a blank-delimited hostlist is "
    "specified this indicates a\n     new list of hosts which are to be reserved. Specifying a + before\n     hostlist "
    "will add the listed machines to the reservation; - will remove\n     the listed machines. Note that when a "
    "hostlist is specified,\n     the first character of any hostname can not be + or -. Specifying\n     the "
    "reserved word free will reserve all machines available for this\n     reservation which currently have an "
    "active Quorx_startd daemon;\n     the reservation change request will succeed if at least one node can\n     be "
    "included in the reservation.\n     "};
inline constexpr CatalogMessage ChHelpJ{
    50, 5,
    "     Specifies a new request that a set of nodes or ZB c-nodes that the\n     job step can run on be reserved. The "
    "job step takes the form\n     [host.]jobid.stepid where:"};
inline constexpr CatalogMessage ChHelpF{
    50, 6,
    "     Specifies the full path to a new job_command_file that\n     will be submitted and the first job step used "
    "to determine what\n     resources to reserve. The jobid of the newly created job will be\n     displayed. All "
    "job steps will be bound to the reservation, or if\n     the modification request fails, be placed in the "
    "NotQueued state."};
// The sign applies to the list as a whole, not to single names, so users cannot be added and
// removed within one list. Without a sign the list replaces the old one.
inline constexpr CatalogMessage ChHelpU{
    50, 7,
    "     Specifies a new blank-delimited list of users who can use\n     the reservation. If the list of users is "
    "preceded by a + or -,\n     add those users to or remove those users from the existing\n     list of users that "
    "can use the reservation, respectively."};
inline constexpr CatalogMessage ChHelpG{
    50, 8,
    "     Specifies a new blank-delimited list of Quorix groups\n     that can use the reservation. If the list of "
    "groups is preceded\n     by a + or -, those groups will be added to or removed from the\n     existing list of "
    "groups, respectively."};
// Speaks of the owner, who is a single user; ChHelpU is about the users allowed to use the
// reservation. ChHelpGroup and ChHelpG differ in the same way.
inline constexpr CatalogMessage ChHelpOwner{50, 9, "     Specifies a new user ID that will own the reservation."};
inline constexpr CatalogMessage ChHelpGroup{50, 10, "     Specifies a new Quorix group that will own the reservation."};
inline constexpr CatalogMessage ChHelpR{
    50, 11,
    "     Specifies the reservation ID to be modified. Input\n     for reservation ID takes the form [host.]rid[.r] "
    "where:"};
// Unlike MkHelpS, where the option is a plain switch, a change needs an explicit yes or no, since
// it must also be able to turn the mode off. ChHelpI follows the same pattern.
inline constexpr CatalogMessage ChHelpS{
    50, 12,
    "     SHARED mode is enabled when the reserved word \"yes\" is specified.\n     When the reserved word \"no\" is "
    "specified SHARED mode is disabled."};
inline constexpr CatalogMessage ChHelpI{
    50, 13,
    "     REMOVE_ON_IDLE mode is enabled when the reserved word \"yes\" is\n     specified. When the reserved word \"no\" "
    "is specified REMOVE_ON_IDLE mode\n     is disabled."};
// A sign shifts the time by minutes, and + means later: 09:00 with +30 becomes 09:30, with -30 it
// becomes 08:30. On a recurring reservation the shift moves the whole schedule, so "30 8 * * 1"
// with +15 amounts to "45 8 * * 1".
inline constexpr CatalogMessage ChHelpT{
    50, 14,
    "     For a one-time reservation, specifies a new start time for the reservation.\n     If start_time is "
    "preceded by a + or -, the current start time is postponed or moved\n     closer, respectively, by the number "
    "of minutes specified. Otherwise,\n     a new start_time is specified using a 24-hour clock and the format\n     "
    "[mm/dd[/[cc]yy] ]HH:MM should be used to specify the new start time.\n\n     For a recurring reservation, "
    "start_time is specified using\n     the crontab format of 'minute hour day_of_month month day_of_week'.\n     If "
    "start_time is preceded by a + or -, the start time of every occurrence is moved\n     by the number of minutes "
    "specified. This would be equivalent to changing the\n     minute and hour field using the crontab format."};
// Which occurrence is meant is not chosen by the user: it is the active one if there is one,
// otherwise the next.
inline constexpr CatalogMessage ChHelpO{
    50, 15,
    "     Modify only a single occurrence of a recurring reservation. If the reservation\n     is currently active, "
    "then that occurrence is modified; otherwise, the next occurrence\n     of the reservation will be modified."};
// Reports that the request was sent, not that the change was made. RemoveSent, BindSent and
// UnbindSent are worded with the same care, whereas Made confirms a finished reservation.
inline constexpr CatalogMessage ChangeSent{50, 16, "%1$s: The request to change reservation %2$s has been sent to Quorix.\n"};

// qxrmres.
inline constexpr CatalogMessage RemoveSent{
    48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n"};
inline constexpr CatalogMessage RmHelpU{
    48, 2,
    "     Specifies a blank-delimited list of user IDs.\n     Reservations owned by each of these users will be "
    "canceled."};
inline constexpr CatalogMessage RmHelpG{
    48, 3,
    "     Specifies a blank-delimited list of Quorix groups.\n     Reservations owned by each of these groups will be "
    "canceled."};
// A reservation qualifies if it uses at least one of the listed machines; it need not lie wholly
// within the list. RmHelpB applies the same rule to BPs.
inline constexpr CatalogMessage RmHelpH{
    48, 4,
    "     Specifies a blank-delimited list of machines or all machines.\n     Reservations to be canceled use one or "
    "more of these machines."};
inline constexpr CatalogMessage RmHelpB{
    48, 6,
    "     Specifies a blank-delimited list of Torrix BPs or all BPs.\n     Reservations to be canceled use one or more "
    "of these Torrix BPs."};
// The word all depends on who issues it: every reservation for an administrator, only the user's
// own for others. The closing "where:" calls for HelpIdParts after it.
inline constexpr CatalogMessage RmHelpR{
    48, 7,
    "     Specifies a blank-delimited list of reservation IDs\n     to be canceled. A Quorix administrator can specify "
    "the\n     reserved word \"all\" to cancel all reservations in the system.\n     Non-administrators can specify "
    "the reserved word \"all\" to\n     cancel all of the reservations that they own. Input for the\n     reservation "
    "IDs must be in the form [host.]rid[.r] where:"};
// Begin and end select by when an occurrence is active, not by when it starts. One that started
// before the begin time and is still running then is active at that time, and so is covered.
inline constexpr CatalogMessage RmHelpBegin{
    48, 8,
    "     Specifies a begin time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a recurring reservation, "
    "occurrences that are active at or after the specified begin time will be canceled."};
inline constexpr CatalogMessage RmHelpEnd{
    48, 9,
    "     Specifies an end time using the format [mm/dd[/[cc]yy] ]HH:MM.\n     For a recurring reservation, "
    "occurrences that are active at or before the specified end time will be canceled."};

// qxbind.
inline constexpr CatalogMessage BindSent{
    46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Quorix.\n"};
inline constexpr CatalogMessage UnbindSent{
    46, 2, "%1$s: Request to unbind job steps from their respective reservations has been sent to Quorix.\n"};
// Starts with two blanks instead of the usual five, because it continues the line on which a flag
// without a value was printed, giving the same look as " -m  Specifies" in HelpBindM. QHelpL,
// QHelpR and QHelpS are laid out alike.
inline constexpr CatalogMessage BindHelpR{
    46, 3,
    "  Specifies unbind operation. The job steps are unbound from the\n     reservation they are bound to or ask to "
    "bind to."};
// The stepid is in brackets here, and BindHelpAllSteps says what leaving it out means: every step
// of the job.
inline constexpr CatalogMessage BindHelpSteps{
    46, 5, "     Specifies a blank-delimited list of job steps in the form\n     [host.]jobid[.stepid] where:"};
inline constexpr CatalogMessage BindHelpAllSteps{
    46, 6, "     By default all job steps of the job are bound or unbound."};
// The only help form with an oid. The nested brackets allow it only after the r, so an occurrence
// number cannot follow the rid directly.
inline constexpr CatalogMessage BindHelpId{
    46, 7,
    "     Specifies the ID of the reservation to bind the job steps to,\n     in the form [host.]rid[.r[.oid]] where:"};
inline constexpr CatalogMessage NoSteps{
    47, 1, "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n"};
// Applies to binding alone, because an unbind needs no reservation: BindHelpR says the steps leave
// whichever reservation they are bound to. NoSteps, by contrast, covers both operations.
inline constexpr CatalogMessage NoBindId{
    47, 2, "%1$s: 2512-881 The ID of an existing reservation must be provided when binding job steps to a reservation.\n"};
inline constexpr CatalogMessage BindFailed{
    47, 3, "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n"};
// Takes no reservation argument, unlike BindFailed, since the steps of one unbind request may
// belong to different reservations.
inline constexpr CatalogMessage UnbindFailed{
    47, 4, "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their respective reservations.\n"};

// qxqres: help.
inline constexpr CatalogMessage QHelpL{
    52, 1, "  Specifies that a long listing be generated for each\n     reservation to be queried."};
// Promises one line per reservation and "!" between the fields, so it has to stay in step with
// RawSep.
inline constexpr CatalogMessage QHelpR{
    52, 2,
    "  Specifies raw mode for output. Each reservation will occupy\n     one line with the output fields separated by an "
    "exclamation point(!)."};
inline constexpr CatalogMessage QHelpS{
    52, 3, "  Specifies that short hostnames will be used in the output\n     of machine names."};
inline constexpr CatalogMessage QHelpU{
    52, 4,
    "     Specifies a blank-delimited list of users. Reservations\n     to be queried are owned by one of these users."};
inline constexpr CatalogMessage QHelpG{
    52, 5,
    "     Specifies a blank-delimited list of Quorix groups.\n     Reservations to be queried are owned by one of these "
    "groups."};
inline constexpr CatalogMessage QHelpH{
    52, 6,
    "     Specifies a blank-delimited list of machines or all machines. Reservations\n     to be queried use one or more "
    "of these machines."};
// The literal is split inside the five-blank indent of the "times" line: two blanks end one piece
// and three begin the next. The compiler joins adjacent literals, so the text is whole, but
// trimming either side would shift that line of the output.
inline constexpr CatalogMessage QHelpBegin{
    52, 7,
    "     Reservations to be queried are active at or after the\n     specified begin time.\n     The -b flag can be used "
    "in conjunction with the -e flag to query\n     reservations expected to be active between the begin and end\n  "
    "   times. The begin_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours must be "
    "specified using a 24-hour\n     clock. If begin_time is not specified, reservations which begin\n     at any "
    "time are considered."};
// Mirrors QHelpBegin with begin and end exchanged. Given together, the two options describe one
// window; either one missing leaves that side open.
inline constexpr CatalogMessage QHelpEnd{
    52, 8,
    "     Reservations to be queried are active at or before the\n     specified end time.\n     The -e flag can be "
    "used in conjunction with the -b flag to query\n     reservations expected to be active between the begin and "
    "end\n     times. The end_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours must be "
    "specified using a 24-hour\n     clock. If end_time is not specified, reservations which end\n     at any time "
    "are considered."};
inline constexpr CatalogMessage QHelpIds{
    52, 9,
    "     Specifies a blank-delimited list of reservation IDs to be\n     queried. Input for reservation IDs takes the "
    "form [host.]rid[.r]\n     where:"};
// Ends with its own newline, unlike QHelpIds and the other paragraphs around it, so a caller that
// adds a newline after each paragraph gets an empty line here.
inline constexpr CatalogMessage QHelpB{
    52, 30,
    "     Specifies all or a blank-delimited list of base partitions\n     in the Torrix system. Reservations to be "
    "queried use\n     one or more of these base partitions.\n"};
// Goes with a return value of 0 from display_reservations, which prints nothing of this kind
// itself.
inline constexpr CatalogMessage NoStatus{52, 29, "%1$s: There is currently no reservation status to report.\n"};

// qxqres: the table.
inline constexpr CatalogMessage HdrId{52, 36, "ID"};
inline constexpr CatalogMessage HdrOwner{52, 37, "Owner"};
// Only two characters wide, which suits the short names of reservation_state_string such as "W"
// and not the long ones such as "WAITING".
inline constexpr CatalogMessage HdrSt{52, 38, "ST"};
inline constexpr CatalogMessage HdrStart{52, 39, "Start Time"};
inline constexpr CatalogMessage HdrDuration{52, 40, "Duration"};
inline constexpr CatalogMessage HdrNodes{52, 41, "#Nodes"};
// Heads the column that depends on QxqresOptions::torrix, so the number of columns in the table is
// not fixed.
inline constexpr CatalogMessage HdrCnodes{52, 42, "#ZB C-nodes"};
inline constexpr CatalogMessage Dash{52, 43, "-"};
// Takes a finished line and adds the newline. The columns have to be padded and joined before this
// is used, since the format has no widths.
inline constexpr CatalogMessage Line{15, 6, "%1$s\n"};

// qxqres: the long block and the raw line.
inline constexpr CatalogMessage LBanner{52, 11, "=============== Reservation %1$s ===============\n"};
// The labels of the block are padded on the left so that their colons fall in one column, under
// that of "Expected End Time:", and every value starts two places after it. A new or reworded
// label has to keep this width or it breaks the alignment.
inline constexpr CatalogMessage LId{52, 12, "               ID: %1$s\n"};
inline constexpr CatalogMessage LCreation{52, 13, "    Creation Time: %1$s\n"};
inline constexpr CatalogMessage LOwner{52, 14, "            Owner: %1$s\n"};
inline constexpr CatalogMessage LGroup{52, 15, "            Group: %1$s\n"};
inline constexpr CatalogMessage LStart{52, 16, "       Start Time: %1$s\n"};
// The number is a long and the unit is part of the text: 90 prints as "Duration: 90 minutes". A
// value in seconds has to be converted first.
inline constexpr CatalogMessage LDuration{52, 17, "         Duration: %1$ld minutes\n"};
inline constexpr CatalogMessage LEnd{52, 18, "Expected End Time: %1$s\n"};
// The setting arrives as a string, so the caller picks the word for on or off; a number or bool
// does not fit %1$s. LRemoveOnIdle works the same way.
inline constexpr CatalogMessage LShared{52, 19, "           SHARED: %1$s\n"};
inline constexpr CatalogMessage LRemoveOnIdle{52, 20, "   REMOVE_ON_IDLE: %1$s\n"};
inline constexpr CatalogMessage LStatus{52, 21, "           Status: %1$s\n"};
inline constexpr CatalogMessage LModifiedBy{52, 22, "      Modified By: %1$s\n"};
inline constexpr CatalogMessage LModifyTime{52, 23, "Modification Time: %1$s\n"};
// Shows how many users there are, not who they are. The names fit LEntry, which is indented to the
// value column and prints one per line. LGroups, LNodes and LSteps are counts of the same kind.
inline constexpr CatalogMessage LUsers{52, 24, "            Users: %1$ld\n"};
inline constexpr CatalogMessage LGroups{52, 25, "           Groups: %1$ld\n"};
inline constexpr CatalogMessage LNodes{52, 26, "            Nodes: %1$ld\n"};
inline constexpr CatalogMessage LSteps{52, 27, "        Job Steps: %1$ld\n"};
inline constexpr CatalogMessage LEntry{52, 28, "                   %1$s\n"};
inline constexpr CatalogMessage LCnodes{52, 32, "       ZB C-nodes: %1$ld\n"};
inline constexpr CatalogMessage LConnection{52, 33, "    ZB Connection: %1$s\n"};
inline constexpr CatalogMessage LShape{52, 34, "         ZB Shape: %1$s\n"};
// The conversion is the digit 1 followed by d, a minimum width of one for an int, while the other
// counts of the block use the letter l for a long. The argument's type therefore differs from that
// of LNodes or LCnodes.
inline constexpr CatalogMessage LBps{52, 35, "           ZB BPs: %1$1d\n"};
inline constexpr CatalogMessage LPartition{52, 44, "     ZB Partition: %1$s\n"};
inline constexpr CatalogMessage LFuture{
    52, 45, "--------------------------- Future Occurrences ---------------------------\n"};
inline constexpr CatalogMessage LExpiration{52, 46, "       Expiration: %1$s\n"};
inline constexpr CatalogMessage LRecurrence{52, 47, "       Recurrence: %1$s\n"};
// Same text as LEntry under another number. Its indent puts a line of recurrence_description,
// which returns at most four, in the value column below the recurrence.
inline constexpr CatalogMessage LDescription{52, 48, "                   %1$s\n"};
// A complete line for the case without a start time. It stands in place of LStartHead and what
// follows it, never before them.
inline constexpr CatalogMessage LNoStart{52, 49, "       Start Time: (none)\n"};
// Has no newline, so it must be followed by LStartFirst, whose leading blank and newline complete
// the line. Further occurrences each take an LStartMore, indented to line up below. Numbers 3 and
// 4 would give "Start Time: (3) (...)" and, beneath the first bracket, "(4) (...)".
inline constexpr CatalogMessage LStartHead{52, 50, "       Start Time:"};
inline constexpr CatalogMessage LStartFirst{52, 51, " (%1$ld) (%2$s)\n"};
// Takes the same arguments in the same order as LStartFirst, the number as a long and then the
// time as text. Only the indent differs, as no label precedes it on the line.
inline constexpr CatalogMessage LStartMore{52, 52, "                   (%1$ld) (%2$s)\n"};
// All the occurrence numbers go into one string, so they have to be joined before the call. There
// is no continuation line for them as there is for the start times.
inline constexpr CatalogMessage LCanceled{52, 53, "    Canceled OIDs: %1$s\n"};
inline constexpr CatalogMessage LBinding{52, 54, "   Binding Method: %1$s\n"};
inline constexpr CatalogMessage LProvision{52, 55, "   Provision Flag: %1$s\n"};
inline constexpr CatalogMessage RawText{14, 408, "%1$s"};
// The numeric partner of RawText. Neither adds a blank or a newline, so the raw fields can be
// chained: RawText with "a", RawSep and RawNumber with 5 print "a!5". The line end has to be
// printed separately.
inline constexpr CatalogMessage RawNumber{14, 633, "%1$ld"};
inline constexpr CatalogMessage RawSep{14, 634, "!"};
// A second separator beside RawSep, so a field can hold several values without looking like
// several fields: "a,b!5" is two fields, the first with two values. Its number fills the gap in
// set 1 between UsageNo at 114 and UsagePlus at 116.
inline constexpr CatalogMessage RawComma{1, 115, ","};

}  // namespace resmsg

// Lists the address of every message above, in the order of declaration. Nothing ties the two
// together at compile time: a constant that is declared but not added here still compiles and can
// be used, yet its text is never compared with the catalogue. The array takes its length from the
// initializer, so no count needs updating. Because the messages are inline variables, each has one
// address in the whole program, and the pointers mean the same object in every source file that
// includes them.
inline constexpr const CatalogMessage* kReservationMessages[] = {
    &resmsg::UsageS, &resmsg::UsageL, &resmsg::UsageW, &resmsg::UsageB, &resmsg::UsageD, &resmsg::UsageE,
    &resmsg::UsageF, &resmsg::UsageG, &resmsg::UsageHost, &resmsg::UsageI, &resmsg::UsageJ, &resmsg::UsageM,
    &resmsg::UsageN, &resmsg::UsageO, &resmsg::UsageRaw, &resmsg::UsageT, &resmsg::UsageU, &resmsg::UsageHostFile,
    &resmsg::UsageGroups, &resmsg::UsageR, &resmsg::UsageUsers, &resmsg::UsageBeginTime, &resmsg::UsageBindingMethod,
    &resmsg::UsageEndTime, &resmsg::UsageExpiration, &resmsg::UsageUser, &resmsg::UsageHostlist,
    &resmsg::UsageUserlist, &resmsg::UsageGrouplist, &resmsg::UsageGroup, &resmsg::UsageJobstepWord,
    &resmsg::UsageJcf, &resmsg::UsageHostFileWord, &resmsg::UsageAll, &resmsg::UsageYes, &resmsg::UsageNo,
    &resmsg::UsagePlus, &resmsg::UsageMinus, &resmsg::UsageReservation, &resmsg::UsageReservationId,
    &resmsg::UsageStartTime, &resmsg::UsageDuration, &resmsg::UsageNodes, &resmsg::UsageResList,
    &resmsg::UsageBpListHelp, &resmsg::UsageBp, &resmsg::UsageBpList, &resmsg::UsageC, &resmsg::UsageCnodes,
    &resmsg::UsageFree, &resmsg::HelpW, &resmsg::HelpBindM, &resmsg::HelpStepParts, &resmsg::HelpStepRequired,
    &resmsg::HelpStepTorrix, &resmsg::HelpIdParts, &resmsg::NotCompatible, &resmsg::NotCompatibleAny,
    &resmsg::ScaleAcrossMain, &resmsg::MustGoWith, &resmsg::NoHostlist, &resmsg::NoUserlist, &resmsg::BadHostList,
    &resmsg::BadUserList, &resmsg::BadResList, &resmsg::ReceiveFailed, &resmsg::MinDuration, &resmsg::NoValue,
    &resmsg::BadGroupList, &resmsg::MinNodes, &resmsg::ChangeNotDone, &resmsg::Incompatible, &resmsg::IdRequired,
    &resmsg::BadFullId, &resmsg::MissingArgument, &resmsg::BadStartTime, &resmsg::NoMethod, &resmsg::NotCreatedRc,
    &resmsg::NoBpList, &resmsg::BadBpList, &resmsg::NotCreated, &resmsg::NotDone, &resmsg::Undecided,
    &resmsg::BadBindId, &resmsg::BadTime, &resmsg::BadMethod, &resmsg::BadExpiration, &resmsg::OneTimeExpiration,
    &resmsg::NotOnSchedule, &resmsg::Made, &resmsg::MkHelpT, &resmsg::MkHelpD, &resmsg::MkHelpN, &resmsg::MkHelpH,
    &resmsg::MkHelpJ, &resmsg::MkHelpF, &resmsg::MkHelpU, &resmsg::MkHelpG, &resmsg::MkHelpS, &resmsg::MkHelpI,
    &resmsg::MkHelpGroup, &resmsg::TimeoutNote, &resmsg::HelpC, &resmsg::MkHelpHostFile, &resmsg::ChHelpHostFile,
    &resmsg::HelpM, &resmsg::HelpE, &resmsg::ChHelpD, &resmsg::ChHelpN, &resmsg::ChHelpH, &resmsg::ChHelpJ,
    &resmsg::ChHelpF, &resmsg::ChHelpU, &resmsg::ChHelpG, &resmsg::ChHelpOwner, &resmsg::ChHelpGroup,
    &resmsg::ChHelpR, &resmsg::ChHelpS, &resmsg::ChHelpI, &resmsg::ChHelpT, &resmsg::ChHelpO, &resmsg::ChangeSent,
    &resmsg::RemoveSent, &resmsg::RmHelpU, &resmsg::RmHelpG, &resmsg::RmHelpH, &resmsg::RmHelpB, &resmsg::RmHelpR,
    &resmsg::RmHelpBegin, &resmsg::RmHelpEnd, &resmsg::BindSent, &resmsg::UnbindSent, &resmsg::BindHelpR,
    &resmsg::BindHelpSteps, &resmsg::BindHelpAllSteps, &resmsg::BindHelpId, &resmsg::NoSteps, &resmsg::NoBindId,
    &resmsg::BindFailed, &resmsg::UnbindFailed, &resmsg::QHelpL, &resmsg::QHelpR, &resmsg::QHelpS, &resmsg::QHelpU,
    &resmsg::QHelpG, &resmsg::QHelpH, &resmsg::QHelpBegin, &resmsg::QHelpEnd, &resmsg::QHelpIds, &resmsg::QHelpB,
    &resmsg::NoStatus, &resmsg::HdrId, &resmsg::HdrOwner, &resmsg::HdrSt, &resmsg::HdrStart, &resmsg::HdrDuration,
    &resmsg::HdrNodes, &resmsg::HdrCnodes, &resmsg::Dash, &resmsg::Line, &resmsg::LBanner, &resmsg::LId,
    &resmsg::LCreation, &resmsg::LOwner, &resmsg::LGroup, &resmsg::LStart, &resmsg::LDuration, &resmsg::LEnd,
    &resmsg::LShared, &resmsg::LRemoveOnIdle, &resmsg::LStatus, &resmsg::LModifiedBy, &resmsg::LModifyTime,
    &resmsg::LUsers, &resmsg::LGroups, &resmsg::LNodes, &resmsg::LSteps, &resmsg::LEntry, &resmsg::LCnodes,
    &resmsg::LConnection, &resmsg::LShape, &resmsg::LBps, &resmsg::LPartition, &resmsg::LFuture, &resmsg::LExpiration,
    &resmsg::LRecurrence, &resmsg::LDescription, &resmsg::LNoStart, &resmsg::LStartHead, &resmsg::LStartFirst,
    &resmsg::LStartMore, &resmsg::LCanceled, &resmsg::LBinding, &resmsg::LProvision, &resmsg::RawText,
    &resmsg::RawNumber, &resmsg::RawSep, &resmsg::RawComma,
};
