// Which outbound queue runs next: threads bounded per peer and in all, retry waits without a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// A queue with work asks for a turn; it gets a thread when its peer has
// fewer than `per_peer` turns running and fewer than `threads` run in all,
// else it waits, without a thread, behind the turns asked for before it
// (arrival order over all peers, among those with a free place). A turn
// runs until its queue is empty or its transaction waits to be retried;
// that wait is kept here too, without a thread, and the turn is asked for
// again when it is over. A thread whose turn ends takes the next one
// waiting.
//
// Lock: one private mutex, a leaf; no turn runs, and no Turn member is
// called, under it.
class QueueTurns {
public:
    struct State;

    class Turn {
    public:
        virtual ~Turn() = default;
        // Where the turn goes: its peer's place in the bound.
        virtual std::string peer() = 0;
        // Runs the turn on a thread of the pool. Result: -1 when done,
        // else the milliseconds to wait before the next turn.
        virtual int64_t run() = 0;
        // No thread could be had for the turn; it is not kept.
        virtual void not_run() = 0;

    private:
        friend class QueueTurns;
        friend struct QueueTurns::State;
        enum class Where { kNone, kWaiting, kTimed, kRunning };
        Where where_ = Where::kNone;   // guarded by the turns' mutex
        std::string peer_;
        uint64_t seq_ = 0;
        std::chrono::steady_clock::time_point due_;
        bool cancelled_ = false;
        bool again_ = false;   // asked for again while it ran
    };

    struct Limits {
        int threads = 64;    // turns running at once, in all
        int per_peer = 8;    // turns running at once to one peer
        int idle_ms = 2000;  // a thread idle this long ends
    };

    // The process's one set of turns. Never destroyed: its threads may
    // still run while the process exits.
    static QueueTurns& instance();

    void set_limits(Limits limits);
    // Asks for a turn for `turn` (not asked for yet, or done); while an
    // AskAfter lives on the calling thread, only when the last one ends.
    void ask(const std::shared_ptr<Turn>& turn);

    // Holds back the turns this thread asks for until it ends, so that the
    // requests a thread sends at once to several peers all go before any of
    // their turns is handed a thread. The scope queues and waits on nothing
    // it queued to.
    class AskAfter {
    public:
        AskAfter();
        ~AskAfter();
        AskAfter(const AskAfter&) = delete;
        AskAfter& operator=(const AskAfter&) = delete;
    };
    // Takes a turn that waits for a thread or for its retry out of the
    // turns: true when it was there (it will not run). A running turn is
    // left to end, and is not kept waiting for a retry after it.
    bool cancel(Turn* turn);

    // The turns' threads, and the retry waits kept.
    int threads() const;
    int timed() const;

private:
    QueueTurns();
    std::shared_ptr<State> s_;
};
