// MachineLockSet: the write locks of the machines of one booking, each taken once and released when the set ends.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

class cmMachine;

// A scoped holder: every machine is locked at most once, whatever the
// steps that name it; the locks are released in the reverse order of
// taking when the set ends, or earlier by unlock. Two machines are held at
// once only by a thread that holds "Update Queues" for write (the order
// table's family rule), which keeps two such sets from interleaving.
// Each lock is taken and given back with the machine guard's lines.
class MachineLockSet {
public:
    explicit MachineLockSet(const char* fn) : fn_(fn) {}
    ~MachineLockSet();
    MachineLockSet(const MachineLockSet&) = delete;
    MachineLockSet& operator=(const MachineLockSet&) = delete;

    bool holds(const cmMachine* m) const;
    void lock(cmMachine* m);
    void unlock(cmMachine* m);
    // Releases the held machine of that name, if any.
    void unlockNamed(const char* name);
    void unlockAll();
    int size() const { return count_; }

private:
    // Most sets hold a machine or two, taken for every start: those need
    // no allocation.
    static constexpr int kInline = 4;
    // Past this many, whether a machine is held is asked of a hash set: a
    // look at every one held made a lock set of n machines cost n^2.
    static constexpr int kIndexed = 16;
    cmMachine*& at(int i) { return i < kInline ? inline_[i] : more_[static_cast<size_t>(i - kInline)]; }
    cmMachine* at(int i) const { return i < kInline ? inline_[i] : more_[static_cast<size_t>(i - kInline)]; }
    // Gives back the lock of entry i and closes the gap, keeping the order.
    void release(int i);

    const char* fn_;
    int count_ = 0;
    cmMachine* inline_[kInline] = {};
    std::vector<cmMachine*> more_;
    std::unordered_set<const cmMachine*> index_;   // every held machine, once past kIndexed
};
