// The negotiator's process object: construction, identity, model factories, lock guards and record lookups.
#include "cm/process/cm.h"

#include "cm/reservation/cmReservation.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "cm/torrix/cmZbPartitionManager.h"

#include <new>
#include <vector>

#include "cm/limits/ClassRec.h"
#include "cm/multicluster/MetaData.h"
#include "cm/process/CommandTable.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/machines/cmMcm.h"
#include "cm/machines/cmMcmManager.h"
#include "cm/machines/cmPCore.h"
#include "cm/machines/cmPCoreManager.h"
#include "config/QxClusterConfig.h"
#include "job/model/ModelFactory.h"
#include "log/Log.h"
#include "stream/ContextFactory.h"
#include "thread/LockGuard.h"

// The negotiator's names in the runtime.
extern const char* const cmName = "Quorx_negotiator";
extern const char* const cmName_DCE = "Quorx_negotiator";
extern const char* const NegotiatorService = "Quorx_negotiator";
extern const char* const NegotiatorCollectorService = "Quorx_negotiator_collector";
extern const char* const NegotiatorUnixStreamFileName = "negotiator_unix_stream_socket";

// ---- statics, in their order of construction ------------------------------------
// Built once and never destroyed: threads may still walk them while the
// process exits.
cm* cm::thecm = nullptr;
BTree& cm::UserList = *new BTree(user_name_compare);
BTree& cm::GroupList = *new BTree(group_name_compare);
BTreePath<UserRec, char>& cm::userpath = *new BTreePath<UserRec, char>(&cm::UserList);
BTreePath<GroupRec, char>& cm::grouppath = *new BTreePath<GroupRec, char>(&cm::GroupList);
BTree& cm::HoldList = *new BTree(step_compare);
BTree& cm::MinumumList = *new BTree(step_compare);
BTree& cm::CompletedList = *new BTree(step_compare);
BTreePath<cmStep, cmStep>& cm::holdpath = *new BTreePath<cmStep, cmStep>(&cm::HoldList);
BTreePath<cmStep, cmStep>& cm::minimumpath = *new BTreePath<cmStep, cmStep>(&cm::MinumumList);
BTreePath<cmStep, cmStep>& cm::completedpath = *new BTreePath<cmStep, cmStep>(&cm::CompletedList);

void cm::clearStaticTrees() {
    SimpleVector<UserRec*> users(0, 5);
    for (UserRec* u = userpath.locate_first(); u; u = userpath.locate_next()) users.insert(u);
    SimpleVector<GroupRec*> groups(0, 5);
    for (GroupRec* g = grouppath.locate_first(); g; g = grouppath.locate_next()) groups.insert(g);
    UserList.destroy();
    GroupList.destroy();
    HoldList.destroy();
    MinumumList.destroy();
    CompletedList.destroy();
    userpath.reset();
    grouppath.reset();
    holdpath.reset();
    minimumpath.reset();
    completedpath.reset();
    for (int i = 0; i < users.size(); ++i) delete users[i];
    for (int i = 0; i < groups.size(); ++i) delete groups[i];
}

// ---- construction -------------------------------------------------------------
namespace {

template <class M>
Context* make_context() {
    return new M();
}

}  // namespace

cm::cm() {
    serverpath.lock.set_name("serverpath");
    global_steppath.lock.set_name("global_steppath");
    jobpath.lock.set_name("jobpath");
    classpath.lock.set_name("classpath");
    Cloudserverpath.lock.set_name("Cloudserverpath");
    systempreemptedpath.lock.set_name("Sys preempted path lock");
    global_reservation_path.lock.set_name("global_reservation_path.lock");
    active_reservation_path.lock.set_name("active_reservation_path.lock");

    thecm = this;
    ProcessView::install(&view_);
    start_time = static_cast<int>(::time(nullptr));
    negotiation_wanted = 0;

    // The model's own allocators first, so that ours replace its step, job
    // and machine hooks and decoders build the negotiator's classes.
    register_model_allocators();
    multicluster::register_allocators();

    Step::_allocFcn = &cm::allocStep;
    Job::_allocFcn = &cm::allocJob;
    Machine::_allocFcn = &cm::alloccmMachine;

    CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
    McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
    PCoreManager::registerAlloc(&cmPCoreManager::allocPCoreMgr);
    QxMcm::registerAlloc(&cmMcm::allocMcm);
    QxPCore::registerAlloc(&cmPCore::allocPCore);

    scheduler = nullptr;
    machine_count = 0;
    cumulative_dispatching_time = 0.0;
    fairShareTable = new cmFairShareHashtable("globalCMFairShareHashtable");
    bridgePipeRead = nullptr;
    bridgePipeWrite = nullptr;
}

cm::~cm() {
    stopTimers();
    delete zbPartitionManager;
    zbPartitionManager = nullptr;
    delete zbQueryMachine;
    delete zbMachine;
    delete zbManager;
    zbQueryMachine = zbMachine = nullptr;
    zbManager = nullptr;
    delete scheduler;
    scheduler = nullptr;
    // The queues' references go while every tree they may touch is here.
    for (TimeDelayQueue* q : std::initializer_list<TimeDelayQueue*>{
             &inactivequeue, &rejectqueue, &wallclockhardqueue, &wallclocksoftqueue, &assignedqueue, &deferredqueue,
             &reservationsetupqueue, &reservationstartqueue, &reservationendqueue, &reservationremovequeue})
        q->purge();
    // Each reservation holds its machines and each machine it: they let
    // go of each other before the indexes give back their references.
    {
        std::vector<cmReservation*> held;
        for (cmReservation* r = global_reservation_path.path.locate_first(); r;
             r = global_reservation_path.path.locate_next())
            held.push_back(r);
        for (cmReservation* r = active_reservation_path.path.locate_first(); r;
             r = active_reservation_path.path.locate_next())
            held.push_back(r);
        for (cmReservation* r : held) r->removeAllMachines();
        reservation_times.clear();
        active_reservation_path.do_release_all();
        global_reservation_path.do_release_all();
    }
    // Steps listed for an immediate start that no cycle took.
    for (Ref<cmStep>& s : immediate_steps_list) s.reset();
    immediate_steps_list.clear();
    // Jobs received that no cycle entered.
    new_jobs_list.clear();
    // Reports that no cycle applied.
    dispatch_.clearPendingStatusUpdates();
    releaseMachineSteps();
    // An injected cycle clock may already be gone with its owner.
    dispatch_.setCycleClock(nullptr);
    releaseEndedJobs();
    releaseStepJobs();
    releaseMachineGroups();
    deleteClassRecords();
    delete fairShareTable;
    fairShareTable = nullptr;
    if (Step::_allocFcn == &cm::allocStep) Step::_allocFcn = nullptr;
    if (Job::_allocFcn == &cm::allocJob) Job::_allocFcn = nullptr;
    if (Machine::_allocFcn == &cm::alloccmMachine) Machine::_allocFcn = nullptr;
    if (thecm == this) {
        thecm = nullptr;
        ProcessView::install(nullptr);
    }
}

// A group and its machines hold references on each other: each machine is
// taken out of its group, then the table's reference frees the group.
void cm::releaseMachineGroups() {
    WriteGuard tl(machineGroupLock, "cm::releaseMachineGroups");
    std::vector<Ref<cmMachineGroup>> groups;
    for (auto it = machineGroups.begin(); it != machineGroups.end(); ++it) groups.push_back(std::move(it.value()));
    for (Ref<cmMachineGroup>& g : groups) {
        machineGroups.erase(g->number());
        {
            cmMachineGroup::Guard gl(*g, "cm::releaseMachineGroups", true);
            g->delAllMachines();
        }
        g.reset();
    }
}

// The machines outlive the process object (the registry holds them) and
// their step trees hold the steps, which hold the machines: the trees let go.
void cm::releaseMachineSteps() {
    static const char* const fn = "cm::releaseMachineSteps";
    HeldMachines machines = cmMachine::inNameOrder(fn);
    for (cmMachine* m : machines) {
        for (BTreeManager<cmStep, cmStep>* t :
             {&m->pending_steps, &m->running_steps, &m->machine_steps, &m->schedd_steppath}) {
            WriteGuard g(t->lock, fn);
            t->do_release_all();
        }
        MachineWriteGuard ml(m, fn);
        m->releaseRecoveryLists();
    }
}

void cm::holdEndedJob(cmJob* job) {
    Ref<cmJob> held(job, "void cm::holdEndedJob(cmJob*)");
    std::lock_guard<std::mutex> g(ended_jobs_mu_);
    ended_jobs_.push_back(std::move(held));
}

void cm::releaseEndedJobs() {
    static const char* const fn = "void cm::releaseEndedJobs()";
    std::vector<Ref<cmJob>> jobs;
    {
        std::lock_guard<std::mutex> g(ended_jobs_mu_);
        jobs.swap(ended_jobs_);
    }
    laterReleases.drain(fn);
    for (Ref<cmJob>& held : jobs) {
        cmJob* j = held.get();
        std::vector<cmStep*> steps;
        {
            ReadGuard g(j->stepListLock(), fn);
            UiLink<Step>* c = nullptr;
            for (Step* st = j->getFirstStep(c); st; st = j->getNextStep(c))
                if (auto* s = dynamic_cast<cmStep*>(st); s && s->cm_job.get() == j) steps.push_back(s);
        }
        for (cmStep* s : steps) s->cm_job.reset();
        held.reset();   // may free the job and with it its steps
    }
    freedMemory.jobsFreed(static_cast<int>(jobs.size()), jobpath.count(),
                          dispatch_.clock().now_ms());
}

// A job's step list holds its steps and each step its job: the steps let go.
void cm::releaseStepJobs() {
    static const char* const fn = "cm::releaseStepJobs";
    std::vector<Ref<cmJob>> jobs;
    {
        WriteGuard g(global_steppath.lock, fn);
        for (cmStep* s = global_steppath.path.locate_first(); s; s = global_steppath.path.locate_next())
            if (s->cm_job) jobs.push_back(std::move(s->cm_job));
    }
    {
        // Steps that already left the step tree are still on their job's list.
        WriteGuard g(jobpath.lock, fn);
        for (cmJob* j = jobpath.path.locate_first(); j; j = jobpath.path.locate_next()) {
            UiLink<Step>* c = nullptr;
            for (Step* st = j->getFirstStep(c); st; st = j->getNextStep(c)) {
                auto* s = dynamic_cast<cmStep*>(st);
                if (s && s->cm_job) jobs.push_back(std::move(s->cm_job));
            }
        }
    }
    for (Ref<cmJob>& j : jobs) j.reset();
}

// Class records live as long as the process object; the tree never frees them.
void cm::deleteClassRecords() {
    std::vector<ClassRec*> recs;
    {
        WriteGuard cp(classpath.lock, "cm::deleteClassRecords");
        for (ClassRec* c = classpath.path.locate_first(); c; c = classpath.path.locate_next()) recs.push_back(c);
        classpath.do_clear();
    }
    for (ClassRec* c : recs) delete c;
}

// The timers stop before the members they act on go.
void cm::stopTimers() {
    showThreadCount.stop();
    monitorMachines.stop();
    rebalance.stop();
    cleanZbPartitions.stop();
    monitorLocalCMs.stop();
    inactivequeue.stop();
    rejectqueue.stop();
    wallclockhardqueue.stop();
    wallclocksoftqueue.stop();
    assignedqueue.stop();
    deferredqueue.stop();
    reservationsetupqueue.stop();
    reservationstartqueue.stop();
    reservationendqueue.stop();
    reservationremovequeue.stop();
    synchronizationTimer.cancel();
}

// ---- model factories ----------------------------------------------------------
Step* cm::allocStep() { return new cmStep(); }
Job* cm::allocJob() { return new cmJob(); }
Machine* cm::alloccmMachine() { return new cmMachine(); }

// ---- identity -----------------------------------------------------------------
const char* cm::myName() { return cmName; }
const char* cm::myDCEName() { return cmName_DCE; }
const char* cm::myDebugName() { return "cm_debug"; }
const char* cm::netprocessService() { return NegotiatorService; }

int cm::netprocessStreamPort() {
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("virtual int cm::netprocessStreamPort()");
    return c ? c->negotiator_stream_port() : QxClusterConfig::kDefaultNegotiatorStreamPort;
}

unsigned* cm::get_debugflags() {
    QxClusterConfig* c = QxConfig::this_cluster;
    // The cluster object lives as long as the process; its flag words are
    // rewritten in place by every refresh.
    return c ? const_cast<unsigned*>(c->debug_flags(QxDaemon::Negotiator)) : nullptr;
}

// The runtime keeps no log-size settings of its own; the defaults apply.
int cm::get_max_log_size() { return 0; }
int cm::get_max_logbuffer_size() { return 0; }
int cm::get_trunc_on_open() { return 0; }

QxConfig* cm::allocateConfig() { return new QxConfig(); }

int cm::init_cm() {
    string host = DaemonSettings::current()->local_machine;
    if (host.empty()) return 0;
    if (Ref<Machine> m = cmMachine::find(host, "virtual int cm::init_cm()")) {
        if (auto* cmm = dynamic_cast<cmMachine*>(m.get())) {
            MachineWriteGuard g(cmm, "virtual int cm::init_cm()");
            cmm->setFlag(cmMachine::DAEMON_CONTACT);
        }
    }
    return 0;
}

int cm::initialize(int argc, char** argv) {
    int rc = QxNetProcess::initialize(argc, argv);
    fillCommandTable();
    return rc;
}

int cm::schedulerType() const { return scheduler ? scheduler->type() : -1; }

// ---- machines ----------------------------------------------------------------
void cm::incMachineIndex(cmMachine* machine) {
    if (scheduler && machine) scheduler->addMachine(machine->machine_index, machine);
}

int cm::registerMachine(cmMachine* machine) {
    WriteGuard g(machineNumberLock, "int cm::registerMachine(cmMachine*)");
    int index = machine_count;
    while (machineIndexVector.size() <= index) machineIndexVector.insert(nullptr);
    machineIndexVector[index] = machine;
    ++machine_count;
    return index;
}

