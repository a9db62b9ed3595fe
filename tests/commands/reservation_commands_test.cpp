// The reservation commands: their refusals, the request records they send, their listings, and the refused road on the real daemons.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>

#include "api/CommandGlobals.h"
#include "api/QxReservation.h"
#include "api/ReservationTimes.h"
#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"
#include "job/model/ModelFactory.h"
#include "job/reservation/RecurringSchedule.h"
#include "job/reservation/Reservation.h"
#include "log/Printer.h"
#include "qxq_program.h"
#include "stream/Element.h"
#include "support/Golden.h"
#include "support/ReservationListing.h"
#include "support/WireTest.h"

namespace {

using qxqtest::built_program;
using qxqtest::Outcome;
using qxqtest::read_text;

// A configuration and no daemons: every refusal comes before a request.
class ReservationCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = road::make_test_dir("res-cmd");
        ASSERT_FALSE(dir_.empty());
        // The configuration names one machine, localhost, and nothing is started, so a command
        // that got as far as sending a request would find no daemon to answer it.
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name()) + "localhost: type = machine\n"));
    }
    void TearDown() override { road::drop_test_dir(dir_, HasFailure()); }
    // The output goes to the same file in the test directory on each run, and TZ=UTC fixes how the
    // command reads times.
    Outcome run(const std::string& command, const std::vector<std::string>& words) {
        return qxqtest::run_program(built_program(("commands/" + command).c_str()), words,
                                    {"QUORX_CONFIG=" + dir_ + "/Quorx.cfg", "TZ=UTC"}, dir_ + "/out.txt");
    }
    std::string dir_;
};

TEST_F(ReservationCommandLine, RefusalsPrintTheirMessageAndEndWithOne) {
    struct Case {
        const char* name;
        const char* command;
        std::vector<std::string> words;
        const char* says;   // "" when only the usage line is printed
        // Compared in both directions: the usage line must appear when this is true and must not
        // appear when it is false.
        bool usage;
    };
    // A value that is well formed but out of range, such as -d 0 or -n 0, gets its message without
    // the usage line; a malformed or clashing option gets the usage line. A word that begins with
    // a minus is never the value of -d, so "-5" counts as a missing argument. "0 0 31 2 *" asks
    // for 31 February and therefore never occurs. A first start at 09:00 does not lie on a
    // schedule that starts at 08:00.
    const Case kCases[] = {
        {"mk: no -t", {"qxmkres"}, {"-d", "5", "-n", "1"}, "2512-846", true},
        {"mk: no -t and no -d", {"qxmkres"}, {"-n", "1"}, "2512-846", true},
        {"mk: no -d", {"qxmkres"}, {"-t", "14:00", "-n", "1"}, "2512-847 Duration of at least 1 minutes", true},
        {"mk: -d 0", {"qxmkres"}, {"-t", "14:00", "-d", "0", "-n", "1"}, "2512-847", false},
        {"mk: -d not a number", {"qxmkres"}, {"-t", "14:00", "-d", "x", "-n", "1"}, "", true},
        {"mk: -d -5 is an option word, not a value", {"qxmkres"}, {"-t", "14:00", "-d", "-5", "-n", "1"},
         "2512-872 The argument for the -d option is missing or missing a blank", true},
        {"mk: -n 0", {"qxmkres"}, {"-t", "14:00", "-d", "5", "-n", "0"}, "2512-852 The minimum number of nodes that may be reserved is 1", false},
        {"mk: -n then -h", {"qxmkres"}, {"-t", "14:00", "-d", "5", "-n", "2", "-h", "node1"},
         "2512-039 The -h option is not compatible with the -n, -j, -f, -c, -F options", true},
        {"mk: -n twice", {"qxmkres"}, {"-n", "2", "-n", "3"}, "The -n option is not compatible with the -h, -j, -f -c, -F", true},
        {"mk: no selection", {"qxmkres"}, {"-t", "14:00", "-d", "5"}, "2512-875", true},
        {"mk: -s maybe", {"qxmkres"}, {"-t", "14:00", "-d", "5", "-n", "1", "-s", "maybe"}, "", true},
        {"mk: -m hard", {"qxmkres"}, {"-t", "14:00", "-d", "5", "-n", "1", "-m", "hard"}, "2512-895", true},
        {"mk: -e one-time", {"qxmkres"}, {"-t", "14:00", "-d", "5", "-n", "1", "-e", "12/31", "10:00"}, "2512-777", true},
        {"mk: recurring word and a second word", {"qxmkres"}, {"-t", "0 8 * * 1", "10:00", "-d", "5", "-n", "1"}, "2512-846", true},
        {"mk: a recurrence that never occurs", {"qxmkres"}, {"-t", "0 0 31 2 *", "-d", "5", "-n", "1"}, "2512-846", true},
        {"mk: first start off the schedule", {"qxmkres"}, {"-t", "0 8 * * * 09:00", "-d", "5", "-n", "1"}, "2512-778", true},
        {"mk: -T without -P", {"qxmkres"}, {"-t", "14:00", "-d", "5", "-n", "1", "-T", "big"}, "2512-416 The -T option must be specified with the -P option", true},
        {"mk: -P with -j", {"qxmkres"}, {"-t", "14:00", "-d", "5", "-j", "h.1.0", "-P"}, "2512-038 The -P option and the -f or -j option", true},
        {"mk: -P recurring", {"qxmkres"}, {"-t", "0 8 * * *", "-d", "5", "-n", "1", "-P"}, "The -P option and the recurring option", true},
        {"mk: -D", {"qxmkres"}, {"-D"}, "", true},
        {"mk: a plain word", {"qxmkres"}, {"word"}, "", true},
        {"ch: no -R", {"qxchres"}, {"-d", "+30"}, "qxchres: 2512-869 Reservation ID is required.\n", true},
        {"ch: -d not a number", {"qxchres"}, {"-R", "h.1.r", "-d", "+", "x"}, "", true},
        {"ch: -i without value", {"qxchres"}, {"-R", "h.1.r", "-i"}, "2512-872 The argument for the -i option", true},
        {"ch: -h then -c", {"qxchres"}, {"-R", "h.1.r", "-h", "node1", "-c", "32"}, "The -c option is not compatible with the -n, -h, -j, -f, -F", true},
        {"rm: nothing selected", {"qxrmres"}, {"-q"}, "", true},
        {"rm: -b alone", {"qxrmres"}, {"-b", "08:00"}, "2512-891", true},
        {"rm: -h then -B", {"qxrmres"}, {"-h", "node1", "-B", "bp1"}, "The -B option is not compatible with the -h options", true},
        {"rm: -R all and more", {"qxrmres"}, {"-R", "all", "h.1.r"}, "", true},
        {"rm: -R twice", {"qxrmres"}, {"-R", "h.1.r", "-R", "h.2.r"}, "", true},
        {"rm: occurrence after -e", {"qxrmres"}, {"-e", "18:00", "-R", "h.1.r.3"}, "2512-885", true},
        {"q: -l then -r", {"qxqres"}, {"-l", "-r"}, "2512-038 The -r option and the -l option", true},
        {"q: -b with three words", {"qxqres"}, {"-b", "12/24", "09:00", "x"}, "", true},
        {"q: -b without words", {"qxqres"}, {"-b"}, "2512-891", true},
        {"q: -R with -b only", {"qxqres"}, {"-R", "h.1.r", "-b", "10:00"}, "2512-891", true},
        {"q: -e before -b", {"qxqres"}, {"-b", "12/24/2030", "10:00", "-e", "12/24/2030", "09:00"},
         "qxqres: 2512-891  The time must be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n", true},
        {"q: -R with -u", {"qxqres"}, {"-R", "h.1.r", "-u", "bob"}, "The -R option is not compatible with the -u, -g, -h, -B, -b, -e options", true},
        {"bind: both -r and -R", {"qxbind"}, {"-r", "-R", "h.1.r", "h.1.0"}, "", true},
        {"bind: no steps", {"qxbind"}, {"-R", "h.1.r"}, "2512-880", true},
        {"bind: -m hard", {"qxbind"}, {"-m", "hard", "-R", "h.1.r", "h.1.0"}, "2512-895", true},
        {"bind: not a reservation id", {"qxbind"}, {"-R", "h.x", "h.1.0"}, "2512-885", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome r = run(c.command, c.words);
        EXPECT_EQ(r.status, 1) << r.out;
        // With an empty text there is no message to look for, and the case rests on the status and
        // the usage line.
        if (*c.says) {
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.find("Usage: ") != std::string::npos, c.usage) << r.out;
    }
    // The early options answer and end with 0, whatever else stands on the line.
    struct Early {
        const char* command;
        const char* last;   // the end of the extended help
    };
    const Early kEarly[] = {
        {"qxqres", "r    - Indicates that this is a reservation ID. Optional.\n\n"},
        {"qxmkres", "issue the qxqres command.\n"},
        {"qxchres", "issue the qxqres command.\n"},
        {"qxrmres", "r    - Indicates that this is a reservation ID. Optional.\n\n"},
        {"qxbind", "By default all job steps of the job are bound or unbound.\n\n"},
    };
    for (const Early& c : kEarly) {
        SCOPED_TRACE(c.command);
        // The -x ahead of -H must not keep the help from being printed.
        Outcome help = run(c.command, {"-x", "-H"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("\nOptions:\n\n -?  Provides a short usage message.\n\n"), std::string::npos) << help.out;
        const std::string last = c.last;
        // Compares the tail of the output. The min keeps the start of substr in range: if the
        // output is shorter than the expected end, the whole output is compared and the check
        // fails instead of throwing.
        EXPECT_EQ(help.out.substr(help.out.size() - std::min(help.out.size(), last.size())), last) << help.out;
        Outcome query = run(c.command, {"-?"});
        EXPECT_EQ(query.status, 0);
        // rfind with position 0 can only match at the very start, so this tests that the output
        // begins with the usage line of this command.
        EXPECT_EQ(query.out.rfind(std::string("Usage: ") + c.command + " { -? | -H | -v |", 0), 0u) << query.out;
        EXPECT_EQ(run(c.command, {"-v"}).status, 0);
    }
    // -R alone is no change: the usage line and 0.
    Outcome nothing = run("qxchres", {"-R", "h.1.r"});
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.out.rfind("Usage: qxchres", 0), 0u) << nothing.out;
    // A change past the 255 that one request holds is refused with the usage line alone, not left out.
    std::vector<std::string> crowded = {"-R", "h.1.r"};
    // 256 changes are one more than a request holds.
    crowded.insert(crowded.end(), 256, "-o");
    Outcome refused = run("qxchres", crowded);
    EXPECT_EQ(refused.status, 1);
    // Comparing with the whole output of -? shows that nothing is printed besides the usage line.
    EXPECT_EQ(refused.out, run("qxchres", {"-?"}).out);
}

// ---- The request records as the negotiator decodes them ----------------------------

template <class T>
std::unique_ptr<T, void (*)(T*)> round_trip(T& record) {
    // The decoder starts from a null Element and has to make the record itself, so the allocators
    // are registered before anything is decoded.
    register_model_allocators();
    MemWriter w;
    EXPECT_TRUE(Element::route_encode(w.s, &record));
    MemReader r(w.record());
    Element* e = nullptr;
    EXPECT_TRUE(Element::route_decode(r.s, e));
    T* t = dynamic_cast<T*>(e);
    // A record that decoded to some other type is released here, since the null t returned below
    // no longer leads to it. Callers assert on the result before they use it.
    if (t == nullptr && e) Element::dispose(e);
    // The record goes back through Element::dispose instead of a plain delete. A unique_ptr does
    // not call its deleter on null, so the failed case needs no check.
    return {t, [](T* p) { Element::dispose(p); }};
}

// Copies the program's own vector and string types into standard ones, so that a whole list can be
// compared in one check and printed when it fails.
std::vector<std::string> texts(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].c_str());
    return out;
}

TEST(ReservationRequests, MakeRecordsCarryTimesInSecondsAndTheResourceChoice) {
    // The expected times are UTC seconds. tzset is called so that the changed TZ takes effect in
    // this process, where the request is built without starting a command.
    setenv("TZ", "UTC", 1);
    tzset();
    // A global that the builders read; it comes back below as the submit host of the request.
    OfficialHostname = "sub.lab";
    char h1[] = "node1", h2[] = "node2";
    // The interface takes writable char pointers, hence arrays and not literals. The null at the
    // end marks the end of the host list.
    char* hosts[] = {h1, h2, nullptr};
    int two = 2;
    QX_crontab_time* schedule = nullptr;
    int rc = 0;
    // The cases below keep this pointer, so the schedule must stay alive until the last of them
    // has run; it is freed at the end of the test.
    schedule = cvt_string_to_crontab("*/2 * * * *", &rc);
    ASSERT_EQ(rc, 0);
    struct Case {
        const char* name;
        QX_reservation_param in;
        int data_type, nodes, mode, duration;
        std::vector<std::string> node_list;
        const char* recurrence;
    };
    // Durations go in as minutes and come out as seconds: 60 gives 3600, 30 gives 1800 and 1 gives
    // 60. The data pointer depends on the type, an int for a number of nodes and a name list for
    // hosts, and a host list leaves the node count at 0. The mode bits pass through unchanged, 1 |
    // 8 arriving as 9.
    const Case kCases[] = {
        {"one-time, a number of nodes, firm by default",
         {nullptr, const_cast<char*>("12/24/2030 14:00"), 60, RESERVATION_BY_NODE, &two, 4, nullptr, nullptr, nullptr, nullptr,
          nullptr, nullptr, 0, nullptr},
         RESERVATION_BY_NODE, 2, 4, 3600, {}, ""},
        {"a host list, shared and soft",
         {nullptr, const_cast<char*>("12/24/2030 14:00"), 30, RESERVATION_BY_HOSTLIST, hosts, 1 | 8, nullptr, nullptr,
          nullptr, nullptr, nullptr, nullptr, 0, nullptr},
         RESERVATION_BY_HOSTLIST, 0, 9, 1800, {"node1", "node2"}, ""},
        {"recurring without a first start",
         {nullptr, nullptr, 1, RESERVATION_BY_NODE, &two, 4, nullptr, nullptr, nullptr, nullptr, nullptr, schedule, 0,
          nullptr},
         RESERVATION_BY_NODE, 2, 4, 60, {}, "*/2 * * * *"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QxMakeReservationParms out;
        string why;
        ASSERT_EQ(build_make_request(c.in, out, why), 0) << why.c_str();
        // The checks read the decoded copy and not `out`, so a field that is built correctly but
        // lost on the way also fails.
        auto got = round_trip(out);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data_type, c.data_type);
        EXPECT_EQ(got->number_of_nodes, c.nodes);
        EXPECT_EQ(got->mode, c.mode);
        EXPECT_EQ(got->duration, c.duration);
        EXPECT_EQ(texts(got->node_list), c.node_list);
        EXPECT_EQ(std::string(got->recurrence.c_str()), c.recurrence);
        // A recurring request without a first start carries 0 here, and its schedule travels as
        // text in the recurrence field.
        EXPECT_EQ(got->start_time, c.in.start_time ? 1924351200 : 0);   // 2030-12-24 14:00 UTC
        EXPECT_EQ(std::string(got->submit_host.c_str()), "sub.lab");
    }
    // A host file travels as the names it holds.
    char tmpl[] = "/tmp/qx-hosts-XXXXXX";
    // mkstemp creates the file under a unique name. The descriptor is not needed, because the file
    // is written through its name below.
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the builder opens the file. Of the four lines, the comment and the blank one are
    // dropped, and the blanks around nodeB are trimmed.
    std::ofstream(tmpl) << "# reserved\nnodeA\n\n  nodeB  \n";
    QX_reservation_param by_file{nullptr, const_cast<char*>("14:00"), 5, RESERVATION_BY_HOSTFILE, tmpl, 4,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    QxMakeReservationParms file_out;
    string why;
    ASSERT_EQ(build_make_request(by_file, file_out, why), 0) << why.c_str();
    // The receiver gets a host list and needs no access to the file, which may exist only on the
    // submitting machine.
    EXPECT_EQ(file_out.data_type, RESERVATION_BY_HOSTLIST);
    EXPECT_EQ(texts(file_out.node_list), (std::vector<std::string>{"nodeA", "nodeB"}));
    unlink(tmpl);
    // Bad input is refused before anything is sent.
    QX_reservation_param bad = by_file;
    bad.start_time = const_cast<char*>("25:00");
    EXPECT_EQ(build_make_request(bad, file_out, why), RESERVATION_REQUEST_DATA_NOT_VALID);
    free_crontab(schedule);
}

TEST(ReservationRequests, ChangeRemoveAndBindRecordsDecodeWithTheirCodes) {
    setenv("TZ", "UTC", 1);
    tzset();
    OfficialHostname = "sub.lab";
    int thirty = 30, minus_two = -2, one = 1, soft = 8;
    char n1[] = "node1", n2[] = "node2";
    char* names[] = {n1, n2, nullptr};
    // Each change pairs a code with a pointer to its value, and the code decides what the pointer
    // leads to: an int, a name list ending in null, or a text. The values therefore have to
    // outlive the building of the request.
    QX_reservation_change d{RESERVATION_ADD_DURATION, &thirty}, n{RESERVATION_ADD_NUM_NODE, &minus_two},
        h{RESERVATION_ADD_HOSTS, names}, s{RESERVATION_MODE_SHARED, &one}, m{RESERVATION_BINDING_METHOD, &soft},
        o{RESERVATION_OCCURRENCE, &one}, c{RESERVATION_RECURRENCE, const_cast<char*>("0 8 * * 1-5")};
    // The list ends with a null pointer; no count is passed. The node count change stands before
    // the host addition on purpose, as both set the node code.
    QX_reservation_change* list[] = {&d, &n, &h, &s, &m, &o, &c, nullptr};
    QxChangeReservationParms change;
    string why;
    ASSERT_EQ(build_change_request("sub.lab.7.r", list, change, why), 0) << why.c_str();
    auto got = round_trip(change);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->reservation_id.c_str()), "sub.lab.7.r");
    EXPECT_EQ(got->duration_code, RESERVATION_ADD_DURATION);
    // 30 minutes, sent as seconds.
    EXPECT_EQ(got->duration_value, 1800);
    // The last node change wins: the host addition.
    EXPECT_EQ(got->node_code, RESERVATION_ADD_HOSTS);
    EXPECT_EQ(texts(got->node_list), (std::vector<std::string>{"node1", "node2"}));
    // The earlier count change still leaves its value behind, so node_code has to be read first to
    // know which of the node fields applies.
    EXPECT_EQ(got->number_of_nodes, -2);
    EXPECT_EQ(got->shared, 1);
    // -1 marks a field that no change in the list touched; the start code below is the same. Zero
    // could not serve for this, since it is a value that a change may set.
    EXPECT_EQ(got->remove_on_idle, -1);
    EXPECT_EQ(got->binding_method, 8);
    EXPECT_EQ(got->first_occurrence, 1);
    EXPECT_EQ(got->start_code, -1);
    EXPECT_EQ(std::string(got->recurrence.c_str()), "0 8 * * 1-5");

    char all[] = "all";
    char* ids[] = {all, nullptr};
    // The ids are given along with an end time and no begin time, which shows how unset and set
    // bounds differ in the record.
    QX_remove_reservation_param rm{ids, nullptr, nullptr, nullptr, nullptr, nullptr, const_cast<char*>("12/24/2030 18:00")};
    QxRemoveReservationParms remove;
    ASSERT_EQ(build_remove_request(rm, remove, why), 0);
    auto rgot = round_trip(remove);
    ASSERT_TRUE(rgot);
    // The word "all" travels as it stands and is not expanded into ids by the builder.
    EXPECT_EQ(texts(rgot->reservation_ids), std::vector<std::string>{"all"});
    EXPECT_EQ(rgot->users.size(), 0);
    // 0 stands for a bound that was not given. The end, 18:00, is four hours after the 14:00 used
    // above: 1924351200 + 14400 = 1924365600.
    EXPECT_EQ(rgot->begin_time, 0);
    EXPECT_EQ(rgot->end_time, 1924365600);

    // Three forms in one list: host and job number, host with job and step number, and a bare
    // number. The builder sorts them into jobs and steps and completes the bare 13 with
    // OfficialHostname to "sub.lab.13".
    char j[] = "sub.lab.12", st[] = "sub.lab.12.0", bare[] = "13";
    char* steps[] = {j, st, bare, nullptr};
    QX_bind_param b{steps, const_cast<char*>("sub.lab.7.r.3"), 0, 4};
    QxBindParms bind;
    ASSERT_EQ(build_bind_request(b, bind, why), 0);
    auto bgot = round_trip(bind);
    ASSERT_TRUE(bgot);
    EXPECT_EQ(texts(bgot->jobs), (std::vector<std::string>{"sub.lab.12", "sub.lab.13"}));
    EXPECT_EQ(texts(bgot->steps), std::vector<std::string>{"sub.lab.12.0"});
    // The occurrence number at the end of the reservation id is kept, so a bind can name one
    // occurrence of a recurring reservation.
    EXPECT_EQ(std::string(bgot->reservation_id.c_str()), "sub.lab.7.r.3");
    EXPECT_EQ(bgot->unbind, 0);
    EXPECT_EQ(bgot->binding_method, 4);
    // The last part is no number, so this names neither a job nor a step, and the whole request is
    // refused.
    char word[] = "sub.lab.x";
    char* not_a_step[] = {word, nullptr};
    QX_bind_param bad{not_a_step, nullptr, 1, 0};
    QxBindParms refused;
    EXPECT_EQ(build_bind_request(bad, refused, why), RESERVATION_REQUEST_DATA_NOT_VALID);
}

TEST(ReservationRequests, IdFormsAndTimes) {
    struct IdCase {
        const char* id;
        int type;
    };
    // 1 is a complete id, 2 an id that lacks the host or the closing r, 3 an id that ends in an
    // occurrence number, and 4 anything else. An empty part, as in "h..12.r", spoils the id, and
    // the word "ALL" is not an id at all.
    const IdCase kIds[] = {{"h.lab.12.r", 1}, {"12", 2}, {"12.r", 2}, {"h.lab.12", 2},
                           {"h.lab.12.r.3", 3}, {"12.r.3", 3}, {"h.x", 4}, {"", 4}, {"h..12.r", 4}, {"ALL", 4}};
    for (const IdCase& c : kIds) EXPECT_EQ(parseReservationIdType(c.id), c.type) << c.id;
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(cvt_dateTime_to_utc("12/24/2030 14:00", ""), 1924351200);
    // A two-digit year belongs to this century: 30 gives the same second as 2030.
    EXPECT_EQ(cvt_dateTime_to_utc("12/24/30 14:00", ""), 1924351200);
    // A failure shows as a negative result. The words cover a time without minutes, an hour past
    // 23, a month past 12, a day that February lacks, plain letters, and minutes with one digit.
    for (const char* bad : {"14", "24:00", "13/01 10:00", "02/30 10:00", "a b c", "10:0"})
        EXPECT_LT(cvt_dateTime_to_utc(bad, ""), 0) << bad;
    int rc = 0;
    QX_crontab_time* t = cvt_string_to_crontab("0 8 * * 1-5", &rc);
    ASSERT_NE(t, nullptr);
    // The schedule runs from Monday to Friday at 08:00. The time of day is right in both calls, so
    // the weekday alone decides: 0 means that the date lies on the schedule.
    EXPECT_EQ(compareFirstOccurrence("12/23/2030 08:00", t), 0);   // a Monday
    EXPECT_NE(compareFirstOccurrence("12/22/2030 08:00", t), 0);   // a Sunday
    free_crontab(t);
    // A minute past 59, four fields instead of five, a step of zero and a letter. Each must give
    // both a null schedule and a nonzero code.
    for (const char* bad : {"60 * * * *", "* * * *", "*/0 * * * *", "a * * * *"}) {
        EXPECT_EQ(cvt_string_to_crontab(bad, &rc), nullptr) << bad;
        EXPECT_NE(rc, 0);
    }
}

// ---- The listings ---------------------------------------------------------------------

// The reservations lie in 2090: the window of a recurring one is counted from now.

Reservation* make_res(const char* id, const char* owner, int state, time_t start, int minutes, int mode) {
    auto* r = new Reservation;
    // Takes the reference that the caller must give back with rel_ref("test"); the tests never
    // delete a reservation themselves.
    r->get_ref("test");
    r->reservation_id = id;
    r->owner = owner;
    r->group = "No_Group";
    // The cast lets a test pass a number outside the known states, which the listing of all states
    // relies on.
    r->state = static_cast<Reservation_State_t>(state);
    r->start_time = start;
    r->duration = minutes * 60;
    r->mode = mode;
    // Fixed times, because the long and raw listings are compared with stored text that must not
    // depend on the day of the run.
    r->creation_time = 3817756000;
    r->last_modified_by = owner;
    r->modification_time = 3817756100;
    return r;
}

std::string listing(const QxqresOptions& o, const std::vector<Element*>& objects) {
    // The messages of the command begin with this name, as in "qxqres: ...", so it has to be set
    // when the display code is called without the program.
    MyName = "qxqres";
    ScopedLogCapture cap;
    const int n = display_reservations(o, objects);
    // The returned row count is added to the text, so a stored listing also checks the number that
    // the call reports.
    return cap.text() + "rows=" + std::to_string(n) + "\n";
}

TEST(ReservationListing, GoldenTableLongAndRaw) {
    setenv("TZ", "UTC", 1);
    tzset();
    OfficialHostname = "sub.lab";
    Reservation* one = make_res("sub.lab.1.r", "alice", RESERVATION_WAITING, 3817807200, 60, 4);
    one->reserved_nodes.insert("node1.lab");
    one->reserved_nodes.insert("node2.lab");
    one->users.insert("bob");
    one->bound_steps.insert({"sub.lab.12.0", -1});
    // The id and the owner are much longer than those of the other rows, so the normal and the
    // wide table have something to treat differently.
    Reservation* shared = make_res("a-much-longer-schedd-name.lab.23.r", "carol-the-admin", RESERVATION_ACTIVE_SHARED,
                                   3817810800, 90, 1 | 2 | 8);
    shared->reserved_nodes.insert("node3.lab");
    // A recurring reservation: the parent holds its first occurrence.
    Reservation* rec = make_res("sub.lab.3.r", "dave", RESERVATION_WAITING, 3817807200, 1, 4);
    rec->recurring = 1;
    rec->reservation_type = 1;
    // A start every 2 minutes from 14:00 up to 14:20 gives 11 occurrences, numbered from 0.
    // Occurrence n starts at 14:00 plus 2n minutes, a sum that the expectations below depend on.
    rec->expiration = 3817807200 + 20 * 60;   // occurrences 0 to 10, every two minutes
    ASSERT_EQ(rec->schedule.set("*/2 * * * *", rec->start_time), RecurringSchedule::kOk);
    // Occurrence 6, at 14:12, lies between the running one and those still to come.
    rec->interrupted_occurrences.insert(6);
    // 3817807800 is 600 seconds after the start of the schedule, which is occurrence 5 at 14:10.
    // The id, the number and the start time have to agree, as they are set separately.
    Reservation* first = make_res("sub.lab.3.r.5", "dave", RESERVATION_ACTIVE, 3817807800, 1, 4);
    first->occurrence = true;
    first->occurrence_id = 5;
    first->reserved_nodes.insert("node4.lab");
    rec->setFirstOccurrence(first);
    // The test gives up its own reference once the parent has the occurrence. This is why `first`
    // is not among the reservations released at the end.
    first->rel_ref("test");
    const std::vector<Element*> all = {one, shared, rec};
    struct Case {
        const char* file;
        QxqresOptions o;
        std::vector<Element*> objects;
    };
    // The default options give the table, query mode 2 the long listing and 4 the raw one.
    QxqresOptions table, wide, lng, raw, shortnames, later;
    wide.W = true;
    lng.query_mode = 2;
    raw.query_mode = 4;
    shortnames.query_mode = 2;
    shortnames.s = true;
    later.b = true;
    // 61 minutes after 14:00 is 15:01. The reservation of one hour ended at 15:00 and the
    // recurring one expired at 14:20, while the shared one runs from 15:00 for 90 minutes.
    later.begin = 3817807200 + 61 * 60;   // after the first one-time reservation ended
    // One reservation in each state, and a number no state has.
    std::vector<Element*> states;
    for (int st = 0; st <= 6; ++st)
        states.push_back(make_res(("sub.lab." + std::to_string(10 + st) + ".r").c_str(), "erin", st, 3817807200, 5, 4));
    // -b inside the schedule: the block of the first occurrence in the window;
    // -R naming a later occurrence: that occurrence alone.
    QxqresOptions inside, later_one;
    inside.query_mode = 2;
    inside.b = true;
    // 14:15 falls to occurrence 7, which starts at 14:14 and lasts one minute, although the parent
    // holds occurrence 5 as its first.
    inside.begin = 3817807200 + 15 * 60;
    later_one.query_mode = 2;
    later_one.R = true;
    later_one.ids_with_oid = {"sub.lab.3.r.8"};
    std::vector<string> alternate = {"node9.lab"};
    // The two alternate lists go together by position, so a time and its hosts must be added as a
    // pair. 14:16 is the start of occurrence 8, the one that later_one asks for.
    rec->alternate_start_times.push_back(3817807200 + 16 * 60);   // occurrence 8 has machines of its own
    rec->alternate_hosts.push_back(alternate);
    QxqresOptions torrix, states_raw;
    torrix.torrix = true;
    states_raw.query_mode = 4;
    // The cases share the same reservations, which are complete by now, so the alternate hosts of
    // occurrence 8 are present in each listing that holds the recurring one. The empty case checks
    // what is printed when there is nothing to show.
    const Case kCases[] = {
        {"table.out", table, all},       {"table_wide.out", wide, all}, {"long.out", lng, all},
        {"raw.out", raw, all},           {"long_short.out", shortnames, {one}},
        {"table_begin.out", later, all}, {"empty.out", lng, {}},
        {"table_torrix.out", torrix, {one}}, {"table_states.out", table, states},
        {"raw_states.out", states_raw, states},
        {"long_recurring_begin.out", inside, {rec}}, {"long_recurring_occurrence.out", later_one, {rec}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        // The stored texts are found through the source directory, so the test does not depend on
        // where it is started.
        qxtest::expect_golden(std::string(QX_SOURCE_DIR) + "/tests/commands/golden/qxqres/" + c.file,
                              listing(c.o, c.objects));
    }
    // -R names a later occurrence: its number, the reservation's own state and duration.
    QxqresOptions byid;
    byid.R = true;
    byid.ids_with_oid = {"sub.lab.3.r.5", "sub.lab.3.r.7"};
    const std::string rows = listing(byid, {rec});
    // Occurrence 5 exists as an object of its own and shows its active state. Occurrence 7 has no
    // object: its row is made from the parent, waiting, with 14:00 + 7 * 2 minutes = 14:14.
    EXPECT_NE(rows.find("sub.lab.3.r.5            dave       A"), std::string::npos) << rows;
    EXPECT_NE(rows.find("sub.lab.3.r.7            dave       W  12/24 14:14"), std::string::npos) << rows;
    EXPECT_NE(rows.find("rows=2"), std::string::npos) << rows;
    for (Reservation* r : {one, shared, rec}) r->rel_ref("test");
    for (Element* e : states) static_cast<Reservation*>(e)->rel_ref("test");
}

TEST(ReservationListing, OccurrenceWindowsAndOnePeriod) {
    const time_t base = 3817807200;   // 2090-12-24 14:00 UTC, a Sunday
    Reservation* r = make_res("sub.lab.3.r", "dave", RESERVATION_WAITING, base, 1, 4);
    r->reservation_type = 1;
    r->expiration = base + 20 * 60;
    ASSERT_EQ(r->schedule.set("*/2 * * * *", base), RecurringSchedule::kOk);
    struct Case {
        const char* name;
        // A 0 is turned into a null pointer at the call, so the function sees a missing bound and
        // not the time 0.
        long begin, end;   // 0: not given
        int first, last, rc;
    };
    // The return value is the number of the first occurrence in the window, or -1 if there is
    // none. An end at 14:05 lies before occurrence 3 at 14:06, so the last one is 2. An end before
    // the begin leaves both outputs untouched. A begin after the expiration sets the first to -1
    // but still reports 10 as the last.
    const Case kCases[] = {
        {"no window: from the first occurrence to the expiration", 0, 0, 0, 10, 0},
        {"a begin inside the running occurrence 7", static_cast<long>(base + 15 * 60), 0, 7, 10, 7},
        {"an end: up to the occurrence before the next one", 0, static_cast<long>(base + 5 * 60), 0, 2, 0},
        {"an end before the begin", static_cast<long>(base + 9 * 60), static_cast<long>(base + 5 * 60), -9, -9, -1},
        {"a begin after the expiration", static_cast<long>(base + 30 * 60), 0, -1, 10, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // -9 is a number that the function does not produce in these cases, so it shows whether an
        // output was written.
        int first = -9, last = -9;
        EXPECT_EQ(CalculateOid(r, c.begin ? &c.begin : nullptr, c.end ? &c.end : nullptr, &first, &last), c.rc);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(last, c.last);
    }
    r->rel_ref("test");
    // Without an expiration a listing shows one period's worth.
    struct Period {
        const char* text;
        int count;
    };
    // The period follows from the coarsest field that the schedule fixes: a day for plain hours, a
    // week for a weekday, a month for days of the month and a year for a named month. "30 9 1,15 *
    // *" therefore counts 2, one for each day in the month.
    const Period kPeriods[] = {{"0 8 * * *", 1}, {"0 8,20 * * *", 2}, {"0 8 * * 1", 1}, {"30 9 1,15 * *", 2},
                               {"0 0 1 6 *", 1}};
    for (const Period& p : kPeriods) {
        SCOPED_TRACE(p.text);
        RecurringSchedule sched;
        ASSERT_EQ(sched.set(p.text, base), RecurringSchedule::kOk);
        EXPECT_EQ(calcOccurrenceNumInOnePeriod(sched, 0), p.count);
    }
}

// ---- The real daemons: a negotiator that does not serve the requests yet --------------

class ReservationCluster : public ::testing::Test {
protected:
    void SetUp() override {
        // A partial build skips the test rather than failing it. TearDown still runs after a skip,
        // and then finds no processes to stop.
        for (const char* p : {"cm/Quorx_negotiator", "schedd/Quorx_schedd", "commands/qxmkres", "commands/qxqres"})
            if (access(built_program(p).c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not built";
        REQUIRE_MUNGE();
        dir_ = road::make_test_dir("res-e2e");
        ASSERT_FALSE(dir_.empty());
        // Four ports on which nothing listens at this moment, so the cluster does not meet another
        // one on the same machine.
        const road::ClusterPorts ports{qxqtest::closed_port(), qxqtest::closed_port(), qxqtest::closed_port(),
                                       qxqtest::closed_port()};
        const road::ClusterLogs logs{"D_ALWAYS", "D_ALWAYS", ""};
        ASSERT_TRUE(road::write_config(dir_, road::cluster_head(dir_, road::user_name(), ports, logs) +
                                                 "SCHEDULER_TYPE = HOLD_AND_DEFER\nlocalhost: type = machine\n"));
        // The negotiator has to be started first: the test later stops it as pids_[0].
        start({built_program("cm/Quorx_negotiator"), "-c", dir_}, "negotiator.out");
        start({built_program("schedd/Quorx_schedd"), "-f", "-c", dir_}, "schedd.out");
        // Waits for a file that the schedd makes in the test directory. Nothing waits for the
        // negotiator, which is why the first request of the test is repeated until it gets
        // through.
        ASSERT_TRUE(qxtest::eventually([&] { return access((dir_ + "/schedd.localhost").c_str(), F_OK) == 0; }, 10))
            << read_text(dir_ + "/schedd.out");
    }
    void TearDown() override {
        for (pid_t p : pids_) {
            // SIGKILL cannot be held up by a daemon's own shutdown. Waiting for each process makes
            // sure that it is gone before its directory is dropped.
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        road::drop_test_dir(dir_, HasFailure());
    }
    // Daemons and commands get the same settings, so both sides find the same configuration and
    // the same munge socket.
    std::vector<std::string> env() const {
        return {"QUORX_CONFIG=" + dir_ + "/Quorx.cfg", "TZ=UTC",
                "QUORX_MUNGE_SOCKET=" + daemon_test::PrivateMunge::get().socket()};
    }
    // Starts a daemon in the background and notes its process id; nothing here tells whether the
    // program came up. The arguments come by value because execv needs writable texts.
    void start(std::vector<std::string> args, const std::string& out) {
        pid_t pid = fork();
        if (pid == 0) {
            // putenv keeps the pointer it is given and does not copy the text, so each entry needs
            // memory that outlives the loop.
            for (const std::string& e : env()) putenv(strdup(e.c_str()));
            // _exit, not exit: the child is a copy of the test program and must not run its exit
            // handlers or flush its buffers a second time.
            if (chdir(dir_.c_str()) != 0) _exit(126);
            int o = open((dir_ + "/" + out).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            int in = open("/dev/null", O_RDONLY);
            // Both output streams go to one file, which SetUp prints when the schedd does not come
            // up in time.
            dup2(in, 0), dup2(o, 1), dup2(o, 2);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            // execv finds the end of the arguments by this null pointer.
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed, since a successful call does not return.
            _exit(127);
        }
        pids_.push_back(pid);
    }
    Outcome run(const char* command, const std::vector<std::string>& words) {
        return qxqtest::run_program(built_program((std::string("commands/") + command).c_str()), words, env(),
                                    dir_ + "/cmd.out");
    }
    std::string dir_;
    // In starting order, negotiator first. A process that a test has reaped itself must be taken
    // out, or TearDown would signal its number again.
    std::vector<pid_t> pids_;
};

// The code a refusal names after `prefix`, up to the end of its sentence.
std::string refused_code(const std::string& out, const std::string& prefix) {
    // For "... returns RESERVATION_NOT_SUPPORTED." this gives the word between the prefix and the
    // full stop. Without the prefix the result is empty, which is_refusal turns down, so a changed
    // message fails the test. If no full stop or line end follows, substr takes the rest of the
    // text.
    const size_t at = out.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + prefix.size();
    return out.substr(from, out.find_first_of(".\n", from) - from);
}

// This cluster does not run BACKFILL: the negotiator refuses every request,
// with -1 while its rows are the refusing stand-ins and with -14 once its
// reservation handlers replace them; either way the command prints the
// refusal and ends with 1.
bool is_refusal(const std::string& code) {
    return code == "RESERVATION_LIMIT_EXCEEDED" || code == "RESERVATION_NOT_SUPPORTED";
}

TEST_F(ReservationCluster, RefusedRequestsPrintTheirErrorAndEndWithOne) {
    // The make request goes through the schedd, which relays it to the negotiator.
    Outcome mk;
    ASSERT_TRUE(qxtest::eventually(
        [&] {
            // mk is captured by reference, so after the loop it holds the last try, the one that
            // the checks below look at. Only the answer that the schedd could not connect is worth
            // another try; any other ends the wait.
            mk = run("qxmkres", {"-t", "12/24/2030", "14:00", "-d", "60", "-n", "1"});
            return mk.out.find("RESERVATION_SCHEDD_CANT_CONNECT") == std::string::npos;
        },
        15))
        << mk.out;
    EXPECT_EQ(mk.status, 1) << mk.out;
    EXPECT_TRUE(is_refusal(refused_code(
        mk.out, "qxmkres: 2512-876 The reservation has not been created. qx_make_reservation() returns ")))
        << mk.out;
    // A try made before the negotiator listened took a number of its own.
    EXPECT_TRUE(std::regex_search(read_text(dir_ + "/ScheddLog"),
                                  std::regex("MakeReservation: reservation localhost\\.[0-9]+\\.r of ")));
    // The name in this second log shows that the refusal came after the request had passed from
    // the schedd to the negotiator.
    EXPECT_NE(read_text(dir_ + "/NegotiatorLog").find("MakeReservation"), std::string::npos);

    struct Case {
        const char* command;
        std::vector<std::string> words;
        const char* prefix;
        const char* then;   // a line that follows, or ""
    };
    const Case kCases[] = {
        {"qxchres", {"-R", "localhost.1.r", "-d", "+30"},
         "qxchres: 2512-867 Unable to complete the request. qx_change_reservation() returns ", ""},
        {"qxrmres", {"-R", "all"}, "qxrmres: 2512-867 Unable to complete the request. qx_remove_reservation() returns ",
         ""},
        {"qxbind", {"-R", "localhost.1.r", "localhost.3.0"},
         "qxbind: 2512-867 Unable to complete the request. qx_bind() returns ",
         "qxbind: 2512-882 Bind request failed. The job steps are not bound to reservation localhost.1.r.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.command);
        Outcome r = run(c.command, c.words);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(is_refusal(refused_code(r.out, c.prefix))) << r.out;
        // An empty text is found at position 0, so this check holds by itself for the commands
        // that print no second line.
        EXPECT_NE(r.out.find(c.then), std::string::npos) << r.out;
    }

    // The query: refused by the stand-in (2512-301), or answered with nothing.
    Outcome q = run("qxqres", {});
    const bool refused = q.out == "qxqres: 2512-301 An error occurred while receiving data from the Quorx_negotiator "
                                  "daemon on host localhost.\n";
    // The whole output is compared, not a part of it, and the expected status below depends on
    // which of the two answers came.
    const bool empty = q.out == "qxqres: There is currently no reservation status to report.\n";
    EXPECT_TRUE(refused || empty) << q.out;
    EXPECT_EQ(q.status, refused ? 1 : 0);

    // Without a negotiator the schedd answers that it could not relay the request.
    kill(pids_[0], SIGKILL);
    waitpid(pids_[0], nullptr, 0);
    pids_.erase(pids_.begin());   // reaped: its number may be another process's now
    // Earlier tries may have logged the same line, so the search below starts at the length that
    // the log has now and sees only what this last request adds.
    const size_t logged = read_text(dir_ + "/ScheddLog").size();
    Outcome down = run("qxmkres", {"-t", "12/24/2030", "14:00", "-d", "60", "-n", "1"});
    EXPECT_EQ(down.status, 1);
    // With the negotiator gone, the code that ended the first wait is now the expected answer, and
    // it must be the only line printed.
    EXPECT_EQ(down.out, "qxmkres: 2512-876 The reservation has not been created. qx_make_reservation() returns "
                        "RESERVATION_SCHEDD_CANT_CONNECT.\n");
    EXPECT_TRUE(std::regex_search(read_text(dir_ + "/ScheddLog").substr(logged),
                                  std::regex("MakeReservation: reservation localhost\\.[0-9]+\\.r not relayed: ")));
}

}  // namespace
