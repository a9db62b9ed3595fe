// The make-reservation request answered on 1,000 machines with 5,000 pending steps and 100 to 10,000 reservations already made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "bench/SyntheticCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/ReservationRegistry.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/requests/MakeReservation.h"
#include "cm/reservation/cmReservation.h"
#include "job/reservation/ReservationRequests.h"
#include "log/Printer.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace {

using bench_cluster::Cluster;

constexpr int kMachines = 1000;
constexpr int kPending = 5000;

int oneMachine(int) { return 1; }

// Reservation k of four machines, waiting: one starting every ten minutes
// from an hour ahead, so the windows of the later ones lie far behind.
void waiting(int k, time_t now) {
    auto* r = new cmReservation();
    r->get_ref("bench");
    r->reservation_id = string::format("%s.%d.r", bench_cluster::machine_name(0).c_str(), k);
    r->owner = "user1";
    r->group = "No_Group";
    r->schedd_host = bench_cluster::machine_name(0).c_str();
    r->mode = Reservation::FIRM_BINDING;
    r->setup_interval = 60;
    r->start_time = now + 3600 + 600 * k;
    r->setup_time = r->start_time - 60;
    r->duration = 1800;
    UpdateQueuesGuard q("bench");
    for (int i = 0; i < 4; ++i)
        if (Machine* m = Machine::find_machine(bench_cluster::machine_name((4 * k + i) % kMachines).c_str())) {
            r->addMachine(static_cast<cmMachine*>(m));
            m->rel_ref("bench");
        }
    (void)enqueue_reservation(r, false);
    r->initializeCM(nullptr, nullptr);
    r->rel_ref("bench");
}

// One request as machine 0's schedd relays it; its answer.
int request(Cluster& c, int number, time_t start) {
    QxMakeReservationParms p;
    p.start_time = static_cast<int>(start);
    p.duration = 1800;
    p.data_type = 4;
    p.number_of_nodes = 8;
    p.owner = "user1";
    p.qx_group = "No_Group";
    p.submit_host = bench_cluster::machine_name(0).c_str();
    p.schedd_host = p.submit_host;
    p.reservation_number = number;
    MemoryFileDesc encoded;
    {
        QxStream s(&encoded);
        s.encode();
        (void)Element::route_encode(s, &p);
        (void)s.endofrecord(1);
    }
    MemoryFileDesc io(encoded.output());
    QxStream s(&io);
    Machine* schedd = Machine::find_machine(bench_cluster::machine_name(0).c_str());
    auto* t = new MakeReservationInboundTransaction(s, schedd);
    t->get_ref(nullptr);
    t->do_command();
    const int rc = t->returnCode();
    t->rel_ref(nullptr);
    if (schedd) schedd->rel_ref("bench");
    (void)c;
    return rc;
}

// Each iteration makes one reservation of eight machines in the middle of
// the existing ones' times. The cluster-wide count is set back before each
// request: the limit is not what is measured.
void BM_MakeReservation(benchmark::State& state) {
    Printer::disablePrint();
    const int existing = static_cast<int>(state.range(0));
    auto* cluster = new Cluster(kMachines, kPending, "BACKFILL", &oneMachine);
    const time_t now = ::time(nullptr);
    for (int k = 0; k < existing; ++k) waiting(k, now);
    {
        UpdateQueuesGuard q("bench");
        cluster->process().view().getUser("user1")->max_reservations = 1 << 30;
        cluster->process().view().getGroup("No_Group")->max_reservations = 1 << 30;
    }
    // One cycle first: the steps placed, the plan as a running negotiator has it.
    cluster->process().scheduler->do_dispatching();
    int number = 100000, refused = 0;
    double total_ms = 0;
    int made = 0;
    for (auto _ : state) {
        cmReservation::cur_total_reservations = 0;
        const time_t start = now + 3600 + 600 * (existing / 2) + 300 + 60 * (made % 5);
        const auto t0 = std::chrono::steady_clock::now();
        const int rc = request(*cluster, ++number, start);
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ++made;
        if (rc != 0) ++refused;
    }
    state.counters["ms_per_request"] = made ? total_ms / made : 0.0;
    state.counters["reservations"] = existing;
    state.counters["refused"] = refused;
    delete cluster;
}

}  // namespace

BENCHMARK(BM_MakeReservation)->Arg(100)->Arg(1000)->Arg(4000)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond);
