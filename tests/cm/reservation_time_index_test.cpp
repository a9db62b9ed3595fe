// The registry's time index: which reservations a window meets, kept in step with the registry.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "cm/ReservationFixture.h"
#include "cm/reservation/ReservationTimeIndex.h"
#include "cm/reservation/cmReservation.h"
#include "thread/LockGuard.h"

using backfill_fixture::BackfillCluster;
using reservation_fixture::registered;

namespace {

std::vector<std::string> meeting(TestCluster& tc, long begin, long end) {
    BTreeManager<cmReservation, string>& registry = tc.process().global_reservation_path;
    ReadGuard g(registry.lock, "test");
    std::vector<std::string> ids;
    for (ReservationRef& r : tc.process().reservation_times.meeting(registry, begin, end, "test"))
        ids.push_back(r->reservation_id.c_str());
    return ids;
}

}  // namespace

// Four one-time reservations (a ten-minute setup each) and a recurring one:
// a window gets those whose setup-to-end meets it, by time, then the
// recurring one; a long reservation is found from far behind; one that
// ends as the window begins, or sets up after it ends, is not.
TEST(ReservationTimeIndex, AWindowGetsTheReservationsItMeets) {
    BackfillCluster c("BACKFILL");
    const long t = (::time(nullptr) / 3600 + 10) * 3600;
    for (auto [id, start, duration] : std::vector<std::tuple<const char*, long, int>>{
             {"m1.1.r", t, 3600}, {"m1.2.r", t + 7200, 600}, {"m1.3.r", t - 86400, 3 * 86400}, {"m1.4.r", t + 600, 600}}) {
        cmReservation* r = registered(c, id, {}, start, duration);
        r->setup_interval = 600;
    }
    cmReservation* daily = registered(c, "m1.5.r", {}, t, 600);
    daily->recurring = 1;
    c.process().reservation_times.clear();   // filed again, with their setups, on the next lookup
    struct Case {
        const char* name;
        long begin, end;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"over the first hour", t, t + 3600, {"m1.3.r", "m1.1.r", "m1.4.r", "m1.5.r"}},
        {"ending at the first's setup", t - 1200, t - 600, {"m1.3.r", "m1.1.r", "m1.5.r"}},
        {"before the first's setup", t - 1200, t - 601, {"m1.3.r", "m1.5.r"}},
        {"from the first's end", t + 3600, t + 6000, {"m1.3.r", "m1.5.r"}},
        {"the second alone", t + 6600, t + 7000, {"m1.3.r", "m1.2.r", "m1.5.r"}},
        {"after all of them", t + 4 * 86400, t + 5 * 86400, {"m1.5.r"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(meeting(c, k.begin, k.end), k.ids);
    }
}

// Moved, it is found where it went; gone from the registry, it is gone
// from the index, even when the registry was changed behind its back.
TEST(ReservationTimeIndex, ItFollowsMovesAndRemovals) {
    BackfillCluster c("BACKFILL");
    const long t = (::time(nullptr) / 3600 + 10) * 3600;
    cmReservation* r = registered(c, "m1.1.r", {}, t, 600);
    registered(c, "m1.2.r", {}, t + 86400, 600);
    ReservationTimeIndex& index = c.process().reservation_times;
    EXPECT_EQ(meeting(c, t, t + 600), (std::vector<std::string>{"m1.1.r"}));
    r->setReservationStartTime(t + 7200, 0);
    index.moved(r);
    EXPECT_TRUE(meeting(c, t, t + 600).empty());
    EXPECT_EQ(meeting(c, t + 7200, t + 7800), (std::vector<std::string>{"m1.1.r"}));
    string key = "m1.2.r";
    ASSERT_EQ(c.process().global_reservation_path.dequeue(&key), 1);
    EXPECT_TRUE(meeting(c, t + 86400, t + 87000).empty());
    EXPECT_EQ(meeting(c, t, t + 2 * 86400), (std::vector<std::string>{"m1.1.r"}));
}
