// The change request's selection: the machines a changed reservation keeps, gets and gives up for its new period.
#include <algorithm>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/requests/ChangeReservation.h"
#include "cm/requests/ReservationCandidates.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmStep.h"
#include "job/reservation/ReservationRequests.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {

constexpr const char* kSelect = "RES: ChangeReservationCmd: selectMachines: ";
constexpr const char* kFn = "int ChangeReservationInboundTransaction::selectMachines()";
constexpr int kNothingSuitable = -13, kNotIdle = -16, kNoPermission = -19;

void note(const char* prefix, const string& text) { dprintfx(0, D2_RESERVATION, "%s%s", prefix, text.c_str()); }

bool has_machine(const std::vector<Ref<cmMachine>>& v, const cmMachine* m) {
    for (const Ref<cmMachine>& x : v)
        if (x.get() == m) return true;
    return false;
}

}  // namespace

Vector<string> ChangeReservationInboundTransaction::presentNames() const {
    ReadGuard g(target_->lock(), kFn);
    return target_->reserved_nodes;
}

// The virtual time spaces of the backfill plan are not kept between cycles
// here: ReservationCandidates reads the other reservations' windows and the
// machines' running steps directly, and the reservation never counts
// against itself, so there is nothing to prepare or to switch off.
int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources() { return rc_ = 0; }

int ChangeReservationInboundTransaction::selectMachines() {
    rc_ = 0;
    if (!change_machine_resources_) {
        note(kSelect, string::format("Machine resources are not requested to be changed for reservation %s: return code "
                                     "= %d(%s).\n",
                                     reservation_id_.c_str(), rc_, reservation_rc(rc_)));
        return 0;
    }
    if (torrix_) return 0;
    const ReservationCandidates c(begin_time_, end_time_, target_, isQXadmin_);
    const bool adding = node_code_ == RESERVATION_ADD_HOSTS || (node_code_ == RESERVATION_ADD_NUM_NODE && number_of_nodes_ > 0);
    if (node_code_ <= 0 || (change_time_period_ && adding)) {
        if (int rc = recheckPresent(c); rc != 0 || node_code_ <= 0) return rc;
    }
    switch (node_code_) {
        case RESERVATION_ADD_NUM_NODE:
            return number_of_nodes_ > 0 ? selectAdded(c) : selectRemovedByNumber(c, -number_of_nodes_);
        case RESERVATION_BY_JOBSTEP: {
            StepWriteGuard g(step_.get(), kFn, __LINE__);
            if (!Step::isIdleLike(step_->state)) {
                rc_ = kNotIdle;
            } else {
                g.unlock();
                selectByCount(c, stepNodeCount(), "step");
            }
            note(kSelect, string::format("Use step %s to select new reserved nodes for reservation %s: return code = "
                                         "%d(%s).\n",
                                         job_step_.c_str(), reservation_id_.c_str(), rc_, reservation_rc(rc_)));
            return rc_;
        }
        case RESERVATION_BY_NODE:
            return selectByCount(c, number_of_nodes_, "RESERVATION_BY_NODE");
        case RESERVATION_BY_HOSTLIST:
            if (!selectHostList(c, working_list_, new_set_)) rc_ = kNothingSuitable;
            have_new_set_ = rc_ == 0;
            note(kSelect, string::format("Select %d specified hosts as reserved nodes for reservation %s: return code = "
                                         "%d(%s).\n",
                                         working_list_.size(), reservation_id_.c_str(), rc_, reservation_rc(rc_)));
            return rc_;
        case RESERVATION_ADD_HOSTS:
            if (!selectHostList(c, node_list_input_, added_)) rc_ = kNothingSuitable;
            note(kSelect, string::format("Add %d specified hosts as reserved nodes for reservation %s: return code = "
                                         "%d(%s).\n",
                                         node_list_input_.size(), reservation_id_.c_str(), rc_, reservation_rc(rc_)));
            return rc_;
        case RESERVATION_DEL_HOSTS:
            if (change_time_period_) {
                if (!selectHostList(c, working_list_, new_set_)) {
                    rc_ = kNothingSuitable;
                    note(kSelect, string::format("Delete %d specified hosts from reserved nodes for reservation %s: Check "
                                                 "remaining nodes with new time period: return code = %d(%s).\n",
                                                 to_be_deleted_, reservation_id_.c_str(), rc_, reservation_rc(rc_)));
                    return rc_;
                }
                have_new_set_ = true;
            }
            return selectDeletedHosts();
        default: return 0;
    }
}

int ChangeReservationInboundTransaction::selectTorrixResources() {
    if (!torrix_) return 0;
    rc_ = 0;
    if (!change_machine_resources_) {
        dprintfx(0, D2_RESERVATION,
                 "RES: ChangeReservationCmd: selectTorrixResources: ZB resources are not requested to be changed for "
                 "reservation %s: return code = %d(%s).\n",
                 reservation_id_.c_str(), rc_, reservation_rc(rc_));
        return 0;
    }
    // No Torrix partition is chosen for a changed period here: nothing suitable.
    rc_ = kNothingSuitable;
    dprintfx(0, D2_RESERVATION, "RES: ChangeReservationCmd: selectTorrixResources: return code = %d(%s).\n", rc_,
             reservation_rc(rc_));
    return rc_;
}

int ChangeReservationInboundTransaction::recheckPresent(const ReservationCandidates& c) {
    note(kSelect, string::format("Check existing reserved nodes of reservation %s with time period change.\n",
                                 reservation_id_.c_str()));
    const Vector<string> names = presentNames();
    new_set_.clear();
    for (int i = 0; i < names.size(); ++i) {
        Ref<cmMachine> m = cmMachine::hold(names[i], kFn);
        if (!m) continue;   // a name without a machine is not kept over a new period
        if (!c.free(m.get())) {
            new_set_.clear();
            break;
        }
        new_set_.push_back(std::move(m));
    }
    if (new_set_.empty()) {
        rc_ = kNothingSuitable;
        note(kSelect, string::format("Unable to change time period of reservation %s: return code = %d(%s).\n",
                                     reservation_id_.c_str(), rc_, reservation_rc(rc_)));
        return rc_;
    }
    have_new_set_ = true;
    if (node_code_ <= 0)
        note(kSelect, string::format("Okay to change time period of reservation %s: return code = %d(%s).\n",
                                     reservation_id_.c_str(), rc_, reservation_rc(rc_)));
    else
        note(kSelect, string::format("Change time period of reservation %s and adding new nodes: Existing nodes are "
                                     "still good.\n",
                                     reservation_id_.c_str()));
    return 0;
}

int ChangeReservationInboundTransaction::selectByCount(const ReservationCandidates& c, int count, const char* what) {
    const Vector<string> names = presentNames();
    std::vector<Ref<cmMachine>> chosen;
    std::vector<std::string> skip;
    for (int i = 0; i < names.size() && static_cast<int>(chosen.size()) < count; ++i) {
        skip.emplace_back(names[i].c_str());
        if (Ref<cmMachine> m = c.free_by_name(names[i])) chosen.push_back(std::move(m));
    }
    std::vector<Ref<cmMachine>> others = c.gather(skip);
    dprintfx(0, D2_RESERVATION,
             "RES: ChangeReservationInboundTransaction::selectMachines: %s: gatherMachinesAvailableForReservation "
             "returned %d nodes, %d requested.\n",
             what, static_cast<int>(chosen.size() + others.size()), count);
    for (Ref<cmMachine>& m : others) {
        if (static_cast<int>(chosen.size()) >= count) break;
        chosen.push_back(std::move(m));
    }
    if (static_cast<int>(chosen.size()) < count) {
        rc_ = kNothingSuitable;
    } else {
        new_set_ = std::move(chosen);
        have_new_set_ = true;
    }
    note(kSelect, string::format("Select %d new reserved nodes for reservation %s: return code = %d(%s).\n", count,
                                 reservation_id_.c_str(), rc_, reservation_rc(rc_)));
    return rc_;
}

int ChangeReservationInboundTransaction::selectAdded(const ReservationCandidates& c) {
    const Vector<string> names = presentNames();
    std::vector<std::string> skip;
    for (int i = 0; i < names.size(); ++i) skip.emplace_back(names[i].c_str());
    std::vector<Ref<cmMachine>> others = c.gather(skip);
    dprintfx(0, D2_RESERVATION,
             "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
             "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
             static_cast<int>(others.size()), number_of_nodes_);
    if (static_cast<int>(others.size()) < number_of_nodes_) {
        rc_ = kNothingSuitable;
        note(kSelect, string::format("Failed to select %d new reserved nodes to add to reservation %s: return code = "
                                     "%d(%s).\n",
                                     number_of_nodes_, reservation_id_.c_str(), rc_, reservation_rc(rc_)));
        return rc_;
    }
    others.resize(static_cast<size_t>(number_of_nodes_));
    added_ = std::move(others);
    return 0;
}

int ChangeReservationInboundTransaction::selectRemovedByNumber(const ReservationCandidates& c, int d) {
    const char* id = reservation_id_.c_str();
    note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n", d,
                                 id));
    const Vector<string> names = presentNames();
    if (!change_time_period_) {
        note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need "
                                     "to be deleted.\n",
                                     names.size(), id, d));
        for (int i = names.size() - 1; i >= 0 && d > 0; --i) {
            Ref<cmMachine> m = cmMachine::hold(names[i], kFn);
            if (!m) {
                names_to_remove_.insert(names[i]);
                --d;
                note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d "
                                             "remain to be deleted.\n",
                                             names[i].c_str(), d));
            } else if (!m->runningBoundSteps(target_->reservation_id)) {
                --d;
                note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d "
                                             "remain to be deleted.\n",
                                             names[i].c_str(), d));
                to_remove_.push_back(std::move(m));
            }
        }
    } else {
        std::vector<Ref<cmMachine>> set;
        for (int i = 0; i < names.size(); ++i)
            if (Ref<cmMachine> m = c.free_by_name(names[i])) set.push_back(std::move(m));
        if (static_cast<int>(set.size()) < count_after_) {
            rc_ = kNothingSuitable;
            note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are "
                                         "available during the requested time period: return code = %d(%s).\n",
                                         id, rc_, reservation_rc(rc_)));
            return rc_;
        }
        int e = static_cast<int>(set.size()) - count_after_;
        note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, "
                                     "%d remain to be deleted.\n",
                                     static_cast<int>(set.size()), id, e));
        for (int i = static_cast<int>(set.size()) - 1; i >= 1 && e > 0; --i) {
            if (set[static_cast<size_t>(i)]->runningBoundSteps(target_->reservation_id)) continue;
            --e;
            note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d "
                                         "remain to be deleted.\n",
                                         set[static_cast<size_t>(i)]->name().c_str(), e));
            set.erase(set.begin() + i);
        }
        new_set_ = std::move(set);
        have_new_set_ = true;
        d = e;
    }
    if (d < 1) {
        note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: "
                                     "return code = %d(%s).\n",
                                     -number_of_nodes_, id, rc_, reservation_rc(rc_)));
        return 0;
    }
    rc_ = kNoPermission;
    note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: "
                                 "Can't find enough nodes with no bound steps running: return code = %d(%s).\n",
                                 -number_of_nodes_, id, rc_, reservation_rc(rc_)));
    return rc_;
}

int ChangeReservationInboundTransaction::selectDeletedHosts() {
    const char* id = reservation_id_.c_str();
    const int n = node_list_input_.size();
    for (int i = 0; i < n; ++i) {
        const string& h = node_list_input_[i];
        Ref<cmMachine> m = cmMachine::hold(h, kFn);
        if (!m) {
            note(kSelect, string::format("Delete %d specified hosts from reserved nodes for reservation %s: %s has no "
                                         "cmMachine object in the CM.\n",
                                         n, id, h.c_str()));
            names_to_remove_.insert(h);
        } else if (m->runningBoundSteps(target_->reservation_id)) {
            rc_ = kNoPermission;
            note(kSelect, string::format("Delete %d specified hosts from reserved nodes for reservation %s: %s is "
                                         "running bound steps: return code = %d(%s).\n",
                                         n, id, h.c_str(), rc_, reservation_rc(rc_)));
            return rc_;
        } else if (!has_machine(to_remove_, m.get())) {
            to_remove_.push_back(std::move(m));
        }
    }
    note(kSelect, string::format("Delete %d specified hosts from reserved nodes for reservation %s: return code = "
                                 "%d(%s).\n",
                                 n, id, rc_, reservation_rc(rc_)));
    return rc_;
}

bool ChangeReservationInboundTransaction::selectHostList(const ReservationCandidates& c, const Vector<string>& names,
                                                         std::vector<Ref<cmMachine>>& into) {
    std::vector<Ref<cmMachine>> chosen;
    for (int i = 0; i < names.size(); ++i) {
        Ref<cmMachine> m = c.free_by_name(names[i]);
        if (!m) return false;
        if (!has_machine(chosen, m.get())) chosen.push_back(std::move(m));
    }
    into = std::move(chosen);
    return !into.empty();
}

int ChangeReservationInboundTransaction::stepNodeCount() {
    StepWriteGuard g(step_.get(), kFn, __LINE__);
    int count = 0;
    for (int i = 0; i < step_->nodes.size(); ++i) count += std::max(1, step_->nodes.at(i)->min_instances);
    return std::max(count, 1);
}
