// cmFairShareHashtable and cmFairShareData: the negotiator's cluster-wide fair-share table and its entries.
#pragma once

#include <cstdio>
#include <vector>

#include "thread/LockGuard.h"
#include "job/cluster/FairShareData.h"
#include "stream/Ref.h"
#include "stream/Vector.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/String.h"

class cmMachine;
class cmFairShareHashtable;

// The runtime entry's operations the table relies on: its type (0 user, 1
// group) from its key, its key from a name and a type, bringing it forward
// to a time (0: now) and adding or taking away another entry's usage.
namespace fairshare {
int entryType(const FairShareData& e);
string formKey(const string& name, int type);
// Usage decays by half over each fair-share interval; the stamp becomes `t`.
// A time earlier than the stamp changes nothing.
void update(FairShareData& e, long t);
void plus(FairShareData& e, const FairShareData& other);
void minus(FairShareData& e, const FairShareData& other);
// A new entry as the restore file holds it; no reference taken.
FairShareData* makeEntry(const string& name, double cpu, long stamp, int type, double zbu);
}  // namespace fairshare

// A negotiator entry: the sum of the latest contribution of every schedd,
// with the used share counts. Its own lock ("FairShareData" traces) guards
// the values; the table's lock is taken first.
class cmFairShareData : public FairShareData {
public:
    cmFairShareData(const string& schedd, FairShareData* entry);
    ~cmFairShareData() override;

    // Caller holds the table's write lock; takes the entry's lock.
    void updateExistingRecord(const string& schedd, FairShareData* entry, const char* label);
    int calculate_used_shares();
    int update_shares(long t);
    void printData(const char* label) const;
    int type() const;
    Semaphore& entryLock() { return lock_; }

    cmFairShareHashtable* scheddContributions;   // owned
    int used_shares = 0;
    int used_zb_shares = 0;

private:
    Semaphore lock_{1, 0, 0};
};

// The negotiator's fair-share table: entries by key in bucket order, each
// with one reference, under the table's own lock ("FairShareTable"). The
// base gives it its name and its creation line; the base's own entry table
// stays empty. An entry's table of contributions ("FairShareContributions")
// is read and written under the entry's lock instead; its own lock is taken
// only when it goes.
class cmFairShareHashtable : public FairShareHashtable {
public:
    explicit cmFairShareHashtable(const char* name, bool contributions = false);
    ~cmFairShareHashtable() override;

    // ---- the global table (locks said per operation) ----------------------
    // Takes the write lock.
    void receiveNewData(const string& schedd, cmFairShareHashtable* data, const char* label);
    // A runtime table is walked through the base's entries.
    void receiveNewData(const string& schedd, FairShareHashtable* data, const char* label);
    // Caller holds the write lock.
    void updateOneRecord(const string& schedd, FairShareData* entry, const char* label);
    void update_ALL(const char* label);
    int get_used_shares(const string& key, int& used_zb);
    int getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& allocated, Vector<int>& used,
                     Vector<int>& used_zb);
    int getQueryData(Vector<string>& users, Vector<string>& groups, Vector<string>& names, Vector<int>& types,
                     Vector<int>& allocated, Vector<int>& used, Vector<int>& used_zb);
    int checkSchedds(Vector<cmMachine*>& up, Vector<string>& down);
    // 0 on success; -1 without a file; else the first write or flush error
    // (an errno value, EIO when none was set).
    int saveToFile(FILE* file);
    // Null when the file is missing, empty or malformed; the caller owns the result.
    cmFairShareHashtable* restoreFromFile(FILE* file, string& name);
    // A save that does not follow links and replaces `path` in one rename;
    // the result as saveToFile's, or an errno of the open or rename.
    int saveToPath(const char* path);
    // The restore of the file at `path`, opened without following links.
    cmFairShareHashtable* restoreFromPath(const char* path, string& name);

    // ---- the table's own operations; callers hold the table's lock (an
    // entry's contributions: the entry's lock) ------------------------------
    FairShareData* do_find(const string& key);
    // Adds or replaces the entry of that key; the table takes a reference.
    void do_insert(const string& key, FairShareData* entry, const char* label);
    void do_clear(const char* label);
    void update_all(const char* label, long t);
    int count() const { return static_cast<int>(entries_.size()); }
    // Calls fn on every entry in bucket order.
    // A received table is walked before the table it goes into is locked:
    // no other thread has it yet.
    template <class F>
    void forEach(F fn) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) fn(it.value().get());
    }
    // The same with each entry's key.
    template <class F>
    void forEachKeyed(F fn) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) fn(it.key(), it.value().get());
    }

    // The table's lock with its traces ("FairShareHashtable") for one
    // scope; `label` names the caller and must outlive the guard.
    class Guard : public ScopedLock {
    public:
        Guard(cmFairShareHashtable& t, const char* label, bool write);
    };

    Hashtable<string, int> contributing_schedds{19, 0.75f};

private:
    // Takes the write lock; `got` stay referenced by the caller.
    void receiveEntries(const string& schedd, const std::vector<FairShareData*>& got, const char* label);
    // The table's own lock held by this thread; an entry's contributions are
    // guarded by the entry's private lock, which is not checked.
    void requireHeld(bool write, const char* fn) const;

    // Each entry's reference goes back under the label of the path that drops it.
    Hashtable<string, Ref<FairShareData>> entries_{19, 0.75f};
    Semaphore table_lock_;
};
