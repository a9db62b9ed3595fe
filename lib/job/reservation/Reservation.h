// Reservation: an advance reservation as its schedd keeps it, the base of the negotiator's cmReservation.
#pragma once

#include <ctime>
#include <utility>
#include <vector>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/reservation/RecurringSchedule.h"
#include "stream/Context.h"
#include "stream/Vector.h"
#include "thread/LockGuard.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class ZbPartition;

// The reservation's states, in the order the wire and the listings number them.
enum Reservation_State_t : int {
    RESERVATION_WAITING = 0,
    RESERVATION_SETUP = 1,
    RESERVATION_ACTIVE = 2,
    RESERVATION_ACTIVE_SHARED = 3,
    RESERVATION_CANCEL = 4,
    RESERVATION_COMPLETE = 5,
};

// Its identity, times, modes, state, reserved host names and bound steps.
// Reference counted with the "+REF(RES)" traces, labelled by its id; the
// reservation lock guards every field but the count.
class Reservation : public model::Routed<Reservation, Context> {
public:
    // Mode bits; a step's binding method takes the last two.
    enum Mode : int { SHARED = 1, REMOVE_ON_IDLE = 2, FIRM_BINDING = 4, SOFT_BINDING = 8 };
    enum Spec : int {
        kId = 101001, kReservedNodes, kBoundSteps, kScheddHost, kOwner, kGroup, kStartTime, kSetupTime, kDuration,
        kMode, kState, kCreationTime, kLastModifiedBy, kModificationTime, kUpdateCount, kActualStartTime,
        kActualEndTime, kOccurrenceId, kOccurrence, kAlternates, kSetupInterval, kExpiration, kRecurring,
        kInterruptedOccurrences, kFirstOccurrence, kHistoryPendingOccurrences, kReservationType, kProvision, kUsers,
        kGroups, kSchedule,
    };

    Reservation();
    // A copy of the data of `other` (not its count, lock or partitions' owners).
    Reservation(const Reservation& other);
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() override;

    int sub_type() const override { return QX_RESERVATION; }
    const char* type_name() const override { return "Reservation"; }
    // Its stream form: every field below but the Torrix partitions, which
    // stay with the negotiator; a recurring reservation carries its first
    // occurrence.
    static model::Fields<Reservation> fields();

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // Takes the data of `other`; the subclass adds its own.
    virtual void setData(Reservation* other);
    // The fields as text, one "name = value" a line.
    string& to_string(string& text) override;
    // The mail after a restart reset the mode that was `old_mode`; the base sends none.
    virtual void modeResetMail(int /*old_mode*/) {}

    // The inline operations: each takes the reservation lock for write.
    void setReservationStatus(Reservation_State_t state);
    void setModeShared(bool on);
    void setModeRemoveOnIdle(bool on);
    void setOccurrenceID(int occurrence);
    void setActualReservationStartTime(time_t t);
    void setActualReservationEndTime(time_t t);
    void setReservationDuration(int seconds);
    // The start and the setup time it implies (the setup interval before);
    // `count_update` non-zero also counts an update.
    void setReservationStartTime(time_t t, int count_update);
    void setReservationExpiration(time_t t);
    void setReservationModificationTime(time_t t);
    void incrementReservationUpdateCount();
    void reservationLastModifiedBy(const string& user);
    // A change of who may use it (besides the owner): `code` 11 (14) sets
    // the user (group) list, 12 (15) adds the names not listed yet, 13 (16)
    // deletes the listed names; any other code changes nothing.
    void changeUsers(int code, const Vector<string>& names);
    void changeGroups(int code, const Vector<string>& names);
    void setReservationZbPartition(ZbPartition* p);
    void addAlternate(time_t start, ZbPartition* p);
    void addAlternate(time_t start, std::vector<string>& hosts);
    // Without the lock.
    void setFirstOccurrence(Reservation* first);

    Semaphore& lock() { return lock_; }
    // Whether `user` may run steps in it: the owner and the users it lists.
    bool canUse(const string& user) const;

    string reservation_id;
    Vector<string> reserved_nodes;
    SimpleVector<std::pair<string, int>> bound_steps;
    string schedd_host;
    string owner;
    string group;
    time_t start_time = 0;
    time_t setup_time = 0;
    int duration = 0;
    int mode = 0;
    Reservation_State_t state = RESERVATION_WAITING;
    time_t creation_time = 0;
    string last_modified_by;
    time_t modification_time = 0;
    int update_count = 0;
    time_t actual_start_time = 0;
    time_t actual_end_time = 0;
    ZbPartition* _reservation_zb_partition = nullptr;   // referenced
    int occurrence_id = -1;
    bool occurrence = false;   // an occurrence object of a recurring parent
    std::vector<time_t> alternate_start_times;
    std::vector<std::vector<string>> alternate_hosts;
    std::vector<ZbPartition*> alternate_partitions;   // each referenced
    int setup_interval = 0;
    time_t expiration = -1;
    int recurring = 0;
    Vector<int> interrupted_occurrences;
    Reservation* first_occurrence = nullptr;   // referenced
    Vector<int> HistoryPendingOccurrences;
    int reservation_type = 0;
    bool provision = false;
    Vector<string> users;    // who may use it besides the owner
    Vector<string> groups;
    // Its occurrences; empty for a one-time reservation.
    RecurringSchedule schedule;
    // Whether occurrence `n` is one of the interrupted (skipped) ones.
    bool isInterrupted(int n) const;

private:
    void copyData(const Reservation& other);
    void releasePartitions();

    Semaphore lock_;
};

// The reservation lock for write, traced with the changing operation, the
// reservation's id and the lock's value. `fn` must outlive the guard.
class ReservationWriteGuard : public WriteGuard {
public:
    ReservationWriteGuard(Reservation& r, const char* fn);
};

// The id without a trailing "." and occurrence number; the number in
// `occurrence` (-1 when the id names none).
string cut_occurrence_id(const string& id, int* occurrence);
// The index of the step id in `bound`, or -1.
int locate_bound_step(const SimpleVector<std::pair<string, int>>& bound, const string& step_id);
// Appends the step id with its occurrence number unless it is there; its index.
int insert_bound_step(SimpleVector<std::pair<string, int>>& bound, const string& step_id, int occurrence);
// The names of a mode bit set ("DEFAULT" for none, else the bits' names
// joined by "|") and of a state.
const char* reservation_mode(int mode);
const char* reservation_state(int state);
