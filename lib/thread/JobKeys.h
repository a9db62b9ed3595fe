// The job keys: 65,536 numbers, each held by at most one started step at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "thread/Semaphore.h"

class Step;

// One bit per key, set while some step holds the key. A step that arrives
// holding a key another step holds already is kept in the duplicate-key
// list, so the key stays held until both have given it back. Everything is
// guarded by the object's own lock; callers need no lock of their own.
class JobKeys {
public:
    static constexpr int kKeys = 65536;

    struct DuplicateKey {
        Step* step;
        int key;
    };

    JobKeys();

    // A free key, now held; handed out in rotation so a key just given back
    // is not reused at once. -1 when all keys are held.
    int createJobKey();
    // `step` holds `key`. Returns 1 when recorded, 2 when another holder had
    // it already (a duplicate), 0 (and a log line) for a key out of range.
    int recordJobKey(Step* step, int key);
    // `step` gives `key` back; the key is free once no holder is left.
    // Returns 1 when the step's hold was removed, 0 when it held nothing.
    int returnJobKey(Step* step, int key);

    bool in_use(int key);
    int used_count();
    int duplicate_count();

private:
    bool test(int key) const { return (bits_[key >> 6] >> (key & 63)) & 1u; }
    void set(int key) { bits_[key >> 6] |= uint64_t{1} << (key & 63); }
    void clear(int key) { bits_[key >> 6] &= ~(uint64_t{1} << (key & 63)); }

    Semaphore lock_;
    uint64_t bits_[kKeys / 64] = {};
    std::vector<DuplicateKey> duplicates_;
    int used_ = 0;
    int next_ = 0;
};
