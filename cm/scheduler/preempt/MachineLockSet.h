// MachineLockSet: the write locks of the machines of one booking, each taken once and released when the set ends.
#pragma once

#include <memory>
#include <utility>
#include <vector>

class MachineWriteGuard;
class cmMachine;

// A scoped holder: every machine is locked at most once, whatever the
// steps that name it; the locks are released in the reverse order of
// taking when the set ends, or earlier by unlock. Two machines are held at
// once only by a thread that holds "Update Queues" for write (the order
// table's family rule), which keeps two such sets from interleaving.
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
    int size() const { return static_cast<int>(held_.size()); }

private:
    const char* fn_;
    std::vector<std::pair<cmMachine*, std::unique_ptr<MachineWriteGuard>>> held_;
};
