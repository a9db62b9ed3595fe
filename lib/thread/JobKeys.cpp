// The job keys: 65,536 numbers, each held by at most one started step at a time.
#include "thread/JobKeys.h"

#include <algorithm>

#include "log/Log.h"
#include "thread/LockGuard.h"

// Hands out, records and takes back job keys, using one bit per key and a list for extra holders.
// createJobKey() picks a free key, recordJobKey() enters one that a step brings along, and
// returnJobKey() undoes either. used_ counts set bits, not holders, so a duplicate changes only
// the list. The bit helpers take no lock and rely on their caller's guard.
JobKeys::JobKeys() : lock_(1, 0, 0) {}

int JobKeys::createJobKey() {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    if (used_ >= kKeys) return -1;
    for (int i = 0; i < kKeys; ++i) {
        // The search wraps: with next_ at 65535 and that key held, i = 1 tries key 0.
        int key = (next_ + i) % kKeys;
        if (!test(key)) {
            set(key);
            ++used_;
            next_ = (key + 1) % kKeys;
            return key;
        }
    }
    return -1;
}

int JobKeys::recordJobKey(Step* step, int key) {
    if (key < 0 || key >= kKeys) {
        dprintfx(D_ALWAYS, 0, "%s: job key %d is out of range and is not recorded.\n", __PRETTY_FUNCTION__, key);
        return 0;
    }
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    if (!test(key)) {
        set(key);
        ++used_;
        return 1;
    }
    duplicates_.push_back(DuplicateKey{step, key});
    return 2;
}

int JobKeys::returnJobKey(Step* step, int key) {
    if (key < 0 || key >= kKeys) return 0;
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    if (!test(key)) return 0;
    // The step's own duplicate entry first; otherwise it was the first
    // holder, and a duplicate holder (if any) keeps the key.
    auto own = std::find_if(duplicates_.begin(), duplicates_.end(),
                            [&](const DuplicateKey& d) { return d.key == key && d.step == step; });
    if (own == duplicates_.end())
        own = std::find_if(duplicates_.begin(), duplicates_.end(), [&](const DuplicateKey& d) { return d.key == key; });
    // If A holds key 7 and B is its duplicate, A's return erases B's entry and leaves the bit set;
    // B's later return finds no entry and clears it. The first holder's step is not stored, so the
    // caller must really hold the key.
    if (own != duplicates_.end()) {
        duplicates_.erase(own);
        return 1;
    }
    clear(key);
    --used_;
    return 1;
}

bool JobKeys::in_use(int key) {
    if (key < 0 || key >= kKeys) return false;
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    return test(key);
}

int JobKeys::used_count() {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    return used_;
}

int JobKeys::duplicate_count() {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    return static_cast<int>(duplicates_.size());
}
