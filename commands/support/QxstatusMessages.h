// The catalogue messages of qxstatus: refusals, listing lines, the long record's labels and the summary.
#pragma once

#include "api/CatalogMessage.h"

// Each default text here must equal its entry in messages/quorx.msg; a test
// compares the two through kQxstatusMessages.
namespace qxsmsg {

// Command line.
inline constexpr CatalogMessage Usage{
    15, 104,
    "%1$s: Usage: qxstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] "
    "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] "
    "[-h hostlist | hostlist]\n"};
// The adjacent literals are joined into one message, so a change to any line changes the whole
// entry. The text is a printf format: a percent sign meant for the reader is doubled, so %%sca is
// shown as %sca, while a single one would be taken as a conversion. The only argument is the
// command name for %1$s. The synopsis repeats the one in Usage, so a new option has to be added to
// both.
inline constexpr CatalogMessage Help{
    15, 105,
    "%1$s: Usage: qxstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] "
    "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] "
    "[-h hostlist | hostlist]\n"
    "\n"
    "                Options:\n"
    "\n"
    "                -?  Provides a short usage message.\n"
    "\n"
    "                -H  Provides extended help information.\n"
    "\n"
    "                -v  Outputs the name of the command, release number, service level,\n"
    "                service level date, and operating system used to build the command.\n"
    "\n"
    "                -W  Specifies that the width of columns in tabular output will be\n"
    "                increased to fit widest entry.\n"
    "\n"
    "                -R  Displays status of consumable resources associated with\n"
    "                selected machines.\n"
    "\n"
    "                -F  Displays status of floating consumable resources associated with\n"
    "                the Quorix cluster.\n"
    "\n"
    "                -M  Displays status of MCMs associated with the selected machines.\n"
    "                -l  Specifies that a long listing be generated for each machine for\n"
    "                which status is requested.\n"
    "\n"
    "                -a  Displays status of the the actual physical adapters on each machine.\n"
    "\n"
    "                -C  Displays cluster information defined in the administration file.\n"
    "\n"
    "                -b  Displays status information for the Torrix system.\n"
    "\n"
    "                -B  Displays status information for the specified base partitions in the Torrix system.\n"
    "\n"
    "                -P  Displays status information for the specified partitions in the Torrix system.\n"
    "\n"
    "                -X  List of clusters (or all) where qxstatus is to be executed.\n"
    "\n"
    "                -f category_list\n"
    "\n"
    "                Specifies that a short listing consisting of fields specified in\n"
    "                category list be generated for each machine for which status is\n"
    "                requested. Each category that you specify must be preceded by\n"
    "                a percent sign. This flag allows you to create a customized\n"
    "                version of the standard qxstatus listing. The category list is a\n"
    "                blank delimited list and can be any combinations and permutations\n"
    "                of the following categories:\n"
    "\n"
    "                %%n     Machine Name\n"
    "                %%sca   Schedd Availability\n"
    "                %%sta   Startd Availability\n"
    "                %%scs   State of the schedd daemon\n"
    "                %%sts   State of the startd daemon\n"
    "                %%inq   Number of jobs in the queue that are\n"
    "                       scheduled from this machine\n"
    "                %%act   Number of jobs that the schedd has dispatched\n"
    "                %%r     Number of jobs running on this machine\n"
    "                %%l     Berkeley one-minute load average\n"
    "                %%i     Number of seconds since keyboard or mouse\n"
    "                       activity was detected\n"
    "                %%o     OpSys. Operating System\n"
    "                %%a     Arch. Hardware Architecture\n"
    "                %%v     Free virtual memory. Available swap space\n"
    "                %%d     Available disk space in Quorix execute directory\n"
    "                %%m     Physical memory\n"
    "                %%mt    Maximum number of Quorix tasks allowed\n"
    "                %%cpu   Number of CPUs on this machine\n"
    "                %%cm    CustomMetric\n"
    "\n"
    "                %%X     ClusterName\n"
    "\n"
    "                -r category_list\n"
    "\n"
    "                Specifies that a short raw listing consisting of fields\n"
    "                specified in category list be generated for each machine for which\n"
    "                status is requested. The supported categories of -r option are the\n"
    "                same as those associated with the -f option.\n"
    "\n"
    "                hostlist\n"
    "\n"
    "                Is a blank-delimited list of machine names.\n"
    "\n"
    "                NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.\n"
    "\n"
    "                NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n"
    "\n"};
// The catalogue's 1 31 carries another command's wording, so this one has a
// number of its own.
inline constexpr CatalogMessage Incompatible{
    15, 901, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n"};
// Belongs to set 14, while NeedsTorrix next to it is in set 15; a number identifies a message only
// together with its set.
inline constexpr CatalogMessage NotAvailable{14, 900, "%1$s: The %2$s option is not available in this release.\n"};
// Takes the command name and the option, like NotAvailable, but blames the cluster's configuration
// rather than the release. It stands at the end of kQxstatusMessages, away from the other
// command-line messages.
inline constexpr CatalogMessage NeedsTorrix{
    15, 944, "%1$s: The %2$s option needs a Torrix configuration; this cluster has none.\n"};
// Needs only the command name.
inline constexpr CatalogMessage NoCentralManager{
    15, 86, "%1$s: 2512-294 The central manager is not defined in the Quorix administration file.\n"};

// Passes and queries. The banner's 1 135 carries another command's form.
inline constexpr CatalogMessage ClusterBanner{
    15, 902, "=================== Cluster %1$s ====================================\n\n"};
// From set 1, like the two numbers that the comments above rule out, but with a wording that suits
// this command: the command name appears as prefix and again as %2$s, so two arguments are needed.
inline constexpr CatalogMessage NotAuthorized{1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n"};
// The arguments are command, daemon and host, in that order. Their numbered places let a
// translated entry put them in another order without a change to the caller.
inline constexpr CatalogMessage ReceiveError{
    15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n"};
// Differs from ReceiveError in its third argument, which is a cluster name and not a host. Both
// are strings, so a mix-up would still print, only with the wrong meaning.
inline constexpr CatalogMessage ReceiveErrorCluster{
    15, 154, "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n"};
// Names the central manager in its fixed text, so it does not fit data that came from another
// daemon; the command name is its only argument.
inline constexpr CatalogMessage BadData{
    15, 109,
    "%1$s: 2512-300 Program encountered an error while processing data received from the central manager.\n"};
// Carries the command prefix like the errors, although it reports an empty result and has no
// message code.
inline constexpr CatalogMessage NoMachineStatus{15, 5, "%1$s: There is currently no machine status to report.\n"};
// The second argument ends the sentence after "configured to use", so it has to be a name that
// reads well there.
inline constexpr CatalogMessage NotConfiguredFor{
    15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n"};

// Footnotes of the resource listing.
inline constexpr CatalogMessage NoteNotByResources{
    15, 110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n"};
// The footnotes take no arguments. The mark in the quotes has to be the character the listing
// appends to a name, so changing one means changing the other.
inline constexpr CatalogMessage NoteFromStartd{
    15, 113, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n"};
inline constexpr CatalogMessage NoteGenerated{
    15, 153, "Resources with \"<\" appended to their names were created automatically.\n"};
// This mark goes on machine names, unlike "*", "+" and "<", which go on resource names.
inline constexpr CatalogMessage NoteStartdDown{
    15, 111, "Quorx_startd daemons of machines with \"#\" appended to their names are down.\n"};

// Column headers.
inline constexpr CatalogMessage SeparatorPiece{15, 212, "-"};
// The headers have no line end, since several of them share a line. Many texts occur again in the
// F group below under other numbers, as with "Name" in 213 and 56, so a change or translation of
// one does not reach the other.
inline constexpr CatalogMessage HName{15, 213, "Name"};
inline constexpr CatalogMessage HSchedd{15, 214, "Schedd"};
inline constexpr CatalogMessage HInQ{15, 215, "InQ"};
inline constexpr CatalogMessage HAct{15, 216, "Act"};
inline constexpr CatalogMessage HStartd{15, 217, "Startd"};
inline constexpr CatalogMessage HRun{15, 218, "Run"};
inline constexpr CatalogMessage HLdAvg{15, 219, "LdAvg"};
// One of three messages with the word Idle: this one and FIdle are column headers, while LIdle is
// a labelled count in the long listing.
inline constexpr CatalogMessage HIdle{15, 220, "Idle"};
inline constexpr CatalogMessage HArch{15, 221, "Arch"};
inline constexpr CatalogMessage HOpSys{15, 222, "OpSys"};
inline constexpr CatalogMessage HBasePartitions{15, 223, "Base Partitions"};
inline constexpr CatalogMessage HCnodes{15, 224, "c-nodes"};
inline constexpr CatalogMessage HMachine{15, 225, "Machine"};
// The header gives the order within a cell: the available amount first, then the total.
inline constexpr CatalogMessage HConsumable{15, 226, "Consumable Resource(Available, Total)"};
inline constexpr CatalogMessage HFloating{15, 228, "Floating Resource"};
// For floating resources the two amounts have a header each, where HConsumable puts both into one.
inline constexpr CatalogMessage HAvailable{15, 229, "Available"};
inline constexpr CatalogMessage HTotal{15, 230, "Total"};
// Numbers 56 to 73 run on without a gap from here to FCustMetric.
inline constexpr CatalogMessage FName{15, 56, "Name"};
inline constexpr CatalogMessage FScA{15, 57, "ScA"};
inline constexpr CatalogMessage FStA{15, 58, "StA"};
inline constexpr CatalogMessage FSchedd{15, 59, "Schedd"};
inline constexpr CatalogMessage FStartd{15, 60, "Startd"};
inline constexpr CatalogMessage FInQ{15, 61, "InQ"};
inline constexpr CatalogMessage FAct{15, 62, "Act"};
inline constexpr CatalogMessage FRun{15, 63, "Run"};
inline constexpr CatalogMessage FLdAvg{15, 64, "LdAvg"};
inline constexpr CatalogMessage FIdle{15, 65, "Idle"};
inline constexpr CatalogMessage FOpSys{15, 66, "OpSys"};
inline constexpr CatalogMessage FArch{15, 67, "Arch"};
// From here the order differs from the category list in Help: memory precedes disk here, while
// Help lists %d before %m. Do not pair categories and headers by position.
inline constexpr CatalogMessage FFreeVMemory{15, 68, "FreeVMemory"};
inline constexpr CatalogMessage FMemory{15, 69, "Memory"};
inline constexpr CatalogMessage FFreeDisk{15, 70, "FreeDisk"};
inline constexpr CatalogMessage FMaxT{15, 71, "MaxT"};
inline constexpr CatalogMessage FCpus{15, 72, "Cpus"};
inline constexpr CatalogMessage FCustMetric{15, 73, "CustMetric"};
// Numbered 149, outside the run of the other F headers, so code that steps through numbers from 56
// would miss it.
inline constexpr CatalogMessage FClusterName{15, 149, "ClusterName"};

// Long and adapter listings.
inline constexpr CatalogMessage BlockSeparator{
    15, 74, "===============================================================================\n"};
// The long listing prints one line per message. The label is padded to 20 characters, so "Name"
// has 16 blanks behind it, then come "= " and the value. A new label has to keep to those 20
// characters for the values to stay in one column.
inline constexpr CatalogMessage LName{15, 8, "Name                = %1$s\n"};
inline constexpr CatalogMessage LMachine{15, 9, "Machine             = %1$s\n"};
inline constexpr CatalogMessage LArch{15, 10, "Arch                = %1$s\n"};
inline constexpr CatalogMessage LOpSys{15, 11, "OpSys               = %1$s\n"};
inline constexpr CatalogMessage LSysprio{15, 12, "SYSPRIO             = %1$s\n"};
inline constexpr CatalogMessage LMachprio{15, 13, "MACHPRIO            = %1$s\n"};
// Number 116 follows 13 and precedes 117: the order here is that of the labels, not of the
// numbers, so look for an unused number in the whole set. The value is a string, so the caller
// formats the amount first.
inline constexpr CatalogMessage LVirtualMemory{15, 116, "VirtualMemory       = %1$s\n"};
inline constexpr CatalogMessage LDisk{15, 117, "Disk                = %1$s\n"};
// Takes an int, so a wider count has to be narrowed before it is passed.
inline constexpr CatalogMessage LKeyboardIdle{15, 16, "KeyboardIdle        = %1$d\n"};
inline constexpr CatalogMessage LTmp{15, 118, "Tmp                 = %1$s\n"};
// Plain %f prints six decimals, so 0.25 shows as 0.250000, and the argument has to be a double.
inline constexpr CatalogMessage LLoadAvg{15, 18, "LoadAvg             = %1$f\n"};
// Like the other class lines it takes a single string, so a list has to be joined by the caller;
// the format adds no separators.
inline constexpr CatalogMessage LConfiguredClasses{15, 19, "ConfiguredClasses   = %1$s\n"};
inline constexpr CatalogMessage LAvailableClasses{15, 20, "AvailableClasses    = %1$s\n"};
inline constexpr CatalogMessage LDrainingClasses{15, 21, "DrainingClasses     = %1$s\n"};
inline constexpr CatalogMessage LDrainedClasses{15, 22, "DrainedClasses      = %1$s\n"};
inline constexpr CatalogMessage LPool{15, 23, "Pool                = %1$s\n"};
inline constexpr CatalogMessage LFabric{15, 92, "FabricConnectivity  = %1$s\n"};
inline constexpr CatalogMessage LAdapter{15, 24, "Adapter             = %1$s\n"};
inline constexpr CatalogMessage LFeature{15, 25, "Feature             = %1$s\n"};
// Max_Starters, Max_Dstg_Starters and Prestarted_Starters are ints, unlike the amounts of memory
// that follow as strings.
inline constexpr CatalogMessage LMaxStarters{15, 26, "Max_Starters        = %1$d\n"};
inline constexpr CatalogMessage LMaxDstgStarters{15, 245, "Max_Dstg_Starters   = %1$d\n"};
inline constexpr CatalogMessage LPrestarted{15, 131, "Prestarted_Starters = %1$d\n"};
// Two lines speak of memory: this one and LMemory, with the numbers 130 and 119. Their labels
// differ only by the word Total, so they are easily confused when editing the catalogue.
inline constexpr CatalogMessage LTotalMemory{15, 130, "Total Memory        = %1$s\n"};
inline constexpr CatalogMessage LMemory{15, 119, "Memory              = %1$s\n"};
inline constexpr CatalogMessage LFreeRealMemory{15, 120, "FreeRealMemory      = %1$s\n"};
inline constexpr CatalogMessage LLargePageSize{15, 127, "LargePageSize       = %1$s\n"};
inline constexpr CatalogMessage LLargePageMemory{15, 128, "LargePageMemory     = %1$s\n"};
inline constexpr CatalogMessage LFreeLargePageMemory{15, 129, "FreeLargePageMemory = %1$s\n"};
// The four page counters take a long long; passing an int would not match the conversion.
inline constexpr CatalogMessage LPagesFreed{15, 121, "PagesFreed          = %1$lld\n"};
inline constexpr CatalogMessage LPagesScanned{15, 122, "PagesScanned        = %1$lld\n"};
inline constexpr CatalogMessage LPagesPagedIn{15, 123, "PagesPagedIn        = %1$lld\n"};
inline constexpr CatalogMessage LPagesPagedOut{15, 124, "PagesPagedOut       = %1$lld\n"};
inline constexpr CatalogMessage LConsumable{15, 98, "ConsumableResources = %1$s\n"};
// The time arrives as finished text, as it does for EnteredCurrentState and TimeStamp, so the date
// form is chosen by the caller.
inline constexpr CatalogMessage LConfigTimeStamp{15, 28, "ConfigTimeStamp     = %1$s\n"};
inline constexpr CatalogMessage LCpus{15, 29, "Cpus                = %1$d\n"};
// A double with six decimals, as for LoadAvg: a speed of 1 prints as 1.000000.
inline constexpr CatalogMessage LSpeed{15, 30, "Speed               = %1$f\n"};
inline constexpr CatalogMessage LSubnet{15, 31, "Subnet              = %1$s\n"};
inline constexpr CatalogMessage LMasterMachPriority{15, 32, "MasterMachPriority  = %1$f\n"};
inline constexpr CatalogMessage LCustomMetric{15, 33, "CustomMetric        = %1$d\n"};
// The availability is printed as a number, while the State line after it takes a name.
inline constexpr CatalogMessage LStartdAvail{15, 34, "StartdAvail         = %1$d\n"};
inline constexpr CatalogMessage LState{15, 35, "State               = %1$s\n"};
inline constexpr CatalogMessage LEnteredCurrentState{15, 36, "EnteredCurrentState = %1$s\n"};
inline constexpr CatalogMessage LStart{15, 37, "START               = %1$s\n"};
inline constexpr CatalogMessage LSuspend{15, 38, "SUSPEND             = %1$s\n"};
inline constexpr CatalogMessage LContinue{15, 39, "CONTINUE            = %1$s\n"};
inline constexpr CatalogMessage LVacate{15, 40, "VACATE              = %1$s\n"};
inline constexpr CatalogMessage LKill{15, 41, "KILL                = %1$s\n"};
inline constexpr CatalogMessage LMachineMode{15, 82, "Machine Mode        = %1$s\n"};
// An int count of tasks; LRunningSteps, with a similar label, takes a string.
inline constexpr CatalogMessage LRunningTasks{15, 231, "Running Tasks       = %1$d\n"};
inline constexpr CatalogMessage LScheddAvail{15, 43, "ScheddAvail         = %1$d\n"};
inline constexpr CatalogMessage LScheddState{15, 44, "ScheddState         = %1$s\n"};
inline constexpr CatalogMessage LScheddRunning{15, 45, "ScheddRunning       = %1$d\n"};
// From here to TotalJobs each message carries one int. The total is passed in like the others and
// is not worked out from the lines above it, so the caller has to keep them consistent.
inline constexpr CatalogMessage LPending{15, 46, "Pending             = %1$d\n"};
inline constexpr CatalogMessage LStarting{15, 47, "Starting            = %1$d\n"};
inline constexpr CatalogMessage LIdle{15, 48, "Idle                = %1$d\n"};
inline constexpr CatalogMessage LUnexpanded{15, 49, "Unexpanded          = %1$d\n"};
inline constexpr CatalogMessage LHeld{15, 50, "Held                = %1$d\n"};
inline constexpr CatalogMessage LRemoved{15, 51, "Removed             = %1$d\n"};
inline constexpr CatalogMessage LRemovedPending{15, 52, "RemovedPending      = %1$d\n"};
inline constexpr CatalogMessage LCompleted{15, 53, "Completed           = %1$d\n"};
inline constexpr CatalogMessage LTotalJobs{15, 54, "TotalJobs           = %1$d\n"};
inline constexpr CatalogMessage LRunningSteps{15, 132, "Running Steps       = %1$s\n"};
// The label fills the 20 characters completely, which is why no blank stands before the "=" and
// the value still starts in the common column.
inline constexpr CatalogMessage LReservationPermitted{15, 133, "ReservationPermitted= %1$s\n"};
inline constexpr CatalogMessage LReservations{15, 134, "Reservations        = %1$s\n"};
inline constexpr CatalogMessage LSmt{15, 211, "SMT                 = %1$s\n"};
inline constexpr CatalogMessage LProvisionNode{15, 253, "ProvisionNode       = %1$s\n"};
inline constexpr CatalogMessage LTimeStamp{15, 55, "TimeStamp           = %1$s\n"};
// Ends in two line ends, so it leaves a blank line behind it, where the labelled lines end in one.
inline constexpr CatalogMessage NoAdapter{15, 250, "No adapter found\n\n"};

// The summary.
inline constexpr CatalogMessage ArchLine{15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n"};
// The fixed text is 24 characters long, the same as the 22-character name and two blanks of
// ArchLine, so the counts stand under each other. The counts use at least five places; a sixth
// digit pushes the rest of the line to the right.
inline constexpr CatalogMessage TotalLine{
    15, 233, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n"};
// Brings its own blank line after the text; CmUnusable, which can stand in its place, ends the
// line only.
inline constexpr CatalogMessage CmDefinedOn{15, 77, "The Central Manager is defined on %1$s\n\n"};
// Set 33, as is CmAlternate, while the summary lines around them are in set 15.
inline constexpr CatalogMessage CmUnusable{33, 104, "The Central Manager is defined on %1$s, but is unusable\n"};
// Uses a plain %s where the other formats number their arguments. That works with a single
// argument, but the two styles must not be mixed within one format, so a second argument would
// mean numbering both.
inline constexpr CatalogMessage CmAlternate{33, 105, "Alternate Central Manager is serving from %s\n"};
inline constexpr CatalogMessage ClusterNameIs{15, 150, "Cluster name is %1$s\n"};
inline constexpr CatalogMessage TorrixPresent{15, 180, "Torrix is present\n"};
inline constexpr CatalogMessage TorrixAbsent{15, 181, "Torrix is absent\n"};
// Neither form of the SUBMIT_ONLY line takes a count, unlike the plural forms for absent and
// unlisted machines.
inline constexpr CatalogMessage SubmitOnlyOne{15, 78, "The following machine is marked SUBMIT_ONLY\n"};
inline constexpr CatalogMessage SubmitOnlyMany{15, 79, "The following machines are marked SUBMIT_ONLY\n"};
inline constexpr CatalogMessage AbsentOne{15, 80, "The following machine is absent\n"};
// The plural needs the number of machines as an int, while AbsentOne takes no argument, so
// choosing the form also decides what is passed.
inline constexpr CatalogMessage AbsentMany{15, 81, "The following %1$d machines are marked absent\n"};
inline constexpr CatalogMessage AllPresent{15, 2, "All machines on the machine_list are present.\n"};
// Singular without an argument; the plural NotListedMany expects the count.
inline constexpr CatalogMessage NotListedOne{15, 83, "The following machine is present, but not on the machine_list.\n"};
inline constexpr CatalogMessage NotListedMany{
    15, 84, "The following %1$d machines are present, but not on the machine_list.\n"};
// An alternative to Scheduler, with the same single argument, the scheduler's name; both leave a
// blank line after them.
inline constexpr CatalogMessage SchedulerTorrix{15, 182, "The %1$s scheduler with Torrix support is in use\n\n"};
inline constexpr CatalogMessage Scheduler{15, 126, "The %1$s scheduler is in use\n\n"};

}  // namespace qxsmsg

// Holds pointers to the constants above, and because those are inline, a pointer means the same
// object in each source file that includes this header. Nothing ties the list to the declarations:
// a message added above has to be entered here as well, or the comparison with the catalogue
// passes over it without a complaint. The order follows the declarations except for NeedsTorrix at
// the end. The array takes its length from its entries, so no count needs adjusting.
inline constexpr const CatalogMessage* kQxstatusMessages[] = {
    &qxsmsg::Usage, &qxsmsg::Help, &qxsmsg::Incompatible, &qxsmsg::NotAvailable, &qxsmsg::NoCentralManager,
    &qxsmsg::ClusterBanner, &qxsmsg::NotAuthorized, &qxsmsg::ReceiveError, &qxsmsg::ReceiveErrorCluster,
    &qxsmsg::BadData, &qxsmsg::NoMachineStatus, &qxsmsg::NotConfiguredFor, &qxsmsg::NoteNotByResources,
    &qxsmsg::NoteFromStartd, &qxsmsg::NoteGenerated, &qxsmsg::NoteStartdDown, &qxsmsg::SeparatorPiece, &qxsmsg::HName, &qxsmsg::HSchedd, &qxsmsg::HInQ, &qxsmsg::HAct, &qxsmsg::HStartd, &qxsmsg::HRun, &qxsmsg::HLdAvg, &qxsmsg::HIdle, &qxsmsg::HArch, &qxsmsg::HOpSys, &qxsmsg::HBasePartitions, &qxsmsg::HCnodes, &qxsmsg::HMachine, &qxsmsg::HConsumable, &qxsmsg::HFloating, &qxsmsg::HAvailable, &qxsmsg::HTotal, &qxsmsg::FName, &qxsmsg::FScA, &qxsmsg::FStA, &qxsmsg::FSchedd, &qxsmsg::FStartd, &qxsmsg::FInQ, &qxsmsg::FAct, &qxsmsg::FRun, &qxsmsg::FLdAvg, &qxsmsg::FIdle, &qxsmsg::FOpSys, &qxsmsg::FArch, &qxsmsg::FFreeVMemory, &qxsmsg::FMemory, &qxsmsg::FFreeDisk, &qxsmsg::FMaxT, &qxsmsg::FCpus, &qxsmsg::FCustMetric, &qxsmsg::FClusterName,
    &qxsmsg::BlockSeparator, &qxsmsg::LName, &qxsmsg::LMachine, &qxsmsg::LArch, &qxsmsg::LOpSys,
    &qxsmsg::LSysprio, &qxsmsg::LMachprio, &qxsmsg::LVirtualMemory, &qxsmsg::LDisk, &qxsmsg::LKeyboardIdle,
    &qxsmsg::LTmp, &qxsmsg::LLoadAvg, &qxsmsg::LConfiguredClasses, &qxsmsg::LAvailableClasses,
    &qxsmsg::LDrainingClasses, &qxsmsg::LDrainedClasses, &qxsmsg::LPool, &qxsmsg::LFabric, &qxsmsg::LAdapter,
    &qxsmsg::LFeature, &qxsmsg::LMaxStarters, &qxsmsg::LMaxDstgStarters, &qxsmsg::LPrestarted,
    &qxsmsg::LTotalMemory, &qxsmsg::LMemory, &qxsmsg::LFreeRealMemory, &qxsmsg::LLargePageSize,
    &qxsmsg::LLargePageMemory, &qxsmsg::LFreeLargePageMemory, &qxsmsg::LPagesFreed, &qxsmsg::LPagesScanned,
    &qxsmsg::LPagesPagedIn, &qxsmsg::LPagesPagedOut, &qxsmsg::LConsumable, &qxsmsg::LConfigTimeStamp,
    &qxsmsg::LCpus, &qxsmsg::LSpeed, &qxsmsg::LSubnet, &qxsmsg::LMasterMachPriority, &qxsmsg::LCustomMetric,
    &qxsmsg::LStartdAvail, &qxsmsg::LState, &qxsmsg::LEnteredCurrentState, &qxsmsg::LStart, &qxsmsg::LSuspend,
    &qxsmsg::LContinue, &qxsmsg::LVacate, &qxsmsg::LKill, &qxsmsg::LMachineMode, &qxsmsg::LRunningTasks,
    &qxsmsg::LScheddAvail, &qxsmsg::LScheddState, &qxsmsg::LScheddRunning, &qxsmsg::LPending,
    &qxsmsg::LStarting, &qxsmsg::LIdle, &qxsmsg::LUnexpanded, &qxsmsg::LHeld, &qxsmsg::LRemoved,
    &qxsmsg::LRemovedPending, &qxsmsg::LCompleted, &qxsmsg::LTotalJobs, &qxsmsg::LRunningSteps,
    &qxsmsg::LReservationPermitted, &qxsmsg::LReservations, &qxsmsg::LSmt, &qxsmsg::LProvisionNode,
    &qxsmsg::LTimeStamp, &qxsmsg::NoAdapter, &qxsmsg::ArchLine, &qxsmsg::TotalLine, &qxsmsg::CmDefinedOn,
    &qxsmsg::CmUnusable, &qxsmsg::CmAlternate, &qxsmsg::ClusterNameIs, &qxsmsg::TorrixPresent,
    &qxsmsg::TorrixAbsent, &qxsmsg::SubmitOnlyOne, &qxsmsg::SubmitOnlyMany, &qxsmsg::AbsentOne,
    &qxsmsg::AbsentMany, &qxsmsg::AllPresent, &qxsmsg::NotListedOne, &qxsmsg::NotListedMany,
    &qxsmsg::SchedulerTorrix, &qxsmsg::Scheduler, &qxsmsg::NeedsTorrix,
};
