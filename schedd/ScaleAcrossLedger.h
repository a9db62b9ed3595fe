// ScaleAcrossLedger: what a schedd keeps of its scale-across steps across restarts, and the word of ends it still owes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "schedd/SpoolStore.h"

// On the main cluster a scale-across step runs until each local cluster that
// runs a share has reported the share's end (308): the ledger keeps, for
// each such step, the clusters still to report, whether a share did not
// complete and the first non-zero wait status. The word of an end that this
// schedd owes another cluster's schedd (308 from a local cluster, 309 from
// the main one) is kept until that schedd has taken it, and so is a move of
// an idle job (143) until the target's inbound schedd has answered it: the
// job stays here, not to be started, while the word is owed.
//
// Kept in the spool's groups (SpoolStore::keep_state), checkpointed into
// "<spool>/scale_across", one record a line; a spool without the file (an
// older schedd's) holds none. A change is in the ledger at once and asks the
// spool to log the ledger with its next group; the schedd changes the
// ledger before it stages the job change that goes with it, so that change
// is never durable without the ledger's.
//
// Each word owed is sent by a thread of its cluster (one at a time to one
// cluster, so a cluster that is away holds up no other): at once, after a
// failure again in 2 s, doubling up to 60 s, and for as long as it takes;
// after a restart every word loaded is sent again at once. The receivers
// take a repeated word as done.
//
// Locks: mu_ guards everything here; it is taken before the spool's own
// lock (a word is staged under it), never held while the spool is waited
// for or a word is sent, and the spool's committer takes it for text().
class ScaleAcrossLedger {
public:
    // The shares of a step running on the main cluster.
    struct Shares {
        std::set<std::string> pending;   // the clusters whose share has not ended
        bool removed = false;            // a share ended without completing
        int wait_status = 0;             // the first non-zero one of the shares
    };
    // The end of a step owed to the schedd of `cluster`.
    struct Word {
        int number = 0;   // kShareEnded (308), kCopyEnded (309) or kMoveJob (143)
        std::string step_id;   // 143: the job's id
        std::string cluster;
        int state = 0;         // 308: Step::COMPLETED or Step::REMOVED
        int wait_status = 0;   // 308
    };
    // What a try to send a word came to: taken (or not to be sent at all),
    // not reached or not yet taken (the cluster is tried again later), or
    // held back by this schedd (tried again in a second).
    enum class Sent { Done, Again, Later };

    static constexpr const char* kFileName = "scale_across";
    static constexpr int kFirstRetrySeconds = 2;
    static constexpr int kLastRetrySeconds = 60;

    // Without a spool the ledger lives in memory only.
    explicit ScaleAcrossLedger(SpoolStore* spool = nullptr);
    ~ScaleAcrossLedger() { stop(); }
    ScaleAcrossLedger(const ScaleAcrossLedger&) = delete;
    ScaleAcrossLedger& operator=(const ScaleAcrossLedger&) = delete;

    // Reads what the spool's load() left in the file; a missing file is an
    // empty ledger. A line that cannot be read is skipped and described in
    // `why` (false); the others are kept.
    bool load(std::string& why);
    // The ledger as its file holds it.
    std::string text();

    // The step's shares, replaced or dropped; the ticket of the group that
    // logs them (0 without a spool).
    SpoolStore::Ticket set_shares(const std::string& step_id, const Shares& shares);
    SpoolStore::Ticket drop_shares(const std::string& step_id);
    bool shares_of(const std::string& step_id, Shares& out);
    // The steps that have shares here.
    std::vector<std::string> steps_with_shares();

    // Owes `word` (one of the same number, step and cluster is replaced);
    // it is sent once its group is durable.
    SpoolStore::Ticket owe(const Word& word);
    // Whether a word of that number is owed for the step (or job); the first one's cluster.
    bool owes(int number, const std::string& step_id, std::string* cluster = nullptr);
    // The word is no longer owed: its sender settled it itself.
    SpoolStore::Ticket settle(const Word& word);

    // Starts sending the words owed, and those owed later, with `send`,
    // which runs on a sender thread without any lock of the ledger. Once.
    void start(std::function<Sent(const Word&)> send);
    // Stops the senders, after the sends under way; what is owed stays.
    void stop();

private:
    using Key = std::tuple<int, std::string, std::string>;   // number, step, cluster
    struct Owed {
        Word word;
        uint64_t serial = 0;             // a word owed again is a new one
        SpoolStore::Ticket ticket = 0;   // its group; 0 once durable
        std::chrono::steady_clock::time_point not_before;
    };
    struct Lane {
        int delay_s = 0;   // after the last failure; 0 none
        std::chrono::steady_clock::time_point next_try;
        std::thread thread;
    };

    // Reads one line of the file into `shares` (with its step id) or
    // `word`; false when it is neither.
    static bool parse_line(const std::string& line, std::string& step_id, Shares& shares, bool& is_word, Word& word);
    SpoolStore::Ticket stage();
    // Caller holds mu_: a sender for the cluster, when sending has started.
    void open_lane(const std::string& cluster);
    void send_loop(const std::string& cluster);

    SpoolStore* spool_;
    std::mutex mu_;
    std::condition_variable cv_;   // with mu_: a word owed, one's time came, or the stop
    std::map<std::string, Shares> shares_;
    std::map<Key, Owed> words_;
    uint64_t next_serial_ = 1;
    std::map<std::string, Lane> lanes_;   // by cluster
    std::function<Sent(const Word&)> send_;
    bool started_ = false;
    bool stop_ = false;
};
