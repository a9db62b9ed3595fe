// cmReservation: construction, the limit counts, the reserved machines and the bound steps.
#include "cm/reservation/cmReservation.h"

#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueOrder.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/reservation/ReservationBinding.h"
#include "log/Log.h"

// Shared by all reservations. initializeCM() raises it even when the owner or the group has no
// record.
int cmReservation::cur_total_reservations = 0;

namespace {

// Lets a missing record be printed with %s, where a null pointer would be undefined behaviour.
const char* name_of(const LimitRec* r) { return r ? r->name : ""; }

}  // namespace

// Each tree gets its compare function at construction: waiting steps are ordered by priority,
// running steps by step_compare, and machines by their index.
cmReservation::cmReservation()
    : reswaitpath(step_prio_compare), resrunningstepspath(step_compare), resnodespath(machine_index_compare) {
    initTrees();
}

// Takes over the data of a plain Reservation, while the three trees start empty; machines and
// steps must be added afterwards.
cmReservation::cmReservation(const Reservation& from)
    : Reservation(from),
      reswaitpath(step_prio_compare),
      resrunningstepspath(step_compare),
      resnodespath(machine_index_compare) {
    initTrees();
}

// Shared by both constructors, so the locks carry the same names whichever way the object is made.
void cmReservation::initTrees() {
    reswaitpath.lock.set_name("reswaitpath.lock");
    resrunningstepspath.lock.set_name("resrunningstepspath.lock");
    resnodespath.lock.set_name("resnodespath.lock");
    dprintfx(0, D2_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

cmReservation::~cmReservation() {
    dprintfx(0, D2_RESERVATION, "RES: cmReservation destructor entered for %s.\n", reservation_id.c_str());
}

void cmReservation::setData(Reservation* other) {
    Reservation::setData(other);
    // The records and the counted flag belong to this object and not to the copied data. They are
    // cleared so that the new data does not count towards any limit until initializeCM() runs.
    // Occurrence objects are filled through this method as well, which is why they start without
    // records.
    user_rec = nullptr;
    group_rec = nullptr;
    limits_counted = false;
    include_first_occurrence = true;
    dprintfx(0, D2_RESERVATION, "RES: set cmReservation date from %s\n",
             other ? other->reservation_id.c_str() : "");
}

// Ties the reservation to its schedd machine and its limit records, then counts it. Call it once
// per reservation, because each call raises the counts again.
void cmReservation::initializeCM(UserRec* user, GroupRec* group) {
    static const char* const fn = "void cmReservation::initializeCM(UserRec*, GroupRec*)";
    // When no machine is found, schedd_machine stays as it was and the log below falls back on the
    // host name.
    if (Machine* m = Machine::get_machine(schedd_host.c_str()))
        schedd_machine = Ref<cmMachine>::adopt(static_cast<cmMachine*>(m), fn);
    ProcessView* p = ProcessView::current();
    // A record passed in wins; otherwise it is looked up by name through the process view. It can
    // still end up null, in which case that count is left out.
    user_rec = user ? user : (p ? p->getUser(owner.c_str()) : nullptr);
    group_rec = group ? group : (p ? p->getGroup(this->group.c_str()) : nullptr);
    if (user_rec) ++user_rec->cur_total_reservations;
    if (group_rec) ++group_rec->cur_total_reservations;
    ++cur_total_reservations;
    limits_counted = true;
    dprintfx(0, D2_RESERVATION,
             "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d "
             "for Group %s\n",
             reservation_id.c_str(), schedd_machine ? schedd_machine->name().c_str() : schedd_host.c_str(),
             cur_total_reservations, user_rec ? user_rec->cur_total_reservations : 0, name_of(user_rec),
             group_rec ? group_rec->cur_total_reservations : 0, name_of(group_rec));
}

// Replaces the current occurrence object with a fresh copy of this reservation and returns 0. It
// returns -1 when memory runs out, and by then the old occurrence has already been released.
int cmReservation::createFirstOccurrence(int occurrence_number) {
    static const char* const fn = "int cmReservation::createFirstOccurrence(int)";
    ReservationWriteGuard g(*this, fn);
    if (first_occurrence != nullptr) {
        Reservation* old = first_occurrence;
        // The field is cleared before the release so that it does not point to an object that may
        // be gone.
        first_occurrence = nullptr;
        old->rel_ref(fn);
    }
    // The nothrow form gives null instead of an exception, which the next line turns into the
    // return value.
    auto* o = new (std::nothrow) cmReservation();
    if (o == nullptr) return -1;
    o->occurrence = true;
    o->setData(this);
    // -1 leaves the copied id as it is. Otherwise the number is added after a dot: an id of "abc"
    // with number 3 becomes "abc.3", the form that cut_occurrence_id takes apart elsewhere.
    if (occurrence_number != -1) {
        o->setOccurrenceID(occurrence_number);
        o->reservation_id = o->reservation_id + "." + string::format("%d", occurrence_number);
    }
    // This reference belongs to first_occurrence; the next call of this method gives it back
    // through rel_ref.
    o->get_ref(fn);
    first_occurrence = o;
    return 0;
}

// Changes the owner, the group or both in one locked step, and moves the limit counts along with
// the names.
void cmReservation::changeReservationOwnerGroup(string new_owner, UserRec* user, string new_group,
                                                GroupRec* new_group_rec) {
    ReservationWriteGuard g(*this, "void cmReservation::changeReservationOwnerGroup(string, UserRec*, string, GroupRec*)");
    // An occurrence object holds no records: only its name changes.
    auto move = [this](const char* whose, string& name, auto*& rec, const string& new_name, auto* new_rec) {
        // An empty new name means that this side stays as it is, count included.
        if (new_name.empty()) return;
        dprintfx(0, D2_RESERVATION,
                 "RES: cmReservation::changeReservationOwnerGroup: The %s of reservation %s has been changed from %s "
                 "to %s.\n",
                 whose, reservation_id.c_str(), name.c_str(), new_name.c_str());
        // The reservation leaves the old record and joins the new one, so counts of 3 and 1 become
        // 2 and 2. Without a new record the old count still drops and the field becomes null.
        if (rec != nullptr) {
            --rec->cur_total_reservations;
            if (new_rec) ++new_rec->cur_total_reservations;
            rec = new_rec;
        }
        // Set after the log line, which prints the old name next to the new one.
        name = new_name;
    };
    move("owner", owner, user_rec, new_owner, user);
    move("group owner", group, group_rec, new_group, new_group_rec);
}

// Appends the bitmap and the tree sizes to the text of the base class and returns the caller's own
// string.
string& cmReservation::to_string(string& text) {
    Reservation::to_string(text);
    text = text + "\n";
    text = text + "\t RES: reservation_bitmap = " + reservation_bitmap.to_string() + "\n";
    text = text + string::format("\t RES: resnodespath.count() = %d\n", resnodespath.count());
    text = text + string::format("\t RES: reswaitpath.count() = %d\n", reswaitpath.count());
    text = text + string::format("\t RES: resrunningstepspath.count() = %d\n", resrunningstepspath.count());
    return text;
}

// Enters a machine in the name list, the machine tree and the bitmap under the write lock, then
// enters the reservation in the machine's own tree. removeMachine() is the counterpart and has to
// undo the same places.
void cmReservation::addMachine(cmMachine* m) {
    static const char* const fn = "void cmReservation::addMachine(cmMachine*)";
    if (m == nullptr) {
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n",
                 reservation_id.c_str());
        return;
    }
    const char* name = m->name().c_str();
    {
        ReservationWriteGuard g(*this, fn);
        // The name can already be listed while the machine is not in the tree, for instance after
        // removeAllMachines(), which keeps the names. That is why list and tree are checked
        // separately.
        if (!reserved_nodes.find(m->name())) {
            reserved_nodes.insert(m->name());
            dprintfx(0, D2_RESERVATION,
                     "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n", name,
                     reservation_id.c_str());
        }
        if (cmMachine* found = resnodespath.find(m)) {
            dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                     "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of "
                     "reservation %s.\n",
                     name, m->machine_index, reservation_id.c_str());
            // find() returns the machine with a reference, which must be given back before
            // leaving. The machine's own tree is not touched again in this case.
            found->rel_ref(fn);
            return;
        }
        const int ok = resnodespath.enqueue(m, m);
        if (ok) {
            // The bit is set after a successful enqueue, so that bitmap and tree agree. The bitmap
            // grows to fit the index: with a size of 8 and an index of 10 it is resized to 11
            // before bit 10 is set.
            if (reservation_bitmap.size() <= m->machine_index) reservation_bitmap.resize(m->machine_index + 1);
            reservation_bitmap.set(m->machine_index);
        }
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation "
                 "%s(%s).\n",
                 name, m->machine_index, reservation_id.c_str(), ok ? "OK" : "FAILED");
    }
    // The machine's own tree, after the reservation lock is given back.
    if (!occurrence) m->addReservation(this);
}

// Returns the length of the list passed in, not the number of machines newly added.
int cmReservation::addMachines(Vector<string>& names) {
    for (int i = 0; i < names.size(); ++i) {
        if (Machine* found = Machine::find_machine(names[i].c_str())) {
            addMachine(static_cast<cmMachine*>(found));
            // The reference from find_machine is kept until addMachine is done with the machine.
            found->rel_ref("int cmReservation::addMachines(Vector<string>&)");
        } else {
            ReservationWriteGuard g(*this, "int cmReservation::addMachines(Vector<string>&)");
            // A name without a known machine is still recorded as reserved, but it gets no tree
            // entry and no bit.
            reserved_nodes.insert(names[i]);
        }
    }
    return names.size();
}

void cmReservation::addMachines(SimpleVector<cmMachine*>* machines) {
    // A null list adds nothing; a null entry inside the list is logged and skipped by
    // addMachine().
    if (machines == nullptr) return;
    for (int i = 0; i < machines->size(); ++i) addMachine((*machines)[i]);
}

// Undoes addMachine(). A nonzero keep_name leaves the name in reserved_nodes and removes the
// machine from the tree, the bitmap and its own record of reservations.
void cmReservation::removeMachine(cmMachine* m, int keep_name) {
    static const char* const fn = "void cmReservation::removeMachine(cmMachine*, int)";
    if (m == nullptr) {
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n",
                 reservation_id.c_str());
        return;
    }
    const char* name = m->name().c_str();
    {
        ReservationWriteGuard g(*this, fn);
        // The name list is the entry test: a machine whose name is not listed is left alone,
        // without a look at the tree.
        const int at = reserved_nodes.locate(m->name(), 0);
        if (at < 0) {
            dprintfx(0, D2_RESERVATION,
                     "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n", name,
                     reservation_id.c_str());
            return;
        }
        if (keep_name == 0) {
            reserved_nodes.remove(at);
            dprintfx(0, D2_RESERVATION,
                     "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
                     name, reservation_id.c_str());
        }
        cmMachine* found = resnodespath.find(m);
        // A listed name may have no machine in the tree. In that case dropping the name was all
        // there was to do.
        if (found == nullptr) return;
        // The find's reference keeps the machine while the tree lets go of it.
        reservation_bitmap.clear(m->machine_index);
        const int ok = resnodespath.dequeue(m);
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of reservation "
                 "%s(%s).\n",
                 name, m->machine_index, reservation_id.c_str(), ok ? "OK" : "FAILED");
        // The reservation lock is given back before the machine's own tree is changed, in the same
        // order as in addMachine(), so the two locks are not nested here.
        g.unlock();
        if (!occurrence) m->removeReservation(this);
        // Released last, since the machine is still used in the line above.
        found->rel_ref(fn);
    }
}

void cmReservation::removeMachines(SimpleVector<cmMachine*>* machines) {
    if (machines == nullptr) return;
    for (int i = 0; i < machines->size(); ++i) removeMachine((*machines)[i], 0);
}

void cmReservation::removeAllMachines() {
    static const char* const fn = "void cmReservation::removeAllMachines()";
    SimpleVector<string> names;
    {
        // The names are copied under the read lock, which is then dropped, because removeMachine()
        // takes the write lock itself.
        ReadGuard g(lock(), fn);
        names = reserved_nodes;
    }
    for (int i = names.size() - 1; i >= 0; --i) {
        if (Machine* m = Machine::find_machine(names[i].c_str())) {
            // The 1 keeps the names, so reserved_nodes is unchanged after the loop;
            // replaceMachines() clears it in a separate step.
            removeMachine(static_cast<cmMachine*>(m), 1);
            m->rel_ref(fn);
        }
    }
}

void cmReservation::replaceMachines(SimpleVector<cmMachine*>* machines) {
    // This must come before the clear, because the machines to remove are found through the names
    // in reserved_nodes.
    removeAllMachines();
    {
        ReservationWriteGuard g(*this, "void cmReservation::replaceMachines(SimpleVector<cmMachine*>*)");
        reserved_nodes.clear();
    }
    // With a null list the reservation ends up with no machines at all.
    addMachines(machines);
}

// Compares the ids without their occurrence numbers, so a step bound to one occurrence belongs to
// the whole reservation. The step's own number goes out through occurrence_number, which may be
// null when the caller does not need it.
bool cmReservation::belongs(cmStep* s, const char* op, int* occurrence_number) {
    const string mine = cut_occurrence_id(reservation_id, nullptr);
    const string theirs = cut_occurrence_id(s->reservation_id, occurrence_number);
    if (mine == theirs) return true;
    dprintfx(0, D2_RESERVATION, "RES: cmReservation::%s: %s has reservation_id %s and does not belong to reservation %s.\n",
             op, s->id.c_str(), s->reservation_id.c_str(), reservation_id.c_str());
    return false;
}

// Records the step in bound_steps and then files it in the waiting or the running tree by its
// state. The step's reservation_id must already name this reservation, or the call does nothing
// but log.
void cmReservation::enqueue_step(cmStep* s) {
    static const char* const fn = "void cmReservation::enqueue_step(cmStep*)";
    if (s == nullptr) {
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::enqueue_step: reservation %s: cm_step==NULL\n",
                 reservation_id.c_str());
        return;
    }
    int occurrence_number = -1;
    if (!belongs(s, "enqueue_step", &occurrence_number)) return;
    ReservationWriteGuard g(*this, fn);
    // False means that the step has terminated and was just taken off the list, so it must not
    // enter a tree.
    if (!note_bound_step(s, occurrence_number, "enqueue_step")) return;
    if (Step::isIdleLike(s->state)) {
        if (cmStep* found = reswaitpath.find(s)) {
            // The step is already queued; the reference that find() took is given back and
            // eligible() is not called a second time.
            found->rel_ref(fn);
            return;
        }
        reswaitpath.enqueue(s, s);
        s->eligible(::time(nullptr));
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been enqueued to reswaitpath of reservation %s.\n",
                 s->id.c_str(), reservation_id.c_str());
    } else if (Step::isRunningLike(s->state)) {
        if (cmStep* found = resrunningstepspath.find(s)) {
            found->rel_ref(fn);
            return;
        }
        resrunningstepspath.enqueue(s, s);
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s has been enqueued to resrunningstepspath of reservation %s.\n",
                 s->id.c_str(), reservation_id.c_str());
    } else {
        // In any other state the step stays listed in bound_steps without being in a tree.
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: cmReservation::enqueue_step: %s (STATE:%s) has not been enqueued to any queue of reservation "
                 "%s.\n",
                 s->id.c_str(), Step::stateName(s->state), reservation_id.c_str());
    }
}

// The caller must hold the write lock, as both callers here do. Adds a step that is not yet
// listed, and returns false when a listed step has terminated and was removed. A step that is
// already listed keeps its entry as it was.
bool cmReservation::note_bound_step(cmStep* s, int occurrence_number, const char* op) {
    const int at = locate_bound_step(bound_steps, s->id);
    if (at < 0) {
        insert_bound_step(bound_steps, s->id, occurrence_number);
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::%s: %s has been added to bound_steps of reservation %s.\n", op,
                 s->id.c_str(), reservation_id.c_str());
    } else if (s->state == Step::TERMINATED) {
        bound_steps.remove(at);
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::%s: %s has been removed from bound_steps of reservation %s.\n",
                 op, s->id.c_str(), reservation_id.c_str());
        return false;
    }
    return true;
}

// Lists the step as bound without putting it in a tree, so it does not show up in the waiting or
// running counts.
void cmReservation::list_soft_step(cmStep* s) {
    if (s == nullptr) return;
    int occurrence_number = -1;
    if (!belongs(s, "list_soft_step", &occurrence_number)) return;
    ReservationWriteGuard g(*this, "void cmReservation::list_soft_step(cmStep*)");
    (void)note_bound_step(s, occurrence_number, "list_soft_step");
}

// Takes the step out of its tree but leaves it in bound_steps; unbind_step() removes it from
// there.
void cmReservation::dequeue_step(cmStep* s) {
    static const char* const fn = "void cmReservation::dequeue_step(cmStep*)";
    if (s == nullptr) {
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::dequeue_step: reservation %s: cm_step==NULL\n",
                 reservation_id.c_str());
        return;
    }
    if (!belongs(s, "dequeue_step", nullptr)) return;
    ReservationWriteGuard g(*this, fn);
    // A step that is not listed is not searched for in the trees, so this call has to come before
    // unbind_step().
    if (locate_bound_step(bound_steps, s->id) < 0) {
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::dequeue_step: %s is not found in bound_steps of reservation %s.\n",
                 s->id.c_str(), reservation_id.c_str());
        return;
    }
    // The tree is chosen by the step's present state, and every state that is not idle-like leads
    // to the running tree. A waiting step must therefore be dequeued before its state changes, or
    // the wrong tree is searched.
    const bool waiting = Step::isIdleLike(s->state);
    BTreeManager<cmStep, cmStep>& tree = waiting ? reswaitpath : resrunningstepspath;
    if (tree.dequeue(s))
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION, "RES: cmReservation::dequeue_step: %s has been dequeued from %s of reservation %s.\n",
                 s->id.c_str(), waiting ? "reswaitpath" : "resrunningstepspath", reservation_id.c_str());
}

// Gives the step its reservation id, queues it and then sends the bind information. No lock is
// taken here, since enqueue_step() takes the write lock itself.
void cmReservation::bind_step(cmStep* s) {
    if (s == nullptr) {
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::bind_step: reservation %s: cm_step==NULL\n",
                 reservation_id.c_str());
        return;
    }
    dprintfx(0, D2_RESERVATION, "RES: cmReservation::bind_step: Bind step %s to reservation %s.\n", s->id.c_str(),
             reservation_id.c_str());
    // 0 means that no method was chosen for the step, so the reservation's mode supplies the
    // default; a method already set is kept.
    if (s->binding_method == 0) {
        s->binding_method = (mode & FIRM_BINDING) ? FIRM_BINDING : SOFT_BINDING;
        dprintfx(0, D2_RESERVATION, "cmReservation::bind_step: Set binding method for step to default of %s.\n",
                 reservation_mode(s->binding_method));
    }
    int requested_occurrence = -1;
    const string requested = cut_occurrence_id(s->requested_reservation_id, &requested_occurrence);
    // The requested occurrence is kept when the request names this reservation together with a
    // number. For a reservation "R", a request for "R.3" is stored as "R.3", while a request for
    // plain "R" or for another reservation is stored as "R".
    if (requested == reservation_id && requested_occurrence != -1)
        s->reservation_id = s->requested_reservation_id;
    else
        s->reservation_id = reservation_id;
    // The request is used up once the step is bound, so it is cleared.
    s->requested_reservation_id = string();
    // Must follow the assignment of reservation_id, which belongs() compares inside
    // enqueue_step().
    enqueue_step(s);
    sendJobBindInfo(s);
}

// Removes the step from bound_steps and leaves the trees and the step's own reservation_id as they
// are. A step that is still queued has to go through dequeue_step() first.
void cmReservation::unbind_step(cmStep* s) {
    if (s == nullptr) return;
    ReservationWriteGuard g(*this, "void cmReservation::unbind_step(cmStep*)");
    const int at = locate_bound_step(bound_steps, s->id);
    if (at >= 0) {
        bound_steps.remove(at);
        dprintfx(0, D2_RESERVATION,
                 "RES: cmReservation::unbind_step: %s has been removed from bound_steps of reservation %s.\n",
                 s->id.c_str(), reservation_id.c_str());
    } else {
        dprintfx(0, D2_RESERVATION, "RES: cmReservation::unbind_step: %s is not found in bound_steps of reservation %s.\n",
                 s->id.c_str(), reservation_id.c_str());
    }
}
