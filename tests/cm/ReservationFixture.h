// Reservations on the four-machine negotiator as the registry and its start queue would hold them, and steps bound to them.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cm/BackfillFixture.h"
#include "cm/ProtoExchange.h"
#include "cm/base/QueueGuards.h"
#include "cm/reservation/cmReservation.h"
#include "job/model/BitVector.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "stream/Vector.h"
#include "thread/LockGuard.h"

namespace reservation_fixture {

// Bob's reservation `id` on the named machines, filed in the registry
// (which holds it: the pointer is borrowed) and in each machine's tree,
// counted against the limits and its schedd m1 known.
inline cmReservation* registered(TestCluster& tc, const char* id, const std::vector<std::string>& hosts, time_t start,
                                 int duration, int mode = Reservation::FIRM_BINDING) {
    auto* r = new cmReservation();
    r->reservation_id = id;
    r->owner = "bob";
    r->group = "physics";
    r->schedd_host = "m1";
    r->start_time = start;
    r->duration = duration;
    r->mode = mode;
    string key = id;
    tc.process().global_reservation_path.enqueue(r, &key);
    for (const std::string& h : hosts) r->addMachine(tc.machine(h.c_str()));
    UpdateQueuesGuard q("reservation_fixture::registered");
    r->initializeCM(nullptr, nullptr);
    return r;
}

// What the start queue does at the start time: the reservation enters the
// active index and takes the state (ACTIVE or ACTIVE_SHARED), which marks
// its machines in the scheduler.
inline void activate(TestCluster& tc, cmReservation* r, Reservation_State_t state = RESERVATION_ACTIVE) {
    UpdateQueuesGuard q("reservation_fixture::activate");
    {
        WriteGuard g(tc.process().active_reservation_path.lock, "reservation_fixture::activate");
        tc.process().active_reservation_path.do_enqueue(r, r);
    }
    r->setReservationStatus(state);
}

// Bob's idle one-step job `id` asking for reservation `wanted`, wanting
// `nodes` machines for `limit` seconds on any of the four; entered as its
// schedd sends it, so that it is bound (or parked) on the way in.
inline cmStep* asking(backfill_fixture::BackfillCluster& c, const std::string& id, const char* wanted, int nodes,
                      int64_t limit = 600) {
    StepSpec spec;
    spec.hard_limit = limit;
    cmJob* job = TestCluster::makeJob(id, {spec});
    UiLink<Step>* sc = nullptr;
    Step* s = job->getFirstStep(sc);
    s->requested_reservation_id = wanted;
    Node* n = s->nodes.at(0);
    n->min_instances = n->max_instances = nodes;
    n->tasks.append(new Task());
    c.enter(job);
    cmStep* step = c.step(id + ".0");
    auto* map = new BitVector(4);
    map->set_all(true);
    delete step->node_machines[0];
    step->node_machines[0] = map;
    return step;
}

// The names of the machines a started step was given.
inline std::vector<std::string> machinesOf(cmStep* s) {
    std::vector<std::string> out;
    for (int i = 0; i < s->machine_names.size(); ++i) out.push_back(s->machine_names[i].c_str());
    return out;
}

// Runs the removal order `t` against a schedd that acknowledges it: the
// occurrences and the end time it reports.
inline std::pair<std::vector<int>, int> removal_as_sent(OutboundTransAction* t) {
    MemoryFileDesc io(proto::record([](QxStream& w) {
        int one = 1;
        EXPECT_TRUE(w.route(one));
    }));
    QxStream s(&io);
    t->stream = &s;
    t->do_command();
    t->stream = nullptr;
    EXPECT_EQ(t->status, 1);
    MemoryFileDesc in(io.output());
    QxStream r(&in);
    r.decode();
    string id;
    int end = 0, type = 0;
    Vector<int> pending;
    EXPECT_TRUE(r.route(id) && r.route(end) && r.route(type) && pending.route(r));
    std::vector<int> out;
    for (int i = 0; i < pending.size(); ++i) out.push_back(pending[i]);
    return {out, end};
}

}  // namespace reservation_fixture
