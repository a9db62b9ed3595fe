// The multicluster messages between negotiators (QX_Type 160 to 175) and the allocation records they carry (156 to 158).
#pragma once

#include "job/cluster/QxMCluster.h"
#include "stream/Context.h"
#include "stream/ContextList.h"
#include "stream/Ref.h"
#include "stream/Vector.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class Accumulator;
class QxMCluster;
class Machine_Allocation;
class cmStep;

// Every object of this family is reference counted, keyed by the integer 0
// and matches no key, so a decoded list always holds new objects. The
// objects travel only in the fast-path form: encode writes nothing, and
// routeFastPath writes or reads by the stream's direction, stopping at the
// first field that fails (logged always with its name and number). Reading
// is bounded: counts go through the vector and list decoders, and an inner
// message of an unknown type fails the read, since its body would be left
// unread in the stream.

// 156: the base of a task set; no fields.
class TaskAllocation : public Context {
public:
    int sub_type() const override { return 156; }
    const char* type_name() const override { return "TaskAllocation"; }
    [[nodiscard]] int encode(QxStream&) override { return 0; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    [[nodiscard]] int route_body(QxStream& s) override { return routeFastPath(s); }
    Element* key() const { return Element::allocate_int(0); }
    bool matches(Element*) const { return false; }
    bool enableRoute() const { return true; }
    static Context* createNew() { return new TaskAllocation; }
};

// 157: machines that run the same number of tasks. The machine allocations
// are the building cluster's own and never travel; each holds a reference.
class TaskNodeAllocation : public TaskAllocation {
public:
    ~TaskNodeAllocation() override;
    int sub_type() const override { return 157; }
    const char* type_name() const override { return "TaskNodeAllocation"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new TaskNodeAllocation; }
    // Appends `a` with a reference labelled `label`.
    void addMachine(Machine_Allocation* a, const char* label);
    // Takes the first machine out; its reference passes to the caller.
    Machine_Allocation* takeFirstMachine();

    int _node_count = 0;
    int _tasks_per_node = 0;
    int _node_set_id = 0;
    SimpleVector<Machine_Allocation*> machines{0, 5};
};

// 158: one cluster's share of a step's placement.
class MetaResourceAllocation : public Context {
public:
    MetaResourceAllocation();
    int sub_type() const override { return 158; }
    const char* type_name() const override { return "MetaResourceAllocation"; }
    [[nodiscard]] int encode(QxStream&) override { return 0; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    [[nodiscard]] int route_body(QxStream& s) override { return routeFastPath(s); }
    Element* key() const { return Element::allocate_int(0); }
    bool matches(Element*) const { return false; }
    bool enableRoute() const { return true; }
    static Context* createNew() { return new MetaResourceAllocation; }

    // The own cluster's share of `placement`: machines grouped into node
    // sets by the tasks they run. The placement holds the record afterwards;
    // it is returned borrowed. Only node placements, with or without
    // blocking: for a host list or a task geometry there is none (null).
    static MetaResourceAllocation* createMap(cmStep* step, Accumulator* placement);
    // A new placement (one reference, the caller's) holding the machines this
    // ordered record names, taken out of the record `full` holds (the one
    // createMap built from it). Sets `full` lacks are skipped with a trace,
    // so the new task count tells the caller what was found. Null for a
    // step without a node placement or a `full` without a record.
    Accumulator* trim(cmStep* step, Accumulator* full);

    // Sums over the node sets (other task sets are skipped).
    int getNodeCount() const;
    int computeTotalTasks() const;

    // Replaces `out` with the record's text; `indent` grows by "\t>>>".
    string& format(string& out, string& indent);

    // The node sets in order up to the first other element.
    // The first node set with `tasks` per machine, or with that id; null when none.
    TaskNodeAllocation* nodeSetWithTasks(int tasks) const;
    TaskNodeAllocation* nodeSetWithId(int id) const;

    template <class Fn>
    void forEachNodeSet(Fn fn) const {
        for (auto* l = _task_allocations.list.first_link(); l; l = l->next) {
            auto* n = dynamic_cast<TaskNodeAllocation*>(l->elem);
            if (n == nullptr) return;
            fn(n);
        }
    }

    int _start_time_delta = 0;
    int _index_start_time_delta = 0;
    string cluster_name;   // set where the record is built; never travels
    ContextList<TaskAllocation> _task_allocations;
};

// 160: the root of the messages. `_step_id` empty means the dispatch cycle.
class MetaData : public Context {
public:
    ~MetaData() override;
    int sub_type() const override { return 160; }
    const char* type_name() const override { return "MetaData"; }
    [[nodiscard]] int encode(QxStream&) override { return 0; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    [[nodiscard]] int route_body(QxStream& s) override { return routeFastPath(s); }
    Element* key() const { return Element::allocate_int(0); }
    bool matches(Element*) const { return false; }
    bool enableRoute() const { return true; }
    static Context* createNew() { return new MetaData; }

    virtual bool isOrder() const { return false; }
    virtual bool isResponse() const { return false; }
    // "step <id>" or "[dispatch cycle]".
    string about() const;
    // The sender; the receiving transaction sets it (a reference is held).
    QxMCluster* source() const { return source_.get(); }
    void setSource(QxMCluster* c);

    string _step_id;

protected:
    [[nodiscard]] int routeStepId(QxStream& s);

private:
    Ref<QxMCluster> source_;
};

class MetaOrder : public MetaData {
public:
    int sub_type() const override { return 161; }
    const char* type_name() const override { return "MetaOrder"; }
    bool isOrder() const override { return true; }
    static Context* createNew() { return new MetaOrder; }
};

class MetaResponse : public MetaData {
public:
    int sub_type() const override { return 170; }
    const char* type_name() const override { return "MetaResponse"; }
    bool isResponse() const override { return true; }
    static Context* createNew() { return new MetaResponse; }
};

// The inner message of a ForScheduling wrapper, with one reference.
class InnerMessage {
public:
    ~InnerMessage();
    MetaData* get() const { return inner_; }
    void set(MetaData* m);   // takes a reference on m, gives back the old one
    // Writes or reads the inner type number and body; `number` is the
    // field's specification number for the traces.
    [[nodiscard]] int route(QxStream& s, long number, const char* op);

private:
    MetaData* inner_ = nullptr;
};

// 162: main to local, an order about one step inside.
class MetaOrderForScheduling : public MetaOrder {
public:
    int sub_type() const override { return 162; }
    const char* type_name() const override { return "MetaOrderForScheduling"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new MetaOrderForScheduling; }
    InnerMessage _meta_data;
};

class MetaOrderUnassignResources : public MetaOrder {
public:
    int sub_type() const override { return 163; }
    const char* type_name() const override { return "MetaOrderUnassignResources"; }
    static Context* createNew() { return new MetaOrderUnassignResources; }
};

// 164: the share this local cluster is to take.
class MetaOrderAssignResources : public MetaOrder {
public:
    ~MetaOrderAssignResources() override;
    int sub_type() const override { return 164; }
    const char* type_name() const override { return "MetaOrderAssignResources"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new MetaOrderAssignResources; }
    // Holds `a` with a reference instead of the old one.
    void setAllocation(MetaResourceAllocation* a);
    MetaResourceAllocation* _meta_resource_allocation = nullptr;
};

class MetaOrderStartStep : public MetaOrder {
public:
    int sub_type() const override { return 165; }
    const char* type_name() const override { return "MetaOrderStartStep"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new MetaOrderStartStep; }
    int _dispatch_time = 0;
};

class MetaOrderScheduleMaxSubStep : public MetaOrder {
public:
    int sub_type() const override { return 166; }
    const char* type_name() const override { return "MetaOrderScheduleMaxSubStep"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new MetaOrderScheduleMaxSubStep; }
    Vector<int> _proposed_start_time_deltas{0, 5};
};

class MetaOrderSynchronize : public MetaOrder {
public:
    int sub_type() const override { return 167; }
    const char* type_name() const override { return "MetaOrderSynchronize"; }
    static Context* createNew() { return new MetaOrderSynchronize; }
};

class MetaOrderUnSynchronize : public MetaOrder {
public:
    int sub_type() const override { return 168; }
    const char* type_name() const override { return "MetaOrderUnSynchronize"; }
    static Context* createNew() { return new MetaOrderUnSynchronize; }
};

class MetaOrderSchedulingAid : public MetaOrder {
public:
    int sub_type() const override { return 169; }
    const char* type_name() const override { return "MetaOrderSchedulingAid"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new MetaOrderSchedulingAid; }
    int _time_delta_to_prior_T_NOW = 0;
};

// 171: local to main, a response about one step inside.
class MetaResponseForScheduling : public MetaResponse {
public:
    int sub_type() const override { return 171; }
    const char* type_name() const override { return "MetaResponseForScheduling"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new MetaResponseForScheduling; }
    InnerMessage _meta_data;
};

class MetaResponseStepArrived : public MetaResponse {
public:
    int sub_type() const override { return 172; }
    const char* type_name() const override { return "MetaResponseStepArrived"; }
    static Context* createNew() { return new MetaResponseStepArrived; }
};

class MetaResponseMaxSubStep : public MetaResponse {
public:
    MetaResponseMaxSubStep();
    int sub_type() const override { return 173; }
    const char* type_name() const override { return "MetaResponseMaxSubStep"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new MetaResponseMaxSubStep; }
    ContextList<MetaResourceAllocation> _max_sub_steps;
};

// `_flags` travels only to and from peers above version 180.
class MetaResponseSchedulingAid : public MetaResponse {
public:
    int sub_type() const override { return 174; }
    const char* type_name() const override { return "MetaResponseSchedulingAid"; }
    [[nodiscard]] int routeFastPath(QxStream& s) override;
    static Context* createNew() { return new MetaResponseSchedulingAid; }
    Vector<int> _resource_consume_time_deltas{0, 5};
    Vector<int> _resource_release_time_deltas{0, 5};
    int _flags = 0;
};

class MetaResponseSynchronize : public MetaResponse {
public:
    int sub_type() const override { return 175; }
    const char* type_name() const override { return "MetaResponseSynchronize"; }
    static Context* createNew() { return new MetaResponseSynchronize; }
};

// A list that holds one reference per element (the transactions' lists).
template <class T>
void make_counting(ContextList<T>& l) {
    l.owner = 0;
    l.referenceFlag = 0;
    l.refCounting = true;
}

namespace multicluster {
// The allocator of a family type number; null for any other number.
Context* (*allocator(int type))();
// Registers the family's allocators with the context factory.
void register_allocators();
}  // namespace multicluster
