// The Torrix query: the machine freshly read from the control system, or its partitions.
#include "cm/requests/QueryTorrix.h"

#include "cm/base/ProcessView.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "job/cluster/CmdParms.h"
#include "job/torrix/ZbMachine.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {

// Answers a query for the Torrix machine or its partitions with data loaded for that one request.
// do_command decodes the parameters, chooses a branch by the flags, loads the query machine under
// its write lock and lets the lock go before reply sends anything, so a slow client cannot hold
// it. routedMachine turns the loaded machine into the ZbMachine form that is sent; do_command owns
// that object and deletes it after the reply. Once the parameters are decoded, refusals and load
// failures reach the client as reply(nullptr).
constexpr const char* kFn = "virtual void QueryTorrix::do_command()";
// With transaction number 150 (0x96) the word is 0x38000096.
constexpr int kRouteWord = 0x38000000 | kQueryTorrix;
constexpr int kAll = 0x1, kBasePartitions = 0x4000, kPartitions = 0x8000;

// A null list means no filter and accepts every id, while an empty list accepts none. The caller
// must therefore pass null, not an empty list, when everything is wanted.
bool named(const Vector<string>* names, const std::string& id) {
    if (!names) return true;
    for (int i = 0; i < names->size(); ++i)
        if (strcmpx((*names)[i].c_str(), id.c_str()) == 0) return true;
    return false;
}

}  // namespace

QueryTorrix::QueryTorrix(QxStream& s, Machine* peer) : UserCommand(s, peer) {}

QueryTorrix::~QueryTorrix() = default;

// Builds the answer tree with new and hands it to the caller, who deletes it. It is sent after the
// lock on m has been released, so nothing in the tree may depend on m staying unchanged.
ZbMachine* QueryTorrix::routedMachine(const cmZbMachine& m, const Vector<string>* names) {
    auto* z = new ZbMachine;
    const ZbSize3D& size = m.machineSize();
    const ZbSize3D& bp = m.bpSize();
    z->size_in_bps = Size3D(size.x, size.y, size.z);
    z->cnodes_per_bp = Size3D(bp.x, bp.y, bp.z);
    // Multiplied per dimension: 2 x 2 x 4 base partitions of 8 x 8 x 8 cnodes give 16 x 16 x 32.
    z->size_in_cnodes = Size3D(size.x * bp.x, size.y * bp.y, size.z * bp.z);
    z->name = "Torrix";
    for (cmZbBP* b : m.bpList()) {
        auto* o = new ZbBP;
        // Only the named base partitions go out.
        o->route_switch = named(names, b->id) ? 1 : 0;
        o->id = b->id.c_str();
        o->location = Size3D(b->location.x, b->location.y, b->location.z);
        o->size = z->cnodes_per_bp;
        o->partition = b->currentPartitionId.c_str();
        o->partition_state = b->currentPartitionState;
        o->state = b->state;
        o->sub_divided_busy = b->sdb;
        o->cnode_memory = b->cnodeMemory;
        o->drained = b->drained ? 1 : 0;
        o->io_node_count = b->ioNodeCount;
        for (const auto& c : b->nodeCards) {
            auto* n = new ZbNodeCard;
            n->id = c->id.c_str();
            // A node card has no place of its own here: its location is the id of the base
            // partition that holds it.
            n->location = b->id.c_str();
            n->partition = c->currentPartitionId.c_str();
            n->partition_state = c->currentPartitionState;
            n->state = c->state;
            n->quarter = c->quarter;
            n->io_node_count = c->ioNodeCount;
            n->sub_divided_busy = c->sdb;
            for (const auto& io : c->ioNodes) {
                auto* i = new ZbIONode;
                i->id = io->id.c_str();
                i->address = io->ipAddress.c_str();
                i->partition = io->currentPartitionId.c_str();
                i->partition_state = io->currentPartitionState;
                n->io_nodes.insert_last(i);
            }
            o->node_cards.insert_last(n);
        }
        z->bps.insert_last(o);
    }
    // Switches and wires are not filtered by names; a query for one base partition still carries
    // all of them.
    for (const auto& s : m.switchList()) {
        auto* o = new ZbSwitch;
        o->id = s->id.c_str();
        o->base_partition = s->bpId.c_str();
        o->dimension = s->dimension;
        o->state = s->state;
        for (const cmZbPortConnection& c : s->connections) {
            auto* pc = new ZbPortConnection;
            pc->from_port = c.fromPort;
            pc->to_port = c.toPort;
            pc->partition = c.partitionId.c_str();
            pc->partition_state = c.partitionState;
            o->port_connections.insert_last(pc);
        }
        z->switches.insert_last(o);
    }
    for (const auto& w : m.wireList()) {
        auto* o = new ZbWire;
        o->id = w->id.c_str();
        o->from_switch = w->fromComponentId.c_str();
        o->to_switch = w->toComponentId.c_str();
        o->state = w->state;
        o->from_port = w->fromPort;
        o->to_port = w->toPort;
        o->partition = w->currentPartitionId.c_str();
        o->partition_state = w->currentPartitionState;
        z->wires.insert_last(o);
    }
    return z;
}

// The local status is the number sent to the client, 1 when a machine follows and 0 when none
// does. It hides the member of the same name, which is why failures are stored through
// this->status.
void QueryTorrix::reply(ZbMachine* machine) {
    stream->encode();
    int status = machine ? 1 : 0;
    if (stream->route(status)) {
        bool_t ok = stream->endofrecord(1);
        dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
        if (!ok) this->status = 0;
    }
    if (machine) {
        stream->route_flag = kRouteWord;
        if (!machine->routeFastPath(*stream)) this->status = 0;
        stream->route_flag = 0;
    }
    // Sent without a machine too: a refusal is the status record followed by an empty one, so the
    // client reads the same two records in either case.
    if (!stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "%s: Failed to send endofrecord\n", kFn);
        this->status = 0;
    } else {
        dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    }
}

void QueryTorrix::do_command() {
    dprintfx(D_QUEUES, 0, "Got Query Torrix command\n");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QueryParms parms;
    if (!decode_parms(parms)) {
        dprintfx(D_ALWAYS, 0, "%s: cannot receive QueryParms\n", kFn);
        status = 0;
        return;
    }
    identify_requester(parms.user_name.c_str());
    copy_lists(parms);
    command_type = parms.query_flags;
    const Vector<string>& names = parms.partitions;

    ProcessView* p = ProcessView::current();
    cmZbManager* zb = p ? p->zbManager() : nullptr;
    // Past this test p is not null, because zb can only have come from it; both branches below use
    // p unchecked.
    if (!zb || !zb->zbSupported()) {
        dprintfx(D_ALWAYS, 0, "%s: Torrix is not enabled or is not active\n", kFn);
        reply(nullptr);
        return;
    }
    // Tested before kPartitions, so flags of 0x8001 get the whole machine and no partition answer.
    if (command_type & (kAll | kBasePartitions)) {
        cmZbMachine* qm = p->zbQueryMachine();
        if (!qm) {
            reply(nullptr);
            return;
        }
        ZbMachine* answer = nullptr;
        {
            // A write lock, because loadResources refills the query machine that other queries
            // share. Loading and copying stay under one lock so that the answer comes from a
            // single load.
            WriteGuard g(qm->lock(), kFn);
            // Filter only when base partitions are asked for by name. Flags 0x4000 with one id
            // give a filtered answer; the same flags with an empty list, or with "all" first in
            // any letter case, give every base partition, as does 0x4001.
            const bool some = !(command_type & kAll) && (command_type & kBasePartitions) && names.size() > 0 &&
                              strcasecmpx(names[0].c_str(), "all") != 0;
            if (zb->loadResources(qm, 2) != 0) {
                dprintfx(D_ALWAYS, 0, "%s: ERROR loading ZbMachine for Torrix Query\n", kFn);
            } else {
                // Has to run between the load and the copy, or what it puts into qm would not
                // reach the answer.
                zb->readBPDrainFile(qm);
                answer = routedMachine(*qm, some ? &names : nullptr);
                zb->getZbJobCounts(answer->job_count, answer->running_count);
            }
        }
        reply(answer);
        delete answer;
        return;
    }
    if (command_type & kPartitions) {
        cmZbPartitionManager* pm = p->zbPartitionManager();
        cmZbMachine* qm = p->zbQueryMachine();
        if (!pm || !qm) {
            reply(nullptr);
            return;
        }
        std::vector<std::string> ids;
        for (int i = 0; i < names.size(); ++i) ids.emplace_back(names[i].c_str());
        // No names means all partitions: loadPartitions is given the single word "all" instead of
        // an empty list.
        if (ids.empty()) ids.emplace_back("all");
        auto* answer = new ZbMachine;
        int rc;
        {
            // The partitions resolve their parts in the query machine, read
            // afresh under its own lock: the scheduling machine, which the
            // dispatch thread rebuilds, is not touched.
            WriteGuard g(qm->lock(), kFn);
            rc = zb->loadResources(qm, 2);
            // Partitions are loaded only if the machine was, since they look up their parts in qm;
            // rc keeps the first failure.
            if (rc == 0) rc = pm->loadPartitions(answer, ids, qm);
            const ZbSize3D& size = qm->machineSize();
            answer->size_in_bps = Size3D(size.x, size.y, size.z);
        }
        answer->name = "Torrix";
        if (rc != 0) dprintfx(D_ALWAYS, 0, "%s: ERROR loading partitions for Torrix Query\n", kFn);
        // On failure the half-filled answer is withheld and the client is told there is no
        // machine, but the object is still deleted below.
        reply(rc == 0 ? answer : nullptr);
        delete answer;
        return;
    }
    // No known selection: refused, no machine announced.
    dprintfx(D_ALWAYS, 0, "%s: unknown query flags 0x%x\n", kFn, command_type);
    reply(nullptr);
}
