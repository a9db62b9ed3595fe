// The multicluster messages' stream forms, references and allocators.
#include "cm/multicluster/MetaData.h"

#include "cm/machines/cmMachine.h"
#include "cm/scheduler/Placement.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "stream/ContextFactory.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"

namespace {

// Routes one field through `f`; traces it, or logs the failure always.
template <class F>
int field(F&& f, const char* name, long number, const char* op) {
    // Success is any nonzero result of the callable, turned into exactly 1 or 0 so that callers
    // can chain fields with && and stop at the first failure.
    if (!f()) {
        dprintfx(D_ALWAYS | D_CATALOG, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 name, number, op);
        return 0;
    }
    dprintfx(D_ROUTE, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), name, number, op);
    return 1;
}

int route_int(QxStream& s, int& v, const char* name, long number, const char* op) {
    return field([&] { return s.route(v); }, name, number, op);
}

// A vector of integers: a read starts from an empty vector.
int route_ints(QxStream& s, Vector<int>& v, const char* name, long number, const char* op) {
    if (s.decoding()) {
        v.clear();
        return field([&] { return v.route(s); }, name, number, op);
    }
    // An order sent to several clusters is encoded by their threads at once,
    // and the vector's route writes each element back: route a copy.
    Vector<int> copy = v;
    return field([&] { return copy.route(s); }, name, number, op);
}

// The peer's protocol version; a stream without a known peer speaks ours.
int peer_version() {
    // Replacing the 'no peer' marker here lets callers compare versions directly, without a case
    // for an unknown peer.
    int v = current_peer_version();
    return v == kNoPeerVersion ? kCurrentProtocolVersion : v;
}

}  // namespace

// ---- task sets --------------------------------------------------------------------------
int TaskAllocation::routeFastPath(QxStream&) { return 1; }

// Gives back the references addMachine took. Machines handed out by takeFirstMachine have left the
// vector by then, so their references are not given back twice.
TaskNodeAllocation::~TaskNodeAllocation() {
    for (int i = 0; i < machines.size(); ++i)
        if (machines[i]) machines[i]->rel_ref("virtual TaskNodeAllocation::~TaskNodeAllocation()");
}

// One method serves both directions, so the order of these calls is the stream format: moving,
// adding or dropping a field breaks the exchange with peers that keep the old order. A set that
// was read has counts but no machines.
int TaskNodeAllocation::routeFastPath(QxStream& s) {
    static const char* const op = "virtual int TaskNodeAllocation::routeFastPath(QxStream&)";
    return route_int(s, _node_count, "_node_count", 118001, op) &&
           route_int(s, _tasks_per_node, "_tasks_per_node", 118002, op) &&
           route_int(s, _node_set_id, "_node_set_id", 118003, op);
}

void TaskNodeAllocation::addMachine(Machine_Allocation* a, const char* label) {
    if (a == nullptr) return;
    a->get_ref(label);
    machines.insert(a);
}

// Shifts the rest down by one: from A, B, C it returns A and leaves B, C in order. It does not
// release A, so the caller must give back the reference addMachine took.
Machine_Allocation* TaskNodeAllocation::takeFirstMachine() {
    if (machines.size() == 0) return nullptr;
    Machine_Allocation* a = machines[0];
    for (int i = 1; i < machines.size(); ++i) machines[i - 1] = machines[i];
    machines.resize(machines.size() - 1);
    return a;
}

// ---- allocation records -----------------------------------------------------------------
MetaResourceAllocation::MetaResourceAllocation() { make_counting(_task_allocations); }

// The list travels last although its field number is the lowest. It is emptied before a read so
// that the record does not keep task sets from earlier use.
int MetaResourceAllocation::routeFastPath(QxStream& s) {
    static const char* const op = "virtual int MetaResourceAllocation::routeFastPath(QxStream&)";
    if (s.decoding()) _task_allocations.clearList();
    return route_int(s, _start_time_delta, "_start_time_delta", 119002, op) &&
           route_int(s, _index_start_time_delta, "_index_start_time_delta", 119003, op) &&
           field([&] { return _task_allocations.routeFastPath(s); }, "_task_allocations", 119001, op);
}

// The walk ends at the first element that is not a node set, so sets behind such an element are
// not counted. An empty list gives 0.
int MetaResourceAllocation::getNodeCount() const {
    int n = 0;
    forEachNodeSet([&](TaskNodeAllocation* t) { n += t->_node_count; });
    return n;
}

// Two nodes with 4 tasks each and three nodes with 1 task give 2*4 + 3*1 = 11, where getNodeCount
// gives 5.
int MetaResourceAllocation::computeTotalTasks() const {
    int n = 0;
    forEachNodeSet([&](TaskNodeAllocation* t) { n += t->_node_count * t->_tasks_per_node; });
    return n;
}

string& MetaResourceAllocation::format(string& out, string& indent) {
    out = indent + ">>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n";
    out += indent + "Cluster Name          = " + cluster_name + "\n";
    out += indent + "Start time            = " + string::format("%d", _start_time_delta) + "\n";
    out += indent + "Index start time      = " + string::format("%d", _index_start_time_delta) + "\n";
    // The caller's string itself grows and is not restored on return, so a caller that prints
    // several records with one string has to reset it in between.
    indent += "\t>>>";
    forEachNodeSet([&](TaskNodeAllocation* n) {
        out += indent + "NodeSetId    = " + string::format("%d", n->_node_set_id) + "\n";
        out += indent + "TasksPerNode = " + string::format("%d", n->_tasks_per_node) + "\n";
        out += indent + "NodeCount    = " + string::format("%d", n->_node_count) + "\n";
        for (int k = 0; k < n->machines.size(); ++k) {
            // An empty slot or an allocation without a machine still gets its numbered line, with
            // an empty name.
            cmMachine* m = n->machines[k] ? n->machines[k]->machine : nullptr;
            out += string("\t") + indent + string::format(">> [%d] \"", k + 1) + (m ? m->name() : string("")) + "\" <<\n";
        }
        out += "\n";
    });
    return out;
}

// ---- messages ---------------------------------------------------------------------------
MetaData::~MetaData() { source_.reset("virtual MetaData::~MetaData()"); }

string MetaData::about() const { return _step_id.empty() ? string("[dispatch cycle]") : "step " + _step_id; }

// Null just gives back the sender held so far.
void MetaData::setSource(QxMCluster* c) {
    source_.reset("void MetaData::setSource(QxMCluster*)");
    if (c) source_ = Ref<QxMCluster>(c, "void MetaData::setSource(QxMCluster*)");
}

// The step id is the first field of every message here: each override that adds fields routes it
// before its own, and a reader depends on that order.
int MetaData::routeStepId(QxStream& s) {
    return field([&] { return s.route(_step_id); }, "_step_id", 121001,
                 "virtual int MetaData::routeFastPath(QxStream&)");
}

// Messages without fields of their own, such as the synchronize orders, inherit this form and send
// only the step id.
int MetaData::routeFastPath(QxStream& s) { return routeStepId(s); }

InnerMessage::~InnerMessage() { set(nullptr); }

// The new reference is taken before the old one is given back. Setting the message already held
// would otherwise destroy it when this holder has the only reference.
void InnerMessage::set(MetaData* m) {
    if (m) m->get_ref("InnerMessage::set");
    if (inner_) inner_->rel_ref("InnerMessage::set");
    inner_ = m;
}

// The type number goes ahead of the body so that the reader knows which class to create; 0 stands
// for no message. A start order inside travels as 165, its step id and its dispatch time.
int InnerMessage::route(QxStream& s, long number, const char* op) {
    int type = inner_ ? inner_->sub_type() : 0;
    if (!field([&] { return s.route(type); }, "(*_meta_data)", number, op)) return 0;
    // Without an inner message the 0 just written is the whole field.
    if (s.encoding()) return inner_ == nullptr || field([&] { return inner_->routeFastPath(s); }, "(*_meta_data)", number, op);
    if (!s.decoding()) return 1;
    set(nullptr);
    // No body follows a 0, so the holder stays empty and the read succeeds.
    if (type == 0) return 1;
    // A type that is no message leaves its body unread, and the rest of the
    // stream could not be read in step: the read fails.
    Context* made = multicluster::allocator(type) ? Context::allocate_context(type) : nullptr;
    // The cast also turns away 156 to 158: they have allocators but are allocation records, not
    // messages. The object made for them is deleted below; for an unknown number the pointer is
    // null and the delete does nothing.
    auto* m = dynamic_cast<MetaData*>(made);
    if (m == nullptr) {
        delete made;
        dprintfx(D_ALWAYS, 0, "%s: %s carries a message of unknown type %d.\n", dprintf_command(), op, type);
        return 0;
    }
    set(m);
    // The holder already owns the message at this point, so a body that fails halfway leaks
    // nothing; the partly filled message stays held until the next set or the destructor.
    return field([&] { return m->routeFastPath(s); }, "(*_meta_data)", number, op);
}

// The wrapper's step id and the inner message's step id are separate fields, and both travel.
int MetaOrderForScheduling::routeFastPath(QxStream& s) {
    return routeStepId(s) && _meta_data.route(s, 124001, "virtual int MetaOrderForScheduling::routeFastPath(QxStream&)");
}

int MetaResponseForScheduling::routeFastPath(QxStream& s) {
    return routeStepId(s) &&
           _meta_data.route(s, 125001, "virtual int MetaResponseForScheduling::routeFastPath(QxStream&)");
}

MetaOrderAssignResources::~MetaOrderAssignResources() { setAllocation(nullptr); }

// Takes the new reference first for the same reason as InnerMessage::set: the record passed in may
// be the one already held.
void MetaOrderAssignResources::setAllocation(MetaResourceAllocation* a) {
    if (a) a->get_ref("void MetaOrderAssignResources::setAllocation(MetaResourceAllocation*)");
    if (_meta_resource_allocation)
        _meta_resource_allocation->rel_ref("void MetaOrderAssignResources::setAllocation(MetaResourceAllocation*)");
    _meta_resource_allocation = a;
}

// Reading into a fresh record leaves the old one unchanged for anyone else who holds a reference
// to it. When writing without a record, the empty one stays attached to the message, and the
// reader gets zero times and no task sets.
int MetaOrderAssignResources::routeFastPath(QxStream& s) {
    if (!routeStepId(s)) return 0;
    // A read fills a new record; a write without one sends an empty one.
    if (s.decoding() || _meta_resource_allocation == nullptr) setAllocation(new MetaResourceAllocation);
    return field([&] { return _meta_resource_allocation->routeFastPath(s); }, "(*_meta_resource_allocation)", 126001,
                 "virtual int MetaOrderAssignResources::routeFastPath(QxStream&)");
}

int MetaOrderStartStep::routeFastPath(QxStream& s) {
    return routeStepId(s) && route_int(s, _dispatch_time, "_dispatch_time", 128001,
                                       "virtual int MetaOrderStartStep::routeFastPath(QxStream&)");
}

// The deltas go through route_ints, so encoding leaves this message's own vector untouched.
int MetaOrderScheduleMaxSubStep::routeFastPath(QxStream& s) {
    return routeStepId(s) && route_ints(s, _proposed_start_time_deltas, "_proposed_start_time_deltas", 129001,
                                        "virtual int MetaOrderScheduleMaxSubStep::routeFastPath(QxStream&)");
}

int MetaOrderSchedulingAid::routeFastPath(QxStream& s) {
    return routeStepId(s) && route_int(s, _time_delta_to_prior_T_NOW, "_time_delta_to_prior_T_NOW", 132001,
                                       "virtual int MetaOrderSchedulingAid::routeFastPath(QxStream&)");
}

// Puts the list into counting mode before it can receive an element, so that it holds a reference
// on each record.
MetaResponseMaxSubStep::MetaResponseMaxSubStep() { make_counting(_max_sub_steps); }

int MetaResponseMaxSubStep::routeFastPath(QxStream& s) {
    if (!routeStepId(s)) return 0;
    // A message object that is read into again must not keep the records of the earlier read.
    if (s.decoding()) _max_sub_steps.clearList();
    return field([&] { return _max_sub_steps.routeFastPath(s); }, "_max_sub_steps", 134001,
                 "virtual int MetaResponseMaxSubStep::routeFastPath(QxStream&)");
}

int MetaResponseSchedulingAid::routeFastPath(QxStream& s) {
    static const char* const op = "virtual int MetaResponseSchedulingAid::routeFastPath(QxStream&)";
    if (!routeStepId(s) ||
        !route_ints(s, _resource_consume_time_deltas, "_resource_consume_time_deltas", 135001, op) ||
        !route_ints(s, _resource_release_time_deltas, "_resource_release_time_deltas", 135002, op))
        return 0;
    // A peer at 180 or below neither sends nor expects the flags, so the message ends after the
    // two vectors and that is a success; on a read the flags keep their present value, 0 in a new
    // object. From 181 on they follow as the last field.
    if (peer_version() <= 180) return 1;
    return route_int(s, _flags, "_flags", 135003, op);
}

// ---- allocators -------------------------------------------------------------------------
namespace multicluster {

// Each number must equal the sub_type of the class beside it, because the writer sends sub_type
// and InnerMessage::route creates the reader's object from it. 159 has no entry and gives null
// like any foreign number.
Context* (*allocator(int type))() {
    switch (type) {
    case 156: return &TaskAllocation::createNew;
    case 157: return &TaskNodeAllocation::createNew;
    case 158: return &MetaResourceAllocation::createNew;
    case 160: return &MetaData::createNew;
    case 161: return &MetaOrder::createNew;
    case 162: return &MetaOrderForScheduling::createNew;
    case 163: return &MetaOrderUnassignResources::createNew;
    case 164: return &MetaOrderAssignResources::createNew;
    case 165: return &MetaOrderStartStep::createNew;
    case 166: return &MetaOrderScheduleMaxSubStep::createNew;
    case 167: return &MetaOrderSynchronize::createNew;
    case 168: return &MetaOrderUnSynchronize::createNew;
    case 169: return &MetaOrderSchedulingAid::createNew;
    case 170: return &MetaResponse::createNew;
    case 171: return &MetaResponseForScheduling::createNew;
    case 172: return &MetaResponseStepArrived::createNew;
    case 173: return &MetaResponseMaxSubStep::createNew;
    case 174: return &MetaResponseSchedulingAid::createNew;
    case 175: return &MetaResponseSynchronize::createNew;
    default: return nullptr;
    }
}

// Runs over the whole range and passes over numbers without an allocator, here 159. A new type
// inside the range needs only its case in allocator; one outside also needs these bounds widened.
void register_allocators() {
    ContextFactory& f = context_factory();
    for (int type = 156; type <= 175; ++type)
        if (Context* (*a)() = allocator(type)) f.add_context_allocator(type, a);
}

}  // namespace multicluster
