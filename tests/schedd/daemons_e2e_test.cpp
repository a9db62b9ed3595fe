// End to end: the real Quorx_schedd and Quorx_startd on loopback, with this test as their negotiator.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/Files.h"
#include "support/Ports.h"
#include "daemon/DaemonTestUtil.h"
#include "job/model/ModelFactory.h"
#include "job/machine/MachineGroup.h"
#include "job/machine/QxMachine.h"
#include "job/reservation/Reservation.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "stream/Element.h"
#include "stream/Vector.h"

namespace {

using daemon_test::own_credential;

// What the stand-in negotiator heard: one line per transaction,
// "number field field ...".
class Heard {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(line);
        cv_.notify_all();
    }
    // Waits until a line starting with `prefix` arrives (at most 10 s, so a
    // broken daemon fails the test instead of hanging it).
    bool wait_for(const std::string& prefix, std::string* line = nullptr) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::seconds(10), [&] {
            for (const std::string& l : lines_)
                if (l.rfind(prefix, 0) == 0) {
                    if (line) *line = l;
                    return true;
                }
            return false;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }
    // Where the first line starting with `prefix` stands; -1 when none.
    int index_of(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        return -1;
    }
    int count_of(const std::string& prefix) {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (const std::string& l : lines_) n += l.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

Heard& heard() {
    static Heard* h = new Heard;
    return *h;
}

// While set, the stand-in negotiator ends every JobNew and step report
// unread and unanswered, as a negotiator that refuses connections does.
std::atomic<bool> g_refusing{false};

// Reads what each daemon report carries and answers where the negotiator does.
class FakeNegotiatorCommand : public InboundTransAction {
public:
    FakeNegotiatorCommand(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
    void do_command() override {
        QxStream& s = *stream;
        int number = s.route_flag & 0xFFFFFF;
        std::ostringstream line;
        line << number;
        bool answer = true;
        if (g_refusing.load() && number != 20 && number != 22 && number != 23) {
            status = 0;
            return;
        }
        switch (number) {
        case 22: case 24: case 27:
            answer = false;
            break;
        case 20: case 23: {
            Element* e = nullptr;
            int ok = 1;
            if (number == 20) {   // a startd's report opens with its machine-group instance
                ok = Element::route_decode(s, e) && dynamic_cast<QxMachineGroupInstance*>(e) != nullptr;
                if (!ok) line << " no instance";
                if (e) Element::dispose(e);
                e = nullptr;
            }
            status = ok && Element::route_decode(s, e);
            if (auto* m = dynamic_cast<QxMachine*>(e)) line << " " << m->name().c_str() << " cpus=" << m->cpus;
            if (e) Element::dispose(e);
            answer = false;
            break;
        }
        case 7:
            for (;;) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e) || e == nullptr) {
                    status = 0;
                    return;
                }
                bool end = e->type() == QX_INTEGER;
                if (auto* j = dynamic_cast<Job*>(e)) line << " " << j->id.c_str();
                Element::dispose(e);
                if (end) break;
            }
            break;
        case 132: {   // the schedd's reservations; none goes back, then its acknowledgement
            for (;;) {
                Element* e = nullptr;
                if (!Element::route_decode(s, e) || e == nullptr) {
                    status = 0;
                    return;
                }
                const bool end = e->type() == QX_INTEGER;
                if (auto* r = dynamic_cast<Reservation*>(e)) line << " " << r->reservation_id.c_str();
                Element::dispose(e);
                if (end) break;
            }
            s.encode();
            Element* end = Element::allocate_int(-1);
            int ack = -1;
            status = s.skiprecord() && Element::route_encode(s, end) && s.endofrecord(TRUE);
            end->deallocate();
            s.decode();
            status = status && s.route(ack) && s.skiprecord();
            line << " ack=" << ack;
            heard().add(line.str());
            return;
        }
        case 90: {
            string id;
            int type = 0;
            status = s.route(id) && s.route(type);
            line << " " << id.c_str() << " " << type;
            break;
        }
        default: {   // the step reports
            string id, machine;
            int dispatch = 0, value = 0;
            status = s.route(id);
            line << " " << id.c_str();
            if (number != 114) status = status && s.route(dispatch), line << " " << dispatch;
            if (number == 10 || number == 12) status = status && s.route(value), line << " " << value;
            if (number == 11) status = status && s.route(machine), line << " " << machine.c_str();
            string why;   // a held step's reason, when the schedd gives one
            if (number == 12 && value && s.route(why)) line << " " << why.c_str();
        }
        }
        heard().add(line.str());
        if (answer) {
            s.encode();
            int one = 1;
            status = s.route(one) && s.endofrecord(TRUE);
        }
    }
};

class FakeNegotiator : public QxNetProcess {
public:
    FakeNegotiator(int port, int collector) : port_(port), collector_(collector) {}
    int initialize(int argc, char** argv) override {
        int rc = QxNetProcess::initialize(argc, argv);
        for (int n : {7, 8, 9, 10, 11, 12, 20, 22, 23, 24, 27, 90, 114, 132})
            commandTable().set(n, "Report", CommandDriver<FakeNegotiatorCommand>::run);
        return rc;
    }
    void set_sigs() override { NetProcess::set_sigs(); }
    int startThreads() override {
        streamListener().port = port_;
        collector_listener_.port = collector_;
        bool ok = startStreamConnectionThread(&streamListener()) == 0 &&
                  startStreamConnectionThread(&collector_listener_) == 0;
        started_.set_value(ok);
        return 0;
    }
    bool run() {
        runner_ = std::thread([this] { main(0, nullptr); });
        return started_.get_future().get();
    }
    ~FakeNegotiator() override {
        shutdown();
        if (runner_.joinable()) runner_.join();
    }

private:
    int port_, collector_;
    InetListenInfo collector_listener_;
    std::promise<bool> started_;
    std::thread runner_;
};

using qxtest::read_file;

class DaemonsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        register_model_allocators();
        char tmpl[] = "/tmp/qx-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
        passwd* pw = ::getpwuid(::geteuid());
        ASSERT_NE(pw, nullptr);
        for (int* p : {&neg_port_, &col_port_, &schedd_port_, &startd_port_}) *p = qxtest::reserve_port();
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << pw->pw_name << "\nQuorxConfig = cluster.cfg\n";
        std::ofstream(dir_ + "/cluster.cfg")
            << "COMM = " << dir_ << "\nCENTRAL_MANAGER_LIST = localhost\nQUORX_ADMIN = " << pw->pw_name << "\n"
            << "NEGOTIATOR_STREAM_PORT = " << neg_port_ << "\nNEGOTIATOR_COLLECTOR_PORT = " << col_port_ << "\n"
            << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\nSTARTD_STREAM_PORT = " << startd_port_ << "\n"
            << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSTARTD_LOG = " << dir_ << "/StartdLog\n"
            << "SCHEDD_DEBUG = D_ALWAYS D_QUEUES\nSTARTD_DEBUG = D_ALWAYS D_QUEUES\n"
            << "localhost: type = machine\n"
            << "sim1: type = machine\n    resources = ConsumableCpus(4) ConsumableMemory(2 gb)\n";

        DaemonSettings s;
        s.local_machine = "localhost";
        s.machines.push_back({"localhost", {"127.0.0.1"}});
        s.central_managers = {"localhost"};
        s.daemon_user = pw->pw_name;
        s.munge_socket = daemon_test::PrivateMunge::get().socket().c_str();
        s.retry_interval_ms = 100;
        negotiator_ = std::make_unique<FakeNegotiator>(neg_port_, col_port_);
        negotiator_->applySettings(s);
        ASSERT_TRUE(negotiator_->run());
        heard().clear();
    }

    void TearDown() override {
        g_refusing = false;
        for (pid_t p : {schedd_, startd_}) stop(p);
        negotiator_.reset();
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "logs kept in %s\n", dir_.c_str());
    }

    pid_t spawn(const char* program, std::vector<std::string> extra) {
        std::vector<std::string> args{program, "-f", "-c", dir_};
        args.insert(args.end(), extra.begin(), extra.end());
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QUORX_CONFIG", (dir_ + "/Quorx.cfg").c_str(), 1);
            ::setenv("QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket().c_str(), 1);
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::freopen((dir_ + "/" + std::string(extra.empty() ? "out" : "out2") + ".txt").c_str(), "a", stderr);
            ::execv(program, argv.data());
            _exit(127);
        }
        return pid;
    }

    // Stops a daemon by its pid; its exit status.
    int stop(pid_t& pid, int sig = SIGTERM) {
        if (pid <= 0) return -1;
        ::kill(pid, sig);
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
        return st;
    }

    // One transaction as a client: the opening, `body`, then `reply` reads the answer.
    bool call(int number, const std::function<bool(QxStream&)>& body, const std::function<bool(QxStream&)>& reply) {
        int fd = daemon_test::connect_unix(dir_ + "/schedd.localhost");
        if (fd < 0) return false;
        FileDesc conn(fd);
        QxStream s(&conn);
        s.encode();
        TransactionHeader h;
        h.number = number;
        h.credential = own_credential(number);
        if (!h.route(s) || !body(s) || !s.endofrecord(TRUE)) return false;
        s.decode();
        return reply(s);
    }

    bool wait_for_socket(const std::string& path) {
        for (int i = 0; i < 500; ++i) {
            if (::access(path.c_str(), F_OK) == 0) return true;
            ::usleep(10000);
        }
        return false;
    }

    // A one-step job running `program args` in the test directory.
    Job* job(const char* program, const char* args) {
        Job* j = Job::allocate();
        Step* s = Step::allocate();
        s->stepVars()->initial_dir = dir_.c_str();
        s->stepVars()->output_file = "job.out";
        Node* n = new Node;
        Task* t = new Task;
        t->task_vars.executable = program;
        t->task_vars.exec_args = args;
        n->tasks.append(t);
        s->nodes.append(n);
        j->addStep(s);
        j->get_ref("test");
        return j;
    }

    std::string submit(Job* j) {
        std::string id;
        int rc = -9;
        EXPECT_TRUE(call(
            303, [&](QxStream& s) { return Element::route_encode(s, j) != 0; },
            [&](QxStream& s) {
                string jid, host, msg;
                int number = 0;
                bool ok = s.route(rc) && s.route(jid) && s.route(number) && s.route(host) && s.route(msg);
                id = jid.c_str();
                return ok;
            }));
        EXPECT_EQ(rc, 0);
        j->rel_ref("test");
        return id;
    }

    int start(const std::string& step_id, const char* machine, int dispatch) {
        Step* order = Step::allocate();
        order->id = step_id.c_str();
        order->dispatch_time = dispatch;
        order->machine_names.insert(string(machine));
        int ack = -1;
        EXPECT_TRUE(call(
            3,
            [&](QxStream& s) {
                string id(step_id.c_str());
                return s.route(id) && Element::route_encode(s, order);
            },
            [&](QxStream& s) { return s.route(ack) != 0; }));
        Element::dispose(order);
        return ack;
    }

    // 2 MachineDown for `step_id` on `machine`; the schedd's answer.
    int machine_down(const std::string& step_id, const char* machine) {
        int ack = -1;
        Vector<string> names(0, 1);
        names.insert(string(machine));
        EXPECT_TRUE(call(
            2,
            [&](QxStream& s) {
                Element* id = Element::allocate_string(string(step_id.c_str()));
                Element* list = Element::allocate_array(QX_STRING, names);
                const bool ok = Element::route_encode(s, id) && Element::route_encode(s, list);
                id->deallocate();
                list->deallocate();
                return ok;
            },
            [&](QxStream& s) { return s.route(ack) != 0; }));
        return ack;
    }
    // 126 JobBind: the step's reservation id and binding method; the schedd's answer.
    int job_bind(const std::string& step_id, const char* reservation, int method) {
        int ack = -1;
        EXPECT_TRUE(call(
            126,
            [&](QxStream& s) {
                string id(step_id.c_str()), r(reservation);
                return s.route(id) && s.route(r) && s.route(method);
            },
            [&](QxStream& s) { return s.route(ack) != 0; }));
        return ack;
    }
    // 25 SendAllJobs: each job the schedd sends, in order, handed to `each`.
    void send_all_jobs(const std::function<void(Job&)>& each) {
        EXPECT_TRUE(call(
            25, [](QxStream&) { return true; },
            [&](QxStream& s) {
                for (;;) {
                    Element* e = nullptr;
                    if (!Element::route_decode(s, e) || e == nullptr) return false;
                    const bool end = e->type() == QX_INTEGER;
                    if (auto* j = dynamic_cast<Job*>(e)) each(*j);
                    Element::dispose(e);
                    if (end) return true;
                }
            }));
    }
    // The ids of the jobs the schedd sends.
    std::vector<std::string> send_all() {
        std::vector<std::string> ids;
        send_all_jobs([&](Job& j) { ids.push_back(j.id.c_str()); });
        return ids;
    }
    // Each sent step's id, reservation id and binding method.
    std::vector<std::string> send_all_bindings() {
        std::vector<std::string> out;
        send_all_jobs([&](Job& j) {
            UiLink<Step>* c = nullptr;
            for (Step* st = j.getFirstStep(c); st; st = j.getNextStep(c))
                out.push_back(std::string(st->id.c_str()) + " " + st->reservation_id.c_str() + " " +
                              std::to_string(st->binding_method));
        });
        return out;
    }

    // 124 ChangeReservation with the whole reservation; the schedd's answer.
    int change_reservation(Reservation* r) {
        int ack = -9;
        EXPECT_TRUE(call(
            124, [&](QxStream& s) { return Element::route_encode(s, r) != 0; },
            [&](QxStream& s) { return s.route(ack) != 0; }));
        return ack;
    }
    // 125 RemoveReservation: id, actual end time, type, occurrences; the schedd's answer.
    int remove_reservation(const char* id, int type, std::vector<int> occurrences) {
        int ack = -9;
        Vector<int> list(0, 5);
        for (int n : occurrences) list.insert(n);
        EXPECT_TRUE(call(
            125,
            [&](QxStream& s) {
                string rid(id);
                int end = 1700000999;
                return s.route(rid) && s.route(end) && s.route(type) && list.route(s);
            },
            [&](QxStream& s) { return s.route(ack) != 0; }));
        return ack;
    }
    // 131 SendAllReservations: "id:update count" of each the schedd sends;
    // `answer` goes back as the negotiator's newer copies.
    std::vector<std::string> send_all_reservations(std::vector<Reservation*> answer = {}) {
        std::vector<std::string> out;
        EXPECT_TRUE(call(
            131, [](QxStream&) { return true; },
            [&](QxStream& s) {
                for (;;) {
                    Element* e = nullptr;
                    if (!Element::route_decode(s, e) || e == nullptr) return false;
                    const bool end = e->type() == QX_INTEGER;
                    if (auto* r = dynamic_cast<Reservation*>(e))
                        out.push_back(std::string(r->reservation_id.c_str()) + ":" + std::to_string(r->update_count));
                    Element::dispose(e);
                    if (end) break;
                }
                if (!s.skiprecord()) return false;
                s.encode();
                bool ok = true;
                for (Reservation* r : answer) ok = ok && Element::route_encode(s, r);
                Element* end = Element::allocate_int(-1);
                ok = ok && Element::route_encode(s, end) && s.endofrecord(TRUE);
                end->deallocate();
                return ok;
            }));
        for (Reservation* r : answer) r->rel_ref("test");
        return out;
    }
    static Reservation* reservation(const char* id, int update_count) {
        auto* r = new Reservation;
        r->reservation_id = id;
        r->owner = "alice";
        r->schedd_host = "localhost";
        r->start_time = 2000000000;
        r->duration = 600;
        r->update_count = update_count;
        r->reserved_nodes.insert(string("sim1"));
        r->get_ref("test");
        return r;
    }
    void restart_schedd(int sig) {
        stop(schedd_, sig);
        ::unlink((dir_ + "/schedd.localhost").c_str());
        schedd_ = spawn(QX_SCHEDD_BIN, {});
        ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    }

    std::string dir_;
    int neg_port_ = 0, col_port_ = 0, schedd_port_ = 0, startd_port_ = 0;
    std::unique_ptr<FakeNegotiator> negotiator_;
    pid_t schedd_ = -1, startd_ = -1;
};

// A job is submitted, started by the negotiator's order, runs as a real
// process and is reported completed with its dispatch time; the schedd and
// the startd announce themselves and say goodbye when stopped by their pids.
TEST_F(DaemonsEndToEnd, JobRunsFromSubmissionToCompletion) {
    startd_ = spawn(QX_STARTD_BIN, {"-M", "sim1", "-u", "60"});
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(heard().wait_for("22"));
    ASSERT_TRUE(heard().wait_for("20 localhost"));
    ASSERT_TRUE(heard().wait_for("20 sim1 cpus=4"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/startd.sim1"));

    std::ofstream(dir_ + "/run.sh") << "#!/bin/sh\necho \"ran $QX_STEP_ID $1\"\nexit 3\n";
    ::chmod((dir_ + "/run.sh").c_str(), 0755);
    std::string id = submit(job((dir_ + "/run.sh").c_str(), "hello"));
    ASSERT_EQ(id, "localhost.1");
    ASSERT_TRUE(heard().wait_for("7 localhost.1"));

    EXPECT_EQ(start("localhost.1.0", "localhost", 1700000123), 1);
    EXPECT_TRUE(heard().wait_for("114 localhost.1.0"));
    EXPECT_TRUE(heard().wait_for("9 localhost.1.0 1700000123"));
    std::string done;
    ASSERT_TRUE(heard().wait_for("10 localhost.1.0", &done));
    EXPECT_EQ(done, "10 localhost.1.0 1700000123 " + std::to_string(3 << 8)) << "dispatch time and wait status";
    EXPECT_EQ(read_file(dir_ + "/job.out"), "ran localhost.1.0 hello\n");
    EXPECT_EQ(start("localhost.1.0", "localhost", 1700000124), 0) << "a finished step is not started again";

    // A simulated machine "runs" a step for the seconds it asks for.
    std::string sim = submit(job("/bin/sleep", "0.2"));
    ASSERT_TRUE(heard().wait_for("7 " + sim));
    EXPECT_EQ(start(sim + ".0", "sim1", 1700000200), 1);
    EXPECT_TRUE(heard().wait_for("10 " + sim + ".0 1700000200 0"));

    EXPECT_EQ(stop(schedd_), 0);
    EXPECT_EQ(stop(startd_), 0);
    EXPECT_TRUE(heard().wait_for("24"));
    EXPECT_TRUE(heard().wait_for("27"));
}

// A submitted job survives a SIGKILL of the schedd: the restarted schedd
// has it, and a start that every machine would refuse (the program is
// missing) is reported as a hold with the reason, not as a rejection.
TEST_F(DaemonsEndToEnd, SubmittedJobSurvivesSigkillAndStartOfAMissingProgramIsHeld) {
    startd_ = spawn(QX_STARTD_BIN, {"-u", "60"});
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/startd.localhost"));
    Job* j = job("/nonexistent/program", "");
    std::string id = submit(j);
    ASSERT_FALSE(id.empty());
    stop(schedd_, SIGKILL);
    ::unlink((dir_ + "/schedd.localhost").c_str());
    heard().clear();
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(heard().wait_for("22"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    EXPECT_EQ(start(id + ".0", "localhost", 1700000300), 1) << "the restarted schedd knows the step";
    EXPECT_TRUE(heard().wait_for("12 " + id + ".0 1700000300 1 The step cannot start: cannot run the program "
                                 "/nonexistent/program: No such file or directory (on localhost)"));
}

// The negotiator binds a step to a reservation and later unbinds it: each
// is kept by the schedd across a kill -9 and sent back with the jobs; a
// step the schedd does not have is refused.
TEST_F(DaemonsEndToEnd, AStepsReservationBindingIsKeptAcrossARestart) {
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    const std::string id = submit(job("/bin/true", ""));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(job_bind(id + ".0", "localhost.4.r", 4), 1);
    EXPECT_EQ(job_bind("localhost.99.0", "localhost.4.r", 4), 0);

    stop(schedd_, SIGKILL);
    ::unlink((dir_ + "/schedd.localhost").c_str());
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    EXPECT_EQ(send_all_bindings(), (std::vector<std::string>{id + ".0 localhost.4.r 4"}));

    EXPECT_EQ(job_bind(id + ".0", "", 4), 1);
    EXPECT_EQ(send_all_bindings(), (std::vector<std::string>{id + ".0  4"}));
}

// Reports the negotiator refuses were given up after three tries, so jobs
// submitted meanwhile never reached it: they wait, in their order, until it
// takes them, the series is logged once, and a full resend follows it.
TEST_F(DaemonsEndToEnd, ReportsTheNegotiatorRefusesWaitInOrderAndAResendFollows) {
    startd_ = spawn(QX_STARTD_BIN, {"-u", "60"});
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(heard().wait_for("22"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    heard().clear();
    g_refusing = true;
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(submit(job("/bin/true", "")));
    // Well past three retries of each (100 ms, then doubling).
    std::this_thread::sleep_for(std::chrono::seconds(4));
    g_refusing = false;
    for (const std::string& id : ids)
        ASSERT_TRUE(heard().wait_for("7 " + id)) << id << "\n" << read_file(dir_ + "/ScheddLog");
    EXPECT_LT(heard().index_of("7 " + ids[0]), heard().index_of("7 " + ids[1]));
    EXPECT_LT(heard().index_of("7 " + ids[1]), heard().index_of("7 " + ids[2]));
    ASSERT_TRUE(heard().wait_for("22")) << "no resend asked for after the loss";
    EXPECT_EQ(send_all(), ids);
    const std::string log = read_file(dir_ + "/ScheddLog");
    const auto lines = [&](const std::string& text) {
        int n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines("reports to it are kept and retried in order"), 1) << log;
    EXPECT_EQ(lines("The negotiator takes reports again"), 1) << log;
    EXPECT_EQ(lines("Reconciled with the negotiator: 3 job(s) sent again"), 1) << log;
}

// MachineDown names a step the schedd does not run (never started, or
// unknown here: ended and gone): the schedd answers it with a full resend
// (22), once until the negotiator has asked for the jobs; for a running
// step it checks the step on the machine instead.
TEST_F(DaemonsEndToEnd, MachineDownForAStepThatDoesNotRunHereAsksForAResend) {
    startd_ = spawn(QX_STARTD_BIN, {"-u", "60"});
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(heard().wait_for("22"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/startd.localhost"));
    const std::string idle = submit(job("/bin/true", ""));
    const std::string running = submit(job("/bin/sleep", "30"));
    ASSERT_TRUE(heard().wait_for("7 " + running));
    EXPECT_EQ(start(running + ".0", "localhost", 1700000400), 1);
    ASSERT_TRUE(heard().wait_for("9 " + running + ".0 1700000400"));
    send_all();   // the start-up's resend, if one was asked

    struct Case {
        const char* name;
        std::string step;
        bool resend;
    };
    const Case cases[] = {
        {"running here", running + ".0", false},
        {"never started", idle + ".0", true},
        {"unknown here", "localhost.99.0", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard().clear();
        EXPECT_EQ(machine_down(c.step, "localhost"), 1);
        if (c.resend) {
            EXPECT_TRUE(heard().wait_for("22"));
            // Asked once: a second word before the negotiator asked for the jobs adds none.
            EXPECT_EQ(machine_down(c.step, "localhost"), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(heard().count_of("22"), 1);
            const std::vector<std::string> jobs = send_all();
            EXPECT_EQ(jobs, (std::vector<std::string>{idle, running}));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(heard().count_of("22"), 0);
        }
    }
    const std::string log = read_file(dir_ + "/ScheddLog");
    EXPECT_NE(log.find("Step " + running + ".0 on localhost: its start is ordered again"), std::string::npos) << log;
    EXPECT_NE(log.find("Reconciling with the negotiator (MachineDown for step localhost.99.0, which does not run "
                       "here)"),
              std::string::npos)
        << log;
}

// A resend the schedd asks for while the negotiator is busy with another
// send-all is dropped there; once the negotiator enables the queue (118)
// without having asked for the jobs, the schedd asks again, and not after
// the jobs were asked for.
TEST_F(DaemonsEndToEnd, AResetTheNegotiatorDroppedIsAskedAgainWhenItEnablesTheQueue) {
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(heard().wait_for("22"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    send_all();   // the start-up's resend
    const auto enable_queue = [&] {
        int ack = -1;
        EXPECT_TRUE(call(118, [](QxStream&) { return true; }, [&](QxStream& s) { return s.route(ack) != 0; }));
        return ack;
    };
    EXPECT_EQ(enable_queue(), 1);
    heard().clear();
    EXPECT_EQ(machine_down("localhost.99.0", "localhost"), 1);
    ASSERT_TRUE(heard().wait_for("22"));
    EXPECT_EQ(enable_queue(), 1);   // the negotiator dropped that reset
    EXPECT_TRUE(qxtest::eventually([&] { return heard().count_of("22") == 2; }, 10)) << read_file(dir_ + "/ScheddLog");
    send_all();
    EXPECT_EQ(enable_queue(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(heard().count_of("22"), 2);
}

// A step that ends while the negotiator refuses its reports leaves the job
// table, but a send-all meanwhile still carries the job with the step's
// end: a negotiator that missed the step would end it as Terminated. Once
// the end is taken the job is sent no more.
TEST_F(DaemonsEndToEnd, AnEndNotYetTakenIsSentWithTheJobs) {
    startd_ = spawn(QX_STARTD_BIN, {"-u", "60"});
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(heard().wait_for("22"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    ASSERT_TRUE(wait_for_socket(dir_ + "/startd.localhost"));
    send_all();   // the start-up's resend
    const auto terminate = [&](const std::string& step_id) {
        int ack = -1;
        EXPECT_TRUE(call(
            133,
            [&](QxStream& s) {
                string id(step_id.c_str()), who("test");
                int type = 0;
                return s.route(id) && s.route(who) && s.route(type);
            },
            [&](QxStream& s) { return s.route(ack) != 0; }));
        return ack;
    };
    const auto sent_states = [&] {
        std::map<std::string, int> out;
        send_all_jobs([&](Job& j) {
            UiLink<Step>* c = nullptr;
            for (Step* st = j.getFirstStep(c); st; st = j.getNextStep(c)) out[st->id.c_str()] = st->state;
        });
        return out;
    };
    struct Case {
        const char* name;
        const char* args;   // of /bin/sleep
        bool remove;
        int report;
        int state;
    };
    const Case cases[] = {
        {"completed", "1", false, 10, Step::COMPLETED},
        {"removed", "30", true, 8, Step::REMOVED},
    };
    int dispatch = 1700000500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string step = submit(job("/bin/sleep", c.args)) + ".0";
        ASSERT_TRUE(heard().wait_for("7 " + step.substr(0, step.size() - 2)));
        ASSERT_EQ(start(step, "localhost", ++dispatch), 1);
        ASSERT_TRUE(heard().wait_for("9 " + step + " " + std::to_string(dispatch)));
        g_refusing = true;
        if (c.remove) {
            EXPECT_EQ(terminate(step), 1);
        }
        const std::string ended = "Step " + step + " is " + Step::stateName(c.state);
        ASSERT_TRUE(qxtest::eventually(
            [&] { return read_file(dir_ + "/ScheddLog").find(ended) != std::string::npos; }, 10));
        const std::map<std::string, int> owed = sent_states();
        ASSERT_EQ(owed.count(step), 1u) << "the ended job is left out while its end is owed";
        EXPECT_EQ(owed.at(step), c.state);
        g_refusing = false;
        ASSERT_TRUE(heard().wait_for(std::to_string(c.report) + " " + step + " " + std::to_string(dispatch)));
        EXPECT_TRUE(qxtest::eventually([&] { return sent_states().count(step) == 0; }, 10))
            << "the job is sent after its end was taken";
    }
}

}  // namespace

// The negotiator's reservation orders are kept across kill -9: 124 adds or
// replaces, 125 removes (one for an unknown id changes nothing and is
// acknowledged), 131 gets the list and gives newer copies back, and once the
// negotiator asks for every job the schedd opens 132 with its reservations.
TEST_F(DaemonsEndToEnd, ReservationOrdersAreKeptAcrossSigkillAndSynchronised) {
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    for (auto [id, count] : {std::pair{"localhost.1.r", 1}, {"localhost.2.r", 1}, {"localhost.1.r", 2}}) {
        Reservation* r = reservation(id, count);
        EXPECT_EQ(change_reservation(r), 1);
        r->rel_ref("test");
    }
    EXPECT_EQ(remove_reservation("localhost.2.r", 0, {}), 1);
    EXPECT_EQ(remove_reservation("localhost.9.r", 0, {}), 1) << "gone already";
    EXPECT_TRUE(read_file(dir_ + "/ScheddLog").find("no reservation localhost.9.r is kept here; nothing changed") !=
                std::string::npos);

    ASSERT_NO_FATAL_FAILURE(restart_schedd(SIGKILL));
    EXPECT_EQ(send_all_reservations({reservation("localhost.1.r", 5), reservation("localhost.3.r", 1)}),
              (std::vector<std::string>{"localhost.1.r:2"}));
    // 131 has no last answer: the schedd says when it has the copies.
    EXPECT_TRUE(qxtest::eventually(
        [&] { return read_file(dir_ + "/ScheddLog").find("received 2") != std::string::npos; }, 10));
    ASSERT_NO_FATAL_FAILURE(restart_schedd(SIGKILL));
    EXPECT_EQ(send_all_reservations(), (std::vector<std::string>{"localhost.1.r:5", "localhost.3.r:1"}))
        << "the negotiator's newer copies were kept";

    heard().clear();
    send_all();
    EXPECT_TRUE(heard().wait_for("132 localhost.1.r localhost.3.r ack=1"));
}

// A change waits for its group commit while a synchronisation may replace the
// same reservation with the negotiator's newer copy: the object of the change
// must outlive that replacement. Under the sanitizers this was a read of a
// freed reservation.
TEST_F(DaemonsEndToEnd, ChangesAndSynchronisationsOfOneReservationMayCross) {
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    constexpr int kRounds = 40;
    std::atomic<int> changed{0};
    std::thread changes([&] {
        for (int n = 1; n <= kRounds; ++n) {
            Reservation* r = reservation("localhost.1.r", n);
            changed += change_reservation(r) == 1;
            r->rel_ref("test");
        }
    });
    for (int n = 1; n <= kRounds; ++n) send_all_reservations({reservation("localhost.1.r", 1000 + n)});
    changes.join();
    EXPECT_EQ(changed.load(), kRounds);
    const std::vector<std::string> held = send_all_reservations();
    ASSERT_EQ(held.size(), 1u) << "the schedd is alive and holds the one reservation";
    EXPECT_EQ(held[0].rfind("localhost.1.r:", 0), 0u);
}

// A hold the job file asks for counts from the submission: its start is
// kept with the step, so the user hold time shown while it is held grows.
TEST_F(DaemonsEndToEnd, AHoldAskedAtSubmissionStartsThen) {
    schedd_ = spawn(QX_SCHEDD_BIN, {});
    ASSERT_TRUE(wait_for_socket(dir_ + "/schedd.localhost"));
    struct Case {
        const char* name;
        int flags;
        bool held;
    };
    const Case kCases[] = {{"user hold", Step::USER_HOLD, true},
                           {"system hold", Step::SYSTEM_HOLD, true},
                           {"no hold", 0, false}};
    std::map<std::string, const Case*> by_id;
    const int before = static_cast<int>(std::time(nullptr));
    for (const Case& c : kCases) {
        Job* j = job("/bin/true", "");
        UiLink<Step>* link = nullptr;
        j->getFirstStep(link)->flags |= c.flags;
        by_id[submit(j) + ".0"] = &c;
    }
    const int after = static_cast<int>(std::time(nullptr));
    int seen = 0;
    send_all_jobs([&](Job& j) {
        UiLink<Step>* link = nullptr;
        for (Step* st = j.getFirstStep(link); st; st = j.getNextStep(link)) {
            auto it = by_id.find(st->id.c_str());
            if (it == by_id.end()) continue;
            ++seen;
            SCOPED_TRACE(it->second->name);
            if (it->second->held) {
                EXPECT_GE(st->hold_start_time, before);
                EXPECT_LE(st->hold_start_time, after);
            } else {
                EXPECT_EQ(st->hold_start_time, 0);
            }
        }
    });
    EXPECT_EQ(seen, 3);
}
