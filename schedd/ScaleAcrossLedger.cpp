// ScaleAcrossLedger: the shares of the main cluster's running scale-across steps and the ends owed, kept in the spool.
#include "schedd/ScaleAcrossLedger.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "stream/TransactionNumbers.h"

// Holds two tables, the shares still pending for each step and the words owed to other clusters,
// and writes both to one spool file through text(), which load() reads back. owe() stores a word
// and stages it; once start() has run, one thread per cluster picks the due words, waits for their
// group, sends them and erases those taken. mu_ guards the tables and is released around each wait
// and send, so a word can be replaced or settled meanwhile; serial numbers reveal that. load()
// belongs before start(), as it clears the tables and opens no lanes.
ScaleAcrossLedger::ScaleAcrossLedger(SpoolStore* spool) : spool_(spool) {
    if (spool_) spool_->keep_state(kFileName, [this] { return text(); });
}

void ScaleAcrossLedger::stop() {
    // The lanes are moved out so that they can be joined without mu_, which each loop needs to see
    // stop_ and leave. A second call, such as the destructor's, finds no lane left to join.
    std::map<std::string, Lane> lanes;
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
        lanes.swap(lanes_);
    }
    cv_.notify_all();
    for (auto& [cluster, lane] : lanes)
        if (lane.thread.joinable()) lane.thread.join();
}

bool ScaleAcrossLedger::parse_line(const std::string& line, std::string& step_id, Shares& shares, bool& is_word,
                                   Word& word) {
    std::istringstream ls(line);
    std::string kind;
    if (!(ls >> kind)) return false;
    if (kind == "shares") {
        int removed = 0;
        Shares s;
        if (!(ls >> step_id >> removed >> s.wait_status) || (removed != 0 && removed != 1)) return false;
        s.removed = removed == 1;
        // All remaining fields are pending clusters, possibly none, so a shares line has no check
        // for extra fields.
        for (std::string c; ls >> c;) s.pending.insert(c);
        shares = std::move(s);
        is_word = false;
        return true;
    }
    if (kind != "word") return false;
    Word w;
    if (!(ls >> w.number >> w.step_id >> w.cluster)) return false;
    // Only this kind carries a state and a wait status: "word 309 s1 east" is complete, while
    // "word 308 s1 east" is rejected for lacking them.
    if (w.number == kShareEnded) {
        if (!(ls >> w.state >> w.wait_status)) return false;
    } else if (w.number != kCopyEnded && w.number != kMoveJob) {
        return false;
    }
    std::string extra;
    if (ls >> extra) return false;
    word = std::move(w);
    is_word = true;
    return true;
}

bool ScaleAcrossLedger::load(std::string& why) {
    std::lock_guard<std::mutex> g(mu_);
    shares_.clear();
    words_.clear();
    if (spool_ == nullptr) return true;
    const std::string path = spool_->dir() + "/" + kFileName;
    std::ifstream in(path);
    if (!in) return true;
    int bad = 0;
    const auto now = std::chrono::steady_clock::now();
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        std::string step_id;
        Shares shares;
        Word word;
        bool is_word = false;
        if (!parse_line(line, step_id, shares, is_word, word)) {
            ++bad;
            continue;
        }
        if (!is_word) {
            shares_[step_id] = std::move(shares);
            continue;
        }
        // The ticket stays 0 because the word came from the file, so its sender does not wait for
        // a group. Serials are not stored; words get new ones in file order, and of two lines with
        // the same key the later wins.
        Owed& o = words_[Key{word.number, word.step_id, word.cluster}];
        o.word = std::move(word);
        o.serial = next_serial_++;
        o.not_before = now;
    }
    if (bad == 0) return true;
    why = "the scale-across file " + path + " has " + std::to_string(bad) + " line(s) that cannot be read; skipped";
    return false;
}

std::string ScaleAcrossLedger::text() {
    std::ostringstream out;
    std::lock_guard<std::mutex> g(mu_);
    // The field order here must match parse_line(), or the next load() skips the lines.
    for (const auto& [step, s] : shares_) {
        out << "shares " << step << ' ' << (s.removed ? 1 : 0) << ' ' << s.wait_status;
        for (const std::string& c : s.pending) out << ' ' << c;
        out << '\n';
    }
    for (const auto& [key, o] : words_) {
        out << "word " << o.word.number << ' ' << o.word.step_id << ' ' << o.word.cluster;
        if (o.word.number == kShareEnded) out << ' ' << o.word.state << ' ' << o.word.wait_status;
        out << '\n';
    }
    return out.str();
}

SpoolStore::Ticket ScaleAcrossLedger::stage() { return spool_ ? spool_->stage_state(kFileName) : 0; }

SpoolStore::Ticket ScaleAcrossLedger::set_shares(const std::string& step_id, const Shares& shares) {
    // A name that the file cannot hold is refused before anything changes, and 0 comes back.
    if (!SpoolStore::plain_field(step_id) ||
        !std::all_of(shares.pending.begin(), shares.pending.end(), SpoolStore::plain_field))
        return 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        shares_[step_id] = shares;
    }
    return stage();
}

SpoolStore::Ticket ScaleAcrossLedger::drop_shares(const std::string& step_id) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // An unknown step changes nothing, so no group is asked for.
        if (shares_.erase(step_id) == 0) return 0;
    }
    return stage();
}

bool ScaleAcrossLedger::shares_of(const std::string& step_id, Shares& out) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = shares_.find(step_id);
    if (it == shares_.end()) return false;
    out = it->second;
    return true;
}

std::vector<std::string> ScaleAcrossLedger::steps_with_shares() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (const auto& [step, s] : shares_) out.push_back(step);
    return out;
}

SpoolStore::Ticket ScaleAcrossLedger::owe(const Word& word) {
    if (!SpoolStore::plain_field(word.step_id) || !SpoolStore::plain_field(word.cluster)) return 0;
    SpoolStore::Ticket t = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Owed& o = words_[Key{word.number, word.step_id, word.cluster}];
        o.word = word;
        // The new serial marks the word as another one even when its key was already present, so a
        // send under way for the old word cannot erase it on return.
        o.serial = next_serial_++;
        o.not_before = std::chrono::steady_clock::now();
        // Staged under the lock: no sender takes the word before it knows its group.
        o.ticket = t = stage();
        open_lane(word.cluster);
    }
    cv_.notify_all();
    return t;
}

bool ScaleAcrossLedger::owes(int number, const std::string& step_id, std::string* cluster) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = words_.lower_bound(Key{number, step_id, ""});
    // Keys sort by number, step, then cluster, and the search may land on a later number or step,
    // so both are compared before the entry counts.
    if (it == words_.end() || std::get<0>(it->first) != number || std::get<1>(it->first) != step_id) return false;
    if (cluster) *cluster = std::get<2>(it->first);
    return true;
}

SpoolStore::Ticket ScaleAcrossLedger::settle(const Word& word) {
    {
        std::lock_guard<std::mutex> g(mu_);
        // If a sender has this word in hand, it finds the entry gone after its send and leaves the
        // table alone.
        if (words_.erase(Key{word.number, word.step_id, word.cluster}) == 0) return 0;
    }
    return stage();
}

void ScaleAcrossLedger::start(std::function<Sent(const Word&)> send) {
    std::lock_guard<std::mutex> g(mu_);
    if (started_) return;
    started_ = true;
    // Set before the first lane thread exists and not changed again, which lets the loops call it
    // without the lock.
    send_ = std::move(send);
    // Words loaded or owed before this call got no lane, since open_lane() does nothing until
    // started_ is set.
    for (const auto& [key, o] : words_) open_lane(o.word.cluster);
}

void ScaleAcrossLedger::open_lane(const std::string& cluster) {
    if (!started_ || stop_ || lanes_.count(cluster)) return;
    Lane& lane = lanes_[cluster];
    lane.thread = std::thread([this, cluster] { send_loop(cluster); });
}

void ScaleAcrossLedger::send_loop(const std::string& cluster) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
        Lane& lane = lanes_[cluster];
        // The cluster's word that is due first, the oldest among equals.
        auto next = words_.end();
        for (auto it = words_.begin(); it != words_.end(); ++it) {
            if (it->second.word.cluster != cluster) continue;
            // The time decides first and the serial breaks ties: at equal times serial 4 goes
            // before serial 9, but a word held back by a second yields to both.
            if (next == words_.end() || std::tie(it->second.not_before, it->second.serial) <
                                            std::tie(next->second.not_before, next->second.serial))
                next = it;
        }
        if (next == words_.end()) {
            cv_.wait(l);
            continue;
        }
        // Two delays apply: the word's own and the cluster's back-off. A new word due now still
        // waits if the cluster's next try is 8 s away.
        const Clock::time_point due = std::max(next->second.not_before, lane.next_try);
        if (due > Clock::now()) {
            cv_.wait_until(l, due);
            continue;
        }
        // Key and word are copied because the entry may be replaced or erased while the lock is
        // released.
        const Key key = next->first;
        const Owed taken = next->second;
        l.unlock();
        Sent sent = Sent::Again;
        SpoolStore::Ticket restaged = 0;
        // When the wait fails, sent stays Again, so the word is not sent and the lane backs off
        // before it tries the new group.
        std::string error;
        // Never told before it is durable: a restart would else forget what was told.
        if (taken.ticket == 0 || spool_ == nullptr || spool_->wait(taken.ticket, error)) sent = send_(taken.word);
        else restaged = stage();   // its group failed: it rides with the next
        l.lock();
        auto it = words_.find(key);
        const bool same = it != words_.end() && it->second.serial == taken.serial;
        // After a successful wait this stores 0, so a retry goes straight to the send.
        if (same) it->second.ticket = restaged;
        // Looked up again because stop() may have swapped the lanes out during the send; the entry
        // made then has no thread and is discarded with the map.
        Lane& now = lanes_[cluster];
        switch (sent) {
        case Sent::Done:
            now.delay_s = 0;
            now.next_try = Clock::time_point();
            // A word owed again during the send has another serial and stays, to be sent in its
            // turn.
            if (same) {
                words_.erase(it);
                l.unlock();
                (void)stage();
                l.lock();
            }
            break;
        case Sent::Again:
            // Successive failures wait 2, 4, 8, 16, 32 and then 60 s, as 64 is capped; a word
            // taken resets this to none.
            now.delay_s = now.delay_s == 0 ? kFirstRetrySeconds : std::min(now.delay_s * 2, kLastRetrySeconds);
            now.next_try = Clock::now() + std::chrono::seconds(now.delay_s);
            break;
        case Sent::Later:
            // Only this word is put off; the lane's back-off is untouched, so other words for the
            // cluster can go meanwhile.
            if (same) it->second.not_before = Clock::now() + std::chrono::seconds(1);
            break;
        }
    }
}
