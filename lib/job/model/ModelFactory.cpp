// Allocator registration for every routed model class.
#include "job/model/ModelFactory.h"

#include <cassert>
#include <mutex>

#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "job/step/CkptUpdateData.h"
#include "job/cluster/CkptParms.h"
#include "job/step/ClusterInfo.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/CtlParms.h"
#include "job/cluster/ModifyParms.h"
#include "job/machine/CpuManager.h"
#include "job/cluster/FairShareData.h"
#include "job/reservation/Reservation.h"
#include "job/reservation/ReservationRequests.h"
#include "job/step/Job.h"
#include "job/step/MachineStatus.h"
#include "job/machine/MachineGroup.h"
#include "job/machine/McmManager.h"
#include "job/step/Node.h"
#include "job/NodeMachineUsage.h"
#include "job/machine/PCoreManager.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMClusterConfig.h"
#include "job/machine/QxMachine.h"
#include "job/step/QxLimit.h"
#include "job/machine/Resource.h"
#include "job/machine/RunPolicy.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "job/step/Task.h"
#include "job/torrix/ZbMachine.h"
#include "stream/ContextFactory.h"
#include "stream/TypeLabel.h"

namespace {

// Ties each model sub-type number to a function that builds an empty object, so a decoder that
// reads the number can create the matching class. register_model_allocators runs register_all once
// per process; it fills the two creation hooks that are still null, then passes the classes to
// add, which also checks the field table and names its fields, or to add_fast, which only
// registers. Entries using make call new directly, while most lambda entries go through the
// class's own allocate function.
template <class T>
Context* make() {
    return new T;
}

// Registers the allocator and names the class's fields "Class.Field".
template <class T>
void add(int type, Context* (*alloc)()) {
    // Field lookup by number is a binary search, so numbers must rise strictly, without
    // duplicates. With 10, 30, 20, a search for 20 looks at 30, then at 10, stops at the slot
    // holding 30 and answers null, so the field would be treated as unknown to the class.
    assert(model::sorted(T::fields()));
    context_factory().add_context_allocator(type, alloc);
    // The label text needs to last only for this call, because name_fields copies the class name
    // into the string it keeps.
    model::name_fields<T>(qx_type_label<T>().c_str(), T::fields());
}

// Classes with a fast form only.
template <class T>
void add_fast(int type) {
    // T needs no fields() table here, only a default constructor and a conversion to Context*; its
    // fields get no names for messages.
    context_factory().add_context_allocator(type, &make<T>);
}

// The hook tests and assignments take no lock, so this must run only through
// register_model_allocators, whose once flag admits a single thread.
void register_all() {
    // The registry's machines are model machines unless a program builds its own.
    if (!Machine::_allocFcn) Machine::_allocFcn = [] { return static_cast<Machine*>(new QxMachine); };
    // The process's cluster object is the model's cluster, unless a program builds its own.
    if (!QxClusterConfig::_allocFcn)
        QxClusterConfig::_allocFcn = [] { return static_cast<QxClusterConfig*>(new QxCluster); };
    // Using Step::allocate instead of make lets a program's Step::_allocFcn choose the class
    // built, even if installed after this registration. The cast is needed because the lambda must
    // convert to a function returning Context*.
    add<Step>(QX_STEP, [] { return static_cast<Context*>(Step::allocate()); });
    add<Job>(QX_JOB, [] { return static_cast<Context*>(Job::allocate()); });
    add<StepList>(QX_STEPLIST, &make<StepList>);
    add<StepVars>(QX_STEPVARS, &make<StepVars>);
    add<EnvRef>(QX_ENVREF, &make<EnvRef>);
    add<Size3D>(QX_SIZE3D, &make<Size3D>);
    add<UserSpecifiedStepData>(QX_USER_STEP_DATA, &make<UserSpecifiedStepData>);
    add<QxLimit>(QX_LIMIT, &make<QxLimit>);
    add<ProcessLimit>(QX_PROCESS_LIMIT, &make<ProcessLimit>);
    add<Node>(QX_NODE, &make<Node>);
    add<NodeMachineUsage>(QX_NODE_MACHINE_USAGE, &make<NodeMachineUsage>);
    add<Status>(QX_MACHINE_STATUS, &make<Status>);
    add<StepMachine>(QX_STEP_MACHINE, &make<StepMachine>);
    add<Task>(QX_TASK, &make<Task>);
    add<TaskVars>(QX_TASKVARS, &make<TaskVars>);
    add<AdapterReq>(QX_ADAPTER_REQ, &make<AdapterReq>);
    add<QxNetworkUsage>(QX_NETWORK_USAGE, &make<QxNetworkUsage>);
    add<QxResourceReq>(QX_RESOURCE_REQ, &make<QxResourceReq>);
    add<QxResource>(QX_RESOURCE, &make<QxResource>);
    add<Credential>(QX_CREDENTIAL, &make<Credential>);
    add<ClusterInfo>(QX_CLUSTER_INFO, &make<ClusterInfo>);
    add<PCoreReq>(QX_PCORE_REQ, &make<PCoreReq>);
    add<CpuManager>(QX_CPU_MANAGER, [] { return static_cast<Context*>(CpuManager::allocate()); });
    // Shares the CPU manager's sub-type: decoded in place only.
    assert(model::sorted(McmManager::fields()));
    // Named directly because add would also register an allocator, and QX_CPU_MANAGER already
    // belongs to the CpuManager entry above.
    model::name_fields<McmManager>("McmManager", McmManager::fields());
    add<QxMcm>(QX_MCM, [] { return static_cast<Context*>(QxMcm::allocate()); });
    add<PCoreManager>(QX_PCORE_MANAGER, [] { return static_cast<Context*>(PCoreManager::allocate()); });
    add<QxPCore>(QX_PCORE, [] { return static_cast<Context*>(QxPCore::allocate()); });
    add<QxMachine>(QX_MACHINE, [] { return static_cast<Context*>(QxMachine::allocate()); });
    add<QxAdapter>(QX_ADAPTER, &make<QxAdapter>);
    add<QxSwitchAdapter>(QX_SWITCH_ADAPTER, &make<QxSwitchAdapter>);
    add<QxAggregateAdapter>(QX_AGGREGATE_ADAPTER, &make<QxAggregateAdapter>);
    add<QxRunpolicy>(QX_RUNPOLICY, &make<QxRunpolicy>);
    add<QxRunclass>(QX_RUNCLASS, &make<QxRunclass>);
    add<QxMachineGroupInstance>(QX_MACHINE_GROUP_INSTANCE, &make<QxMachineGroupInstance>);
    // QxClusterConfig::_allocFcn plays no part here: make builds a QxCluster even when a program
    // has installed its own hook.
    add<QxCluster>(QX_CLUSTER_OBJECT, &make<QxCluster>);
    add<QxMCluster>(QX_MCLUSTER, &make<QxMCluster>);
    add<FairShareData>(QX_FAIRSHARE_DATA, &make<FairShareData>);
    add<Reservation>(QX_RESERVATION, &make<Reservation>);
    add<CkptUpdateData>(QX_CKPT_UPDATE_DATA, &make<CkptUpdateData>);
    add<CmdParms>(QX_CMD_PARMS, &make<CmdParms>);
    add<QueryParms>(QX_QUERY_PARMS, &make<QueryParms>);
    add<StartParms>(QX_START_PARMS, &make<StartParms>);
    add<QxModifyParms>(QX_MODIFY_PARMS, &make<QxModifyParms>);
    add<QxFairShareParms>(QX_FAIRSHARE_PARMS, &make<QxFairShareParms>);
    add<CkptParms>(QX_CKPT_PARMS, &make<CkptParms>);
    add<CalvexCkptParms>(QX_CALVEX_CKPT_PARMS, &make<CalvexCkptParms>);
    add<QxMakeReservationParms>(QX_MAKE_RESERVATION_PARMS, &make<QxMakeReservationParms>);
    add<QxChangeReservationParms>(QX_CHANGE_RESERVATION_PARMS, &make<QxChangeReservationParms>);
    add<QxRemoveReservationParms>(QX_REMOVE_RESERVATION_PARMS, &make<QxRemoveReservationParms>);
    add<QxBindParms>(QX_BIND_PARMS, &make<QxBindParms>);
    add<QxMClusterConfig>(QX_MCLUSTER_CONFIG, &make<QxMClusterConfig>);
    add<CtlParms>(CtlParms::kSubType, &make<CtlParms>);
    add<ZbSwitch>(QX_ZB_SWITCH, &make<ZbSwitch>);
    add<ZbPartition>(QX_ZB_PARTITION, &make<ZbPartition>);
    add_fast<ZbMachine>(QX_ZB_MACHINE);
    add_fast<ZbBP>(QX_ZB_BP);
    add_fast<ZbNodeCard>(QX_ZB_NODECARD);
    add_fast<ZbIONode>(QX_ZB_IONODE);
    add_fast<ZbWire>(QX_ZB_WIRE);
    add_fast<ZbPortConnection>(QX_ZB_PORT_CONNECTION);
}

}  // namespace

void register_model_allocators() {
    static std::once_flag once;
    // A second caller arriving during the first registration waits here until it finishes, so
    // nobody starts decoding with a partly filled factory.
    std::call_once(once, register_all);
}
