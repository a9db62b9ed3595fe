// The dispatch cycle of a 1,000-machine negotiator with 10,000 queued steps while 10 clients query all jobs, answered by the negotiator or by Quorx_qryhelper.
//
// The negotiator is the synthetic cluster in this process, with its TCP
// listener for the clients and its Unix-domain listener for the helper's
// refresh. The helper is the real program; each client is a process of its
// own that sends what qxq sends for all jobs and reads the whole answer,
// all with a private credential service. Each figure is a dispatch cycle
// that starts 1,000 steps (the first four cycles of a fresh cluster), timed
// while the clients query; the clients and the helper are started, and
// have answered, before the cycles begin. Besides the wall time each row
// splits a cycle into the cycle thread's CPU time, its wait for a CPU on
// the run queue and the rest, the time it was blocked.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/ClusterPrograms.h"
#include "bench/SyntheticCluster.h"
#include "daemon/ListenInfo.h"
#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "job/cluster/CmdParms.h"
#include "stream/Element.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "log/Printer.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kSteps = 10000;
constexpr int kClients = 10;
// Each machine takes one more step per cycle, so the first four cycles of a
// cluster start 1,000 steps each; then a fresh cluster is built.
constexpr int kCyclesPerCluster = 4;
constexpr int kCycles = 12;

std::string build_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    for (int i = 0; i < 2; ++i) p = p.substr(0, p.rfind('/'));
    return p;
}

std::string source_dir() {
    std::string p = __FILE__;
    return p.substr(0, p.rfind("/bench/"));
}

// The private credential service, for the whole run.
class Munge {
public:
    Munge() {
        char tmpl[] = "/tmp/qx-qh-munge-XXXXXX";
        dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        ::chmod(dir_.c_str(), 0755);
        std::string cmd = source_dir() + "/scripts/munged-start " + dir_;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[64] = "";
            if (std::fgets(buf, sizeof buf, p)) pid_ = std::atoi(buf);
            ::pclose(p);
        }
    }
    ~Munge() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    std::string socket() const { return dir_ + "/munge.socket"; }
    bool up() const { return pid_ > 0; }

private:
    std::string dir_;
    int pid_ = -1;
};

Munge& munge() {
    static Munge m;
    return m;
}

// A client process: what qxq sends for all jobs, then the answer read and
// dropped until the answering daemon closes the connection. Never returns.
// QX_BENCH_OTHER_CPUS="first-last": the helper and the clients run on
// those CPUs only (the benchmark itself is pinned elsewhere by its caller,
// for example with taskset), to tell the hand-over's own cost from the
// contention for shared cores.
const char* other_cpus() { return ::getenv("QX_BENCH_OTHER_CPUS"); }

void pin_to_other_cpus() {
    const char* r = other_cpus();
    int first = 0, last = -1;
    if (r == nullptr || std::sscanf(r, "%d-%d", &first, &last) != 2 || first < 0 || last < first) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = first; c <= last && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
}

[[noreturn]] void client_loop(int port, std::atomic<int>* answered, bool niced) {
    if (niced) (void)::setpriority(PRIO_PROCESS, 0, 19);
    pin_to_other_cpus();
    QueryParms parms;
    parms.query_flags = 0x1;
    std::vector<char> buf(1 << 16);
    for (;;) {
        std::string err;
        int fd = net::connect_tcp("127.0.0.1", port, 5000, err);
        if (fd < 0) {
            ::usleep(10000);
            continue;
        }
        {
            FileDesc conn(fd);
            QxStream s(&conn);
            s.encode();
            TransactionHeader h;
            h.number = 31;
            bool ok = MungeCredential::encode(munge().socket().c_str(), TransactionHeader::payload_for(31),
                                              h.credential, err) &&
                      h.route(s) && Element::route_encode(s, &parms) && s.endofrecord(1);
            if (ok) {
                // Read and dropped in the kernel: the clients stand for
                // other hosts, whose copying is not this machine's work.
                while (::recv(fd, buf.data(), buf.size(), MSG_TRUNC) > 0) {
                }
                answered->fetch_add(1);
            }
        }
    }
}

// One negotiator and, when asked, its query helper.
class Setup {
public:
    // `niced`: the helper and the clients run at nice 19, below the cycle.
    Setup(bool helper, bool niced) : niced_(niced), cluster_(kMachines, kSteps) {
        cm& p = cluster_.process();
        DaemonSettings s = *DaemonSettings::current();
        s.munge_socket = munge().socket().c_str();
        DaemonSettings::install(s);
        ::setenv("QUORX_MUNGE_SOCKET", munge().socket().c_str(), 1);
        p.fillCommandTable();
        (void)p.startUnixConnectionThread();
        listener_.port = road::free_port();
        (void)p.startStreamConnectionThread(&listener_);
        comm_ = p.commDirectory().c_str();
        if (!helper) return;
        p.qryhelper_enabled = true;
        // The helper's own configuration: this machine as "localhost".
        std::ofstream(comm_ + "/Helper.cfg") << "QuorxConfig = helper.cfg\n";
        std::ofstream(comm_ + "/helper.cfg") << "COMM = " << comm_ << "\nLOG = " << comm_
                                             << "\nCENTRAL_MANAGER_LIST = localhost\nMACHINE_AUTHENTICATE = false\n"
                                             << "NEGOTIATOR_LOG = " << comm_ << "/HelperLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES\n"
                                             << "localhost: type = machine\n";
        programs_ = std::make_unique<road::ClusterPrograms>(comm_, munge().socket());
        std::vector<std::string> argv{build_dir() + "/cm/Quorx_qryhelper", "-c", comm_};
        if (niced_) argv.insert(argv.begin(), {"/usr/bin/nice", "-n", "19"});
        if (other_cpus()) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", other_cpus()});
        programs_->start(argv, "helper.out", "Helper.cfg");
        // Ready once its first copy holds every job.
        const std::string full = "Query copy replaced: " + std::to_string(kSteps) + " jobs";
        (void)road::eventually(
            [&] { return road::read_file(comm_ + "/HelperLog.qryhelper").find(full) != std::string::npos; }, 120);
    }
    ~Setup() {
        stop_clients();
        ::munmap(answered_, sizeof(std::atomic<int>));
        programs_.reset();
        cluster_.process().stopListening();
    }

    // Client processes, each querying all jobs over the negotiator's TCP
    // port in a loop and reading each answer to its end; returns once they
    // have been answered `answered_first` times in all.
    void start_clients(int n, int answered_first) {
        for (int i = 0; i < n; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) client_loop(listener_.port, answered_, niced_);
            if (pid > 0) clients_.push_back(pid);
        }
        (void)road::eventually([&] { return answered() >= answered_first; }, 300);
    }
    void stop_clients() {
        for (pid_t pid : clients_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        clients_.clear();
    }
    int answered() const { return answered_->load(); }

    void cycle() {
        cm& p = cluster_.process();
        p.processPendingWork();
        Scheduler* s = p.scheduler;
        s->steps_started = 0;
        s->steps_considered = 0;
        s->do_dispatching();
        considered_ = s->steps_considered;
        started_ = s->steps_started;
    }

    int considered() const { return considered_; }
    int started() const { return started_; }

private:
    bool niced_;
    bench_cluster::Cluster cluster_;
    std::string comm_;
    std::unique_ptr<road::ClusterPrograms> programs_;
    InetListenInfo listener_;
    std::vector<pid_t> clients_;
    // Counted by the client processes: shared memory.
    std::atomic<int>* answered_ = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    int considered_ = 0;
    int started_ = 0;
};

// The calling thread's CPU time and the time it waited on a run queue for a
// CPU, in nanoseconds: what is left of a cycle's wall time besides these
// two is time the cycle was blocked (on locks, above all). On a shared host
// the run-queue wait is other programs' doing, not the queries'.
struct ThreadTimes {
    double cpu_ns = 0, runq_ns = 0;
    static ThreadTimes now() {
        ThreadTimes t;
        if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
            unsigned long long cpu = 0, runq = 0;
            if (std::fscanf(f, "%llu %llu", &cpu, &runq) == 2) {
                t.cpu_ns = static_cast<double>(cpu);
                t.runq_ns = static_cast<double>(runq);
            }
            std::fclose(f);
        }
        return t;
    }
};

double wall_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void run(benchmark::State& state, bool helper, int clients, bool niced = false) {
    Printer::disablePrint();
    if (!munge().up()) {
        state.SkipWithError("no credential service (munged)");
        return;
    }
    std::unique_ptr<Setup> setup;
    int cycles_on_setup = 0, considered = 0, started = 0, during = 0;
    double cpu_ns = 0, runq_ns = 0, blocked_ns = 0;
    for (auto _ : state) {
        if (!setup || cycles_on_setup == kCyclesPerCluster) {
            state.PauseTiming();
            setup.reset();
            setup = std::make_unique<Setup>(helper, niced);
            if (clients > 0) setup->start_clients(clients, 2 * clients);
            cycles_on_setup = 0;
            state.ResumeTiming();
        }
        const int before = setup->answered();
        const ThreadTimes t0 = ThreadTimes::now();
        const double w0 = wall_ns();
        setup->cycle();
        const double w1 = wall_ns();
        const ThreadTimes t1 = ThreadTimes::now();
        state.PauseTiming();
        cpu_ns += t1.cpu_ns - t0.cpu_ns;
        runq_ns += t1.runq_ns - t0.runq_ns;
        blocked_ns += (w1 - w0) - (t1.cpu_ns - t0.cpu_ns) - (t1.runq_ns - t0.runq_ns);
        during += setup->answered() - before;
        considered += setup->considered();
        started += setup->started();
        ++cycles_on_setup;
        state.ResumeTiming();
    }
    setup.reset();
    state.counters["steps_considered"] = benchmark::Counter(considered, benchmark::Counter::kAvgIterations);
    state.counters["steps_started"] = benchmark::Counter(started, benchmark::Counter::kAvgIterations);
    state.counters["queries_during_cycles"] = during;
    const double per_ms = 1e6 * static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["cycle_cpu_ms"] = cpu_ns / per_ms;
    state.counters["runqueue_ms"] = runq_ns / per_ms;
    state.counters["blocked_ms"] = blocked_ns / per_ms;
}

void BM_CycleNoQueries(benchmark::State& state) { run(state, false, 0); }
void BM_CycleQueriesByNegotiator(benchmark::State& state) { run(state, false, kClients); }
void BM_CycleNoQueriesHelperRunning(benchmark::State& state) { run(state, true, 0); }
void BM_CycleQueriesByHelper(benchmark::State& state) { run(state, true, kClients); }
// The same with the helper and the clients below the cycle's priority: what
// the hand-over costs the cycle when the machine has CPU to spare for it.
void BM_CycleQueriesByHelperNiced(benchmark::State& state) { run(state, true, kClients, true); }

}  // namespace

BENCHMARK(BM_CycleNoQueries)->Iterations(kCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleQueriesByNegotiator)->Iterations(kCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleNoQueriesHelperRunning)->Iterations(kCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleQueriesByHelper)->Iterations(kCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CycleQueriesByHelperNiced)->Iterations(kCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
