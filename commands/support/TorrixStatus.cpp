// qxstatus's Torrix listings: the query of transaction 150 and the printers
// of the machine table, the long listing with its map, base partitions and
// partitions.
#include "stream/TransactionNumbers.h"
#include "support/TorrixStatus.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/ApiProcess.h"
#include "api/CommandGlobals.h"
#include "api/QxError.h"
#include "api/QxGetOpt.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "job/cluster/CmdParms.h"
#include "job/torrix/ZbMachine.h"
#include "job/torrix/ZbTexts.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "support/ArgLists.h"
#include "support/CommandChecks.h"
#include "support/MachineStatusRecords.h"
#include "support/MachineStatusTables.h"
#include "support/QxstatusMessages.h"
#include "support/TablePrint.h"
#include "support/TorrixStatusMessages.h"
#include "util/CString.h"

namespace {

// Handles the -b, -B and -P words of qxstatus on a Torrix cluster, from option parsing to the
// printed listing. qxstatus_torrix turns the words into one selection and a name list,
// QxQueryTorrix sends them to the negotiator and reads back one ZbMachine, and
// ProcessTorrixResourceInfo hands that machine to the matching printer. The query object owns the
// machine, so the printers work on borrowed pointers that are valid only while the query lives.
// The column records in dispRecs are shared state: they must be initialised before the short table
// widens them. Failures of the answer reach the exit status through set_rc.
constexpr int kAll = 0x1, kBasePartitions = 0x4000, kPartitions = 0x8000;
// Both switch listings, the machine's and each partition's, appear only when this debug flag is
// set.
constexpr unsigned D2_ZB_WIRING = 0x20000000;
// FormatZbList's limit for one output line, with the header and indentation counted in.
constexpr int kListWidth = 4096;

// The texts of the Torrix enumerations.
const char* pick(const char* const* names, int n, int v) { return v >= 0 && v < n ? names[v] : "UNKNOWN"; }
// The value itself is the index, so the order of the texts must follow the numbering of the
// states. A value outside the table gives "UNKNOWN": 1 is "DOWN", 4 is "UNKNOWN".
const char* bpStateText(int v) {
    static const char* const k[] = {"UP", "DOWN", "MISSING", "ERROR"};
    return pick(k, 4, v);
}
const char* partitionStateText(int v) {
    static const char* const k[] = {"FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING", "ERROR"};
    return pick(k, 6, v);
}
// Switches, wires and node cards share the base partitions' state table, so a change to that table
// alters their lines too.
const char* elementStateText(int v) { return bpStateText(v); }
const char* typeText(int v) {
    static const char* const k[] = {"HPC", "SMP", "DUAL", "VN", "LINUX_SMP"};
    return pick(k, 5, v);
}
const char* nodeModeText(int v) {
    static const char* const k[] = {"COPROCESSOR", "VIRTUAL_NODE"};
    return pick(k, 2, v);
}

bool inPartition(const string& id, int state) { return id.length() > 0 && state != 0; }

// Walks the list with a cursor of its own until next() gives null. The callback is called once per
// element, so a `return` inside one of the lambdas below acts as `continue`, not as the end of the
// walk.
template <class T, class F>
void each(ContextList<T>& list, F&& f) {
    typename UiList<T>::cursor_t c = nullptr;
    for (T* e = list.list.next(c); e; e = list.list.next(c)) f(e);
}

// Decides by the first three letters of the machine name, ignoring case: "zbl1" and "ZBL" match,
// "ZB" and "ZBP" do not. DisplayTorrixPartitions picks its mode and image lines by this.
bool firstGeneration(const ZbMachine* m) {
    const char* n = m->name.c_str();
    return std::strlen(n) >= 3 && ::strncasecmp(n, "ZBL", 3) == 0;
}

// The text goes through "%s" rather than serving as the format, so a percent sign in it is printed
// as it stands.
void line(const std::string& s) { dprintfx(3, 0, "%s\n", s.c_str()); }

// Shared by the machine's switch list and the partitions' switch lists. It prints nothing for a
// switch without connections, so a "NONE" has to come from the caller.
void printConnections(ZbSwitch* s) {
    each(s->port_connections, [](ZbPortConnection* pc) {
        const bool in = inPartition(pc->partition, pc->partition_state);
        print_msg(zbmsg::PortConn, zbtext::port(pc->from_port), zbtext::port(pc->to_port),
                  in ? partitionStateText(pc->partition_state) : "NONE", in ? pc->partition.c_str() : "NONE");
    });
}

}  // namespace

// ---- the query --------------------------------------------------------------------

QxQueryTorrix::~QxQueryTorrix() { delete machine_; }

// Anything but the three selections is refused before a member changes, so an earlier request
// stays intact. The names are copied into strings; the list itself remains the caller's to free.
int QxQueryTorrix::setRequest(int selection, char** list, int, int) {
    if (selection != kAll && selection != kBasePartitions && selection != kPartitions) return -1;
    flags_ = selection;
    names_.clear();
    for (char** p = list; p && *p; ++p) names_.insert(string(*p));
    return 0;
}

// Sends one request record, then reads a status record and, when the status is 1, the machine.
// Each early return leaves machine_ null and *error set.
ZbMachine* QxQueryTorrix::getObjs(int, const char* host, int* count, int* error) {
    // The previous answer goes first, even if this query then fails, so no pointer from an earlier
    // call may be used after this point.
    delete machine_;
    machine_ = nullptr;
    *count = 0;
    *error = 0;
    // The stream used below belongs to this connection, which therefore has to stay in scope until
    // the machine has been read.
    CmConnection c;
    int rc = c.open(kQueryTorrix, host, DaemonKind::Negotiator);
    if (rc != 0) {
        *error = rc;
        return nullptr;
    }
    QueryParms parms;
    parms.query_flags = flags_;
    for (int i = 0; i < names_.size(); ++i) parms.partitions.insert(names_[i]);
    // The user name is filled in only when the API process object exists; otherwise the request
    // goes out without one being set here.
    if (ApiProcess::theApiProcess) parms.user_name = ApiProcess::theApiProcess->getProcessUidName();
    QxStream& s = *c.stream();
    if (!Element::route_encode(s, &parms) || !s.endofrecord(1)) {
        *error = QX_QUERY_SEND_FAILED;
        return nullptr;
    }
    // The stream turns from sending to receiving here, after the request record has been ended and
    // before the first read.
    s.decode();
    int status = 0;
    if (!s.route(status) || !s.skiprecord()) {
        *error = QX_QUERY_BAD_ANSWER;
        return nullptr;
    }
    // A status other than 1 is a valid answer without a machine. It gets its own code so that
    // ProcessTorrixResourceInfo can tell it from a broken transfer.
    if (status != 1) {
        *error = QX_QUERY_NO_OBJECTS;
        return nullptr;
    }
    auto* m = new ZbMachine;
    // The machine is kept in a local until it is read completely, so a half-read one is deleted
    // here and never reaches machine_ or the caller.
    if (!m->routeFastPath(s)) {
        delete m;
        *error = QX_QUERY_BAD_ANSWER;
        return nullptr;
    }
    // The query takes ownership; the caller gets a borrowed pointer and must not delete it.
    machine_ = m;
    *count = 1;
    return m;
}

// ---- the pass ---------------------------------------------------------------------

void ProcessTorrixResourceInfo(QxQueryTorrix* query, char** list, int selection, int long_listing) {
    int rc = query->setRequest(selection, list, 0, 0);
    if (rc < 0) {
        if (qxs.Cmd_Debug) dprintfx(3, 0, "QxQueryTorrix::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0, error = 0;
    ZbMachine* m = query->getObjs(2, nullptr, &count, &error);
    if (!m) {
        // QX_QUERY_NO_OBJECTS is not treated as a failure: it falls through to the "no machine
        // status" message and leaves the exit status alone. The other negative codes set the
        // status to 1.
        if (error < 0 && error != QX_QUERY_NO_OBJECTS) {
            if (error == QX_QUERY_NOT_AUTHORIZED)
                print_msg(zbmsg::NotAuthorized, my_name(), my_name());
            else
                print_msg(zbmsg::ReceiveError, my_name(), "Quorx_negotiator", qxs.activeCM.c_str());
            set_rc(1);
            qx_error(nullptr, 1);
            return;
        }
        print_msg(zbmsg::NoMachineStatus, my_name());
        return;
    }
    if (count == 0) {
        print_msg(zbmsg::NoMachineStatus, my_name());
        return;
    }
    // The two partition selections are tested first, so long_listing matters only for -b.
    if (selection == kBasePartitions) DisplayTorrixBasePartitions(m, list);
    else if (selection == kPartitions) DisplayTorrixPartitions(m);
    else if (long_listing == 1) DisplayTorrixLongFormat(m);
    else DisplayTorrixShortFormat(m);
}

// ---- the one-line table ---------------------------------------------------------------

void DisplayTorrixShortFormat(ZbMachine* m) {
    // With -W the name column is widened to the machine's name before the header is built.
    // Otherwise a column of positive width would cut a longer name.
    if (qxs.W_option) resize_disp_rec(&dispRecs[10], m->name.c_str());
    string head;
    for (int r = 10; r <= 14; ++r) {
        const char* h = disp_rec_header(&dispRecs[r]);
        // Each column is widened to its header before any cell is formatted. Header and row then
        // use the same widths and line up.
        resize_disp_rec(&dispRecs[r], h);
        string cell;
        print_with_width(cell, &dispRecs[r], h, 0);
        if (r > 10) head += " ";
        head += cell;
    }
    print_msg(zbmsg::Row, head.c_str());
    const Size3D& s = m->size_in_bps;
    const Size3D& b = m->cnodes_per_bp;
    // The order must match columns 10 to 14, as the row loop reads texts[r - 10]. With 2x2x1 base
    // partitions of 8x8x8 compute nodes, the second text is "2x2x1" and the third "16x16x8".
    const std::string texts[5] = {
        m->name.c_str(), std::to_string(s.x) + "x" + std::to_string(s.y) + "x" + std::to_string(s.z),
        std::to_string(s.x * b.x) + "x" + std::to_string(s.y * b.y) + "x" + std::to_string(s.z * b.z),
        std::to_string(m->job_count), std::to_string(m->running_count)};
    string row;
    for (int r = 10; r <= 14; ++r) {
        string cell;
        // Columns 13 and 14 hold the two counts and are right-justified; the name and the sizes
        // are left-justified.
        print_with_width(cell, &dispRecs[r], texts[r - 10].c_str(), r >= 13 ? 1 : 0);
        if (r > 10) row += " ";
        row += cell;
    }
    print_msg(zbmsg::Row, row.c_str());
}

// ---- the long listing ----------------------------------------------------------------

int wireCompare(ZbWire* const* a, ZbWire* const* b) {
    const int p = std::strcmp((*a)->partition.c_str(), (*b)->partition.c_str());
    if (p < 0) return 1;
    if (p > 0) return -1;
    const int w = std::strcmp((*a)->id.c_str(), (*b)->id.c_str());
    return w < 0 ? -1 : w > 0 ? 1 : 0;
}

// Prints the totals, then a map with one box per base partition position, the switches if the
// wiring flag is set, and the sorted wires.
void DisplayTorrixLongFormat(ZbMachine* m) {
    const Size3D& s = m->size_in_bps;
    const Size3D& b = m->cnodes_per_bp;
    print_msg(zbmsg::TotalBPs, s.x * s.y * s.z);
    print_msg(zbmsg::TotalCnodes, s.x * s.y * s.z * b.x * b.y * b.z);
    print_msg(zbmsg::SizeBPs, s.x, s.y, s.z);
    print_msg(zbmsg::SizeCnodes, s.x * b.x, s.y * b.y, s.z * b.z);
    dprintfx(3, 0, "\n");
    print_msg(zbmsg::ListBPs);

    const int X = s.x > 0 ? s.x : 0, Y = s.y > 0 ? s.y : 0, Z = s.z > 0 ? s.z : 0;
    // One slot per position, x running fastest and z slowest. With X=4 and Y=2, location (1,1,1)
    // lands in slot 1 + 4 + 8 = 13. A slot that stays null marks a position for which nothing was
    // reported.
    std::vector<ZbBP*> grid(static_cast<size_t>(X) * Y * Z, nullptr);
    size_t longest = 0;
    each(m->bps, [&](ZbBP* bp) {
        const Size3D& l = bp->location;
        // A location outside the machine's size would index past the grid, so that base partition
        // is left off the map.
        if (l.x < 0 || l.y < 0 || l.z < 0 || l.x >= X || l.y >= Y || l.z >= Z) return;
        grid[l.x + X * l.y + X * Y * l.z] = bp;
        longest = std::max(longest, std::strlen(bp->id.c_str()));
        if (inPartition(bp->partition, bp->partition_state))
            longest = std::max(longest, std::strlen(bp->partition.c_str()));
    });
    // One box, counting one bar. The minimum of 13 leaves 12 characters, just enough for
    // "DEALLOCATING", the longest state text; longer ids or partition names widen every box. A
    // longest text of 20 gives 23, which leaves two blanks before it.
    const int W = std::max<int>(13, static_cast<int>(longest) + 3);
    // One more than the boxes need, for the bar that closes the last one.
    const int width = X * W + 1;
    auto blank = [&]() {
        std::string l(width, ' ');
        // The loop runs to X inclusive, so the last bar falls on the final character, X * W.
        for (int x = 0; x <= X; ++x) l[x * W] = '|';
        return l;
    };
    auto place = [&](std::string& l, int x, const std::string& text) {
        // An empty position (no base partition reported there) shows "?".
        const std::string t = text.substr(0, W - 1);
        // Right-justifies the text against the box's closing bar. With W = 13, a six-character id
        // in box 0 starts at 13 - 6 = 7 and ends at 12, and the bar at 13 survives because t has
        // at most W - 1 characters.
        l.replace(W * (x + 1) - t.size(), t.size(), t);
    };
    // Planes and rows are printed from the highest index down, so y = 0 is the bottom row of each
    // plane and x grows to the right.
    for (int z = Z - 1; z >= 0; --z) {
        const std::string title = "Z = " + std::to_string(z);
        line(title);
        line(std::string(title.size(), '='));
        dprintfx(3, 0, "   %s\n", ("+" + std::string(X * W - 1, '-') + "+").c_str());
        for (int y = Y - 1; y >= 0; --y) {
            std::string l1 = blank(), l2 = blank(), l3 = blank();
            for (int x = 0; x < X; ++x) {
                ZbBP* bp = grid[x + X * y + X * Y * z];
                if (!bp) {
                    place(l1, x, "?");
                    continue;
                }
                const bool in = inPartition(bp->partition, bp->partition_state);
                place(l1, x, bp->id.c_str());
                // An assigned base partition shows its partition's state even if it is also
                // subdivided; "<sdb>" appears only when it has no partition of its own.
                place(l2, x, in ? partitionStateText(bp->partition_state) : bp->sub_divided_busy ? "<sdb>" : "<none>");
                place(l3, x, in ? std::string(bp->partition.c_str()) : bp->sub_divided_busy ? " * " : "<none>");
            }
            dprintfx(3, 0, "   %s\n", l1.c_str());
            // The row number stands beside the middle line only. "%2d " takes three characters for
            // y below 100, the same as the blanks before the other lines.
            dprintfx(3, 0, "%2d %s\n", y, l2.c_str());
            dprintfx(3, 0, "   %s\n", l3.c_str());
            std::string sep(width, '-');
            // Inner separators join the side bars; the one under y = 0 closes the frame with
            // corners like the top border.
            sep[0] = sep[width - 1] = y == 0 ? '+' : '|';
            dprintfx(3, 0, "   %s\n", sep.c_str());
        }
        dprintfx(3, 0, "\n");
    }

    if (dprintf_flag_is_set(0, D2_ZB_WIRING)) {
        print_msg(zbmsg::ListSwitches);
        each(m->switches, [](ZbSwitch* sw) {
            print_msg(zbmsg::SwitchId, sw->id.c_str());
            print_msg(zbmsg::SwitchState, elementStateText(sw->state));
            print_msg(zbmsg::SwitchBP, sw->base_partition.c_str());
            print_msg(zbmsg::SwitchDim, zbtext::dimension(sw->dimension));
            print_msg(zbmsg::SwitchConns, sw->port_connections.count() > 0 ? "" : "NONE");
            printConnections(sw);
        });
        dprintfx(3, 0, "\n");
    }

    print_msg(zbmsg::ListWires);
    // Only pointers are collected and sorted, so the machine's own list keeps its order and still
    // owns the wires.
    SimpleVector<ZbWire*> wires(0, 5);
    each(m->wires, [&](ZbWire* w) { wires.insert(w); });
    wires.qsort(0, wireCompare);
    for (int i = 0; i < wires.size(); ++i) {
        ZbWire* w = wires[i];
        const bool in = inPartition(w->partition, w->partition_state);
        print_msg(zbmsg::WireId, w->id.c_str());
        print_msg(zbmsg::WireState, elementStateText(w->state));
        print_msg(zbmsg::WireFrom, w->from_switch.c_str(), zbtext::port(w->from_port));
        print_msg(zbmsg::WireTo, w->to_switch.c_str(), zbtext::port(w->to_port));
        print_msg(zbmsg::InPartition, in ? partitionStateText(w->partition_state) : "NONE",
                  in ? w->partition.c_str() : "NONE");
    }
}

// ---- partitions -------------------------------------------------------------------------

void FormatZbList(SimpleVector<string>& items, const string& header) {
    dprintfx(3, 0, "%s ", header.c_str());
    const int indent = header.length() + 1;
    int column = indent;
    bool holds = false;
    for (int i = 0; i < items.size(); ++i) {
        const char* t = items[i].c_str();
        const int n = static_cast<int>(std::strlen(t));
        // An item that ends exactly at the limit still fits.
        if (column + n > kListWidth) {
            if (holds) {
                dprintfx(3, 0, "\n%s%s", std::string(indent, ' ').c_str(), t);
                column = indent + n;
            } else {
                // The first item stays on the header's line however long it is, since a new line
                // would start at the same indent and give it no more room.
                dprintfx(3, 0, "%s", t);
                holds = true;
                continue;
            }
        } else {
            dprintfx(3, 0, "%s", t);
            column += n;
        }
        holds = true;
        // The separating space is left out once the line is full, so it can't push the line past
        // the limit.
        if (column < kListWidth) {
            dprintfx(3, 0, " ");
            ++column;
        }
    }
    dprintfx(3, 0, "\n");
}

namespace {

// FormatZbList takes a SimpleVector by non-const reference while the partitions' lists come as
// Vector, so each list is copied into a temporary first.
SimpleVector<string> copyOf(const Vector<string>& v) {
    SimpleVector<string> out(0, 5);
    for (int i = 0; i < v.size(); ++i) out.insert(v[i]);
    return out;
}

}  // namespace

void DisplayTorrixPartitions(ZbMachine* m) {
    if (m->partitions.count() == 0) {
        print_msg(zbmsg::NoPartitionStatus, my_name());
        return;
    }
    // The machine name is tested once and settles the layout of every partition: first-generation
    // machines show a node mode and kernel, Linux and RAM disk images, others an I/O node list and
    // two load images.
    const bool gen1 = firstGeneration(m);
    each(m->partitions, [&](ZbPartition* p) {
        print_msg(zbmsg::PartitionId, p->name.c_str());
        print_msg(zbmsg::PartitionType, typeText(p->mode));
        print_msg(zbmsg::PartitionState, partitionStateText(p->state));
        print_msg(zbmsg::Description, p->description.c_str());
        print_msg(zbmsg::Owner, p->owner.c_str());
        SimpleVector<string> users = copyOf(p->users);
        FormatZbList(users, zbmsg::UsersHeader.text);
        print_msg(zbmsg::Connection, zbtext::connection(p->connection));
        print_msg(zbmsg::Size, p->size);
        print_msg(zbmsg::Shape, p->shape.x, p->shape.y, p->shape.z);
        print_msg(zbmsg::IONodes, p->io_node_count);
        if (gen1) {
            print_msg(zbmsg::Mode, nodeModeText(p->node_mode));
        } else {
            SimpleVector<string> io = copyOf(p->io_nodes);
            FormatZbList(io, zbmsg::IONodesHeader.text);
        }
        print_msg(zbmsg::MloaderImage, p->mloader_image.c_str());
        if (gen1) {
            print_msg(zbmsg::KovamImage, p->kernel_image.c_str());
            print_msg(zbmsg::LinuxImage, p->linux_image.c_str());
            print_msg(zbmsg::RamDiskImage, p->ramdisk_image.c_str());
        } else {
            print_msg(zbmsg::CnLoadImage, p->cnload_image.c_str());
            print_msg(zbmsg::IoLoadImage, p->ioload_image.c_str());
        }
        print_msg(zbmsg::SmallPartitions, p->small ? "True" : "False");
        SimpleVector<string> bps = copyOf(p->bps);
        FormatZbList(bps, zbmsg::BPListHeader.text);
        // A small partition is described by its node cards, any other by its switches and wires.
        if (p->small == 1) {
            SimpleVector<string> cards = copyOf(p->node_cards);
            FormatZbList(cards, zbmsg::NodeCardListHeader.text);
        } else {
            if (dprintf_flag_is_set(0, D2_ZB_WIRING)) {
                print_msg(zbmsg::SwitchList);
                each(p->switches, [](ZbSwitch* sw) {
                    print_msg(zbmsg::PSwitchId, sw->id.c_str());
                    print_msg(zbmsg::PSwitchState, elementStateText(sw->state));
                    print_msg(zbmsg::PSwitchBP, sw->base_partition.c_str());
                    print_msg(zbmsg::PSwitchDim, zbtext::dimension(sw->dimension));
                    print_msg(zbmsg::PSwitchConns);
                    printConnections(sw);
                });
            }
            // Wire ids are written with other dprintfx flags than the lines of the listing, so
            // they don't belong to its regular output.
            dprintfx(2, 0x100, "wireCount = %d\n", p->wires.size());
            for (int i = 0; i < p->wires.size(); ++i) dprintfx(2, 0x100, "%s\n", p->wires[i].c_str());
        }
        dprintfx(3, 0, "\n");
    });
}

// ---- base partitions ---------------------------------------------------------------------

void DisplayTorrixBasePartitions(ZbMachine* m, char**) {
    int shown = 0;
    each(m->bps, [&](ZbBP* bp) {
        // Base partitions that enableRoute() turns down are skipped and not counted; if that
        // leaves none, the closing message is printed instead of an empty listing.
        if (!bp->enableRoute()) return;
        ++shown;
        print_msg(zbmsg::BPId, bp->id.c_str());
        std::string st = bpStateText(bp->state);
        if (bp->drained) st += " (drained) ";
        print_msg(zbmsg::BPState, st.c_str());
        print_msg(zbmsg::Location, bp->location.x, bp->location.y, bp->location.z);
        const int64_t mem = bp->get_real_memory();
        // A negative memory value is shown as 0. The unit is joined on here because the message
        // takes one string.
        print_msg(zbmsg::Memory, (std::to_string(mem < 0 ? 0 : mem) + " mb").c_str());
        print_msg(zbmsg::IONodes, bp->io_node_count);
        print_msg(zbmsg::SubDivided, bp->sub_divided_busy ? "True" : "False");
        // Three cases in order of precedence: a partition of its own gives one line, subdivided
        // use gives the node cards, and anything else prints "NONE" twice.
        if (inPartition(bp->partition, bp->partition_state)) {
            print_msg(zbmsg::InPartition, partitionStateText(bp->partition_state), bp->partition.c_str());
        } else if (bp->sub_divided_busy) {
            print_msg(zbmsg::NodeCardList);
            each(bp->node_cards, [](ZbNodeCard* c) {
                // A subdivided card has no single partition to name, so its I/O nodes are listed
                // with theirs; any other card names its own.
                if (c->sub_divided_busy) {
                    print_msg(zbmsg::NodeCardSdb, c->id.c_str(), elementStateText(c->state), zbtext::quarter(c->quarter),
                              "True");
                    each(c->io_nodes, [](ZbIONode* io) {
                        const bool in = inPartition(io->partition, io->partition_state);
                        print_msg(zbmsg::IONode, io->id.c_str(), io->address.c_str(),
                                  in ? partitionStateText(io->partition_state) : "NONE",
                                  in ? io->partition.c_str() : "NONE");
                    });
                } else {
                    const bool in = inPartition(c->partition, c->partition_state);
                    print_msg(zbmsg::NodeCard, c->id.c_str(), elementStateText(c->state), zbtext::quarter(c->quarter),
                              in ? partitionStateText(c->partition_state) : "NONE", in ? c->partition.c_str() : "NONE");
                }
            });
        } else {
            print_msg(zbmsg::InPartition, "NONE", "NONE");
        }
        dprintfx(3, 0, "\n");
    });
    if (shown == 0) print_msg(zbmsg::NoBPStatus, my_name());
}

// ---- the command's side ---------------------------------------------------------------------

int qxstatus_torrix(int argc, char** argv) {
    int selection = 0, long_listing = 0;
    char** list = nullptr;
    QxGetOpt opt(argc, argv, "DlaRMFr!%f!%h^X^CbB^P^W");
    int letter;
    bool bad = false;
    while (opt.next(&letter) != -1) {
        const char l = static_cast<char>(letter);
        switch (l) {
        case 'D': qxs.Cmd_Debug = 1; break;
        case 'W': qxs.W_option = 1; break;
        case 'l': long_listing = 1; break;
        case 'b':
            // Repeating the same selection is accepted, mixing two different ones is not.
            if (selection && selection != kAll) bad = true;
            selection = kAll;
            break;
        case 'B':
        case 'P': {
            const int s = l == 'B' ? kBasePartitions : kPartitions;
            if (selection && selection != s) bad = true;
            selection = s;
            // A repeated -B or -P replaces the earlier list, which has to be freed before its
            // pointer is overwritten.
            free_list(list);
            list = opt.list();
            break;
        }
        default:
            // Any other letter after a selection is an error; before one, only the letters in this
            // set are. The zero test comes first because strchr would find the string's own
            // terminator.
            if (l != 0) bad = bad || selection != 0 || std::strchr("aRMFfrhXC@", l) != nullptr;
            break;
        }
    }
    // Tested before `bad`, so words without -b, -B or -P give -1 and no usage message, even if a
    // letter was marked bad.
    if (selection == 0) {
        free_list(list);
        return -1;
    }
    // -l goes only with -b, and -B and -P need at least one name. For example "-P" alone or "-l -P
    // name" prints the usage and returns 1.
    if (bad || (long_listing && selection != kAll) || (selection != kAll && (!list || !list[0]))) {
        free_list(list);
        print_msg(qxsmsg::Usage, my_name());
        return 1;
    }
    // Has to come before the query is printed, because the short table reads and widens these
    // records.
    init_default_disp_recs();
    QxQueryTorrix query;
    ProcessTorrixResourceInfo(&query, list, selection, long_listing);
    free_list(list);
    return get_rc();
}
