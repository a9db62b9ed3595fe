// The modify request's consumable and resource-statement changes, checked whole before any is made, and the 260 order.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/ClassLimits.h"
#include "api/JobFileValues.h"
#include "api/SubmissionCheck.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "config/ClusterConfig.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/requests/ModifyRequest.h"
#include "cm/requests/ModifySupport.h"
#include "cm/requests/StepNotifications.h"
#include "job/cluster/ModifyParms.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "stream/AnswerCodes.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

using jobfile::ResourceSpec;
using jobfile::read_resources;
using namespace modify_support;

// ---- consumables and resource statements -----------------------------------------------------------

namespace {

// The refusal of an amount above the class's maximum of `name`.
std::string over_class_maximum(const char* name, cmStep* step) {
    // The formatted text is copied into the returned std::string before the temporary that c_str()
    // points into is destroyed.
    return string::format("qxmodify: 2512-596 The amount of the \"%s\" resource requested exceeds the maximum "
                          "allowed for the \"%s\" class.\n", name, step->stepVars()->job_class.c_str()).c_str();
}

// Why the step asks more than its class allows; empty when it does not.
string class_error_of(cmStep* step) {
    // The local shared_ptr keeps this configuration alive for the whole check. With no cluster or
    // no configuration there is nothing to measure against, and the empty text lets the step pass.
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::this_cluster ? QxConfig::this_cluster->config() : nullptr;
    return cfg ? class_limits::class_resource_refusal(*step, *cfg) : string();
}

}  // namespace

// A negative `value` is a decrease, any other the new amount itself. change_consumable calls this
// twice: first with `apply` false, which writes nothing, then with `apply` true. Both calls run
// under the caller's locks and start from the same old amounts, so the second meets no refusal the
// first did not. A check added here must therefore not depend on `apply`, and nothing may be
// written before the `apply` tests, or a decrease would be subtracted twice.
std::string ModifyJobInboundTransaction::consumable_pass(cmStep* step, bool apply, int64_t value, int64_t& forwarded) {
    const char* name = type_ == CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory";
    const char* id = step->id.c_str();
    const bool running = modify_running_like(step->state);
    const bool idle = idle_like(step->state);
    const bool parallel = step->mode == Step::PARALLEL;
    auto text = [&](const char* why) {
        return std::string(string::format("qxmodify: 2512-590 The request to modify the job step %s is ignored "
                                          "because %s.\n", id, why).c_str());
    };
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        // One resource may be asked for per node or per task, not both; a node that already asks
        // for it refuses the task amount.
        if (find_req(n->resource_reqs, name))
            return string::format("qxmodify: 2512-590 Syntax error: The consumable resource \"%s\" is specified by "
                                  "both the \"resources\" and \"node_resources\" statements.\n", name).c_str();
        // Starts again at zero for each node and is tested after the node's tasks: positive when
        // an amount goes down, negative when a running step asks for more.
        int64_t release = 0;
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            QxResourceReq* r = find_req(t->resource_reqs, name);
            if (r == nullptr) {
                // A parallel step's master task need not name the resource, so its lack is no
                // reason to refuse and no requirement is added to it.
                if (parallel && t->isMaster()) continue;
                // There is nothing to decrease, and a running step cannot gain a resource it was
                // not started with. Otherwise the requirement is added with `value` as its amount.
                if (value < 0 || running) return text("the consumable resource is not specified");
                if (apply) t->resource_reqs.append(new QxResourceReq(string(name), value));
                continue;
            }
            const int64_t old = r->amount;
            int64_t amount = old;
            if (value < 0) {
                const int64_t now = old + value;   // value > INT64_MIN: a decrease of at most the old amount
                // With 4 held, -5 gives -1 and is refused here, while -4 gives 0 and goes on to
                // the next test, which only a running step fails.
                if (now < 0) return text("its previously required consumable resource is less than to be decreased");
                if (now == 0 && running) return text("the consumable resource can't be set to zero");
                amount = now;
                release = -value;
                // Hands back the resulting amount, not the difference: 4 held and -1 asked gives
                // 3.
                forwarded = now;
            } else if (idle) {
                amount = value;
            } else if (running) {
                // For a running step holding 4, a value of 3 gives 1 and is taken, 4 gives 0 and
                // is refused as no change, and 6 gives -2, which leaves the amount alone and is
                // refused after the loop.
                release = old - value;
                if (release == 0) return text("the consumable resource not changed");
                if (release > 0) amount = value;
            }
            if (apply) r->amount = amount;
        }
        // A decrease sets `release` above zero, so only an amount asked above the old one gets
        // refused here.
        if (running && release < 0) return text("its previously required consumable resource is less than to be decreased");
    }
    return std::string();
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_consumable(cmStep* step) {
    static const char* const fn = "ModifyJobInboundTransaction::change_consumable";
    int64_t value = 0;
    // CPUs are read as an int and memory as a 64-bit number; the rewritten record below uses the
    // same two widths.
    if (type_ == CONSUMABLE_CPUS) {
        int n = 0;
        int_of(parms_->value(0), n);
        value = n;
    } else {
        int64_of(parms_->value(0), value);
    }
    // The pass negates a decrease, and -INT64_MIN does not fit in 64 bits; one higher does.
    if (value == INT64_MIN) value = INT64_MIN + 1;
    dprintfx(D_QUEUES | D_TREES, 0, type_ == CONSUMABLE_CPUS ? "Modify ConsumableCpus to be %lld\n"
                                                                 : "Modify ConsumableMemory to be %lld\n",
             static_cast<long long>(value));
    int64_t forwarded = value;
    // An idle step's new amount is what it will ask of each task's machine.
    if (value > 0 && idle_like(step->state)) {
        // Only a new amount for an idle step is measured against the class: a decrease cannot pass
        // the maximum, and a running step may not be raised at all. An amount equal to the maximum
        // is allowed, and a class without a maximum for this resource sets no bound.
        StanzaRef stanza = QxConfig::get_stanza(step->stepVars()->job_class.c_str(), static_cast<int>(StanzaKind::Class), fn);
        const char* name = type_ == CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory";
        int64_t maximum = 0;
        if (stanza && class_limits::class_maximum(stanza->get_resources("max_resources"), name, maximum) && value > maximum) {
            const std::string why = over_class_maximum(name, step);
            dprintfx(D_ALWAYS, 0, "%s", why.c_str());
            return refuse(kModifyResourcesRefused, step->id.c_str(), why);
        }
    }
    // Checked over every node and task first: a refusal keeps nothing.
    std::string why = consumable_pass(step, false, value, forwarded);
    if (!why.empty()) {
        dprintfx(D_ALWAYS, 0, "%s", why.c_str());
        return refuse(kModifyResourcesRefused, step->id.c_str(), why);
    }
    (void)consumable_pass(step, true, value, forwarded);
    // The record goes on with the amount reached instead of the decrease, so 4 with -1 is
    // forwarded as 3. A value of zero or more is forwarded as it came.
    if (value < 0)
        parms_->set_value(0, type_ == CONSUMABLE_CPUS ? Element::allocate_int(static_cast<int>(forwarded))
                                                      : Element::allocate_int64(forwarded));
    // A running step already has resources booked on its machines. This must follow the applying
    // pass, since the booking and the amount held are worked out from the changed requirements.
    if (modify_running_like(step->state)) {
        const char* name = type_ == CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory";
        const bool enforced = rqm_enforces(name);
        UiLink<Node>* nc = nullptr;
        for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
            UiLink<NodeMachineUsage>* uc = nullptr;
            for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
                Ref<cmMachine> m = usage_machine(*u, "cmMachine* usage_machine(NodeMachineUsage&)");
                if (!m) continue;
                // Stays zero when the node lists no such resource for this machine; names are
                // compared without regard to case.
                int64_t held = 0;
                {
                    // The booking is replaced: the machine gets the difference back.
                    MachineWriteGuard mg(m.get(), fn);
                    step->book_resources_on(m.get());
                    for (const auto& [rname, amount] : n->resourcesOnMachine(u->count()))
                        if (strcasecmpx(rname.c_str(), name) == 0) held = amount;
                }
                // The order is queued after the machine's write guard has gone out of scope, and
                // only where the resource is enforced. The booking above is renewed either way.
                if (enforced) {
                    dprintfx(D_ALWAYS, 0, "Prepare to send UpdateRQMCommand to Schedd.\n");
                    m->queueTransaction(DaemonKind::Schedd, new UpdateRQMCommand(step->id, type_, held));
                }
            }
        }
    }
    step->remap_wanted = 1;
    return Outcome{true, true};
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change_statement(cmStep* step) {
    static const char* const fn = "ModifyJobInboundTransaction::change_statement";
    const char* id = step->id.c_str();
    const char* type_name = modify_type_name(type_);
    const std::string value = text_of(parms_->value(0));
    dprintfx(D_QUEUES | D_TREES, 0, "Modify %s to be \"%s\".\n", type_name, value.c_str());
    std::vector<ResourceSpec> specs;
    std::vector<std::string> warnings;
    string why;
    // An empty value is not parsed and leaves `specs` empty. The checks then have nothing to look
    // at, and the old requirements are cleared with none put in their place.
    if (!value.empty() && !read_resources(value, specs, why, &warnings)) {
        std::string t = string::format("qxmodify: 2512-355 The string \"%s\" associated with the \"%s\" keyword does "
                                       "not contain valid consumable resources information.\n", value.c_str(),
                                       type_name).c_str();
        dprintfx(D_ALWAYS, 0, "%s", t.c_str());
        return refuse(kModifyResourcesRefused, id, t);
    }
    // Warnings do not stop the change and are not put in the answer; they go to the log only.
    for (const std::string& w : warnings) dprintfx(D_ALWAYS, 0, "qxmodify: %s\n", w.c_str());
    QxCluster* cluster = QxCluster::thisCluster();
    const bool parallel = step->mode == Step::PARALLEL;
    StanzaRef stanza = QxConfig::get_stanza(step->stepVars()->job_class.c_str(), static_cast<int>(StanzaKind::Class), fn);
    const bool per_node = type_ == NODE_RESOURCES;
    const std::vector<ConsumableResource> maxima =
        stanza ? stanza->get_resources(per_node ? "max_node_resources" : "max_resources") : std::vector<ConsumableResource>();
    // A resource no machine offers and no pool holds leaves the step waiting
    // for ever: refused as a submission naming it is.
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
    // Without a configuration `defined` stays null and the test for undefined resources is
    // skipped.
    std::shared_ptr<const std::set<std::string>> defined = cfg ? submission::defined_resources_of(*cfg) : nullptr;
    for (const ResourceSpec& r : specs) {
        std::string refusal;
        if (defined && !submission::is_defined(*defined, r.name))
            refusal = string::format("qxmodify: The consumable resource \"%s\" is not defined in this cluster.\n",
                                     r.name.c_str()).c_str();
        // The clash between the two statements is looked for in the first node; a step without
        // nodes has none to find.
        Node* first = step->nodes.at(0);
        if (type_ == NODE_RESOURCES) {
            // This test does not wait for an empty `refusal`, so for a floating resource its text
            // replaces the one about an undefined resource.
            if (cluster && cluster->floating_resources.find(r.name.c_str()))
                refusal = string::format("qxmodify: 2512-589 Syntax error: The floating resource \"%s\" cannot be "
                                         "specified using the \"%s\" keyword.\n", r.name.c_str(), "node_resources").c_str();
            Task* target = nullptr;
            if (first) {
                UiLink<Task>* tc = nullptr;
                // The first task is taken, then in a parallel step replaced by each later one that
                // is not the master. The master is thus compared only when no other task follows
                // it.
                for (Task* t = first->tasks.next(tc); t; t = first->tasks.next(tc))
                    if (!target || (parallel && !t->isMaster())) target = t;
            }
            if (refusal.empty() && target && find_req(target->resource_reqs, r.name.c_str()))
                refusal = string::format("qxmodify: 2512-590 Syntax error: The consumable resource \"%s\" is specified "
                                         "by both the \"resources\" and \"node_resources\" statements.\n", r.name.c_str()).c_str();
        } else if (refusal.empty() && first && find_req(first->resource_reqs, r.name.c_str())) {
            refusal = string::format("qxmodify: 2512-590 Syntax error: The consumable resource \"%s\" is specified by "
                                     "both the \"resources\" and \"node_resources\" statements.\n", r.name.c_str()).c_str();
        }
        int64_t maximum = 0;
        if (refusal.empty() && class_limits::class_maximum(maxima, r.name.c_str(), maximum) && r.amount > maximum)
            refusal = over_class_maximum(r.name.c_str(), step);
        // The first refused resource ends the request. All resources pass this loop before any
        // requirement list is cleared below, so a bad third entry does not leave the first two in
        // force.
        if (!refusal.empty()) {
            dprintfx(D_ALWAYS, 0, "%s", refusal.c_str());
            return refuse(kModifyResourcesRefused, id, refusal);
        }
    }
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        // The new list replaces the old one whole: a resource left out of the statement is no
        // longer asked for. Each node or task gets its own requirement objects, because
        // consumable_pass later changes amounts one task at a time.
        if (type_ == NODE_RESOURCES) {
            n->resource_reqs.clear();
            for (const ResourceSpec& r : specs) n->resource_reqs.append(new QxResourceReq(r.name, r.amount));
            continue;
        }
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            // The master keeps its own requirements; the statement describes the other tasks of a
            // parallel step.
            if (parallel && t->isMaster()) continue;
            t->resource_reqs.clear();
            for (const ResourceSpec& r : specs) t->resource_reqs.append(new QxResourceReq(r.name, r.amount));
        }
    }
    step->remap_wanted = 1;
    // A step held at its arrival for asking more than its class allows asks
    // what the class allows now; its own hold is the administrator's to release.
    if (step->expression_error.empty() || step->expression_error == step->class_error) {
        // Worked out only now, because it measures the requirements just put in place. An empty
        // result clears both texts; an expression error from another cause does not reach this
        // point and stays.
        step->class_error = class_error_of(step);
        step->expression_error = step->class_error;
    }
    // The step is out of the queue while its flags change and goes back in once they are settled.
    if ((step->flags & Step::RESOURCE_HOLD) != 0) {
        ProcessView* c = ProcessView::current();
        c->dequeueStep(step);
        step->flags &= ~Step::RESOURCE_HOLD;
        // Another hold keeps the step held: with USER_HOLD also set, only RESOURCE_HOLD is dropped
        // and the step is queued again as it was. Only an idle step with none of the three left is
        // counted to its user again.
        if ((step->flags & (Step::MOVE_HOLD | Step::SYSTEM_HOLD | Step::USER_HOLD)) == 0 && step->state == Step::IDLE) {
            step->removeFromClassQueues();
            step->flags &= ~cmStep::HELD_MASK;
            c->addToUser(step);
        }
        c->enqueueStep(step);
        // Queued after the last flag change, so that the schedd is told of the final state; the
        // negotiation asked for next can then consider the step.
        queue_to_schedd(step, new JobFlagsCommand(step));
        c->requestNegotiation();
    }
    return Outcome{true, true};
}

UpdateRQMCommand::UpdateRQMCommand(const string& step_id, int type, int64_t amount)
    : OutboundTransAction(kUpdateRqm, 1), step_id_(step_id), type_(type), amount_(amount) {}

void UpdateRQMCommand::do_command() {
    // Without a stream nothing is sent, and the command ends in the same failure path as a broken
    // send.
    int ok = stream != nullptr;
    if (ok) {
        stream->encode();
        string id = step_id_;
        int type = type_;
        int64_t amount = amount_;
        // Step id, type, amount is the order the receiver has to read them in. The first failure
        // stops the chain, so the record is closed only after all three fields went out.
        ok = stream->route(id) && stream->route(type) && stream->route(amount) && stream->endofrecord(1);
    }
    if (!ok) dprintfx(D_ALWAYS, 0, "UpdateRQMCommand: cannot send the new amount of step %s.\n", step_id_.c_str());
    // The caller learns the result from `status` alone; no answer is read from the machine.
    status = ok;
}
