// Step-completion notices: the address, what the listener believes, and the schedd's sender over loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/StepNotice.h"

#include "daemon/DaemonTestUtil.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace {

using daemon_test::run_command;

// Follows a step-completion notice from the address text to the listener's verdict. credential()
// and notice() build the bytes of a notice: a marker, then a record with a munge credential and
// the step id. The judge test hands such bytes straight to the listener, the loopback test sends
// them through its port, and the sender test starts from a job's steps and lets
// notify_ended_steps() do the sending. A listener counts a step only if it belongs to the job
// named to expect_job(), and only once.
TEST(StepNoticeAddress, OnlyHostColonPortParses) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case kCases[] = {
        {"plain", "node1:4711", true, "node1", 4711},
        {"last colon splits", "fe80::1:99", true, "fe80::1", 99},
        {"highest port", "h:65535", true, "h", 65535},
        {"port zero", "h:0", false, "", 0},
        {"port too big", "h:65536", false, "", 0},
        {"no port", "h:", false, "", 0},
        {"no host", ":80", false, "", 0},
        {"no colon", "h80", false, "", 0},
        {"letters in the port", "h:8o", false, "", 0},
        {"null", nullptr, false, "", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string host;
        int port = 0;
        EXPECT_EQ(step_notice::parse_address(c.text, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

DaemonSettings settings() {
    DaemonSettings s;
    s.local_machine = "localhost";
    s.machines.push_back({"localhost", {}});
    s.munge_socket = daemon_test::PrivateMunge::get().socket().c_str();
    s.connect_timeout_ms = 2000;
    s.io_timeout_ms = 2000;
    return s;
}

// Gives an empty text when another user's credential is wanted but the test does not run as root;
// the caller then skips that check.
std::string credential(const std::string& payload, bool as_nobody = false) {
    const std::string sock = daemon_test::PrivateMunge::get().socket();
    if (as_nobody) {
        if (::geteuid() != 0) return "";
        // Munge records the uid of the process that asks for a credential, so another user's
        // credential needs a process running under that uid. The payload stands in single quotes
        // and must not contain one.
        return run_command("setpriv --reuid=65534 --regid=65534 --clear-groups munge -S '" + sock + "' -s '" +
                           payload + "' 2>/dev/null");
    }
    std::string cred, err;
    EXPECT_TRUE(MungeCredential::encode(sock.c_str(), payload, cred, err)) << err;
    return cred;
}

// The bytes of one notice: the marker, then the record.
std::vector<unsigned char> notice(const std::string& cred, const std::string& step, bool marker = true) {
    std::vector<unsigned char> out;
    // The marker is put in front as raw bytes, outside the stream's record. Without it, the
    // listener answers NO_MARKER.
    if (marker) out.assign(step_notice::kMarker, step_notice::kMarker + step_notice::kMarkerLength);
    MemoryFileDesc mem;
    QxStream s(&mem);
    s.encode();
    string c(cred.c_str()), id(step.c_str());
    // The credential comes first, then the step id. The record has to be ended before the bytes
    // are copied out of mem.
    EXPECT_TRUE(s.route(c) && s.route(id) && s.endofrecord(1));
    out.insert(out.end(), mem.output().begin(), mem.output().end());
    return out;
}

TEST(StepNoticeJudge, OnlyGenuineNoticesOfTheJobCount) {
    REQUIRE_MUNGE();
    StepNoticeListener l(settings());
    l.expect_job("h1.7");
    const std::string good = credential(step_notice::payload_for("h1.7.0"));
    struct Case {
        const char* name;
        std::vector<unsigned char> data;
        const char* peer;
        int verdict;
    };
    std::vector<unsigned char> bare(step_notice::kMarker, step_notice::kMarker + step_notice::kMarkerLength);
    // The order of the cases matters, as they share one listener. The genuine notice uses up its
    // credential, so the same bytes again give BAD_CREDENTIAL, whereas a fresh credential for
    // h1.7.0 passes that check and ends at OTHER_JOB because the step is already counted. The id
    // h1.70.0 begins with the text "h1.7" and still belongs to another job, so comparing bare
    // prefixes would be wrong.
    const Case kCases[] = {
        {"nothing", {}, "127.0.0.1", StepNoticeListener::NO_MARKER},
        {"no marker", notice(good, "h1.7.0", false), "127.0.0.1", StepNoticeListener::NO_MARKER},
        {"the marker alone", bare, "127.0.0.1", StepNoticeListener::MALFORMED},
        {"a forged credential", notice("MUNGE:bogus:", "h1.7.0"), "127.0.0.1", StepNoticeListener::BAD_CREDENTIAL},
        {"a credential for another step", notice(credential(step_notice::payload_for("h1.7.1")), "h1.7.0"),
         "127.0.0.1", StepNoticeListener::BAD_CREDENTIAL},
        {"an unconfigured machine", notice(credential(step_notice::payload_for("h1.7.0")), "h1.7.0"), "10.9.9.9",
         StepNoticeListener::NOT_A_MACHINE},
        {"a step of another job", notice(credential(step_notice::payload_for("h1.70.0")), "h1.70.0"), "127.0.0.1",
         StepNoticeListener::OTHER_JOB},
        {"the genuine notice", notice(good, "h1.7.0"), "127.0.0.1", StepNoticeListener::COUNTED},
        {"the same notice again", notice(good, "h1.7.0"), "127.0.0.1", StepNoticeListener::BAD_CREDENTIAL},
        {"the same step again", notice(credential(step_notice::payload_for("h1.7.0")), "h1.7.0"), "127.0.0.1",
         StepNoticeListener::OTHER_JOB},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(l.judge(c.data, c.peer, nullptr), c.verdict);
    }
    EXPECT_EQ(l.counted(), std::vector<std::string>{"h1.7.0"});

    const std::string nobody = credential(step_notice::payload_for("h1.7.1"), true);
    // GTEST_SKIP leaves the test at this point, after all the cases above have run.
    if (nobody.empty()) GTEST_SKIP() << "a credential of another user needs root";
    // Step h1.7.1 has not been counted yet and the credential is made for it, so only the user
    // behind the credential is left as a reason to refuse.
    EXPECT_EQ(l.judge(notice(nobody, "h1.7.1"), "127.0.0.1", nullptr), StepNoticeListener::NOT_A_DAEMON);
}

TEST(StepNoticeLoopback, NoticesAreReadToTheirEndAndNoneIsLostBeforeTheWait) {
    REQUIRE_MUNGE();
    DaemonSettings s = settings();
    StepNoticeListener l(s);
    ASSERT_TRUE(l.ok()) << l.why();
    ASSERT_FALSE(l.address().empty());
    const std::string here = "127.0.0.1:" + std::to_string(l.port());

    // Sent before anybody waits: the backlog keeps it.
    string why;
    ASSERT_EQ(step_notice::send(here.c_str(), "h1.8.0", s, why), 0) << why.c_str();
    // The job is named after the notice was sent: it is compared when the notice is read, not when
    // it arrives.
    l.expect_job("h1.8");
    std::string step;
    EXPECT_EQ(l.acceptOne(2000, &step), StepNoticeListener::COUNTED);
    EXPECT_EQ(step, "h1.8.0");

    // A peer that only sends the marker is not believed.
    std::thread liar([&] {
        // A failed connection just ends the thread; acceptOne() then reports something other than
        // the expected verdict, and the test fails there.
        std::string err;
        int fd = net::connect_tcp("127.0.0.1", l.port(), 2000, err);
        if (fd < 0) return;
        (void)::write(fd, step_notice::kMarker, step_notice::kMarkerLength);
        ::close(fd);
    });
    EXPECT_EQ(l.acceptOne(2000), StepNoticeListener::MALFORMED);
    liar.join();

    // A notice that arrives in pieces is read whole.
    std::vector<unsigned char> bytes = notice(credential(step_notice::payload_for("h1.8.1")), "h1.8.1");
    std::thread slow([&] {
        std::string err;
        int fd = net::connect_tcp("127.0.0.1", l.port(), 2000, err);
        if (fd < 0) return;
        // Pieces of 7 bytes, the last one shorter: 16 bytes would go out as 7, 7 and 2. The thread
        // reads bytes by reference, so it is joined before the vector goes away.
        for (size_t at = 0; at < bytes.size(); at += 7) {
            (void)::write(fd, bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    });
    EXPECT_EQ(l.acceptOne(2000, &step), StepNoticeListener::COUNTED);
    EXPECT_EQ(step, "h1.8.1");
    slow.join();
    EXPECT_EQ(l.acceptOne(50), -1);   // nothing else came
}

TEST(StepNoticeSender, EachEndedStepWithAnAddressIsNoticedOnce) {
    REQUIRE_MUNGE();
    DaemonSettings s = settings();
    // notify_ended_steps() is given only the job, so the settings are installed for the whole
    // process and replaced by default ones at the end.
    DaemonSettings::install(s);
    StepNoticeListener l(s);
    ASSERT_TRUE(l.ok()) << l.why();
    const std::string here = "127.0.0.1:" + std::to_string(l.port());
    // Each step is noticed once per process: every run uses a job of its own.
    static int run = 0;
    const std::string id = "h2." + std::to_string(++run);
    l.expect_job(id);

    Job* job = Job::allocate();
    job->get_ref("test");
    job->id = id.c_str();
    // Only step 0 meets both conditions. Step 1 has an address but is still running; step 2 has
    // ended but has no address.
    const int states[] = {Step::COMPLETED, Step::RUNNING, Step::REMOVED};
    for (int i = 0; i < 3; ++i) {
        Step* st = Step::allocate();
        st->id = (id + "." + std::to_string(i)).c_str();
        st->state = states[i];
        st->stepVars()->notify_address = i == 2 ? "" : here.c_str();   // the removed step asked for nothing
        job->addStep(st);
    }
    step_notice::notify_ended_steps(*job);
    step_notice::notify_ended_steps(*job);   // a second commit of the same states
    step_notice::drain_for_tests();
    std::string step;
    EXPECT_EQ(l.acceptOne(2000, &step), StepNoticeListener::COUNTED);
    EXPECT_EQ(step, id + ".0");
    // Running into the timeout shows that nothing more came: no second notice for step 0, and none
    // for the other two. A repeated notice would give some verdict instead of -1.
    EXPECT_EQ(l.acceptOne(100), -1);
    job->rel_ref("test");
    DaemonSettings::install(DaemonSettings());
}

}  // namespace
