// The catalogue messages of qxstatus's Torrix listings.
#pragma once

// Each default text here must equal its entry in messages/quorx.msg. The
// catalogue's 15 203 and 15 169-173 carry the users' header and the long
// listing's switch lines, so the base-partition header and the partition
// listing's indented switch lines have numbers of their own.

#include "api/CatalogMessage.h"

namespace zbmsg {

// Defines the catalogue entries that the Torrix printers hand to print_msg, each a set, a number
// and a default text. The printf conversions in a text are a contract with the call in
// TorrixStatus.cpp: the count, order and types of the arguments there must match. Header entries
// without a newline are not printed as messages; their text goes to FormatZbList, which adds the
// items and ends the line. The table at the end gathers the addresses of all entries. Row itself
// gets a finished table line as its argument, so percent signs in a machine name are not read as
// conversions.
inline constexpr CatalogMessage Row{15, 6, "%1$s\n"};
inline constexpr CatalogMessage NoMachineStatus{15, 5, "%1$s: There is currently no machine status to report.\n"};
// The one entry from set 1 instead of 15. The caller passes my_name() twice, as the message prefix
// and as the command that was refused.
inline constexpr CatalogMessage NotAuthorized{1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n"};
inline constexpr CatalogMessage ReceiveError{
    15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n"};
inline constexpr CatalogMessage TotalBPs{15, 162, "\tTotal Torrix Base Partitions  %1$d\n"};
inline constexpr CatalogMessage TotalCnodes{15, 163, "\tTotal Torrix Compute Nodes    %1$d\n"};
inline constexpr CatalogMessage SizeBPs{15, 164, "\tMachine Size in Base Partitons   X=%1$d Y=%2$d Z=%3$d\n"};
inline constexpr CatalogMessage SizeCnodes{15, 165, "\tMachine Size in Compute Nodes    X=%1$d Y=%2$d Z=%3$d\n"};
inline constexpr CatalogMessage ListBPs{15, 166, "\t-- list of base partitions --\n"};
inline constexpr CatalogMessage ListSwitches{15, 167, "\t-- list of switches --\n"};
inline constexpr CatalogMessage ListWires{15, 168, "\t-- list of wires --\n"};
inline constexpr CatalogMessage SwitchId{15, 169, "Switch ID: %1$s\n"};
inline constexpr CatalogMessage SwitchState{15, 170, "  Switch State: %1$s\n"};
inline constexpr CatalogMessage SwitchBP{15, 171, "  Base Partition: %1$s\n"};
inline constexpr CatalogMessage SwitchDim{15, 172, "  Switch Dimension: %1$s\n"};
// Takes "" when connections follow and "NONE" when there are none, so the argument is needed in
// both cases.
inline constexpr CatalogMessage SwitchConns{15, 173, "  Switch Connections: %s\n"};
// "%3$-5s" is a minimum width: "BUSY" gets one blank, while "CONFIGURING" is printed in full and
// moves the partition name to the right.
inline constexpr CatalogMessage PortConn{
    15, 174, "      FromPort=%1$s ToPort=%2$s PartitionState=%3$-5s Partition=%4$s\n"};
inline constexpr CatalogMessage WireId{15, 175, "Wire Id: %1$s\n"};
inline constexpr CatalogMessage WireState{15, 176, "  Wire State: %1$s\n"};
inline constexpr CatalogMessage WireFrom{15, 177, "  FromComponent=%1$s FromPort=%2$s\n"};
inline constexpr CatalogMessage WireTo{15, 178, "  ToComponent=%1$s ToPort=%2$s\n"};
// Shared by the wires of the long listing and the base partitions, so a change in the text shows
// in both.
inline constexpr CatalogMessage InPartition{15, 179, "  PartitionState=%1$s Partition=%2$s\n"};
inline constexpr CatalogMessage NoBPStatus{15, 184, "%1$s: There is currently no base partition status to report.\n"};
inline constexpr CatalogMessage NoPartitionStatus{15, 185, "%1$s: There is currently no partition status to report.\n"};
inline constexpr CatalogMessage BPId{15, 186, "Base Partition Id: %1$s\n"};
// The state text may arrive with " (drained) " already attached.
inline constexpr CatalogMessage BPState{15, 187, "  Base Partition State: %1$s\n"};
inline constexpr CatalogMessage Location{15, 188, "  Location: (%1$d,%2$d,%3$d)\n"};
inline constexpr CatalogMessage SubDivided{15, 189, "  Sub Divided Busy: %1$s\n"};
inline constexpr CatalogMessage NodeCardList{15, 190, "  Node Card List:\n"};
// For a card used as a whole or not at all; a subdivided card is printed with NodeCardSdb.
inline constexpr CatalogMessage NodeCard{
    15, 191, "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s PartitionState=%4$-5s Partition=%5$s\n"};
inline constexpr CatalogMessage PartitionId{15, 192, "Partition Id: %1$s\n"};
inline constexpr CatalogMessage PartitionState{15, 193, "  Partition State: %1$s\n"};
inline constexpr CatalogMessage Description{15, 194, "  Description: %1$s\n"};
inline constexpr CatalogMessage Owner{15, 195, "  Owner: %1$s\n"};
inline constexpr CatalogMessage Connection{15, 196, "  Connection: %1$s\n"};
// Filled from the partition's node_mode and printed on first-generation machines only, unlike
// PartitionType, which is filled from its mode field.
inline constexpr CatalogMessage Mode{15, 197, "  Mode: %1$s\n"};
inline constexpr CatalogMessage MloaderImage{15, 198, "  MloaderImage: %1$s\n"};
// Filled from the partition's kernel_image field.
inline constexpr CatalogMessage KovamImage{15, 199, "  KovamImage: %1$s\n"};
inline constexpr CatalogMessage LinuxImage{15, 200, "  LinuxImage: %1$s\n"};
inline constexpr CatalogMessage RamDiskImage{15, 201, "  RamDiskImage: %1$s\n"};
inline constexpr CatalogMessage SmallPartitions{15, 202, "  Small Partitions: %1$s\n"};
// Has no newline, and its length sets the indentation of wrapped lines: 8 characters put the items
// at column 9. A longer translation would not move it if the caller goes on using the default
// text.
inline constexpr CatalogMessage UsersHeader{15, 203, "  Users:"};
// Its 22 characters give FormatZbList an indentation of 23.
inline constexpr CatalogMessage BPListHeader{15, 947, "  Base Partition List:"};
inline constexpr CatalogMessage SwitchList{15, 205, "  Switch List: \n"};
inline constexpr CatalogMessage NodeCardListHeader{15, 206, "  Node Card List:"};
// Takes a string, not a number, as the caller has already attached " mb" to the value.
inline constexpr CatalogMessage Memory{15, 208, "  C-node Memory: %1$s\n"};
inline constexpr CatalogMessage Size{15, 209, "  Size: %1$d\n"};
inline constexpr CatalogMessage Shape{15, 210, "  Shape: %1$dx%2$dx%3$d\n"};
// Shared by the partition listing and the base-partition listing; both pass an integer count.
inline constexpr CatalogMessage IONodes{15, 236, "  Number of IONodes: %1$d\n"};
// Same start as NodeCard, but the last field says "SubDividedBusy" and the IONode lines follow
// below it.
inline constexpr CatalogMessage NodeCardSdb{
    15, 237, "    NodeCardId=%1$-8s NodeCardState=%2$-5s Quarter=%3$-2s SubDividedBusy=%4$s\n"};
// Indented two further than the node card it belongs to. The 15 characters for the address fit the
// longest dotted IPv4 form.
inline constexpr CatalogMessage IONode{
    15, 238, "      IONodeId=%1$-8s IPAddress=%2$-15s PartitionState=%3$-5s Partition=%4$s\n"};
inline constexpr CatalogMessage CnLoadImage{15, 240, "  CnLoadImage: %1$s\n"};
inline constexpr CatalogMessage IoLoadImage{15, 241, "  IoLoadImage: %1$s\n"};
inline constexpr CatalogMessage IONodesHeader{15, 242, "  IONodes / Base Partition:"};
// Uses a plain "%s". That works with its single argument, but POSIX does not allow plain and
// numbered conversions to be mixed in one format.
inline constexpr CatalogMessage PartitionType{15, 246, "  Partition Type: %s\n"};
// This and the next four entries repeat the long listing's switch lines two columns further in,
// under "Switch List:".
inline constexpr CatalogMessage PSwitchId{15, 948, "  Switch ID: %1$s\n"};
inline constexpr CatalogMessage PSwitchState{15, 949, "    Switch State: %1$s\n"};
inline constexpr CatalogMessage PSwitchBP{15, 950, "    Base Partition: %1$s\n"};
inline constexpr CatalogMessage PSwitchDim{15, 951, "    Switch Dimension: %1$s\n"};
// Takes no argument, unlike SwitchConns: a partition's switch without connections just has nothing
// below this line.
inline constexpr CatalogMessage PSwitchConns{15, 952, "    Switch Connections:\n"};

}  // namespace zbmsg

// Holds the entries above in the order of their declaration. Nothing ties the two together at
// compile time, so a new entry has to be added here by hand. As inline constexpr variables, the
// entries have one address across all translation units.
inline constexpr const CatalogMessage* kTorrixStatusMessages[] = {
    &zbmsg::Row,
    &zbmsg::NoMachineStatus,
    &zbmsg::NotAuthorized,
    &zbmsg::ReceiveError,
    &zbmsg::TotalBPs,
    &zbmsg::TotalCnodes,
    &zbmsg::SizeBPs,
    &zbmsg::SizeCnodes,
    &zbmsg::ListBPs,
    &zbmsg::ListSwitches,
    &zbmsg::ListWires,
    &zbmsg::SwitchId,
    &zbmsg::SwitchState,
    &zbmsg::SwitchBP,
    &zbmsg::SwitchDim,
    &zbmsg::SwitchConns,
    &zbmsg::PortConn,
    &zbmsg::WireId,
    &zbmsg::WireState,
    &zbmsg::WireFrom,
    &zbmsg::WireTo,
    &zbmsg::InPartition,
    &zbmsg::NoBPStatus,
    &zbmsg::NoPartitionStatus,
    &zbmsg::BPId,
    &zbmsg::BPState,
    &zbmsg::Location,
    &zbmsg::SubDivided,
    &zbmsg::NodeCardList,
    &zbmsg::NodeCard,
    &zbmsg::PartitionId,
    &zbmsg::PartitionState,
    &zbmsg::Description,
    &zbmsg::Owner,
    &zbmsg::Connection,
    &zbmsg::Mode,
    &zbmsg::MloaderImage,
    &zbmsg::KovamImage,
    &zbmsg::LinuxImage,
    &zbmsg::RamDiskImage,
    &zbmsg::SmallPartitions,
    &zbmsg::UsersHeader,
    &zbmsg::BPListHeader,
    &zbmsg::SwitchList,
    &zbmsg::NodeCardListHeader,
    &zbmsg::Memory,
    &zbmsg::Size,
    &zbmsg::Shape,
    &zbmsg::IONodes,
    &zbmsg::NodeCardSdb,
    &zbmsg::IONode,
    &zbmsg::CnLoadImage,
    &zbmsg::IoLoadImage,
    &zbmsg::IONodesHeader,
    &zbmsg::PartitionType,
    &zbmsg::PSwitchId,
    &zbmsg::PSwitchState,
    &zbmsg::PSwitchBP,
    &zbmsg::PSwitchDim,
    &zbmsg::PSwitchConns,
};
