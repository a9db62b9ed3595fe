// Which outbound queue runs next: threads bounded per peer and in all, retry waits without a thread.
#include "daemon/QueueTurns.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "thread/Thread.h"

using Clock = std::chrono::steady_clock;
using TurnRef = std::shared_ptr<QueueTurns::Turn>;

struct QueueTurns::State {
    struct Peer {
        std::string name;
        int running = 0;
        std::deque<TurnRef> waiting;
        bool listed = false;   // in `eligible`, under listed_seq
        uint64_t listed_seq = 0;
    };

    mutable std::mutex mu;   // guards everything below but timer_once
    std::condition_variable timer_cv;
    Limits limits;
    std::map<std::string, Peer> peers;
    // Peers with a turn waiting and a free place, by their first turn's arrival.
    std::set<std::pair<uint64_t, Peer*>> eligible;
    std::multimap<Clock::time_point, TurnRef> timers;
    int running = 0;
    uint64_t next_seq = 0;
    bool timer_thread = false;
    std::once_flag timer_once;
    // An idle thread, waiting to be given a turn.
    struct Idler {
        std::condition_variable cv;
        TurnRef given;
    };
    // The idle threads, the latest last: it is given the next turn, so
    // that the ones idle longest end when fewer are needed.
    std::vector<Idler*> idlers;
    // Turns given their places while no thread was idle, for the threads
    // starting or on their way back; a new thread starts only for those
    // they will not take, so there are never more threads than turns have
    // run at once.
    std::deque<TurnRef> handed;
    int threads = 0;
    int starting = 0;   // started, not yet at the hand-out
    int looking = 0;    // done with a turn, on the way back to the hand-out
    static constexpr int kFloor = 2;   // idle threads that stay

    // Lists the peer in `eligible` as its state now says, and forgets it
    // once nothing of it is left. Caller holds mu.
    void refresh(Peer& p) {
        if (p.listed) eligible.erase({p.listed_seq, &p});
        p.listed = !p.waiting.empty() && p.running < limits.per_peer;
        if (p.listed) {
            p.listed_seq = p.waiting.front()->seq_;
            eligible.insert({p.listed_seq, &p});
        }
        if (p.running == 0 && p.waiting.empty()) peers.erase(p.name);
    }

    // Caller holds mu.
    void enter(const TurnRef& t, std::string peer) {
        t->where_ = Turn::Where::kWaiting;
        t->again_ = false;
        t->peer_ = std::move(peer);
        t->seq_ = next_seq++;
        auto [it, fresh] = peers.try_emplace(t->peer_);
        if (fresh) it->second.name = t->peer_;
        it->second.waiting.push_back(t);
        refresh(it->second);
    }

    // Caller holds mu.
    void leave(const TurnRef& t) {
        auto it = peers.find(t->peer_);
        if (it != peers.end()) {
            --it->second.running;
            refresh(it->second);
        }
        --running;
        t->where_ = Turn::Where::kNone;
    }

    // Hands the turns that may run now to threads, first come first, each
    // with its places taken: how many new threads they need (idle threads,
    // and those starting or on their way back, take the others), counted as
    // started. Caller holds mu.
    int grant() {
        while (running < limits.threads && !eligible.empty()) {
            Peer& p = *eligible.begin()->second;
            TurnRef t = std::move(p.waiting.front());
            p.waiting.pop_front();
            ++p.running;
            ++running;
            t->where_ = Turn::Where::kRunning;
            refresh(p);
            if (idlers.empty()) {
                handed.push_back(std::move(t));
                continue;
            }
            Idler* w = idlers.back();
            idlers.pop_back();
            w->given = std::move(t);
            w->cv.notify_one();
        }
        const int fresh = std::max(0, static_cast<int>(handed.size()) - starting - looking);
        threads += fresh;
        starting += fresh;
        return fresh;
    }

    void start_threads(const std::shared_ptr<State>& self, int count);
    static void thread_loop(void* arg);
    void start_timer(const std::shared_ptr<State>& self);
    static void timer_loop(void* arg);
};

namespace {

struct ThreadStart {
    std::shared_ptr<QueueTurns::State> state;
};

// A thread's held-back turns, in the order they were asked for.
struct AskedAfter {
    int depth = 0;
    std::vector<std::shared_ptr<QueueTurns::Turn>> turns;
};
AskedAfter& asked_after() {
    thread_local AskedAfter a;
    return a;
}

}  // namespace

// Asks for the turns whose retry wait is over, earliest first.
void QueueTurns::State::timer_loop(void* arg) {
    std::shared_ptr<QueueTurns::State> st = static_cast<ThreadStart*>(arg)->state;
    delete static_cast<ThreadStart*>(arg);
    std::unique_lock<std::mutex> g(st->mu);
    for (;;) {
        if (st->timers.empty()) {
            st->timer_cv.wait(g);
            continue;
        }
        const Clock::time_point due = st->timers.begin()->first;
        if (Clock::now() < due) {
            st->timer_cv.wait_until(g, due);
            continue;
        }
        std::vector<TurnRef> fired;
        const Clock::time_point now = Clock::now();
        while (!st->timers.empty() && st->timers.begin()->first <= now) {
            TurnRef t = std::move(st->timers.begin()->second);
            st->timers.erase(st->timers.begin());
            t->where_ = Turn::Where::kNone;
            fired.push_back(std::move(t));
        }
        g.unlock();
        for (const TurnRef& t : fired) QueueTurns::instance().ask(t);
        g.lock();
    }
}

void QueueTurns::State::start_timer(const std::shared_ptr<State>& self) {
    std::call_once(timer_once, [&] {
        const bool ok =
            Thread::start(Thread::default_attrs, timer_loop, new ThreadStart{self}, 0, "queue retries") >= 0;
        std::lock_guard<std::mutex> g(mu);
        timer_thread = ok;
    });
}

void QueueTurns::State::start_threads(const std::shared_ptr<State>& self, int count) {
    for (int i = 0; i < count; ++i) {
        if (Thread::start(Thread::default_attrs, thread_loop, new ThreadStart{self}, 0, "queue worker") >= 0) continue;
        // No new thread: a running one takes the turn when it is done, unless none is left.
        std::vector<TurnRef> lost;
        {
            std::lock_guard<std::mutex> g(mu);
            --threads;
            --starting;
            if (threads > 0) continue;
            lost.assign(handed.begin(), handed.end());
            handed.clear();
            for (const TurnRef& t : lost) leave(t);
        }
        for (const TurnRef& t : lost) t->not_run();
    }
}

// Runs the turns handed out, in order, and ends after a while without one.
void QueueTurns::State::thread_loop(void* arg) {
    std::shared_ptr<State> st = static_cast<ThreadStart*>(arg)->state;
    delete static_cast<ThreadStart*>(arg);
    std::unique_lock<std::mutex> g(st->mu);
    --st->starting;
    for (;;) {
        TurnRef t;
        if (!st->handed.empty()) {
            t = std::move(st->handed.front());
            st->handed.pop_front();
        } else {
            Idler me;
            st->idlers.push_back(&me);
            auto until = Clock::now() + std::chrono::milliseconds(st->limits.idle_ms);
            bool end = false;
            while (!me.given) {
                if (me.cv.wait_until(g, until) != std::cv_status::timeout || me.given) continue;
                if (st->threads > kFloor) {
                    st->idlers.erase(std::find(st->idlers.begin(), st->idlers.end(), &me));
                    end = true;
                    break;
                }
                until = Clock::now() + std::chrono::milliseconds(st->limits.idle_ms);
            }
            if (end) break;
            t = std::move(me.given);
        }
        g.unlock();
        const int64_t ms = t->run();
        g.lock();
        // Without a timer thread the retry is asked for at once: sooner, never lost.
        const bool timed = ms >= 0 && st->timer_thread;
        // Cancelled while it ran: it runs once more, at once, to end.
        if (ms >= 0 && t->cancelled_) {
            st->handed.push_front(std::move(t));
            continue;
        }
        const bool again = t->again_ || (ms >= 0 && !timed);
        st->leave(t);
        if (again) {
            st->enter(t, t->peer_);
        } else if (ms >= 0) {
            t->where_ = Turn::Where::kTimed;
            t->due_ = Clock::now() + std::chrono::milliseconds(ms);
            const bool first = st->timers.empty() || t->due_ < st->timers.begin()->first;
            st->timers.emplace(t->due_, t);
            if (first) st->timer_cv.notify_one();
        }
        ++st->looking;
        const int fresh = st->grant();
        g.unlock();
        t = nullptr;   // what the turn holds goes before the next one runs
        st->start_threads(st, fresh);
        g.lock();
        --st->looking;
    }
    --st->threads;
}

QueueTurns::QueueTurns() : s_(std::make_shared<State>()) {}

QueueTurns& QueueTurns::instance() {
    static QueueTurns* turns = new QueueTurns;
    return *turns;
}

void QueueTurns::set_limits(Limits limits) {
    State& st = *s_;
    limits.threads = std::max(1, limits.threads);
    limits.per_peer = std::max(1, limits.per_peer);
    limits.idle_ms = std::max(1, limits.idle_ms);
    int fresh = 0;
    {
        std::lock_guard<std::mutex> g(st.mu);
        if (limits.threads == st.limits.threads && limits.per_peer == st.limits.per_peer &&
            limits.idle_ms == st.limits.idle_ms)
            return;
        st.limits = limits;
        std::vector<State::Peer*> all;
        for (auto& [name, p] : st.peers) all.push_back(&p);
        for (State::Peer* p : all) st.refresh(*p);
        fresh = st.grant();
    }
    st.start_threads(s_, fresh);
}

QueueTurns::AskAfter::AskAfter() { ++asked_after().depth; }

QueueTurns::AskAfter::~AskAfter() {
    AskedAfter& a = asked_after();
    if (--a.depth > 0) return;
    std::vector<TurnRef> turns;
    turns.swap(a.turns);
    for (const TurnRef& t : turns) instance().ask(t);
}

void QueueTurns::ask(const TurnRef& turn) {
    if (AskedAfter& a = asked_after(); a.depth > 0) {
        a.turns.push_back(turn);
        return;
    }
    State& st = *s_;
    // Started here, not on a thread of the turns, whose name it would show until it takes its own.
    st.start_timer(s_);
    std::string peer = turn->peer();
    int fresh = 0;
    {
        std::lock_guard<std::mutex> g(st.mu);
        switch (turn->where_) {
        case Turn::Where::kNone:
            st.enter(turn, std::move(peer));
            fresh = st.grant();
            break;
        case Turn::Where::kRunning:
            turn->again_ = true;   // its end may have come before this
            break;
        case Turn::Where::kWaiting:
        case Turn::Where::kTimed:
            break;
        }
    }
    st.start_threads(s_, fresh);
}

bool QueueTurns::cancel(Turn* turn) {
    State& st = *s_;
    std::lock_guard<std::mutex> g(st.mu);
    turn->cancelled_ = true;
    if (turn->where_ == Turn::Where::kWaiting) {
        auto it = st.peers.find(turn->peer_);
        if (it == st.peers.end()) return false;
        std::deque<TurnRef>& w = it->second.waiting;
        for (auto i = w.begin(); i != w.end(); ++i) {
            if (i->get() != turn) continue;
            w.erase(i);
            turn->where_ = Turn::Where::kNone;
            st.refresh(it->second);
            return true;
        }
        return false;
    }
    if (turn->where_ == Turn::Where::kTimed) {
        auto [from, to] = st.timers.equal_range(turn->due_);
        for (auto i = from; i != to; ++i) {
            if (i->second.get() != turn) continue;
            st.timers.erase(i);
            turn->where_ = Turn::Where::kNone;
            return true;
        }
    }
    return false;
}

int QueueTurns::threads() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->threads;
}

int QueueTurns::timed() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return static_cast<int>(s_->timers.size());
}
