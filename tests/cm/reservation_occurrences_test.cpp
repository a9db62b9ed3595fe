// A recurring reservation's occurrences: the first one made or taken over, the next ones through the queues, the end of its schedule.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cm/ReservationFixture.h"
#include "cm/ServicesScope.h"
#include "cm/TestCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/ReservationQueues.h"
#include "cm/cycle/ReservationRegistry.h"
#include "cm/limits/UserRec.h"
#include "cm/reservation/ReservationOccurrences.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/SchedulingServices.h"

namespace {

constexpr time_t kT0 = 1893456000;   // 2030-01-01 00:00 UTC
constexpr int kEvery = 120;          // "*/2 * * * *"

// The plan holds the occurrence starting at `at` on the machines `hosts`.
class PlannedAt : public SchedulerServices {
public:
    static inline time_t at = -1;
    static inline std::vector<string> hosts;
    bool planned_resources(cmReservation*, time_t start, std::vector<string>& out, ZbPartition*&) override {
        if (start != at) return false;
        out = hosts;
        return true;
    }
};

std::vector<std::string> names(const Reservation* r) {
    std::vector<std::string> out;
    for (int i = 0; i < r->reserved_nodes.size(); ++i) out.emplace_back(r->reserved_nodes[i].c_str());
    return out;
}

bool queued(TimeDelayQueue& q, Context* entry) {
    bool found = false;
    q.scan([](Context* e, void* want, void* hit) { *static_cast<bool*>(hit) |= e == want; }, entry, &found);
    return found;
}

// A registered recurring reservation "m1.7.r" of bob every two minutes
// for a minute from kT0 on m1 and m2; the test keeps every occurrence
// object it made alive until the queues are emptied.
class Occurrences : public ::testing::Test {
protected:
    void SetUp() override {
        r_ = make("m1.7.r", "*/2 * * * *");
        string key = r_->reservation_id;
        tc_.process().global_reservation_path.enqueue(r_, &key);
    }
    void TearDown() override {
        for (TimeDelayQueue* q : {&setupQueue(), &removeQueue()}) {
            for (cmReservation* o : kept_) q->dequeue(o);
            q->dequeue(r_);
        }
        for (cmReservation* o : kept_) {
            o->removeAllMachines();
            o->rel_ref("test");
        }
        string key = r_->reservation_id;
        tc_.process().global_reservation_path.dequeue(&key);
        if (auto* f = dynamic_cast<cmReservation*>(r_->first_occurrence)) f->removeAllMachines();
        r_->rel_ref("test");
    }

    cmReservation* make(const char* id, const char* schedule) {
        auto* r = new cmReservation();
        r->get_ref("test");
        r->reservation_id = id;
        r->owner = "bob";
        r->group = "physics";
        r->schedd_host = "m1";
        r->reservation_type = 1;
        r->recurring = 1;
        r->start_time = kT0;
        r->setup_time = kT0;
        r->duration = 60;
        r->reserved_nodes.insert("m1");
        r->reserved_nodes.insert("m2");
        EXPECT_EQ(r->schedule.set(schedule, kT0), RecurringSchedule::kOk);
        UpdateQueuesGuard q("test");
        r->initializeCM(nullptr, nullptr);
        return r;
    }

    // The current occurrence, kept for the test.
    cmReservation* current() {
        auto* o = dynamic_cast<cmReservation*>(r_->first_occurrence);
        if (o != nullptr && (kept_.empty() || kept_.back() != o)) {
            o->get_ref("test");
            kept_.push_back(o);
        }
        return o;
    }
    void next(const char* id, bool same = false) {
        {
            UpdateQueuesGuard q("test");
            processRecurringReservation(id, same);
        }
        current();
    }
    TimeDelayQueue& setupQueue() { return tc_.process().reservationsetupqueue; }
    TimeDelayQueue& removeQueue() { return tc_.process().reservationremovequeue; }

    TestCluster tc_;
    // The queues' entries fall due in 2030 (setup) and ten minutes after
    // their end (removal): the test reads them as it left them.
    ServicesScope held_{[](Services& s) {
        s.scheduling = std::make_unique<PlannedAt>();
        PlannedAt::at = -1;
    }};
    cmReservation* r_ = nullptr;
    std::vector<cmReservation*> kept_;
};

}  // namespace

// A new recurring reservation gets occurrence 0 at its own start with its
// machines; a one-time reservation stands for itself.
TEST_F(Occurrences, ANewReservationStartsWithOccurrenceZero) {
    cmReservation* o;
    {
        UpdateQueuesGuard q("test");
        o = create_first_occurrence(r_, false);
    }
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o, current());
    EXPECT_EQ(std::string(o->reservation_id.c_str()), "m1.7.r.0");
    EXPECT_TRUE(o->occurrence);
    EXPECT_EQ(o->occurrence_id, 0);
    EXPECT_EQ(o->start_time, kT0);
    EXPECT_EQ(o->state, RESERVATION_WAITING);
    EXPECT_EQ(names(o), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_TRUE(o->hasMachineIndex(tc_.machine("m2")->machine_index));

    cmReservation* once = make("m1.8.r", "*/2 * * * *");
    once->reservation_type = 0;
    {
        UpdateQueuesGuard q("test");
        EXPECT_EQ(create_first_occurrence(once, false), once);
    }
    once->setReservationStatus(RESERVATION_CANCEL);
    once->rel_ref("test");
}

// The next occurrence skips the interrupted numbers, is queued for setup
// with the machines the plan holds for it (else the reservation's), and can
// be made again in place; ids that name no occurrence of a recurring
// reservation change nothing.
TEST_F(Occurrences, TheNextOccurrenceSkipsInterruptedOnesAndIsQueued) {
    {
        UpdateQueuesGuard q("test");
        ASSERT_NE(create_first_occurrence(r_, false), nullptr);
    }
    current();
    r_->interrupted_occurrences.insert(1);
    r_->interrupted_occurrences.insert(2);
    const int updates = r_->update_count;
    next("m1.7.r.0");
    cmReservation* o = current();
    EXPECT_EQ(std::string(o->reservation_id.c_str()), "m1.7.r.3");
    EXPECT_EQ(o->start_time, kT0 + 3 * kEvery);
    EXPECT_EQ(o->setup_time, kT0 + 3 * kEvery);
    EXPECT_EQ(names(o), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_TRUE(queued(setupQueue(), o));
    EXPECT_EQ(r_->update_count, updates + 1);

    next("m1.7.r.3", true);
    EXPECT_NE(current(), o);
    EXPECT_EQ(std::string(current()->reservation_id.c_str()), "m1.7.r.3");
    EXPECT_TRUE(queued(setupQueue(), current()));

    PlannedAt::at = kT0 + 4 * kEvery;
    PlannedAt::hosts = {"m3"};
    next("m1.7.r.3");
    EXPECT_EQ(std::string(current()->reservation_id.c_str()), "m1.7.r.4");
    EXPECT_EQ(names(current()), (std::vector<std::string>{"m3"}));

    cmReservation* before = current();
    for (const char* id : {"m1.7.r", "m1.9.r.4", "m1.7.x.4"}) {
        SCOPED_TRACE(id);
        next(id);
        EXPECT_EQ(current(), before);
    }

    setIncludeFirstOccurrence("m1.7.r", false);
    EXPECT_FALSE(r_->include_first_occurrence);
}

// With an expiration before the next start, the end of the last occurrence
// completes the reservation and queues it for removal; a cancelled
// occurrence on the way (the reservation CANCEL, then WAITING again) leaves
// the limit counts as they were, and they return to zero exactly once.
TEST_F(Occurrences, TheEndOfTheScheduleCompletesItAndGivesTheCountsBackOnce) {
    UserRec* bob;
    {
        UpdateQueuesGuard q("test");
        bob = tc_.process().do_get_user(const_cast<char*>("bob"));
    }
    const int user = bob->cur_total_reservations, cluster = cmReservation::cur_total_reservations;
    r_->expiration = kT0 + 2 * kEvery;
    {
        UpdateQueuesGuard q("test");
        ASSERT_NE(create_first_occurrence(r_, false), nullptr);
    }
    current();
    next("m1.7.r.0");
    // Occurrence 1 is cancelled by itself: both go CANCEL, the next one follows.
    current()->setReservationStatus(RESERVATION_CANCEL);
    r_->setReservationStatus(RESERVATION_CANCEL);
    next("m1.7.r.1");
    EXPECT_EQ(std::string(current()->reservation_id.c_str()), "m1.7.r.2");
    EXPECT_EQ(r_->state, RESERVATION_WAITING);
    EXPECT_EQ(bob->cur_total_reservations, user);
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster);

    r_->HistoryPendingOccurrences.insert(2);
    next("m1.7.r.2");
    EXPECT_EQ(r_->state, RESERVATION_COMPLETE);
    EXPECT_EQ(r_->HistoryPendingOccurrences.size(), 0);
    EXPECT_TRUE(queued(removeQueue(), r_));
    EXPECT_FALSE(queued(setupQueue(), r_));
    EXPECT_EQ(bob->cur_total_reservations, user - 1);
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster - 1);
}

// Taken over from a schedd: an occurrence whose number is not interrupted
// is kept as it came (its own start and machines, made the negotiator's
// object); an interrupted one is skipped and the next made afresh at its
// schedule time, with the alternate machines of that time; one that ended
// before the restart is followed by the next; nothing is left once the
// expiration has passed.
TEST_F(Occurrences, TakenOverFromASchedd) {
    auto sent = [this](int n, time_t start) {
        auto* f = new Reservation();
        f->reservation_id = string::format("m1.7.r.%d", n);
        f->occurrence = true;
        f->occurrence_id = n;
        f->start_time = start;
        f->state = RESERVATION_ACTIVE;
        f->reserved_nodes.insert("m2");
        r_->setFirstOccurrence(f);
    };
    sent(2, kT0 + 2 * kEvery + 30);
    cmReservation* o;
    {
        UpdateQueuesGuard q("test");
        o = create_first_occurrence(r_, true);
    }
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o, current());
    EXPECT_EQ(std::string(o->reservation_id.c_str()), "m1.7.r.2");
    EXPECT_EQ(o->start_time, kT0 + 2 * kEvery + 30);
    EXPECT_EQ(o->state, RESERVATION_ACTIVE);
    EXPECT_EQ(names(o), (std::vector<std::string>{"m2"}));
    EXPECT_TRUE(o->hasMachineIndex(tc_.machine("m2")->machine_index));

    sent(2, kT0 + 2 * kEvery);
    r_->interrupted_occurrences.insert(2);
    r_->interrupted_occurrences.insert(3);
    std::vector<string> alternate{"m4"};
    r_->addAlternate(kT0 + 4 * kEvery, alternate);
    {
        UpdateQueuesGuard q("test");
        o = create_first_occurrence(r_, true);
    }
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o, current());
    EXPECT_EQ(std::string(o->reservation_id.c_str()), "m1.7.r.4");
    EXPECT_EQ(o->start_time, kT0 + 4 * kEvery);
    EXPECT_EQ(o->state, RESERVATION_WAITING);
    EXPECT_EQ(names(o), (std::vector<std::string>{"m4"}));

    for (const Reservation_State_t ended : {RESERVATION_COMPLETE, RESERVATION_CANCEL}) {
        SCOPED_TRACE(reservation_state(ended));
        sent(6, kT0 + 6 * kEvery);
        r_->first_occurrence->state = ended;
        {
            UpdateQueuesGuard q("test");
            o = create_first_occurrence(r_, true);
        }
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o, current());
        EXPECT_EQ(std::string(o->reservation_id.c_str()), "m1.7.r.7");
        EXPECT_EQ(o->start_time, kT0 + 7 * kEvery);
        EXPECT_EQ(o->state, RESERVATION_WAITING);
    }

    sent(5, kT0 + 5 * kEvery);
    r_->interrupted_occurrences.insert(5);
    r_->expiration = kT0 + 5 * kEvery;
    UpdateQueuesGuard q("test");
    EXPECT_EQ(create_first_occurrence(r_, true), nullptr);
}

// The occurrence numbers of a window follow the current occurrence's own
// times where a change moved it: a window that begins while it still runs
// includes it, one that ends at or before its setup excludes it.
TEST_F(Occurrences, AWindowsNumbersFollowTheMovedCurrentOccurrence) {
    cmReservation* p = make("m1.10.r", "0 * * * *");
    p->duration = 1800;
    p->setup_interval = 600;
    ASSERT_EQ(p->createFirstOccurrence(2), 0);
    auto* f = static_cast<cmReservation*>(p->first_occurrence);
    // Moved ten minutes later: set up from 2:00, running until 2:40.
    f->duration = 1800;
    f->setup_interval = 600;
    f->setReservationStartTime(kT0 + 2 * 3600 + 600, 0);
    struct Case {
        const char* name;
        time_t begin, end;
        int first, last;
    };
    const Case kCases[] = {
        {"begins while it runs past its slot", kT0 + 2 * 3600 + 2100, kT0 + 5 * 3600, 2, 5},
        {"begins as it ends", kT0 + 2 * 3600 + 2400, kT0 + 5 * 3600, 3, 5},
        {"ends at its setup", kT0, kT0 + 2 * 3600, 0, 1},
        {"ends a second into its setup", kT0, kT0 + 2 * 3600 + 1, 0, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        int first = -2, last = -2;
        EXPECT_TRUE(occurrence_range(p, c.begin, c.end, first, last));
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
    int first, last;
    p->expiration = kT0 + 3600;
    EXPECT_FALSE(occurrence_range(p, kT0 + 3 * 3600, kT0 + 4 * 3600, first, last));
    p->setReservationStatus(RESERVATION_CANCEL);
    p->rel_ref("test");
}

// The queues' own road: registered, the first occurrence waits for its
// setup; each occurrence's end (the end queue's process) sends its removal
// order, queues it for removal and the next one for setup past the
// interrupted number; the last one's end completes the reservation, whose
// limit counts are then back where they were before it was made.
TEST_F(Occurrences, TheEndQueueDrivesTheOccurrencesToTheScheduleEnd) {
    UserRec* bob;
    {
        UpdateQueuesGuard q("test");
        bob = tc_.process().do_get_user(const_cast<char*>("bob"));
    }
    const int user = bob->cur_total_reservations, cluster = cmReservation::cur_total_reservations;
    cmReservation* p = make("m1.11.r", "*/2 * * * *");
    p->expiration = kT0 + 3 * kEvery;
    p->interrupted_occurrences.insert(2);
    {
        UpdateQueuesGuard q("test");
        enqueue_reservation(p, false);
    }
    const int removals = TestCluster::sent_count(125);
    // Each removal order is sent as the queue takes it, as a queue's thread
    // that wins the race does: what it reports is what the schedd records.
    std::vector<std::pair<std::vector<int>, int>> reported;
    RecordingQueue::on_queued() = [&](OutboundTransAction* t) {
        if (t->transactionNumber() == 125) reported.push_back(reservation_fixture::removal_as_sent(t));
    };
    std::vector<std::string> seen;
    for (int round = 0; round < 3; ++round) {
        auto* o = dynamic_cast<cmReservation*>(p->first_occurrence);
        ASSERT_NE(o, nullptr);
        seen.emplace_back(o->reservation_id.c_str());
        ASSERT_TRUE(queued(setupQueue(), o)) << seen.back();
        o->get_ref("test");
        setupQueue().dequeue(o);   // through setup and start, as those queues do
        tc_.process().reservationendqueue.process(o);
        EXPECT_EQ(o->state, RESERVATION_COMPLETE);
        EXPECT_TRUE(queued(removeQueue(), o));
        removeQueue().dequeue(o);
        o->rel_ref("test");
    }
    RecordingQueue::on_queued() = nullptr;
    EXPECT_EQ(seen, (std::vector<std::string>{"m1.11.r.0", "m1.11.r.1", "m1.11.r.3"}));
    EXPECT_EQ(TestCluster::sent_count(125), removals + 3);
    ASSERT_EQ(reported.size(), 3u);
    for (size_t i = 0; i < reported.size(); ++i) {
        SCOPED_TRACE(seen[i]);
        EXPECT_EQ(reported[i].first, std::vector<int>{std::stoi(seen[i].substr(seen[i].rfind('.') + 1))})
            << "the order of an ended occurrence reports it";
        EXPECT_GT(reported[i].second, 0) << "and its actual end time";
    }
    EXPECT_EQ(p->state, RESERVATION_COMPLETE);
    EXPECT_TRUE(queued(removeQueue(), p));
    EXPECT_EQ(bob->cur_total_reservations, user);
    EXPECT_EQ(cmReservation::cur_total_reservations, cluster);

    removeQueue().dequeue(p);
    string key = "m1.11.r";
    tc_.process().global_reservation_path.dequeue(&key);
    p->rel_ref("test");
}
