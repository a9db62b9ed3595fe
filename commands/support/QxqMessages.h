// The catalogue messages of qxq: options, refusals, listings, the long listing and the step analysis.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kQxqMessages. Texts of set 14 and the long
// listing labels take their own values as %1$s, not the command name.
namespace qxqmsg {

// Usage pieces and help (set 1 and 42).
inline constexpr CatalogMessage UsageX{1, 50, " -x"};
// Usage pieces begin with a blank and have no newline, so they can be written one after another on
// a single usage line: UsageX followed by UsageS gives " -x -s". Dropping the leading blank would
// run two options together.
inline constexpr CatalogMessage UsageS{1, 51, " -s"};
inline constexpr CatalogMessage UsageP{1, 52, " -p"};
inline constexpr CatalogMessage UsageW{1, 53, " -w"};
inline constexpr CatalogMessage UsageL{1, 54, " -l"};
// Shows both spellings of the job list, with and without the option letter, as alternatives inside
// one piece. The bar is literal text, so the piece must not be split at it.
inline constexpr CatalogMessage UsageJ{1, 55, " -j joblist | joblist"};
inline constexpr CatalogMessage UsageU{1, 56, " -u userlist"};
inline constexpr CatalogMessage UsageHost{1, 57, " -h hostlist"};
inline constexpr CatalogMessage UsageC{1, 58, " -c classlist"};
inline constexpr CatalogMessage UsageF{1, 59, " -f category_list"};
inline constexpr CatalogMessage UsageR{1, 60, " -r category_list"};
inline constexpr CatalogMessage UsageWide{1, 67, " -W"};
// The line break sits inside the text as "\n" followed by five blanks, which puts the continuation
// under the description and not under the option. There is no newline at the end, so whatever is
// printed next continues on this line unless a newline is written first.
inline constexpr CatalogMessage HelpWide{
    1, 68, " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry."};
inline constexpr CatalogMessage UsageB{1, 81, " -b"};
inline constexpr CatalogMessage UsageD{1, 82, " -d"};
// Holds only the option letter. The operand is UsageResList, a separate entry in another set, so
// the two printed together give " -R reservationlist", whereas UsageU and UsageHost carry letter
// and operand in one text.
inline constexpr CatalogMessage UsageRes{1, 97, " -R"};
inline constexpr CatalogMessage UsageCluster{1, 190, " -X {cluster_list | all}"};
// The only operand name kept apart from its option letter in the usage pieces. Its leading blank
// separates it from what was printed before, so it must stay.
inline constexpr CatalogMessage UsageResList{42, 5, " reservationlist"};
// Adjacent literals are joined by the compiler with nothing between them, and only "\n" breaks a
// line of output. The blank that ends "The default is " before the source line breaks is therefore
// part of the sentence; without it the text would read "isthe local machine" and differ from the
// catalogue.
inline constexpr CatalogMessage HelpResForm{
    42, 19,
    "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default is "
    "the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
    "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional."};
inline constexpr CatalogMessage HelpX{14, 433, " -x  Provides extended information about a selected job."};
// States that -d works only together with -x. MustBeWith is the message that can report such a
// pair, so a change to this rule concerns both texts as well as the option check.
inline constexpr CatalogMessage HelpD{
    14, 660,
    " -d  Displays the user-specified unfiltered job command\n     file keyword statements. You can only specify the "
    "-d flag\n     in combination with the -x flag."};
inline constexpr CatalogMessage HelpS{
    14, 434,
    " -s  Provides information on why a selected list of jobs remain in\n     the Hold, NotQueued, Idle or Deferred "
    "state."};
// Ends with a newline, unlike HelpX, HelpS and HelpL next to it. Code that prints these help texts
// in a loop and adds the same ending to each would give an extra empty line here.
inline constexpr CatalogMessage HelpP{14, 826, " -p  Provides information on the step's preemption history\n"};
inline constexpr CatalogMessage HelpL{
    14, 435, " -l  Specifies that a long listing be generated for each job for\n     which status is requested."};
// The limits named here, one host and one step when -h is given, are the ones that WNeedsStep,
// WOneHost and WOneStep report. Relaxing one of them means changing this help text along with the
// refusal.
inline constexpr CatalogMessage HelpW{
    14, 809,
    " -w  Provides ZVX RQM CPU and memory statistics (real, virtual and large page)\n     for running jobs only. This "
    "option only accepts a single hostname\n     and a single step id when used in conjunction with the -h flag."};
// Has no option letter in front: only the description of the operand is in the text, indented by
// five blanks, and UsageCluster carries the letter. The two newlines at its end leave an empty
// line after it.
inline constexpr CatalogMessage HelpCluster{
    14, 671,
    "     List of clusters (or all) where qxq is to be executed.\n     This option must come after the joblist if "
    "both are to be used.\n\n"};
// Defines the form host.jobid.stepid that the banners and the step id label of the long listing
// print back as text, number, number. The defaults matter to callers: a missing host means the
// local machine and a missing stepid means the steps of the whole job.
inline constexpr CatalogMessage HelpJ{
    14, 436,
    "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid where:\n\n     host   - name of "
    "the machine to which the job was submitted\n              (delimited by dot). Defaults to the local "
    "machine.\n     jobid  - job ID assigned to the job when it was submitted\n              using the qxsubmit "
    "command.\n     stepid - step ID assigned to the job step when it was submitted\n              using the "
    "qxsubmit command. Default is to include all\n              steps of the job."};
// Describes how -u changes meaning with -h: together they select the user's jobs on the listed
// machines, while -u alone asks the schedd host. HelpC describes the same split for classes, so
// the two texts should change together.
inline constexpr CatalogMessage HelpU{
    14, 437,
    "     Is a blank-delimited list of users. When used with -h option,\n     only the user's jobs monitored on the "
    "machines in the hostlist\n     are queried. When used alone, only the user's jobs monitored \n     on the "
    "schedd host are queried."};
// Here -h has two roles. Without -s it selects which jobs are listed; with -s it supplies the
// machines to consider when explaining an Idle step. That second role is why HostWithJobList
// permits -h beside a job list only when -s is present.
inline constexpr CatalogMessage HelpHost{
    14, 438,
    "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all jobs monitored on the "
    "machines in the hostlist\n     are queried. If the -s flag is specified, the list of machines\n     is "
    "considered when determining why a job remains in Idle state.\n     When used with -u option, the userlist is "
    "used to further select\n     jobs for querying."};
inline constexpr CatalogMessage HelpC{
    14, 439,
    "     Is a blank-delimited list of classes. If -s option is specified,\n     this option is ignored. When used "
    "with -h option, only the classes\n     specified on the machines in the hostlist are queried. When\n     used "
    "alone, only the classes specified on the schedd host\n     are queried."};
// Ends in "where:" without a newline, and the parts it refers to are explained by HelpResForm. By
// the form given, both "7" and "hostA.7.r" are accepted spellings: the host and the trailing r are
// optional and the rid is not.
inline constexpr CatalogMessage HelpRes{
    14, 623,
    "     Specifies a blank-delimited list of reservation IDs.\n     Input for the reservation IDs take the form "
    "[host.]rid[.r] where:"};
// The category keys are written with a doubled percent sign because the text is a format string:
// "%%jn" prints as "%jn", while a single sign would start a conversion and consume an argument
// that was not passed. Descriptions start seven characters after the start of the key, so "%jn" is
// followed by four blanks and "%p" by five. The padding of "%%p" is split over two literals, two
// blanks in the first and three in the second, so count both when editing.
inline constexpr CatalogMessage HelpF{
    14, 440,
    "     Specifies that a listing consisting of fields specified in\n     category_list be generated for each job "
    "for which status is\n     requested. The category_list is a blank delimited list and can be\n     any "
    "combinations and permutations of the following categories:\n\n     %%jn    Job Name\n     %%sn    Step "
    "Name\n     %%id    Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd    "
    "Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    Completion Code\n     %%p  "
    "   User Priority\n     %%is    Virtual Image Size\n     %%jt    Job Type (serial/parallel/pvm)\n     %%nh    "
    "Number of hosts allocated to job\n     %%c     Class\n     %%gl    Quorix Group\n     %%gu    Unix Group\n   "
    "  %%a     Account Number\n     %%h     Host (First hostname if more than one host allocated to job)"};
// Continues the key table of HelpF as a separate entry, with the same seven-character key column.
// It has no newline at its end, whereas HelpKeyX and the keys after it do, so the line break after
// this row has to come from the code that prints it.
inline constexpr CatalogMessage HelpKeyR{14, 624, "     %%R     Reservation ID"};
// From here on the key rows end in a newline and can be printed directly one below another. Each
// row is its own entry, so a row can be left out without touching the text of the others. The
// doubled percent sign is needed here too.
inline constexpr CatalogMessage HelpKeyX{14, 674, "     %%X     Scheduling Cluster\n"};
inline constexpr CatalogMessage HelpKeyXs{14, 675, "     %%Xs    Submitting Cluster\n"};
inline constexpr CatalogMessage HelpKeyXf{14, 687, "     %%Xf    Sending Cluster\n"};
inline constexpr CatalogMessage HelpKeyXk{14, 676, "     %%Xk    Requested Cluster\n"};
inline constexpr CatalogMessage HelpKeyXu{14, 679, "     %%Xu    Submitting User\n"};
inline constexpr CatalogMessage HelpKeyFj{14, 771, "     %%fj    Favored Job\n"};
inline constexpr CatalogMessage HelpKeyZB{14, 791, "     %%ZB    ZB Job State\n"};
inline constexpr CatalogMessage HelpKeyPT{14, 792, "     %%PT    ZB Partition State\n"};
inline constexpr CatalogMessage HelpKeyBB{14, 793, "     %%BB    ZB Partition Name\n"};
inline constexpr CatalogMessage HelpKeyBS{14, 794, "     %%BS    Number of ZB Compute Nodes\n"};
// Refers to the categories of -f instead of repeating them, so a new key has to be described only
// once. The closing note declares -f, -r and -l mutually exclusive; such a clash can be reported
// through Incompatible with the two option names.
inline constexpr CatalogMessage HelpRaw{
    14, 441,
    "     Specifies that a raw listing consisting of fields\n     specified in category_list be generated for each "
    "machine for which\n     status is requested. The supported categories of -r option are the\n     same as "
    "those associated with the -f option.\n\n     NOTE: -f, -r, -l options are mutually exclusive."};
// The exclusion list in the note is plain text and does not follow the option checks by itself. If
// an option becomes usable with -b, or stops being so, this text and its catalogue entry have to
// be edited as well.
inline constexpr CatalogMessage HelpB{
    14, 710,
    "     Displays a summary listing of jobs with jobtype=torrix that includes Torrix information\n\n     NOTE: -f, "
    "-r, -w, -d and -l options are mutually exclusive with -b."};

// Option checks and the driver.
inline constexpr CatalogMessage Incompatible{
    1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n"};
// Differs from Incompatible in its plural: the third value names several options in one string.
// With "-b" and "-f, -r" it reads "The -b option is not compatible with the -f, -r options." The
// caller must build that list itself.
inline constexpr CatalogMessage DIncompatible{
    1, 31, "%1$s: 2512-039 The %2$s option is not compatible with the %3$s options.\n"};
// Numbered conversions bind by position and not by the order in which they appear. The call passes
// command, user and host in that order, and a catalogue text may place them differently in its
// sentence without a change to the call.
inline constexpr CatalogMessage UserValidation{1, 29,
                                               "%1$s: 2512-037 User %2$s failed user name validation on host %3$s.\n"};
// A banner and not an error, so %1$s is the cluster name although most of its neighbours start
// with the command name. The second newline separates the banner from the listing below it.
inline constexpr CatalogMessage ClusterBanner{1, 135, "===== Cluster %1$s =====\n\n"};
// In the refusals of this group %1$s is the command name, even though their entries are in set 14.
// The number inside the text, 2512-249, is independent of the catalogue number 630: changing one
// does not change the other, and the lookup uses only the set and the catalogue number.
inline constexpr CatalogMessage NoResList{
    14, 630, "%1$s: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n"};
inline constexpr CatalogMessage NoHostList{
    14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"};
inline constexpr CatalogMessage NoUserList{
    14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"};
inline constexpr CatalogMessage NoClassList{
    14, 325, "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n"};
// The "Bad" texts report that a list was given but could not be processed, while the "No" texts
// above report that the list was absent. They name no failing entry, so a more specific message
// has to be printed separately if the user is to learn which item was wrong.
inline constexpr CatalogMessage BadResList{
    14, 631, "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n"};
inline constexpr CatalogMessage BadHostList{
    14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n"};
inline constexpr CatalogMessage BadUserList{
    14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n"};
inline constexpr CatalogMessage BadClassList{
    14, 326, "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n"};
// Shared by -r and -f, since both take the same category list. The text therefore cannot tell the
// user which of the two was being parsed.
inline constexpr CatalogMessage BadFieldList{
    14, 331, "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n"};
inline constexpr CatalogMessage BadJobList{
    14, 335, "%1$s: 2512-275 An error was detected while processing the list of job names.\n"};
// The option names are fixed in the text, so only the command name is passed. The general form
// with option names as values is Incompatible; passing option arguments here would have no effect
// on the output.
inline constexpr CatalogMessage UAndS{14, 319, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n"};
// Takes the offending option as %2$s, so one entry serves several options that cannot be combined
// with a job list. UAfterJobList is the fixed text for -u alone.
inline constexpr CatalogMessage NotWithJobList{
    14, 632, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n"};
inline constexpr CatalogMessage SNeedsJobList{
    14, 320, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n"};
// Covers one order of the conflict between users and job list: the job list came first and -u
// follows. JobListAfterUsers covers the reverse order, so the message names the argument that was
// met second.
inline constexpr CatalogMessage UAfterJobList{
    14, 321, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n"};
inline constexpr CatalogMessage CAndS{14, 324, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n"};
// Names the whole group of options that -x cannot be combined with, and takes no option as a
// value. Adding another incompatible option means editing this sentence and its catalogue entry
// together, or the comparison through kQxqMessages fails.
inline constexpr CatalogMessage XIncompatible{
    14, 327, "%1$s: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n"};
inline constexpr CatalogMessage JobListTwice{14, 333, "%1$s: 2512-273 A job list can be specified only once.\n"};
inline constexpr CatalogMessage JobListAfterUsers{
    14, 334, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n"};
inline constexpr CatalogMessage PNeedsJobList{
    14, 341, "%1$s: 2512-276 A list of job names or step names must be specified when the -p option is specified.\n"};
// The exception for -s is part of the rule: with -s the hosts are the candidates to evaluate and
// do not select jobs, as HelpHost explains. A check that refused every -h with a job list would
// contradict that help text.
inline constexpr CatalogMessage HostWithJobList{
    14, 337, "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n"};
// The first of three refusals for -w with -h: here the step id is missing, WOneHost is for more
// than one host name, and WOneStep is for more than one step id. Together they leave exactly one
// host and one step as the accepted form.
inline constexpr CatalogMessage WNeedsStep{
    14, 451, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n"};
inline constexpr CatalogMessage WOneHost{14, 452, "%1$s: 2512-279 The -w option only supports a single hostname.\n"};
inline constexpr CatalogMessage WOneStep{
    14, 453, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n"};
// Close in meaning to SNeedsJobList but a distinct entry with its own wording. The two cannot be
// swapped or merged by changing only the header, because each text is compared with its own
// catalogue entry.
inline constexpr CatalogMessage SNeedsIds{
    14, 581, "%1$s: 2512-424 A list of job names or step names must be specified when the -s option is specified.\n"};
// The order of the values carries the rule: %2$s is the option that was given and %3$s the one it
// depends on. With "-d" and "-x" the text says that -d must be specified with -x, which matches
// HelpD; swapped, it would state the opposite dependency.
inline constexpr CatalogMessage MustBeWith{14, 690,
                                           "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n"};
// Carries no 2512 number, unlike the refusals above, as it reports an empty result and not a wrong
// command line. NotInQueue below is for a job or step that the user named and that was not found.
inline constexpr CatalogMessage NoJobStatus{14, 3, "%1$s: There is currently no job status to report.\n"};
inline constexpr CatalogMessage NotInQueue{1, 202, "%1$s: 2512-932 There is no job or job step %2$s in the queue.\n"};
inline constexpr CatalogMessage ReceiveError{
    15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n"};
// Same event as ReceiveError, but %3$s is a cluster and not a host. The second value is the
// daemon's name in both, so choosing between them changes only what the last argument has to be.
inline constexpr CatalogMessage ReceiveErrorCluster{
    15, 154, "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n"};
inline constexpr CatalogMessage TotalsQueue{
    14, 511, "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n"};
// Takes the same six integers in the same order as TotalsQueue and differs only in saying "query"
// for "queue". The first value is the total and the rest are the breakdown: 7, 1, 0, 4, 2, 0
// prints 7 steps with 1 waiting, 0 pending, 4 running, 2 held and 0 preempted. The conversions are
// %d, so the counts must be passed as int.
inline constexpr CatalogMessage TotalsQuery{
    14, 595, "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n"};
// -d: the job command file of each job.
inline constexpr CatalogMessage JcfBanner{14, 689, "================== Job %1$s ==================\n"};
// Lets arbitrary text go through the message path as a value. Used as the format itself, a text
// containing "%" would be read as a conversion; passed as %1$s, it comes out unchanged. No newline
// is added.
inline constexpr CatalogMessage PlainText{14, 408, "%1$s"};
// -w: the workload statistics of running steps, from their startds.
inline constexpr CatalogMessage RqmNotEnforced{14, 442, "\tConsumable Resources are not being enforced.\n"};
// The step id arrives as one finished string here and in RqmStepBanner, not as host, job number
// and step number as in LStepBanner. The leading tab places the line below that banner.
inline constexpr CatalogMessage RqmNotRunning{14, 443, "\tStep %1$s is not currently running.\n"};
inline constexpr CatalogMessage RqmStepBanner{14, 444, "===== Job Step %1$s =====\n"};
inline constexpr CatalogMessage RqmCpu{14, 445, "\tResource: CPU\n"};
// Expects an int, while RqmSnapshotLong prints the same words for a long long. Choose by the type
// of the value: an argument whose width does not match its conversion is undefined behaviour in
// printf-style formatting.
inline constexpr CatalogMessage RqmSnapshot{14, 446, "\t\tsnapshot: %1$d\n"};
inline constexpr CatalogMessage RqmTotal{14, 447, "\t\ttotal: %1$lld\n"};
inline constexpr CatalogMessage RqmReal{14, 448, "\tResource: Real Memory\n"};
// Together with RqmTotal and RqmSnapshotLong this takes a long long, so a smaller integer has to
// be widened before it is passed. The two tabs indent the figure below its "Resource:" heading,
// which has one.
inline constexpr CatalogMessage RqmHighWater{14, 449, "\t\thigh water: %1$lld\n"};
inline constexpr CatalogMessage RqmVirtual{14, 802, "\tResource: Virtual Memory\n"};
inline constexpr CatalogMessage RqmSnapshotLong{14, 803, "\t\tsnapshot: %1$lld\n"};
inline constexpr CatalogMessage RqmLargePage{14, 805, "\tResource: Large Page Memory\n"};
// An option this qxq does not offer.
inline constexpr CatalogMessage NotAvailable{14, 900, "%1$s: The %2$s option is not available in this release.\n"};

// Column headers and separators.
inline constexpr CatalogMessage HdrId{14, 757, "Id"};
// Some header words exist twice, here as entry 758 and again in HdrFOwner as entry 150. The words
// are equal in this header, but each constant is tied to its own catalogue entry, so replacing one
// by the other would make the output depend on a different entry.
inline constexpr CatalogMessage HdrOwner{14, 758, "Owner"};
inline constexpr CatalogMessage HdrSubmitted{14, 759, "Submitted"};
inline constexpr CatalogMessage HdrSt{14, 760, "ST"};
inline constexpr CatalogMessage HdrPri{14, 761, "PRI"};
inline constexpr CatalogMessage HdrClass{14, 762, "Class"};
inline constexpr CatalogMessage HdrRunningOn{14, 763, "Running On"};
inline constexpr CatalogMessage HdrJobCpu{14, 764, "Job CPU"};
inline constexpr CatalogMessage HdrQx{14, 765, "QX"};
inline constexpr CatalogMessage HdrZb{14, 766, "ZB"};
inline constexpr CatalogMessage HdrPt{14, 767, "PT"};
inline constexpr CatalogMessage HdrPartition{14, 768, "Partition"};
inline constexpr CatalogMessage HdrSize{14, 769, "Size"};
inline constexpr CatalogMessage HdrEvent{14, 827, "Event"};
inline constexpr CatalogMessage HdrTime{14, 822, "Time"};
inline constexpr CatalogMessage HdrPreemptor{14, 823, "Preemptor"};
inline constexpr CatalogMessage HdrPreemptorEnd{14, 824, "Preemptor End"};
// The third entry whose text is "ST", beside HdrSt and HdrFSt. It stands with the preemption
// headings (Event, Time, Preemptor), so a different heading for that table can be given without
// affecting the other listings.
inline constexpr CatalogMessage HdrPmptSt{14, 825, "ST"};
// Headings have neither padding nor a newline. Column width is therefore up to the code that
// prints them, which is what allows the widths to vary as HelpWide describes.
inline constexpr CatalogMessage HdrJobName{14, 147, "Job Name"};
inline constexpr CatalogMessage HdrStepName{14, 148, "Step Name"};
inline constexpr CatalogMessage HdrStepId{14, 149, "Step Id"};
inline constexpr CatalogMessage HdrFOwner{14, 150, "Owner"};
inline constexpr CatalogMessage HdrFSt{14, 151, "ST"};
inline constexpr CatalogMessage HdrQueueDate{14, 152, "Queue Date"};
inline constexpr CatalogMessage HdrDispDate{14, 153, "Disp. Date"};
inline constexpr CatalogMessage HdrCompDate{14, 154, "Comp. Date"};
inline constexpr CatalogMessage HdrHoldUntil{14, 155, "Hold Until"};
inline constexpr CatalogMessage HdrCc{14, 156, "CC"};
inline constexpr CatalogMessage HdrFPri{14, 157, "PRI"};
inline constexpr CatalogMessage HdrImSize{14, 158, "Im.Size"};
inline constexpr CatalogMessage HdrType{14, 159, "Type"};
inline constexpr CatalogMessage HdrNm{14, 160, "NM"};
inline constexpr CatalogMessage HdrNw{14, 161, "NW"};
inline constexpr CatalogMessage HdrFClass{14, 162, "Class"};
inline constexpr CatalogMessage HdrQxGroup{14, 163, "QX Group"};
inline constexpr CatalogMessage HdrUnixGroup{14, 164, "Unix Group"};
inline constexpr CatalogMessage HdrAccount{14, 165, "Account"};
inline constexpr CatalogMessage HdrFRunningOn{14, 166, "Running On"};
inline constexpr CatalogMessage HdrResId{14, 622, "Reservation ID"};
inline constexpr CatalogMessage HdrSchedCluster{14, 657, "Scheduling Cluster"};
inline constexpr CatalogMessage HdrSubmitCluster{14, 658, "Submitting Cluster"};
inline constexpr CatalogMessage HdrReqCluster{14, 659, "User Requested Cluster"};
inline constexpr CatalogMessage HdrSubmitUser{14, 662, "Submitting User"};
inline constexpr CatalogMessage HdrSendCluster{14, 681, "Sending Cluster"};
inline constexpr CatalogMessage HdrFavored{14, 770, "Favored Job"};
// A single character, so a separator of a given width has to be made by repeating it. SepUnder is
// the alternative character. Keep the text at one character, or a rule built by counting
// repetitions becomes wider than its column.
inline constexpr CatalogMessage SepDash{14, 772, "-"};
inline constexpr CatalogMessage SepUnder{14, 773, "_"};

// Long listing of a step.
inline constexpr CatalogMessage LStepBanner{14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n"};
// Labels such as this one are filled with blanks on the left to 19 characters, followed by a colon
// and a blank, so their values start after 21 characters. A new label should be padded the same
// way: "Job Step Id" has 11 characters and so gets 8 blanks.
inline constexpr CatalogMessage LStepId{14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n"};
inline constexpr CatalogMessage LJobName{14, 11, "           Job Name: %1$s\n"};
inline constexpr CatalogMessage LStepName{14, 12, "          Step Name: %1$s\n"};
inline constexpr CatalogMessage LVersion{14, 13, "  Structure Version: %1$d\n"};
inline constexpr CatalogMessage LOwner{14, 14, "              Owner: %1$s\n"};
inline constexpr CatalogMessage LQueueDate{14, 15, "         Queue Date: %1$s\n"};
inline constexpr CatalogMessage LStatus{14, 16, "             Status: %1$s\n"};
// Prints two strings with a fixed blank between them. An empty second value therefore still leaves
// a blank at the end of the line; both arguments have to be passed in any case.
inline constexpr CatalogMessage LResId{14, 625, "     Reservation ID: %1$s %2$s\n"};
inline constexpr CatalogMessage LReqResId{14, 626, "  Requested Res. ID: %1$s %2$s\n"};
inline constexpr CatalogMessage LRecurring{14, 806, "          Recurring: %1$s\n"};
inline constexpr CatalogMessage LSchedCluster{14, 664, " Scheduling Cluster: %1$s\n"};
inline constexpr CatalogMessage LSubmitCluster{14, 665, " Submitting Cluster: %1$s\n"};
inline constexpr CatalogMessage LSendCluster{14, 680, "    Sending Cluster: %1$s\n"};
inline constexpr CatalogMessage LReqCluster{14, 666, "  Requested Cluster: %1$s\n"};
inline constexpr CatalogMessage LScheddHistory{14, 667, "     Schedd History: %1$s\n"};
inline constexpr CatalogMessage LOutbound{14, 668, "   Outbound Schedds: %1$s\n"};
inline constexpr CatalogMessage LSubmitUser{14, 669, "    Submitting User: %1$s\n"};
// Catalogue numbers are identifiers and not positions: this label is entry 830 and stands directly
// before LDispatch, which is entry 17. A label can be placed where it reads best and still keep a
// number of its own; renumbering to match the order here would break the lookup.
inline constexpr CatalogMessage LEligibility{14, 830, "   Eligibility Time: %1$s\n"};
inline constexpr CatalogMessage LDispatch{14, 17, "      Dispatch Time: %1$s\n"};
inline constexpr CatalogMessage LDstgScript{14, 807, "Data Staging Script: %1$s\n"};
// Dates in the long listing are taken as finished strings, so the date format and the text for a
// date that is not set are decided before the message is printed.
inline constexpr CatalogMessage LCompDate{14, 19, "    Completion Date: %1$s\n"};
inline constexpr CatalogMessage LCompCode{14, 20, "    Completion Code: %1$s\n"};
inline constexpr CatalogMessage LFavored{14, 696, "        Favored Job: %1$s\n"};
inline constexpr CatalogMessage LUserPrio{14, 21, "      User Priority: %1$d\n"};
inline constexpr CatalogMessage LUserSysprio{14, 22, "       user_sysprio: %1$d\n"};
inline constexpr CatalogMessage LClassSysprio{14, 23, "      class_sysprio: %1$d\n"};
inline constexpr CatalogMessage LGroupSysprio{14, 24, "      group_sysprio: %1$d\n"};
inline constexpr CatalogMessage LSysprio{14, 25, "    System Priority: %1$d\n"};
// The variant for a priority that has no value to show. A %d conversion cannot print "nothing",
// and passing 0 to LSysprio would display a real-looking priority, so the label without a value is
// an entry of its own.
inline constexpr CatalogMessage LSysprioNone{14, 596, "    System Priority:\n"};
inline constexpr CatalogMessage LQSysprio{14, 307, "          q_sysprio: %1$d\n"};
// Like LSysprioNone, the form without a value, but with a blank after the colon, as in
// LPrevQSysprioNone. The blank is invisible in the output yet part of the text that is compared
// with the catalogue, so an editor that strips or adds it here causes a mismatch.
inline constexpr CatalogMessage LQSysprioNone{14, 597, "          q_sysprio: \n"};
inline constexpr CatalogMessage LPrevQSysprio{14, 640, " Previous q_sysprio: %1$d\n"};
inline constexpr CatalogMessage LPrevQSysprioNone{14, 639, " Previous q_sysprio: \n"};
inline constexpr CatalogMessage LNotifications{14, 26, "      Notifications: %1$s\n"};
// The size is passed as text and not as a number, so scaling and the unit have to be settled
// beforehand. The step memory labels further down work in the same way.
inline constexpr CatalogMessage LImageSize{14, 28, " Virtual Image Size: %1$s\n"};
inline constexpr CatalogMessage LLargePage{14, 602, "         Large Page: %1$s\n"};
inline constexpr CatalogMessage LCoschedule{14, 750, "         Coschedule: %1$s\n"};
inline constexpr CatalogMessage LSmt{14, 753, "       SMT required: %1$s\n"};
inline constexpr CatalogMessage LCalvex{14, 755, "    Calvex Job: %1$s\n"};
inline constexpr CatalogMessage LCalvexId{14, 756, "  Calvex JobID: %1$d\n"};
inline constexpr CatalogMessage LCkptable{14, 432, "     Checkpointable: %1$s\n"};
inline constexpr CatalogMessage LCkptStart{14, 421, "    Ckpt Start Time: %1$s\n"};
inline constexpr CatalogMessage LCkptGood{14, 422, "Good Ckpt Time/Date: %1$s\n"};
// The time is a plain count of seconds and is not broken into minutes or hours: 90 prints as "90
// seconds". The neighbouring start and good checkpoint labels take formatted dates instead, so the
// two kinds of value must not be exchanged.
inline constexpr CatalogMessage LCkptElapse{14, 423, "   Ckpt Elapse Time: %1$d seconds\n"};
inline constexpr CatalogMessage LCkptFail{14, 424, "Fail Ckpt Time/Date: %1$s\n"};
inline constexpr CatalogMessage LCkptAccum{14, 425, "    Ckpt Accum Time: %1$d seconds\n"};
// The two strings are joined with nothing between them. With "/ckpt" and "job1" the result is
// "/ckptjob1", so a needed "/" has to be part of one of the arguments. When the first value is
// empty, the second is printed alone.
inline constexpr CatalogMessage LCkptFile{14, 426, "    Checkpoint File: %1$s%2$s\n"};
// Follows the same rule as LCkptFile: two pieces, no separator added. Both arguments must be
// passed even when the whole path is in one of them.
inline constexpr CatalogMessage LCkptSubDir{14, 754, "  Checkpoint SubDir: %1$s%2$s\n"};
inline constexpr CatalogMessage LCkptExecDir{14, 682, "   Ckpt Execute Dir: %1$s\n"};
inline constexpr CatalogMessage LRestartCkpt{14, 517, "  Restart From Ckpt: %1$s\n"};
inline constexpr CatalogMessage LRestartSame{14, 427, " Restart Same Nodes: %1$s\n"};
inline constexpr CatalogMessage LRestart{14, 30, "            Restart: %1$s\n"};
inline constexpr CatalogMessage LPreemptable{14, 627, "        Preemptable: %1$s\n"};
inline constexpr CatalogMessage LPreemptWait{14, 628, " Preempt Wait Count: %1$d\n"};
inline constexpr CatalogMessage LHoldUntil{14, 31, "     Hold Job Until: %1$s\n"};
inline constexpr CatalogMessage LUserHoldTime{14, 800, "     User Hold Time: %1$s\n"};
inline constexpr CatalogMessage LRSet{14, 711, "               RSet: %1$s\n"};
inline constexpr CatalogMessage LMcm{14, 712, "Mcm Affinity Option: %1$s\n"};
inline constexpr CatalogMessage LTaskAffinity{14, 789, "      Task Affinity: %1$s\n"};
// Has two blanks after the colon, as does LParThreads, so the number stands one place further
// right than in neighbouring labels. This is part of the text that has to equal the catalogue
// entry.
inline constexpr CatalogMessage LCpusPerCore{14, 790, "      Cpus Per Core:  %1$d\n"};
inline constexpr CatalogMessage LParThreads{14, 797, "   Parallel Threads:  %1$d\n"};
inline constexpr CatalogMessage LCmd{14, 32, "                Cmd: %1$s\n"};
inline constexpr CatalogMessage LArgs{14, 33, "               Args: %1$s\n"};
// Belongs to the environment that, according to DisplayStepLong, is added only with submode 2. The
// whole environment is one string value, so it is never used as a format and percent signs in it
// are harmless to the output.
inline constexpr CatalogMessage LEnv{14, 34, "                Env: %1$s\n"};
inline constexpr CatalogMessage LIn{14, 35, "                 In: %1$s\n"};
inline constexpr CatalogMessage LOut{14, 36, "                Out: %1$s\n"};
inline constexpr CatalogMessage LErr{14, 37, "                Err: %1$s\n"};
inline constexpr CatalogMessage LIwd{14, 38, "Initial Working Dir: %1$s\n"};
inline constexpr CatalogMessage LDependency{14, 39, "         Dependency: %1$s\n"};
inline constexpr CatalogMessage LDstgDependency{14, 40, "Data Stg Dependency: %1$s\n"};
inline constexpr CatalogMessage LTaskGeometry{14, 361, "      Task_geometry: %1$s\n"};
inline constexpr CatalogMessage LResources{14, 362, "          Resources: %1$s\n"};
inline constexpr CatalogMessage LNodeResources{14, 777, "     Node Resources: %1$s\n"};
inline constexpr CatalogMessage LRequirements{14, 41, "       Requirements: %1$s\n"};
inline constexpr CatalogMessage LPreferences{14, 42, "        Preferences: %1$s\n"};
inline constexpr CatalogMessage LStepType{14, 43, "          Step Type: %1$s\n"};
// A processor minimum is taken as text, although it describes a count; the same holds for
// LMaxProc. A caller holding an integer must convert it first, because %s with an integer argument
// would be read as a pointer.
inline constexpr CatalogMessage LMinProc{14, 44, "     Min Processors: %1$s\n"};
inline constexpr CatalogMessage LMaxProc{14, 45, "     Max Processors: %1$s\n"};
// Requested and allocated values come in pairs of labels, for size, shape, wiring and partition.
// Each prints only its own value, so a request that has not yet been met can be shown without
// inventing text for the allocation.
inline constexpr CatalogMessage LSizeReq{14, 697, "     Size Requested: %1$s\n"};
inline constexpr CatalogMessage LSizeAlloc{14, 698, "     Size Allocated: %1$s\n"};
inline constexpr CatalogMessage LShapeReq{14, 699, "    Shape Requested: %1$s\n"};
inline constexpr CatalogMessage LShapeAlloc{14, 700, "    Shape Allocated: %1$s\n"};
inline constexpr CatalogMessage LWiringReq{14, 701, "   Wiring Requested: %1$s\n"};
inline constexpr CatalogMessage LWiringAlloc{14, 702, "   Wiring Allocated: %1$s\n"};
inline constexpr CatalogMessage LRotate{14, 704, "             Rotate: %1$s\n"};
inline constexpr CatalogMessage LZbStatus{14, 709, "   Torrix Status: %1$s\n"};
inline constexpr CatalogMessage LZbJobId{14, 705, "   Torrix Job Id: %1$s\n"};
inline constexpr CatalogMessage LPartReq{14, 708, "Partition Requested: %1$s\n"};
inline constexpr CatalogMessage LPartAlloc{14, 706, "Partition Allocated: %1$s\n"};
inline constexpr CatalogMessage LPartType{14, 816, "  ZB Partition Type: %1$s\n"};
inline constexpr CatalogMessage LPartState{14, 795, " ZB Partition State: %1$s\n"};
inline constexpr CatalogMessage LBpList{14, 799, "Base Partition List: %1$s\n"};
inline constexpr CatalogMessage LIoNodes{14, 798, "     IONodes Per BP: %1$s\n"};
inline constexpr CatalogMessage LZbReq{14, 751, "    ZB Requirements: %1$s\n"};
inline constexpr CatalogMessage LErrorText{14, 707, "         Error Text: %1$s\n"};
inline constexpr CatalogMessage LAllocHost{14, 46, "     Allocated Host: %1$s\n"};
inline constexpr CatalogMessage LNodeUsage{14, 342, "         Node Usage: %1$s\n"};
inline constexpr CatalogMessage LSubmitHost{14, 47, "    Submitting Host: %1$s\n"};
inline constexpr CatalogMessage LScheddHost{14, 656, "        Schedd Host: %1$s\n"};
inline constexpr CatalogMessage LQueueKey{14, 670, "      Job Queue Key: %1$s\n"};
inline constexpr CatalogMessage LNotifyUser{14, 48, "        Notify User: %1$s\n"};
inline constexpr CatalogMessage LShell{14, 49, "              Shell: %1$s\n"};
inline constexpr CatalogMessage LGroup{14, 50, "  Quorix Group: %1$s\n"};
inline constexpr CatalogMessage LClass{14, 51, "              Class: %1$s\n"};
inline constexpr CatalogMessage LCkptHard{14, 429, "    Ckpt Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LCkptSoft{14, 431, "    Ckpt Soft Limit: %1$s\n"};
// Hard and soft limits are separate entries, so either can be printed without the other. Each
// takes a finished string, which leaves the formatting of the amount, its unit and any word used
// for a missing limit to the code that prepares the value.
inline constexpr CatalogMessage LCpuHard{14, 53, "     Cpu Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LCpuSoft{14, 55, "     Cpu Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LDataHard{14, 57, "    Data Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LDataSoft{14, 59, "    Data Soft Limit: %1$s\n"};
// This label and the nine that follow, up to LNofileSoft, have consecutive numbers with hard
// before soft: 779 and 780 for As, up to 787 and 788 for Nofile. The number belongs to the entry,
// so reordering the declarations must not change it.
inline constexpr CatalogMessage LAsHard{14, 779, "      As Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LAsSoft{14, 780, "      As Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LNprocHard{14, 781, "   Nproc Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LNprocSoft{14, 782, "   Nproc Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LMemlockHard{14, 783, " Memlock Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LMemlockSoft{14, 784, " Memlock Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LLocksHard{14, 785, "   Locks Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LLocksSoft{14, 786, "   Locks Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LNofileHard{14, 787, "  Nofile Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LNofileSoft{14, 788, "  Nofile Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LCoreHard{14, 61, "    Core Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LCoreSoft{14, 63, "    Core Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LFileHard{14, 65, "    File Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LFileSoft{14, 67, "    File Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LStackHard{14, 69, "   Stack Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LStackSoft{14, 71, "   Stack Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LRssHard{14, 73, "     Rss Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LRssSoft{14, 75, "     Rss Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LStepCpuHard{14, 77, "Step Cpu Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LStepCpuSoft{14, 79, "Step Cpu Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LWallHard{14, 81, "Wall Clk Hard Limit: %1$s\n"};
inline constexpr CatalogMessage LWallSoft{14, 83, "Wall Clk Soft Limit: %1$s\n"};
inline constexpr CatalogMessage LComment{14, 84, "            Comment: %1$s\n"};
inline constexpr CatalogMessage LAccount{14, 85, "            Account: %1$s\n"};
inline constexpr CatalogMessage LUnixGroup{14, 86, "         Unix Group: %1$s\n"};
inline constexpr CatalogMessage LDcePrincipal{14, 416, "      DCE Principal: %1$s\n"};
inline constexpr CatalogMessage LUsWindows{14, 87, " User Space Windows: %1$d\n"};
// Has no newline, unlike the labels around it. The message text must bring its own line ending, or
// the next label would be appended to the same line; adding one here would give an extra empty
// line after a text that already ends in a newline.
inline constexpr CatalogMessage LNegMessages{14, 90, "Negotiator Messages: %1$s"};
inline constexpr CatalogMessage LBulk{14, 621, "      Bulk Transfer: %1$s\n"};
inline constexpr CatalogMessage LAdapterReq{14, 209, "Adapter Requirement: %1$s\n"};
inline constexpr CatalogMessage LStepCpus{14, 417, "          Step Cpus: %1$d\n"};
inline constexpr CatalogMessage LStepVmem{14, 500, "Step Virtual Memory: %1$s\n"};
inline constexpr CatalogMessage LStepRmem{14, 501, "   Step Real Memory: %1$s\n"};
inline constexpr CatalogMessage LStepLpage{14, 804, "Step Large Page Mem: %1$s\n"};
// Uses plain conversions, which consume the arguments in the order they appear: host, job number,
// step number. Numbered and plain conversions must not be mixed in one format string, so an edit
// has to keep all three in the same style.
inline constexpr CatalogMessage LDetail{14, 91, "--------------- Detail for %s.%d.%d ---------------\n"};
inline constexpr CatalogMessage LRunningHost{14, 92, "       Running Host: %1$s\n"};
// %f prints six decimals and expects a double: a speed of 1 appears as 1.000000.
inline constexpr CatalogMessage LMachSpeed{14, 93, "      Machine Speed: %1$f\n"};
inline constexpr CatalogMessage LClusterOption{14, 801, "     Cluster Option: %1$s\n"};
// The 19-character label, the colon and the blank make 21 characters. FormatNetworkUsage indents
// every entry after the first by 21 blanks, so those entries line up under the first one; changing
// the length of this label breaks that alignment unless the indent is changed too.
inline constexpr CatalogMessage LNetUsages{14, 828, "     Network Usages: %1$s\n"};
inline constexpr CatalogMessage LStripe{14, 829, "Stripe Min Networks: %1$s\n"};
// The whole part is a ready string and the fraction an integer. The precision in %6.6d forces six
// digits with leading zeros: a fraction of 2500 prints as ".002500". With %6d alone it would be ".
// 2500", and with %d ".2500", which reads as a much larger fraction. The same conversion is used
// by the step and starter times below.
inline constexpr CatalogMessage LStepUser{14, 507, "     Step User Time: %1$s.%2$6.6d\n"};
inline constexpr CatalogMessage LStepSys{14, 508, "   Step System Time: %1$s.%2$6.6d\n"};
inline constexpr CatalogMessage LStepTotal{14, 509, "    Step Total Time: %1$s.%2$6.6d\n"};
inline constexpr CatalogMessage LStarterUser{14, 504, "  Starter User Time: %1$s.%2$6.6d\n"};
inline constexpr CatalogMessage LStarterSys{14, 505, "Starter System Time: %1$s.%2$6.6d\n"};
inline constexpr CatalogMessage LStarterTotal{14, 506, " Starter Total Time: %1$s.%2$6.6d\n"};

// Nodes, tasks and hosts of the long listing, and the host tree.
inline constexpr CatalogMessage NDashes{
    14, 366, "--------------------------------------------------------------------------------\n"};
// A heading and its underline are two entries. The underline has a fixed length equal to the
// heading, four characters here and eleven after the indent for NMaster, so a changed heading
// needs a matching rule.
inline constexpr CatalogMessage NNode{14, 129, "Node\n"};
inline constexpr CatalogMessage NNodeRule{14, 130, "----\n"};
inline constexpr CatalogMessage NName{14, 131, "   Name            : %1$s\n"};
inline constexpr CatalogMessage NRequirements{14, 132, "   Requirements    : %1$s\n"};
inline constexpr CatalogMessage NPreferences{14, 133, "   Preferences     : %1$s\n"};
inline constexpr CatalogMessage NBlocking{14, 363, "   Blocking        : %1$s\n"};
inline constexpr CatalogMessage NTotalTasks{14, 364, "   Total Tasks     : %1$d\n"};
inline constexpr CatalogMessage NMin{14, 134, "   Node minimum    : %1$d\n"};
inline constexpr CatalogMessage NMax{14, 135, "   Node maximum    : %1$d\n"};
inline constexpr CatalogMessage NActual{14, 136, "   Node actual     : %1$d\n"};
// The line for a node without allocated hosts. NHostFirst cannot serve for that case, since its
// two colons between the values are literal and three empty values would still print "::".
inline constexpr CatalogMessage NHostsNone{14, 139, "   Allocated Hosts :\n"};
// Starts the host list and is meant for its first host only; further hosts use NHostMore. The
// values "a", "b" and "c" print as "a:b:c" after the label.
inline constexpr CatalogMessage NHostFirst{14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n"};
// Nineteen blanks, a plus sign and a blank take the same 21 characters as "   Allocated Hosts : ",
// so the further hosts stand exactly under the first. If the label in NHostFirst changes length,
// the blanks here have to change with it.
inline constexpr CatalogMessage NHostMore{14, 138, "                   + %1$s:%2$s:%3$s\n"};
inline constexpr CatalogMessage NMaster{14, 308, "   Master Task\n"};
inline constexpr CatalogMessage NMasterRule{14, 309, "   -----------\n"};
inline constexpr CatalogMessage NExecutable{14, 143, "      Executable   : %1$s\n"};
inline constexpr CatalogMessage NExecArgs{14, 144, "      Exec Args    : %1$s\n"};
inline constexpr CatalogMessage NTask{14, 140, "   Task\n"};
inline constexpr CatalogMessage NTaskRule{14, 141, "   ----\n"};
// The count is a string here, unlike the node counts above, which are %d. An integer must be
// turned into text before it is passed.
inline constexpr CatalogMessage NNumInst{14, 145, "      Num Task Inst: %1$s\n"};
inline constexpr CatalogMessage NTaskInst{14, 146, "      Task Instance: %1$s\n"};
inline constexpr CatalogMessage NClusterList{14, 811, "       Cluster List: %1$s\n"};
// Begins with a newline, which leaves an empty line when the previous output has ended its own
// line. The clusters are passed as one joined string, so any separators between the names come
// from the caller.
inline constexpr CatalogMessage NNoHosts{14, 820, "\nNo hosts received from the following clusters: %1$s\n"};
inline constexpr CatalogMessage TreeTitleCluster{14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n"};
// The title for a tree without a cluster name, the case in which DisplayStepHTreePreorder is
// called with null. It has no leading newline, unlike TreeTitleCluster, and keeps a blank before
// its newline that belongs to the catalogue text.
inline constexpr CatalogMessage TreeTitle{14, 774, "Job Step Status on Allocated Hosts \n"};
// The second newline leaves an empty line between the rule and the first TreeNode line. The rule
// has a fixed length and does not grow with the cluster name in TreeTitleCluster.
inline constexpr CatalogMessage TreeRule{14, 775, "----------------------------------\n\n"};
// One line per tree entry, made of two strings joined by a colon after a fixed indent of four
// blanks. The text itself has no value for the depth in the tree, so depth would have to be shown
// by what is put into the first string.
inline constexpr CatalogMessage TreeNode{14, 776, "    %1$s:%2$s\n"};

// Why a step does not run.
inline constexpr CatalogMessage SBanner{14, 579, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n"};
inline constexpr CatalogMessage RScheddDown{
    14, 182, "The Quorx_schedd daemon of the machine that schedules this job step is down.\n"};
inline constexpr CatalogMessage RDependency{14, 184, "This job step has a dependency which is not yet resolved.\n"};
// Its own number: one catalogue entry cannot carry two texts.
inline constexpr CatalogMessage RDstgDependency{
    14, 901, "This job step has a data staging dependency which is not yet resolved.\n"};
// The first of the limits on steps in the queue. These texts differ in whose limit was reached and
// in what is counted, queued steps, running jobs or running tasks, so the entry has to be chosen
// by the exact limit and not only by the name that is passed.
inline constexpr CatalogMessage RUserQueue{
    14, 722, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n"};
inline constexpr CatalogMessage RGroupQueue{
    14, 723, "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n"};
inline constexpr CatalogMessage RUserClassQueue{
    14, 724, "User = %1$s has reached the maximum number of job steps allowed in the queue for class %2$s.\n"};
// Names both the user and the group because it does not say which of the two limits was reached.
// RUserQueue and RGroupQueue are the precise forms. Here %2$s is a group, whereas in
// RUserClassQueue the second value is a class.
inline constexpr CatalogMessage RUserOrGroupQueue{
    14, 186, "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n"};
inline constexpr CatalogMessage RMaxScheduled{
    14, 189, "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n"};
inline constexpr CatalogMessage RClassRunning{14, 188,
                                              "Class = %1$s has reached the maximum number jobs allowed running.\n"};
inline constexpr CatalogMessage RUserRunning{14, 190,
                                             "User = %1$s has reached the maximum number jobs allowed running.\n"};
inline constexpr CatalogMessage RGroupRunning{14, 191,
                                              "Group = %1$s has reached the maximum number jobs allowed running.\n"};
// Counts running job steps per user and class. RUserClassTasks takes the same two values but
// counts the tasks of those steps, so one step with 8 tasks counts once for this limit and eight
// times for that one.
inline constexpr CatalogMessage RUserClassSteps{
    14, 725, "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n"};
inline constexpr CatalogMessage RClassTasks{
    14, 726, "Class = %1$s has reached the maximum number of total tasks allowed running.\n"};
inline constexpr CatalogMessage RUserTasks{
    14, 727, "User = %1$s has reached the maximum number of total tasks allowed running.\n"};
inline constexpr CatalogMessage RGroupTasks{
    14, 728, "Group = %1$s has reached the maximum number of total tasks allowed running.\n"};
inline constexpr CatalogMessage RUserClassTasks{
    14, 729, "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n"};
// Adds the expression itself to the plain statement in RDependency; SDstgExpr does the same for
// data staging. The expression is passed as a value, so operators or percent signs in it are
// printed unchanged.
inline constexpr CatalogMessage SDependencyExpr{
    14, 185, "The following dependency expression is associated with this job step: %1$s\n"};
inline constexpr CatalogMessage SDstgExpr{
    14, 808, "The following data staging dependency expression is associated with this job step: %1$s\n"};
// An introduction that ends in a colon and a newline: the steps to be preempted have to follow on
// lines of their own. Printed without such a list, it would announce something that never appears.
inline constexpr CatalogMessage SPreemptWait{
    14, 629, "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n"};
inline constexpr CatalogMessage SStatusIs{14, 177, "The status of job step is : %1$s\n"};
// Has no values to fill in, and the breaks inside its sentences are real line breaks of the
// output. The empty line before the qxmodify advice comes from the two newlines in the middle, so
// the paragraphs should be kept when the text is reworded.
inline constexpr CatalogMessage SEnforce{
    14, 810,
    "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the required consumable "
    "resources defined in either the\nresources or node_resources job command file keywords.\n\nIssue the qxmodify "
    "-k command to define the required consumable resources for those keywords.\n"};
inline constexpr CatalogMessage SHeldUntil{14, 181, "The job is being held until %1$s\n"};
// For a step that was examined without finding a cause. SNotWaiting is the different case in which
// no examination was made, because the status is not Idle, Not Queued or Deferred.
inline constexpr CatalogMessage SUnknownReason{
    14, 179, "The qxq command is unable to determine the reason why this job step is in this state.\n"};
inline constexpr CatalogMessage SNotWaiting{
    14, 178,
    "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why this job "
    "step has not been started.\n"};
// A caution about the analysis and not a result for one step, so it takes neither a step id nor a
// command name. It applies when scheduling is done outside, because the limits checked here may
// then not be what keeps a step waiting.
inline constexpr CatalogMessage SApiScheduler{
    14, 688,
    "The configuration keyword SCHEDULER_TYPE is set to API. qxq -s analysis may not be able to provide valid "
    "diagnostic information when an External Scheduler is used.\n"};
// Has a single plain conversion for the name of the main cluster. The text sends the user to that
// cluster instead of giving a reason, so it must not be printed without a name.
inline constexpr CatalogMessage SScaleAcross{
    14, 812, "This is a scale-across step: look on the main cluster %s for more information.\n"};
inline constexpr CatalogMessage SWaiting{14, 821, "This step is waiting to be scheduled.\n"};

// Resource-usage counters of the usage detail.
inline constexpr CatalogMessage UStarterMaxrss{14, 455, "     Starter maxrss: %1$lld\n"};
// The usage counters take one long long each, and there is one entry per counter, so a detail
// listing can go through kStarterCounters and print each with its own value. Narrower counters
// must be widened before they are passed.
inline constexpr CatalogMessage UStarterIxrss{14, 456, "      Starter ixrss: %1$lld\n"};
inline constexpr CatalogMessage UStarterIdrss{14, 457, "      Starter idrss: %1$lld\n"};
inline constexpr CatalogMessage UStarterIsrss{14, 458, "      Starter isrss: %1$lld\n"};
inline constexpr CatalogMessage UStarterMinflt{14, 459, "     Starter minflt: %1$lld\n"};
inline constexpr CatalogMessage UStarterMajflt{14, 460, "     Starter majflt: %1$lld\n"};
inline constexpr CatalogMessage UStarterNswap{14, 461, "      Starter nswap: %1$lld\n"};
inline constexpr CatalogMessage UStarterInblock{14, 462, "    Starter inblock: %1$lld\n"};
inline constexpr CatalogMessage UStarterOublock{14, 463, "    Starter oublock: %1$lld\n"};
inline constexpr CatalogMessage UStarterMsgsnd{14, 464, "     Starter msgsnd: %1$lld\n"};
inline constexpr CatalogMessage UStarterMsgrcv{14, 465, "     Starter msgrcv: %1$lld\n"};
inline constexpr CatalogMessage UStarterNsignals{14, 466, "   Starter nsignals: %1$lld\n"};
inline constexpr CatalogMessage UStarterNvcsw{14, 467, "      Starter nvcsw: %1$lld\n"};
inline constexpr CatalogMessage UStarterNivcsw{14, 468, "     Starter nivcsw: %1$lld\n"};
// The step counters repeat the starter counters in the same order, and each catalogue number is 14
// higher: maxrss is 455 for the starter and 469 for the step, nivcsw is 468 and 482. The labels
// are padded differently so that their colons still line up.
inline constexpr CatalogMessage UStepMaxrss{14, 469, "        Step maxrss: %1$lld\n"};
inline constexpr CatalogMessage UStepIxrss{14, 470, "         Step ixrss: %1$lld\n"};
inline constexpr CatalogMessage UStepIdrss{14, 471, "         Step idrss: %1$lld\n"};
inline constexpr CatalogMessage UStepIsrss{14, 472, "         Step isrss: %1$lld\n"};
inline constexpr CatalogMessage UStepMinflt{14, 473, "        Step minflt: %1$lld\n"};
inline constexpr CatalogMessage UStepMajflt{14, 474, "        Step majflt: %1$lld\n"};
inline constexpr CatalogMessage UStepNswap{14, 475, "         Step nswap: %1$lld\n"};
inline constexpr CatalogMessage UStepInblock{14, 476, "       Step inblock: %1$lld\n"};
inline constexpr CatalogMessage UStepOublock{14, 477, "       Step oublock: %1$lld\n"};
inline constexpr CatalogMessage UStepMsgsnd{14, 478, "        Step msgsnd: %1$lld\n"};
inline constexpr CatalogMessage UStepMsgrcv{14, 479, "        Step msgrcv: %1$lld\n"};
inline constexpr CatalogMessage UStepNsignals{14, 480, "      Step nsignals: %1$lld\n"};
inline constexpr CatalogMessage UStepNvcsw{14, 481, "         Step nvcsw: %1$lld\n"};
inline constexpr CatalogMessage UStepNivcsw{14, 482, "        Step nivcsw: %1$lld\n"};
// The order is the contract: index i here and in kStepCounters names the same counter, from maxrss
// at 0 to nivcsw at 13, and it follows the order of the ru_ fields in struct rusage. Values
// gathered in that order can be printed by index. Swapping two entries would compile and print
// figures under the wrong label.
inline constexpr const CatalogMessage* kStarterCounters[] = {
    &UStarterMaxrss, &UStarterIxrss,    &UStarterIdrss,   &UStarterIsrss,   &UStarterMinflt,
    &UStarterMajflt, &UStarterNswap,    &UStarterInblock, &UStarterOublock, &UStarterMsgsnd,
    &UStarterMsgrcv, &UStarterNsignals, &UStarterNvcsw,   &UStarterNivcsw,
};
// Must keep the same 14 entries in the same order as kStarterCounters, so that one loop index fits
// both tables. A counter added to only one of them would make an index valid there and past the
// end here.
inline constexpr const CatalogMessage* kStepCounters[] = {
    &UStepMaxrss,  &UStepIxrss,   &UStepIdrss,  &UStepIsrss,  &UStepMinflt,   &UStepMajflt, &UStepNswap,
    &UStepInblock, &UStepOublock, &UStepMsgsnd, &UStepMsgrcv, &UStepNsignals, &UStepNvcsw,  &UStepNivcsw,
};

}  // namespace qxqmsg

// The list through which the test reaches the messages, so a new constant must also be added here;
// one left out still compiles but is never compared with the catalogue. The array holds pointers
// to the constants themselves, so the texts are not duplicated. It has no null at its end, which
// means loops must use the array's size. Positions carry no meaning: NotAvailable stands before
// JcfBanner here but is declared after the Rqm texts, so find a message by its set and number and
// not by index.
inline constexpr const CatalogMessage* kQxqMessages[] = {
    &qxqmsg::UsageX, &qxqmsg::UsageS, &qxqmsg::UsageP, &qxqmsg::UsageW,
    &qxqmsg::UsageL, &qxqmsg::UsageJ, &qxqmsg::UsageU, &qxqmsg::UsageHost,
    &qxqmsg::UsageC, &qxqmsg::UsageF, &qxqmsg::UsageR, &qxqmsg::UsageWide,
    &qxqmsg::HelpWide, &qxqmsg::UsageB, &qxqmsg::UsageD, &qxqmsg::UsageRes,
    &qxqmsg::UsageCluster, &qxqmsg::UsageResList, &qxqmsg::HelpResForm, &qxqmsg::HelpX,
    &qxqmsg::HelpD, &qxqmsg::HelpS, &qxqmsg::HelpP, &qxqmsg::HelpL,
    &qxqmsg::HelpW, &qxqmsg::HelpCluster, &qxqmsg::HelpJ, &qxqmsg::HelpU,
    &qxqmsg::HelpHost, &qxqmsg::HelpC, &qxqmsg::HelpRes, &qxqmsg::HelpF,
    &qxqmsg::HelpKeyR, &qxqmsg::HelpKeyX, &qxqmsg::HelpKeyXs, &qxqmsg::HelpKeyXf,
    &qxqmsg::HelpKeyXk, &qxqmsg::HelpKeyXu, &qxqmsg::HelpKeyFj, &qxqmsg::HelpKeyZB,
    &qxqmsg::HelpKeyPT, &qxqmsg::HelpKeyBB, &qxqmsg::HelpKeyBS, &qxqmsg::HelpRaw,
    &qxqmsg::HelpB, &qxqmsg::Incompatible, &qxqmsg::DIncompatible, &qxqmsg::UserValidation,
    &qxqmsg::ClusterBanner, &qxqmsg::NoResList, &qxqmsg::NoHostList, &qxqmsg::NoUserList,
    &qxqmsg::NoClassList, &qxqmsg::BadResList, &qxqmsg::BadHostList, &qxqmsg::BadUserList,
    &qxqmsg::BadClassList, &qxqmsg::BadFieldList, &qxqmsg::BadJobList, &qxqmsg::UAndS,
    &qxqmsg::NotWithJobList, &qxqmsg::SNeedsJobList, &qxqmsg::UAfterJobList, &qxqmsg::CAndS,
    &qxqmsg::XIncompatible, &qxqmsg::JobListTwice, &qxqmsg::JobListAfterUsers, &qxqmsg::PNeedsJobList,
    &qxqmsg::HostWithJobList, &qxqmsg::WNeedsStep, &qxqmsg::WOneHost, &qxqmsg::WOneStep,
    &qxqmsg::SNeedsIds, &qxqmsg::MustBeWith, &qxqmsg::NoJobStatus, &qxqmsg::NotInQueue, &qxqmsg::ReceiveError,
    &qxqmsg::ReceiveErrorCluster, &qxqmsg::TotalsQueue, &qxqmsg::TotalsQuery, &qxqmsg::NotAvailable,
    &qxqmsg::JcfBanner, &qxqmsg::PlainText, &qxqmsg::RqmNotEnforced, &qxqmsg::RqmNotRunning,
    &qxqmsg::RqmStepBanner, &qxqmsg::RqmCpu, &qxqmsg::RqmSnapshot, &qxqmsg::RqmTotal,
    &qxqmsg::RqmReal, &qxqmsg::RqmHighWater, &qxqmsg::RqmVirtual, &qxqmsg::RqmSnapshotLong,
    &qxqmsg::RqmLargePage,
    &qxqmsg::HdrId, &qxqmsg::HdrOwner, &qxqmsg::HdrSubmitted, &qxqmsg::HdrSt,
    &qxqmsg::HdrPri, &qxqmsg::HdrClass, &qxqmsg::HdrRunningOn, &qxqmsg::HdrJobCpu,
    &qxqmsg::HdrQx, &qxqmsg::HdrZb, &qxqmsg::HdrPt, &qxqmsg::HdrPartition,
    &qxqmsg::HdrSize, &qxqmsg::HdrEvent, &qxqmsg::HdrTime, &qxqmsg::HdrPreemptor,
    &qxqmsg::HdrPreemptorEnd, &qxqmsg::HdrPmptSt, &qxqmsg::HdrJobName, &qxqmsg::HdrStepName,
    &qxqmsg::HdrStepId, &qxqmsg::HdrFOwner, &qxqmsg::HdrFSt, &qxqmsg::HdrQueueDate,
    &qxqmsg::HdrDispDate, &qxqmsg::HdrCompDate, &qxqmsg::HdrHoldUntil, &qxqmsg::HdrCc,
    &qxqmsg::HdrFPri, &qxqmsg::HdrImSize, &qxqmsg::HdrType, &qxqmsg::HdrNm,
    &qxqmsg::HdrNw, &qxqmsg::HdrFClass, &qxqmsg::HdrQxGroup, &qxqmsg::HdrUnixGroup,
    &qxqmsg::HdrAccount, &qxqmsg::HdrFRunningOn, &qxqmsg::HdrResId, &qxqmsg::HdrSchedCluster,
    &qxqmsg::HdrSubmitCluster, &qxqmsg::HdrReqCluster, &qxqmsg::HdrSubmitUser, &qxqmsg::HdrSendCluster,
    &qxqmsg::HdrFavored, &qxqmsg::SepDash, &qxqmsg::SepUnder, &qxqmsg::LStepBanner,
    &qxqmsg::LStepId, &qxqmsg::LJobName, &qxqmsg::LStepName, &qxqmsg::LVersion,
    &qxqmsg::LOwner, &qxqmsg::LQueueDate, &qxqmsg::LStatus, &qxqmsg::LResId,
    &qxqmsg::LReqResId, &qxqmsg::LRecurring, &qxqmsg::LSchedCluster, &qxqmsg::LSubmitCluster,
    &qxqmsg::LSendCluster, &qxqmsg::LReqCluster, &qxqmsg::LScheddHistory, &qxqmsg::LOutbound,
    &qxqmsg::LSubmitUser, &qxqmsg::LEligibility, &qxqmsg::LDispatch, &qxqmsg::LDstgScript,
    &qxqmsg::LCompDate, &qxqmsg::LCompCode, &qxqmsg::LFavored, &qxqmsg::LUserPrio,
    &qxqmsg::LUserSysprio, &qxqmsg::LClassSysprio, &qxqmsg::LGroupSysprio, &qxqmsg::LSysprio,
    &qxqmsg::LSysprioNone, &qxqmsg::LQSysprio, &qxqmsg::LQSysprioNone, &qxqmsg::LPrevQSysprio,
    &qxqmsg::LPrevQSysprioNone, &qxqmsg::LNotifications, &qxqmsg::LImageSize, &qxqmsg::LLargePage,
    &qxqmsg::LCoschedule, &qxqmsg::LSmt, &qxqmsg::LCalvex, &qxqmsg::LCalvexId,
    &qxqmsg::LCkptable, &qxqmsg::LCkptStart, &qxqmsg::LCkptGood, &qxqmsg::LCkptElapse,
    &qxqmsg::LCkptFail, &qxqmsg::LCkptAccum, &qxqmsg::LCkptFile, &qxqmsg::LCkptSubDir,
    &qxqmsg::LCkptExecDir, &qxqmsg::LRestartCkpt, &qxqmsg::LRestartSame, &qxqmsg::LRestart,
    &qxqmsg::LPreemptable, &qxqmsg::LPreemptWait, &qxqmsg::LHoldUntil, &qxqmsg::LUserHoldTime,
    &qxqmsg::LRSet, &qxqmsg::LMcm, &qxqmsg::LTaskAffinity, &qxqmsg::LCpusPerCore,
    &qxqmsg::LParThreads, &qxqmsg::LCmd, &qxqmsg::LArgs, &qxqmsg::LEnv,
    &qxqmsg::LIn, &qxqmsg::LOut, &qxqmsg::LErr, &qxqmsg::LIwd,
    &qxqmsg::LDependency, &qxqmsg::LDstgDependency, &qxqmsg::LTaskGeometry, &qxqmsg::LResources,
    &qxqmsg::LNodeResources, &qxqmsg::LRequirements, &qxqmsg::LPreferences, &qxqmsg::LStepType,
    &qxqmsg::LMinProc, &qxqmsg::LMaxProc, &qxqmsg::LSizeReq, &qxqmsg::LSizeAlloc,
    &qxqmsg::LShapeReq, &qxqmsg::LShapeAlloc, &qxqmsg::LWiringReq, &qxqmsg::LWiringAlloc,
    &qxqmsg::LRotate, &qxqmsg::LZbStatus, &qxqmsg::LZbJobId, &qxqmsg::LPartReq,
    &qxqmsg::LPartAlloc, &qxqmsg::LPartType, &qxqmsg::LPartState, &qxqmsg::LBpList,
    &qxqmsg::LIoNodes, &qxqmsg::LZbReq, &qxqmsg::LErrorText, &qxqmsg::LAllocHost,
    &qxqmsg::LNodeUsage, &qxqmsg::LSubmitHost, &qxqmsg::LScheddHost, &qxqmsg::LQueueKey,
    &qxqmsg::LNotifyUser, &qxqmsg::LShell, &qxqmsg::LGroup, &qxqmsg::LClass,
    &qxqmsg::LCkptHard, &qxqmsg::LCkptSoft, &qxqmsg::LCpuHard, &qxqmsg::LCpuSoft,
    &qxqmsg::LDataHard, &qxqmsg::LDataSoft, &qxqmsg::LAsHard, &qxqmsg::LAsSoft,
    &qxqmsg::LNprocHard, &qxqmsg::LNprocSoft, &qxqmsg::LMemlockHard, &qxqmsg::LMemlockSoft,
    &qxqmsg::LLocksHard, &qxqmsg::LLocksSoft, &qxqmsg::LNofileHard, &qxqmsg::LNofileSoft,
    &qxqmsg::LCoreHard, &qxqmsg::LCoreSoft, &qxqmsg::LFileHard, &qxqmsg::LFileSoft,
    &qxqmsg::LStackHard, &qxqmsg::LStackSoft, &qxqmsg::LRssHard, &qxqmsg::LRssSoft,
    &qxqmsg::LStepCpuHard, &qxqmsg::LStepCpuSoft, &qxqmsg::LWallHard, &qxqmsg::LWallSoft,
    &qxqmsg::LComment, &qxqmsg::LAccount, &qxqmsg::LUnixGroup, &qxqmsg::LDcePrincipal,
    &qxqmsg::LUsWindows, &qxqmsg::LNegMessages, &qxqmsg::LBulk, &qxqmsg::LAdapterReq,
    &qxqmsg::LStepCpus, &qxqmsg::LStepVmem, &qxqmsg::LStepRmem, &qxqmsg::LStepLpage,
    &qxqmsg::LDetail, &qxqmsg::LRunningHost, &qxqmsg::LMachSpeed, &qxqmsg::LClusterOption,
    &qxqmsg::LNetUsages, &qxqmsg::LStripe, &qxqmsg::LStepUser, &qxqmsg::LStepSys,
    &qxqmsg::LStepTotal, &qxqmsg::LStarterUser, &qxqmsg::LStarterSys, &qxqmsg::LStarterTotal,
    &qxqmsg::NDashes, &qxqmsg::NNode, &qxqmsg::NNodeRule, &qxqmsg::NName,
    &qxqmsg::NRequirements, &qxqmsg::NPreferences, &qxqmsg::NBlocking, &qxqmsg::NTotalTasks,
    &qxqmsg::NMin, &qxqmsg::NMax, &qxqmsg::NActual, &qxqmsg::NHostsNone,
    &qxqmsg::NHostFirst, &qxqmsg::NHostMore, &qxqmsg::NMaster, &qxqmsg::NMasterRule,
    &qxqmsg::NExecutable, &qxqmsg::NExecArgs, &qxqmsg::NTask, &qxqmsg::NTaskRule,
    &qxqmsg::NNumInst, &qxqmsg::NTaskInst, &qxqmsg::NClusterList, &qxqmsg::NNoHosts,
    &qxqmsg::TreeTitleCluster, &qxqmsg::TreeTitle, &qxqmsg::TreeRule, &qxqmsg::TreeNode,
    &qxqmsg::SBanner, &qxqmsg::RScheddDown, &qxqmsg::RDependency, &qxqmsg::RDstgDependency,
    &qxqmsg::RUserQueue, &qxqmsg::RGroupQueue, &qxqmsg::RUserClassQueue, &qxqmsg::RUserOrGroupQueue,
    &qxqmsg::RMaxScheduled, &qxqmsg::RClassRunning, &qxqmsg::RUserRunning, &qxqmsg::RGroupRunning,
    &qxqmsg::RUserClassSteps, &qxqmsg::RClassTasks, &qxqmsg::RUserTasks, &qxqmsg::RGroupTasks,
    &qxqmsg::RUserClassTasks, &qxqmsg::SDependencyExpr, &qxqmsg::SDstgExpr, &qxqmsg::SPreemptWait,
    &qxqmsg::SStatusIs, &qxqmsg::SEnforce, &qxqmsg::SHeldUntil, &qxqmsg::SUnknownReason,
    &qxqmsg::SNotWaiting, &qxqmsg::SApiScheduler, &qxqmsg::SScaleAcross, &qxqmsg::SWaiting,
    &qxqmsg::UStarterMaxrss, &qxqmsg::UStarterIxrss, &qxqmsg::UStarterIdrss, &qxqmsg::UStarterIsrss,
    &qxqmsg::UStarterMinflt, &qxqmsg::UStarterMajflt, &qxqmsg::UStarterNswap, &qxqmsg::UStarterInblock,
    &qxqmsg::UStarterOublock, &qxqmsg::UStarterMsgsnd, &qxqmsg::UStarterMsgrcv, &qxqmsg::UStarterNsignals,
    &qxqmsg::UStarterNvcsw, &qxqmsg::UStarterNivcsw, &qxqmsg::UStepMaxrss, &qxqmsg::UStepIxrss,
    &qxqmsg::UStepIdrss, &qxqmsg::UStepIsrss, &qxqmsg::UStepMinflt, &qxqmsg::UStepMajflt,
    &qxqmsg::UStepNswap, &qxqmsg::UStepInblock, &qxqmsg::UStepOublock, &qxqmsg::UStepMsgsnd,
    &qxqmsg::UStepMsgrcv, &qxqmsg::UStepNsignals, &qxqmsg::UStepNvcsw, &qxqmsg::UStepNivcsw,
};
