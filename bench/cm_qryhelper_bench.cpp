// The dispatch cycle of a 1,000-machine negotiator with 10,000 queued steps while 10 clients query all jobs, answered by the negotiator or by Quorx_qryhelper.
//
// One negotiator (the synthetic cluster in this process, with its TCP
// listener for the clients and its Unix-domain listener for the helper's
// refresh), one real helper and ten client processes, each sending what qxq
// sends for all jobs and reading the whole answer, with a private
// credential service. Five set-ups are measured in short rounds that
// alternate, each round in a rotated order, so that the load of a shared
// host falls on all of them alike: no helper and no queries; the helper
// running, no queries; the clients answered by the helper; the clients
// answered by the negotiator; and, as a control, the helper running with
// no queries while four other processes copy about as many bytes a second
// as the helper's answers move. A set-up is made by stopping and
// continuing those processes and by the negotiator's hand-over switch. Each measured cycle starts 1,000 of the 10,000 queued
// steps; between cycles, untimed, the schedd reports them started and
// completed and 1,000 new jobs arrive, so every cycle meets the same queue.
// Printed per set-up: the medians of the cycle's wall time, of the cycle
// thread's own CPU time, of its wait on the run queue and of the rest (the
// time it was blocked), the negotiator's other threads' CPU during the
// cycle, the queries answered per second, two probes of the host's speed
// (below) and the bytes answered or copied per second. The delays are given twice:
// as the ratio of two set-ups' medians, and as the median of the ratios of
// the cycles of one round, which a change of the host's load between
// rounds moves less. The host's load averages open and close the figures.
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

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../tests/e2e/ClusterPrograms.h"
#include "BenchPrograms.h"
#include "bench/JobTurnover.h"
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
constexpr int kCopiers = 4;

using bench::build_dir;

std::string source_dir() {
    std::string p = __FILE__;
    return p.substr(0, p.rfind("/bench/"));
}

// The private credential service, for the whole run.
bench::PrivateMunged& munge() {
    static bench::PrivateMunged m(source_dir(), road::make_test_dir("qh-munge"));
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

// A forked process keeps none of the negotiator's connections open: a
// connection handed to the helper must close when the helper closes it.
void drop_inherited_descriptors() { (void)::close_range(3, ~0u, 0); }

// Counted by the client and copying processes: shared memory.
struct Counts {
    std::atomic<int64_t> answer_bytes{0};
    std::atomic<int64_t> copied_bytes{0};
};

// The bytes of one all-jobs answer of this cluster, near enough.
constexpr size_t kCopyBytes = 36u << 20;

// A process that copies memory at about `per_second` copies of kCopyBytes
// a second: the memory traffic of the helper's answers without the queries.
[[noreturn]] void copy_loop(double per_second, Counts* counts) {
    drop_inherited_descriptors();
    std::vector<char> from(kCopyBytes, 'x'), to(kCopyBytes);
    const double period_ms = per_second > 0 ? 1000.0 / per_second : 1000.0;
    struct timespec t0;
    ::clock_gettime(CLOCK_MONOTONIC, &t0);
    for (long n = 1;; ++n) {
        std::memcpy(to.data(), from.data(), kCopyBytes);
        benchmark::DoNotOptimize(to.data());
        counts->copied_bytes.fetch_add(static_cast<int64_t>(kCopyBytes));
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double ahead_ms = n * period_ms - ((now.tv_sec - t0.tv_sec) * 1e3 + (now.tv_nsec - t0.tv_nsec) / 1e6);
        if (ahead_ms > 0) {
            ::usleep(static_cast<useconds_t>(ahead_ms * 1000));
        } else if (ahead_ms < -period_ms) {
            // Stopped meanwhile: the rate starts again, with no catching up.
            t0 = now;
            n = 0;
        }
    }
}

[[noreturn]] void client_loop(int port, std::atomic<int>* answered, Counts* counts, bool niced) {
    drop_inherited_descriptors();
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
                for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC)) > 0;)
                    counts->answer_bytes.fetch_add(n);
                answered->fetch_add(1);
            }
        }
    }
}

// The negotiator, its helper and the clients, made once.
class Setup {
public:
    explicit Setup(bool niced) : niced_(niced), cluster_(kMachines, kSteps) {
        cm& p = cluster_.process();
        // The return of freed memory is cm_job_memory_bench's; here it would
        // land in some measured cycles and not in others.
        p.freedMemory.jobs_per_return = INT_MAX;
        schedd_ = Machine::find_machine(bench_cluster::machine_name(0).c_str());
        for (int j = 0; j < kSteps; ++j) live_.push_back(j);
        next_job_ = kSteps;
        DaemonSettings s = *DaemonSettings::current();
        s.munge_socket = munge().socket().c_str();
        DaemonSettings::install(s);
        ::setenv("QUORX_MUNGE_SOCKET", munge().socket().c_str(), 1);
        p.fillCommandTable();
        (void)p.startUnixConnectionThread();
        listener_.port = road::free_port();
        (void)p.startStreamConnectionThread(&listener_);
        comm_ = p.commDirectory().c_str();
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
        helper_ = programs_->start(argv, "helper.out", "Helper.cfg");
        // Ready once its first copy holds every job.
        const std::string full = "Query copy replaced: " + std::to_string(kSteps) + " jobs";
        ready_ = road::eventually(
            [&] { return road::read_file(comm_ + "/HelperLog.qryhelper").find(full) != std::string::npos; }, 120);
        p.qryhelper_enabled = true;
        for (int i = 0; i < kClients; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) client_loop(listener_.port, answered_, counts_, niced_);
            if (pid > 0) clients_.push_back(pid);
        }
        // QX_BENCH_COPY_RATE: the copies a second of the copying set-up, by
        // default about the helper's answers a second on this host.
        double rate = 100;
        if (const char* r = ::getenv("QX_BENCH_COPY_RATE")) rate = std::max(1.0, std::atof(r));
        for (int i = 0; i < kCopiers; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                if (niced_) (void)::setpriority(PRIO_PROCESS, 0, 19);
                pin_to_other_cpus();
                copy_loop(rate / kCopiers, counts_);
            }
            if (pid > 0) copiers_.push_back(pid);
        }
        for (pid_t pid : copiers_) ::kill(pid, SIGSTOP);
        ready_ = ready_ && road::eventually([&] { return answered() >= kClients; }, 300);
    }
    ~Setup() {
        signal_clients(SIGCONT);
        for (pid_t pid : copiers_) ::kill(pid, SIGCONT);
        for (const std::vector<pid_t>* v : {&clients_, &copiers_})
            for (pid_t pid : *v) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        if (helper_ > 0) ::kill(helper_, SIGCONT);
        programs_.reset();
        ::munmap(answered_, sizeof(std::atomic<int>));
        ::munmap(counts_, sizeof(Counts));
        if (schedd_) schedd_->rel_ref("bench");
        cluster_.process().stopListening();
    }

    bool ready() const { return ready_; }
    int answered() const { return answered_->load(); }
    // The answers' bytes and the copied bytes so far.
    int64_t moved() const { return counts_->answer_bytes.load() + counts_->copied_bytes.load(); }

    // Who runs, who answers, and whether memory is copied beside.
    void apply(bool helper, bool clients, bool helper_answers, bool copying) {
        cm& p = cluster_.process();
        if (helper_ > 0) ::kill(helper_, helper ? SIGCONT : SIGSTOP);
        p.qryhelper_enabled = helper_answers;
        signal_clients(clients ? SIGCONT : SIGSTOP);
        for (pid_t pid : copiers_) ::kill(pid, copying ? SIGCONT : SIGSTOP);
        // The continued clients go on with the answers they were reading.
        if (clients || copying) ::usleep(200 * 1000);
    }

    // One dispatch cycle, as the dispatch thread runs it.
    void cycle() {
        cm& p = cluster_.process();
        Scheduler* s = p.scheduler;
        s->steps_started = 0;
        bench_cluster::dispatch_cycle(p);
        started_ = s->steps_started;
    }
    int started() const { return started_; }

    // Untimed: the started steps run and end, as many new jobs arrive, and
    // the ended jobs have left the inactive queue.
    void turnover() {
        cm& p = cluster_.process();
        std::vector<std::pair<string, int>> ended;
        std::vector<int> still;
        for (int j : live_) {
            string id = string::format("%s.%d.0", bench_cluster::machine_name(0).c_str(), j);
            cmStep* st = p.global_steppath.find_r(&id);
            if (st == nullptr) continue;
            if (st->state != Step::IDLE)
                ended.emplace_back(id, st->dispatch_time);
            else
                still.push_back(j);
            st->rel_ref(nullptr);
        }
        for (const auto& [id, dispatch] : ended)
            bench_cluster::schedd_report<JobStartedCommand>(9, schedd_, id, {dispatch});
        p.processPendingWork();
        for (const auto& [id, dispatch] : ended)
            bench_cluster::schedd_report<JobCompletedCommand>(10, schedd_, id, {dispatch, 0});
        const int arriving = static_cast<int>(ended.size());
        cluster_.submit(arriving, next_job_);
        for (int j = next_job_; j < next_job_ + arriving; ++j) still.push_back(j);
        next_job_ += arriving;
        live_.swap(still);
        for (int i = 0; i < 5000 && p.inactivequeue.count() > 0; ++i) ::usleep(1000);
    }

private:
    void signal_clients(int sig) {
        for (pid_t pid : clients_) ::kill(pid, sig);
    }

    bool niced_;
    bench_cluster::Cluster cluster_;
    Machine* schedd_ = nullptr;
    std::vector<int> live_;   // the jobs in the queue, by number
    int next_job_ = 0;
    std::string comm_;
    std::unique_ptr<road::ClusterPrograms> programs_;
    pid_t helper_ = -1;
    InetListenInfo listener_;
    std::vector<pid_t> clients_;
    std::vector<pid_t> copiers_;
    Counts* counts_ = new (::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))
        Counts();
    // Counted by the client processes: shared memory.
    std::atomic<int>* answered_ = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    int started_ = 0;
    bool ready_ = false;
};

double clock_ms(clockid_t id) {
    struct timespec ts;
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The calling thread's wait on a run queue for a CPU, in ms: other
// programs' doing on a shared host, not the queries'.
double runqueue_ms() {
    double ms = 0;
    if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
        unsigned long long cpu = 0, runq = 0;
        if (std::fscanf(f, "%llu %llu", &cpu, &runq) == 2) ms = static_cast<double>(runq) / 1e6;
        std::fclose(f);
    }
    return ms;
}

// Two fixed pieces of work timed on the cycle's thread just before its
// cycle, in the CPU time they take: arithmetic on registers only, which
// slows when the host's processors run slower or are shared under the
// thread, and a chase of pointers through 64 MiB, which slows too when
// other work fills the caches and the memory bus. They tell a cycle that
// is slower for what the host runs beside it from one that is slower for
// what the negotiator does meanwhile.
double probe_arithmetic_ms() {
    const double t0 = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 4000000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    benchmark::DoNotOptimize(x);
    return clock_ms(CLOCK_THREAD_CPUTIME_ID) - t0;
}

double probe_memory_ms() {
    static const std::vector<uint32_t> next = [] {
        const uint32_t n = 16u << 20;   // 64 MiB of links, one cycle through all
        std::vector<uint32_t> order(n), links(n);
        for (uint32_t i = 0; i < n; ++i) order[i] = i;
        uint64_t x = 88172645463325252ull;
        for (uint32_t i = n - 1; i > 0; --i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::swap(order[i], order[x % (i + 1)]);
        }
        for (uint32_t i = 0; i < n; ++i) links[order[i]] = order[(i + 1) % n];
        return links;
    }();
    const double t0 = clock_ms(CLOCK_THREAD_CPUTIME_ID);
    uint32_t at = 0;
    for (int i = 0; i < 40000; ++i) at = next[at];
    benchmark::DoNotOptimize(at);
    return clock_ms(CLOCK_THREAD_CPUTIME_ID) - t0;
}

struct Config {
    const char* name;
    bool helper, clients, helper_answers, copying;
    std::vector<double> wall, cpu, runq, blocked, others, arith, memory;   // one entry per round
    double window_ms = 0, moved_bytes = 0;
    int answered = 0, started = 0, cycles = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quartile(std::vector<double> v, int q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(q) / 4)];
}

void BM_CycleWithAndWithoutQueriesInAlternatingRounds(benchmark::State& state) {
    Printer::disablePrint();
    if (!munge().up()) {
        state.SkipWithError("no credential service (munged)");
        return;
    }
    int rounds = 20;
    if (const char* r = ::getenv("QX_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
    std::vector<Config> configs = {
        {"no helper, no queries", false, false, false, false, {}, {}, {}, {}, {}, {}, {}},
        {"helper running, no queries", true, false, true, false, {}, {}, {}, {}, {}, {}, {}},
        {"10 clients, the helper answers", true, true, true, false, {}, {}, {}, {}, {}, {}, {}},
        {"10 clients, the negotiator answers", false, true, false, false, {}, {}, {}, {}, {}, {}, {}},
        {"helper running, memory copied beside", true, false, true, true, {}, {}, {}, {}, {}, {}, {}},
    };
    double load0[3] = {0, 0, 0}, load1[3] = {0, 0, 0};
    (void)::getloadavg(load0, 3);
    for (auto _ : state) {
        Setup setup(::getenv("QX_BENCH_NICE") != nullptr);
        if (!setup.ready()) {
            state.SkipWithError("the helper or the clients did not come up");
            return;
        }
        for (int r = 0; r < rounds; ++r) {
            for (size_t k = 0; k < configs.size(); ++k) {
                Config& c = configs[(static_cast<size_t>(r) + k) % configs.size()];
                const int answered0 = setup.answered();
                const int64_t moved0 = setup.moved();
                const double from = clock_ms(CLOCK_MONOTONIC);
                setup.apply(c.helper, c.clients, c.helper_answers, c.copying);
                c.arith.push_back(probe_arithmetic_ms());
                c.memory.push_back(probe_memory_ms());
                const double q0 = runqueue_ms(), p0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
                const double t0 = clock_ms(CLOCK_THREAD_CPUTIME_ID), w0 = clock_ms(CLOCK_MONOTONIC);
                setup.cycle();
                const double w1 = clock_ms(CLOCK_MONOTONIC), t1 = clock_ms(CLOCK_THREAD_CPUTIME_ID);
                const double p1 = clock_ms(CLOCK_PROCESS_CPUTIME_ID), q1 = runqueue_ms();
                c.wall.push_back(w1 - w0);
                c.cpu.push_back(t1 - t0);
                c.runq.push_back(q1 - q0);
                c.blocked.push_back(std::max(0.0, (w1 - w0) - (t1 - t0) - (q1 - q0)));
                c.others.push_back((p1 - p0) - (t1 - t0));
                c.started += setup.started();
                ++c.cycles;
                setup.turnover();
                c.answered += setup.answered() - answered0;
                c.window_ms += clock_ms(CLOCK_MONOTONIC) - from;
                c.moved_bytes += static_cast<double>(setup.moved() - moved0);
            }
        }
    }
    (void)::getloadavg(load1, 3);
    std::printf("\nload average at the start %.2f %.2f %.2f, at the end %.2f %.2f %.2f, on %ld CPUs\n", load0[0],
                load0[1], load0[2], load1[0], load1[1], load1[2], ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-36s %7s %9s %9s %9s %9s %10s %9s %9s %9s\n", "set-up (medians of rounds, ms)", "cycles", "wall",
                "wall q1-q3", "cycle CPU", "CPU q1-q3", "run queue", "blocked", "others", "queries/s");
    for (const Config& c : configs) {
        char iqr_w[32], iqr_c[32];
        std::snprintf(iqr_w, sizeof iqr_w, "%.1f-%.1f", quartile(c.wall, 1), quartile(c.wall, 3));
        std::snprintf(iqr_c, sizeof iqr_c, "%.1f-%.1f", quartile(c.cpu, 1), quartile(c.cpu, 3));
        std::printf("%-36s %7d %9.1f %9s %9.1f %9s %10.2f %9.1f %9.1f %9.2f\n", c.name, c.cycles, median(c.wall), iqr_w,
                    median(c.cpu), iqr_c, median(c.runq), median(c.blocked), median(c.others),
                    c.window_ms > 0 ? 1000.0 * c.answered / c.window_ms : 0);
        std::printf("%-36s probes: arithmetic %.2f ms, memory %.2f ms; answered or copied %.0f MB/s\n", "",
                    median(c.arith), median(c.memory), c.window_ms > 0 ? c.moved_bytes / 1e3 / c.window_ms : 0);
    }
    auto delay = [&](size_t with, size_t without, bool cpu) {
        const double a = cpu ? median(configs[with].cpu) : median(configs[with].wall);
        const double b = cpu ? median(configs[without].cpu) : median(configs[without].wall);
        return b > 0 ? 100.0 * (a - b) / b : 0;
    };
    // The same set-ups' cycles of one round ran within a second of each other.
    using Series = std::vector<double> Config::*;
    auto paired_of = [&](size_t with, size_t without, Series series) {
        const std::vector<double>& a = configs[with].*series;
        const std::vector<double>& b = configs[without].*series;
        std::vector<double> ratios;
        for (size_t r = 0; r < std::min(a.size(), b.size()); ++r)
            if (b[r] > 0) ratios.push_back(a[r] / b[r]);
        return ratios.empty() ? 0 : 100.0 * (median(ratios) - 1);
    };
    auto paired = [&](size_t with, size_t without, bool cpu) {
        return paired_of(with, without, cpu ? &Config::cpu : &Config::wall);
    };
    auto line = [&](const char* what, size_t with, size_t without) {
        std::printf("%s: wall %+.1f %%, cycle CPU %+.1f %%; round by round: wall %+.1f %%, cycle CPU %+.1f %%\n", what,
                    delay(with, without, false), delay(with, without, true), paired(with, without, false),
                    paired(with, without, true));
    };
    line("delay by the queries answered by the helper (against the helper running)", 2, 1);
    line("delay by the helper running (against no helper)", 1, 0);
    line("delay by the queries answered by the negotiator (against no helper)", 3, 0);
    line("delay by memory copied beside (against the helper running)", 4, 1);
    std::printf("probes slower with the helper answering (against the helper running), round by round: arithmetic %+.1f %%, "
                "memory %+.1f %%\n",
                paired_of(2, 1, &Config::arith), paired_of(2, 1, &Config::memory));
    for (size_t k = 0; k < configs.size(); ++k) {
        const std::string tag = "c" + std::to_string(k) + "_";
        state.counters[tag + "wall_ms"] = median(configs[k].wall);
        state.counters[tag + "cpu_ms"] = median(configs[k].cpu);
        state.counters[tag + "blocked_ms"] = median(configs[k].blocked);
        state.counters[tag + "queries_per_s"] =
            configs[k].window_ms > 0 ? 1000.0 * configs[k].answered / configs[k].window_ms : 0;
        state.counters[tag + "started_per_cycle"] =
            configs[k].cycles > 0 ? static_cast<double>(configs[k].started) / configs[k].cycles : 0;
    }
}

}  // namespace

BENCHMARK(BM_CycleWithAndWithoutQueriesInAlternatingRounds)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
