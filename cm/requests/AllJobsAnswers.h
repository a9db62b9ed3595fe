// AllJobsAnswers: the query helper's all-jobs answer, encoded once per copy of the queue and sent as is to every client.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Between two refreshes the query helper's copy does not change, so every
// all-jobs answer of one copy is the same bytes for readers who see the same
// fields: those bytes are encoded once and shared. What a reader sees
// depends on the stream's route flag, the peer's protocol version and the
// requester (owners and administrators see private fields), which make the
// key. The negotiator's own queue changes all the time: there the answers
// stay unshared (enabled() is false).
class AllJobsAnswers {
public:
    using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
    struct Made {
        uint64_t copy = 0;   // the copy the bytes were encoded from
        Bytes bytes;
    };
    // Most keys kept at once; a requester beyond them is encoded for alone.
    static constexpr size_t kMaxKeys = 32;

    static AllJobsAnswers& instance();

    void enable() { enabled_ = true; }
    bool enabled() const { return enabled_; }

    // A new copy is in place; called under the trees' write locks, so a
    // reader that took its steps before sees the old number.
    void newCopy();
    uint64_t copy() const;

    // The answer for `key` from the current copy. `make` must read copy()
    // before it takes the steps; it runs once per copy and key while the
    // other askers of that key wait for its bytes.
    Bytes get(const std::string& key, const std::function<Made()>& make);

    // How many answers were encoded (not shared) since start.
    uint64_t encodings() const;

private:
    struct Entry {
        uint64_t copy = 0;
        bool building = false;
        Bytes bytes;
    };
    bool enabled_ = false;
    mutable std::mutex mu_;
    std::condition_variable built_;
    uint64_t copy_ = 1;
    uint64_t encodings_ = 0;
    std::map<std::string, Entry> entries_;
};
