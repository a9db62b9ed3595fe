// qxmkres against the real schedd and negotiator: reservations by count, host list, job step and schedule, listed by qxqres; refusals; a bound job inside its reservation.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "api/QxRequest.h"
#include "e2e/MakeReservationRoad.h"
#include "job/reservation/ReservationRequests.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

using road::count;
using road::eventually;
using road::at;
using road::made;
using road::MakeReservationRoad;
using road::read_file;

// By count, by host list, by a job step and by a schedule: each made,
// counted, and listed by qxqres with its state, machines and occurrences;
// the fourth of the user's reservations and one charged to a group the
// user may not use are refused with a message and a non-zero exit, and
// change nothing.
TEST_F(MakeReservationRoad, ReservationsByCountHostsStepAndScheduleAreMadeAndListed) {
    ASSERT_NO_FATAL_FAILURE(open());
    const std::vector<std::string> later = at(7200);

    road::Outcome counted = qxmkres(later, {"-d", "30", "-n", "2"});
    const std::string by_count = made(counted);
    ASSERT_FALSE(by_count.empty()) << counted.out << log();
    // A host named twice is one machine of the list.
    road::Outcome listed = qxmkres(later, {"-d", "30", "-h", "sim4", "sim4"});
    const std::string by_host = made(listed);
    ASSERT_FALSE(by_host.empty()) << listed.out << log();
    road::Outcome daily = command("qxmkres", {"-t", "0 3 * * *", "-d", "60", "-h", "sim3"});
    const std::string by_schedule = made(daily);
    ASSERT_FALSE(by_schedule.empty()) << daily.out << log();

    road::Outcome table = command("qxqres", {});
    EXPECT_EQ(table.status, 0) << table.out;
    for (const std::string& id : {by_count, by_host, by_schedule}) EXPECT_NE(table.out.find(id), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(" W "), std::string::npos) << table.out;

    road::Outcome lhost = command("qxqres", {"-l", "-R", by_host});
    EXPECT_EQ(count(lhost.out, "sim4"), 1) << lhost.out;
    EXPECT_NE(lhost.out.find("Status: WAITING"), std::string::npos) << lhost.out;
    road::Outcome lcount = command("qxqres", {"-l", "-R", by_count});
    EXPECT_GE(count(lcount.out, "sim"), 2) << lcount.out;
    EXPECT_EQ(lcount.out.find("sim4"), std::string::npos) << "sim4 is held by " << by_host << "\n" << lcount.out;
    road::Outcome ldaily = command("qxqres", {"-l", "-R", by_schedule});
    EXPECT_NE(ldaily.out.find("0 3 * * *"), std::string::npos) << ldaily.out;
    EXPECT_NE(ldaily.out.find("sim3"), std::string::npos) << ldaily.out;
    EXPECT_NE(ldaily.out.find("Future Occurrences"), std::string::npos) << ldaily.out;
    road::Outcome raw = command("qxqres", {"-r", "-R", by_schedule});
    EXPECT_NE(raw.out.find(by_schedule), std::string::npos) << raw.out;

    // The user's fourth: refused, nothing made.
    const int before = count(log(), "RES: Adding reservation ");
    // Held, so that it still waits when its reservation is made.
    const std::string job = submit("defining", 1, "#QX hold = user\n");
    ASSERT_FALSE(job.empty());
    road::Outcome fourth = qxmkres(at(10800), {"-d", "30", "-j", job + ".0"});
    EXPECT_NE(fourth.status, 0) << fourth.out;
    EXPECT_TRUE(log_has("RESERVATION_USER_LIMIT_EXCEEDED: UserRec " + road::user_name() + ", max_reservations = 3"))
        << log();
    EXPECT_NE(fourth.out.find("2512-"), std::string::npos) << fourth.out;

    // Removing one makes room: the job step defines the next and is bound to it.
    EXPECT_EQ(command("qxrmres", {"-R", by_count}).status, 0);
    ASSERT_TRUE(log_has("the state of Reservation " + by_count + " has been changed to CANCEL")) << log();
    road::Outcome stepped = qxmkres(at(10800), {"-d", "30", "-j", job + ".0"});
    const std::string by_step = made(stepped);
    ASSERT_FALSE(by_step.empty()) << stepped.out << log();
    EXPECT_TRUE(log_has("RES: MakeReservationCmd: Bind step " + job + ".0 only to reservation " + by_step)) << log();
    road::Outcome lstep = command("qxqres", {"-l", "-R", by_step});
    EXPECT_GE(count(lstep.out, "sim"), 1) << lstep.out;

    // A schedule that expired before its first occurrence reserves nothing.
    road::Outcome expired =
        command("qxmkres", {"-t", "0 3 * * *", "-d", "30", "-n", "1", "-e", "01/01/2020", "10:00"});
    EXPECT_NE(expired.status, 0) << expired.out;
    EXPECT_TRUE(log_has("RESERVATION_REQUEST_DATA_NOT_VALID: expiration = ")) << log();

    road::Outcome chem = qxmkres(at(10800), {"-d", "30", "-n", "1", "-g", "chem"});
    EXPECT_NE(chem.status, 0) << chem.out;
    EXPECT_TRUE(log_has("RESERVATION_NO_PERMISSION: user " + road::user_name() + " may not use group chem")) << log();
    EXPECT_EQ(count(log(), "RES: Adding reservation "), before + 1) << log();
}

// A job bound to a reservation starting within the minute waits until it is
// active and then runs on its machine, the only one it may use.
TEST_F(MakeReservationRoad, ABoundJobRunsInsideItsReservationOnceActive) {
    ASSERT_NO_FATAL_FAILURE(open());
    road::Outcome soon = qxmkres(at(10), {"-d", "2", "-h", "sim2"});
    const std::string id = made(soon);
    ASSERT_FALSE(id.empty()) << soon.out << log();
    // Held until it is bound, so that it cannot start on a free machine first.
    const std::string job = submit("inside", 20, "#QX hold = user\n");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    // The negotiator files a job after qxsubmit returns: a bind before that finds no job.
    ASSERT_TRUE(reached(step, "Hold")) << log();
    EXPECT_EQ(command("qxbind", {"-R", id, job}).status, 0);
    ASSERT_TRUE(log_has("RES: JobBindCmd: step " + step + "\n")) << log();
    EXPECT_EQ(command("qxhold", {"-r", job}).status, 0);
    ASSERT_TRUE(log_has("the state of Reservation " + id + " has been changed to ACTIVE", 90)) << log();
    ASSERT_TRUE(changed(step, "Idle(cur)->Pending(new)", 30)) << log();
    const std::string text = log();
    EXPECT_GT(road::state_change_at(text, step, "Idle(cur)->Pending(new)"),
              text.find("the state of Reservation " + id + " has been changed to ACTIVE"))
        << "the bound job waited for its reservation";
    road::Outcome q = command("qxq", {"-l", step});
    EXPECT_NE(q.out.find("sim2"), std::string::npos) << q.out;
    EXPECT_EQ(q.out.find("sim1"), std::string::npos) << q.out;
}

// A shared reservation whose bound job has started lets an unbound job onto
// its free machine.
TEST_F(MakeReservationRoad, ASharedReservationLetsAnUnboundJobOntoItsFreeMachine) {
    ASSERT_NO_FATAL_FAILURE(open());
    road::Outcome soon = qxmkres(at(10), {"-d", "5", "-h", "sim2", "sim3", "-s", "yes"});
    const std::string id = made(soon);
    ASSERT_FALSE(id.empty()) << soon.out << log();
    const std::string bound = submit("bound", 15, "#QX hold = user\n");
    ASSERT_FALSE(bound.empty());
    ASSERT_TRUE(reached(bound + ".0", "Hold")) << log();
    EXPECT_EQ(command("qxbind", {"-R", id, bound}).status, 0);
    ASSERT_TRUE(log_has("RES: JobBindCmd: step " + bound + ".0\n")) << log();
    EXPECT_EQ(command("qxhold", {"-r", bound}).status, 0);
    ASSERT_TRUE(log_has("the state of Reservation " + id + " has been changed to ACTIVE", 90)) << log();
    ASSERT_TRUE(log_has("RES: Reservation " + id + " with SHARED mode set has no more schedulable steps and will be shared.",
                        30))
        << log();
    EXPECT_TRUE(changed(bound + ".0", "Idle(cur)->Pending(new)", 5)) << log();

    // Only sim3 suits it, and sim3 is the shared reservation's free machine.
    const std::string other = submit("other", 2, "#QX requirements = (Machine == \"sim3\")\n");
    ASSERT_FALSE(other.empty());
    ASSERT_TRUE(changed(other + ".0", "Idle(cur)->Pending(new)", 30)) << log();
    road::Outcome q = command("qxq", {"-l", other + ".0"});
    EXPECT_NE(q.out.find("sim3"), std::string::npos) << q.out;
}

// A remove-on-idle reservation ends once its bound job is done, well before
// its planned end.
TEST_F(MakeReservationRoad, ARemoveOnIdleReservationEndsWhenItsJobIsDone) {
    ASSERT_NO_FATAL_FAILURE(open());
    road::Outcome soon = qxmkres(at(10), {"-d", "5", "-h", "sim2", "-i", "yes"});
    const std::string id = made(soon);
    ASSERT_FALSE(id.empty()) << soon.out << log();
    const std::string bound = submit("bound", 5, "#QX hold = user\n");
    ASSERT_FALSE(bound.empty());
    ASSERT_TRUE(reached(bound + ".0", "Hold")) << log();
    EXPECT_EQ(command("qxbind", {"-R", id, bound}).status, 0);
    ASSERT_TRUE(log_has("RES: JobBindCmd: step " + bound + ".0\n")) << log();
    EXPECT_EQ(command("qxhold", {"-r", bound}).status, 0);
    ASSERT_TRUE(log_has("the state of Reservation " + id + " has been changed to ACTIVE", 90)) << log();
    ASSERT_TRUE(changed(bound + ".0", "Running(cur)->Completed(new)", 60)) << log();
    const std::string idle = "RES: REMOVE_ON_IDLE: the state of Reservation " + id + " has been changed to CANCEL.";
    ASSERT_TRUE(log_has(idle, 30)) << log();
    const std::string text = log();
    EXPECT_GT(text.find(idle), road::state_change_at(text, bound + ".0", "Running(cur)->Completed(new)"))
        << "ended only once its bound job was done";
    EXPECT_NE(text.find("RES: Reservation " + id + " with REMOVE_ON_IDLE mode set is now idle and will be removed."),
              std::string::npos)
        << text;
}

// qxmkres -f submits the job command file, whose first step defines the
// reservation: made, every step of the job is bound to it and runs in turn;
// refused, every step waits Not Queued and none runs unbound.
TEST_F(MakeReservationRoad, AJobFileIsBoundWholeOrWaitsNotQueued) {
    ASSERT_NO_FATAL_FAILURE(open());
    std::ofstream(dir_ + "/chain.cmd") << "#QX class = small\n#QX executable = /bin/sleep\n#QX arguments = 1\n"
                                       << "#QX wall_clock_limit = 0:01:00\n#QX step_name = s0\n#QX queue\n"
                                       << "#QX step_name = s1\n#QX dependency = s0 == 0\n#QX queue\n"
                                       << "#QX step_name = s2\n#QX dependency = s1 == 0\n#QX queue\n";
    struct Row {
        const char* name;
        time_t ahead;   // the start, from now
        bool made;
    };
    const Row rows[] = {
        {"refused: its start has passed", -120, false},
        {"made: it starts within the minute", 10, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t from = log().size();
        road::Outcome o = qxmkres(at(row.ahead), {"-d", "5", "-f", dir_ + "/chain.cmd"});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(o.out, m, std::regex(R"(The job (\S+) has been submitted\.)"))) << o.out;
        const std::string job = m[1];
        const std::string id = made(o);
        if (!row.made) {
            EXPECT_EQ(o.status, 1) << o.out;
            EXPECT_NE(o.out.find("2512-876 The reservation has not been created."), std::string::npos) << o.out;
            EXPECT_TRUE(reached(job + ".0", "Not Queued", 15, from)) << log();
            // A few cycles, any of which would have started it unbound.
            EXPECT_FALSE(changed(job + ".0", "->Pending(new)", 4 * kCycle)) << log();
            for (const char* k : {".0", ".1", ".2"}) {
                const std::string l = command("qxq", {"-l", job + k}).out;
                EXPECT_NE(l.find("Requested Res. ID: MAKERES"), std::string::npos) << l;
            }
            EXPECT_EQ(command("qxcancel", {job}).status, 0);
            continue;
        }
        ASSERT_FALSE(id.empty()) << o.out << log();
        const std::string listed = command("qxqres", {"-l", "-R", id}).out;
        for (const char* k : {".0", ".1", ".2"}) {
            EXPECT_NE(listed.find(job + k), std::string::npos) << listed;
            const std::string l = command("qxq", {"-l", job + k}).out;
            EXPECT_NE(l.find("Reservation ID: " + id), std::string::npos) << l;
        }
        for (const char* k : {".0", ".1", ".2"})
            EXPECT_TRUE(changed(job + k, "Running(cur)->Completed(new)", 120)) << job + k << "\n" << log();
    }
}

// The occurrence numbers qxqres -l lists for a recurring reservation, in order.
std::vector<std::string> occurrences(const std::string& listing) {
    std::vector<std::string> v;
    const size_t from = listing.find("Future Occurrences");
    if (from == std::string::npos) return v;
    const std::string rest = listing.substr(from);
    static const std::regex number(R"(\((\d+)\) \()");
    for (std::sregex_iterator i(rest.begin(), rest.end(), number), e; i != e; ++i) v.push_back((*i)[1]);
    return v;
}

// The requests carry times in 32 bits: a time after 01/19/2038 is refused
// by the command as out of range, and so is an end after it wherever the
// command knows the end; nothing is sent, no job submitted, and the
// reservation stays as it was.
TEST_F(MakeReservationRoad, TimesAfter2038AreRefusedAsOutOfRange) {
    ASSERT_NO_FATAL_FAILURE(open());
    const std::string id = made(qxmkres(at(7200), {"-d", "30", "-n", "1"}));
    ASSERT_FALSE(id.empty()) << log();
    const std::string before = command("qxqres", {"-l", "-R", id}).out;
    const std::string jobs = command("qxq", {}).out;
    std::ofstream(dir_ + "/late.cmd") << "#QX class = small\n#QX executable = /bin/sleep\n#QX arguments = 1\n"
                                      << "#QX wall_clock_limit = 0:01:00\n#QX queue\n";
    // A first occurrence's end depends on today's date.
    const std::string any_end = R"(The end time \d\d/\d\d/\d{4} \d\d:\d\d)";
    struct Case {
        const char* name;
        const char* program;
        std::vector<std::string> words;
        std::string shown;   // a pattern
    };
    const Case cases[] = {
        {"a start", "qxmkres", {"-t", "01/01/2040 10:00", "-d", "30", "-n", "1"}, "The start time 01/01/2040 10:00"},
        {"an expiration", "qxmkres", {"-t", "0 3 * * *", "-d", "30", "-n", "1", "-e", "02/03/2039", "10:00"},
         "The expiration time 02/03/2039 10:00"},
        {"a new start", "qxchres", {"-t", "01/01/40 10:00", "-R", id}, "The start time 01/01/40 10:00"},
        {"a window to remove", "qxrmres", {"-R", id, "-b", "01/01/2039", "10:00", "-e", "01/01/2040", "10:00"},
         "The time 01/01/2039 10:00"},
        {"an end", "qxmkres", {"-t", "01/18/2038 10:00", "-d", "2880", "-n", "1"}, "The end time 01/20/2038 10:00"},
        {"the end of a first occurrence", "qxmkres", {"-t", "0 3 * * *", "-d", "10000000", "-n", "1"}, any_end},
        {"an end with a job file", "qxmkres", {"-t", "01/18/2038 10:00", "-d", "2880", "-f", dir_ + "/late.cmd"},
         "The end time 01/20/2038 10:00"},
        {"a new start and duration", "qxchres", {"-t", "01/18/2038 10:00", "-d", "2880", "-R", id},
         "The end time 01/20/2038 10:00"},
        {"a new schedule and duration", "qxchres", {"-t", "0 3 * * *", "-d", "10000000", "-R", id}, any_end},
    };
    const std::string refused = R"( is out of range: a reservation time must lie before 01/19/2038 03:14 UTC\.)";
    const int requests = count(log(), "RES: Got ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        road::Outcome o = command(c.program, c.words);
        EXPECT_EQ(o.status, 1) << o.out;
        EXPECT_TRUE(std::regex_search(o.out, std::regex(c.shown + refused))) << o.out;
    }
    EXPECT_EQ(count(log(), "RES: Got "), requests) << log();
    EXPECT_EQ(command("qxqres", {"-l", "-R", id}).out, before);
    EXPECT_EQ(command("qxq", {}).out, jobs);
}

// Where only the negotiator knows the end (a change by an amount, or of the
// duration alone) or a request skips the command, the negotiator refuses
// an end after 01/19/2038 with the reason instead of letting it wrap.
TEST_F(MakeReservationRoad, TheNegotiatorRefusesAnEndAfter2038) {
    ASSERT_NO_FATAL_FAILURE(open());
    const std::string id = made(qxmkres(at(7200), {"-d", "30", "-n", "1"}));
    ASSERT_FALSE(id.empty()) << log();
    const std::string before = command("qxqres", {"-l", "-R", id}).out;
    const std::string why = ": the reservation would end after 01/19/2038 03:14 UTC.";
    // 30000000 minutes, some 57 years, fit a request; an end after them does not.
    const std::vector<std::string> changes[] = {{"-d", "+30000000"}, {"-d", "30000000"}, {"-t", "+30000000"}};
    for (const std::vector<std::string>& change : changes) {
        SCOPED_TRACE(change[0] + " " + change[1]);
        const size_t from = log().size();
        road::Outcome o = command("qxchres", {change[0], change[1], "-R", id});
        EXPECT_EQ(o.status, 1) << o.out;
        EXPECT_NE(o.out.find("2512-867 Unable to complete the request. qx_change_reservation() returns "
                             "RESERVATION_REQUEST_DATA_NOT_VALID."),
                  std::string::npos)
            << o.out;
        EXPECT_TRUE(log_has("RES: ChangeReservationInboundTransaction::checkRequest: "
                            "RESERVATION_REQUEST_DATA_NOT_VALID: start_time = ",
                            -1, from))
            << log().substr(from);
        EXPECT_NE(log().find(why, from), std::string::npos) << log().substr(from);
    }
    EXPECT_EQ(command("qxqres", {"-l", "-R", id}).out, before);

    // A make request as qxmkres sends it, which the schedd relays.
    const auto make = [&](const QxMakeReservationParms& p) {
        return as_user(static_cast<uid_t>(-1), [&] {
            CmConnection c;
            if (c.open(kMakeReservation, nullptr, DaemonKind::Schedd) != 0) return 100;
            QxStream& s = *c.stream();
            if (!Element::route_encode(s, const_cast<QxMakeReservationParms*>(&p)) || !s.endofrecord(1)) return 101;
            s.decode();
            int answer = 0;
            string made_id;
            if (!s.route(answer) || !s.route(made_id)) return 102;
            return -answer;
        }, "request.out");
    };
    struct Raw {
        const char* name;
        const char* recurrence;
        int first;   // as the negotiator numbers it
    };
    // An hour before the last second; the daily one's first occurrence at 03:00 UTC that day.
    const int start = INT32_MAX - 3600;
    const Raw raws[] = {{"one-time", "", start}, {"daily", "0 3 * * *", INT32_MAX - 847}};
    const int added = count(log(), "RES: Adding reservation ");
    for (const Raw& r : raws) {
        SCOPED_TRACE(r.name);
        QxMakeReservationParms p;
        p.start_time = start;
        p.duration = 7200;
        p.data_type = 4;
        p.number_of_nodes = 1;
        p.mode = 4;
        p.recurrence = r.recurrence;
        p.submit_host = "localhost";
        const size_t from = log().size();
        EXPECT_EQ(make(p), 18) << read_file(dir_ + "/request.out");
        EXPECT_TRUE(log_has("RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: "
                            "start_time = " + std::to_string(r.first) + ", duration = 7200" + why,
                            -1, from))
            << log().substr(from);
    }
    EXPECT_EQ(count(log(), "RES: Adding reservation "), added) << log();
}

// qxrmres by id, of one occurrence, of an occurrence window, of all and by
// owner, group and machine: each row cancels what it names and nothing
// else, checked in the negotiator's log and with qxqres.
TEST_F(MakeReservationRoad, RemoveTakesAnOccurrenceAWindowAllOrAFilter) {
    ASSERT_NO_FATAL_FAILURE(open(30));
    const std::string me = road::user_name();
    auto cancelled = [&](const std::string& id) {
        return count(log(), "the state of Reservation " + id + " has been changed to CANCEL.");
    };
    struct Row {
        const char* name;
        std::vector<std::vector<std::string>> make;   // one qxmkres each, after -t
        std::function<std::vector<std::string>(const std::vector<std::string>& ids)> remove;
        std::vector<bool> gone;                        // per made reservation
        std::function<bool(const std::string&)> shows;  // of qxqres -l of each one not gone
    };
    // Each made one gets a period of its own: a cancelled one may hold its
    // machines until the remove queue has taken it.
    int hour = 2;
    auto once = [&](const std::string& host) {
        const std::vector<std::string> t = at(3600 * hour++);
        return std::vector<std::string>{t[0], t[1], "-d", "30", "-h", host};
    };
    int clock = 0;
    auto daily = [&] {
        return std::vector<std::string>{"0 " + std::to_string(3 * clock++) + " * * *", "-d", "60", "-h", "sim1"};
    };
    auto some_cancelled = [](const std::string& l) {
        return l.find("Canceled OIDs:") != std::string::npos && l.find("Canceled OIDs: (none)") == std::string::npos;
    };
    const Row rows[] = {
        {"one occurrence of a recurring reservation", {daily()},
         [&](const std::vector<std::string>& ids) {
             // The one after the current occurrence.
             const std::string l = command("qxqres", {"-l", "-R", ids[0]}).out;
             const std::vector<std::string> n = occurrences(l);
             EXPECT_FALSE(n.empty()) << l;
             return std::vector<std::string>{"-R", ids[0] + "." + std::to_string(n.empty() ? 1 : std::stoi(n[0]) + 1)};
         },
         {false}, some_cancelled},
        {"occurrences of a window", {daily()},
         [&](const std::vector<std::string>& ids) {
             const std::vector<std::string> b = at(2 * 86400), e = at(4 * 86400);
             return std::vector<std::string>{"-R", ids[0], "-b", b[0], b[1], "-e", e[0], e[1]};
         },
         {false}, some_cancelled},
        {"a whole recurring reservation", {daily()},
         [](const std::vector<std::string>& ids) { return std::vector<std::string>{"-R", ids[0]}; },
         {true}, {}},
        {"by machine", {once("sim3"), once("sim4")},
         [](const std::vector<std::string>&) { return std::vector<std::string>{"-h", "sim3"}; },
         {true, false}, [](const std::string& l) { return l.find("sim4") != std::string::npos; }},
        {"by owning group", {once("sim3")},
         [](const std::vector<std::string>&) { return std::vector<std::string>{"-g", "No_Group"}; },
         {true}, {}},
        {"by owner", {once("sim2"), once("sim3")},
         [&](const std::vector<std::string>&) { return std::vector<std::string>{"-u", me}; },
         {true, true}, {}},
        {"all", {once("sim2"), daily()},
         [](const std::vector<std::string>&) { return std::vector<std::string>{"-R", "all"}; },
         {true, true}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> ids;
        for (const std::vector<std::string>& words : row.make) {
            std::vector<std::string> all = {"-t"};
            all.insert(all.end(), words.begin(), words.end());
            road::Outcome o = command("qxmkres", all);
            ids.push_back(made(o));
            ASSERT_FALSE(ids.back().empty()) << o.out << log();
        }
        std::vector<int> before;
        for (const std::string& id : ids) before.push_back(cancelled(id));
        const std::string done = "RES: RemoveReservationCmd: # of reservations to be removed=";
        const int requests = count(log(), done);
        road::Outcome rm = command("qxrmres", row.remove(ids));
        EXPECT_EQ(rm.status, 0) << rm.out;
        ASSERT_TRUE(eventually([&] { return count(log(), done) > requests; }, 10)) << log();
        for (size_t i = 0; i < ids.size(); ++i) {
            if (row.gone[i]) {
                EXPECT_TRUE(eventually([&] { return cancelled(ids[i]) > before[i]; }, 10)) << ids[i] << "\n" << log();
                continue;
            }
            // A survivor still waits, with what shows it was left alone.
            std::string l;
            EXPECT_TRUE(eventually(
                [&] {
                    l = command("qxqres", {"-l", "-R", ids[i]}).out;
                    return l.find("Status: WAITING") != std::string::npos && row.shows(l);
                },
                10))
                << ids[i] << "\n" << l;
        }
        // What the row left is removed, so the next row starts clean.
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!row.gone[i]) {
                EXPECT_EQ(command("qxrmres", {"-R", ids[i]}).status, 0);
            }
        }
    }
}

}  // namespace
