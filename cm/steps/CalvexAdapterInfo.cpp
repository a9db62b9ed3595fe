// The adapter information a Calvex parallel step carries to its schedd: its partition manager's host and network, its machines' adapters.
#include "cm/steps/cmStep.h"
#include "config/ClusterConfig.h"
#include "config/QxConfig.h"
#include "job/machine/AdapterInfo.h"
#include "job/machine/QxMachine.h"
#include "job/step/Job.h"
#include "log/Log.h"
#include "stream/Ref.h"

namespace {

// Picks one host for a parallel step flagged SV_CALVEX_JOB and records that host's primary adapter
// and network on the step, then records a primary adapter for each machine usage of its nodes. An
// interactive job gives its submit host; otherwise the first machine of the first node is taken.
// The caller must hold the step's write lock throughout, as step and usage fields are overwritten
// in place.
const char* const kLabel = "int cmStep::calvexAddWyxWzdAdapterInfo()";

// The primary adapter of the machine of that name; -1 when the machine or its adapter is not known.
int adapter_of(const string& machine, string& name, string& address) {
    // The Ref must outlive qm, which is a plain pointer to the same machine.
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(machine.c_str()), kLabel);
    auto* qm = dynamic_cast<QxMachine*>(m.get());
    if (qm == nullptr) return -1;
    return getPrimaryAdapterInfo(*qm, name, address);
}

}  // namespace

int cmStep::calvexAddWyxWzdAdapterInfo() {
    QX_REQUIRE_WRITE(stepLock(), kLabel);
    StepVars* v = stepVars();
    // A step this does not concern also returns 0, so 0 alone does not mean that the adapter
    // fields were filled.
    if (v == nullptr || v->checkpoint == StepVars::CHECKPOINT_NO || mode != PARALLEL || !(v->flags & SV_CALVEX_JOB))
        return 0;
    Job* j = job();
    string host, name, address;
    if (j != nullptr && j->isInteractive()) {
        host = j->submit_host;
        Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(host.c_str()), kLabel);
        auto* qm = dynamic_cast<QxMachine*>(m.get());
        if (qm == nullptr) {
            dprintfx(D_ALWAYS, 0, "Cannot find machine %s.\n", host.c_str());
            return -1;
        }
        if (getPrimaryAdapterInfo(*qm, name, address) != 0) return -1;
    } else {
        UiLink<Node>* nc = nullptr;
        Node* first = nodes.next(nc);
        UiLink<NodeMachineUsage>* uc = nullptr;
        NodeMachineUsage* u = first ? first->machines.next(uc) : nullptr;
        // A step with no node, or whose first node has no machine, has no host to offer and fails
        // before any field is changed.
        if (u == nullptr) return -1;
        host = u->machine_name;
        if (adapter_of(host, name, address) != 0) return -1;
    }
    wzd_host = host;
    wzd_adapter_name = name;
    wzd_adapter_address = address;
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
    string network;
    // Without both an adapter name and an address there is nothing to evaluate, so the configured
    // default network is taken; without a configuration the network stays empty.
    if (cfg && (name.empty() || address.empty()))
        network = cfg->get_string("DEFAULT_NETWORK");
    else if (cfg)
        (void)EvaluateAdapterPhysnet(*cfg, name, address, network);
    wzd_network = network;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            // Cleared first, so that a failed lookup does not leave the values of an earlier call.
            // A failure here ends the walk: usages already visited and the wzd fields keep their
            // new values.
            u->adapter_name = string();
            u->adapter_address = string();
            if (adapter_of(u->machine_name, u->adapter_name, u->adapter_address) != 0) return -1;
        }
    }
    return 0;
}
