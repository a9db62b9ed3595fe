// cmFairShareHashtable: merging the schedds' fair-share reports, the share queries and the save file.
#include "cm/limits/cmFairShareHashtable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/limits/cmFairShare.h"
#include "log/Log.h"
#include "stream/Ref.h"
#include "util/CString.h"

namespace {

// Every byte of a saved line is stored this far up (mod 256); the printable
// characters then never become a NUL or a newline byte.
constexpr unsigned char kShift = 0x80;
// The reader's line buffer.
constexpr int kLineBuffer = 1024;

const char* kSaveFn = "int cmFairShareHashtable::saveToFile(FILE*)";
const char* kRestoreFn = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, String&)";

// Gives an empty text when the time cannot be converted, since the buffer starts out empty.
string time_text(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    char buf[64] = "";
    if (localtime_r(&tt, &tmv)) strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tmv);
    return string(buf);
}

void log_cpu_zbu(const char* label, const FairShareData& e) {
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Zbu: %lf, Time Stamp: %d(%s)\n", label, e.name.c_str(),
             e.cpu_share, e.zb_share, static_cast<int>(e.time_stamp), time_text(e.time_stamp).c_str());
}

// The two entry lines of the table's dumps.
void log_entry(const char* label, const FairShareData& e, int used, int used_zb) {
    string when = time_text(e.time_stamp);
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", label,
             e.name.c_str(), e.cpu_share, static_cast<int>(e.time_stamp), when.c_str(), used);
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %s: Zbu: %lf, Time Stamp: %d(%s), used_zb_shares: %d\n", label,
             e.name.c_str(), e.zb_share, static_cast<int>(e.time_stamp), when.c_str(), used_zb);
}

// Has no read texts because entries are locked for write only.
const LockTraceForm kFairShareEntry = {
    .request_write = "FAIRSHARE: {fn}: Attempting to lock FairShareData {id} for write, value = {value}\n",
    .grant_write = "FAIRSHARE: {fn}: Got FairShareData write lock, value = {value}\n",
    .release = "FAIRSHARE: {fn}: Releasing lock on FairShareData {id} , value = {value}\n",
};

// The entry's lock with its traces.
class EntryLock : public WriteGuard {
public:
    // Queries take this write lock too, because bringing an entry up to date changes its usage,
    // stamp and share counts.
    EntryLock(cmFairShareData& e, const char* label) : WriteGuard(e.entryLock(), label, kFairShareEntry, e.name.c_str()) {}
};

using TableLock = cmFairShareHashtable::Guard;

long now_seconds() { return static_cast<long>(time(nullptr)); }

// Brings a negotiator entry up to now when its stamp is older than this second.
// Within the same second only the shares are recomputed: the time per
// share may have changed (a machine's processors joined).
void refresh(FairShareData* e) {
    // Plain entries are left as they stand; they have no stored share counts to renew. The caller
    // holds the entry's lock.
    cmFairShareData* d = dynamic_cast<cmFairShareData*>(e);
    if (d == nullptr) return;
    if (d->time_stamp < now_seconds())
        d->update_shares(0);
    else
        d->calculate_used_shares();
}

// A negotiator entry answers with its stored count, so refresh must run first. A plain entry is
// counted on the spot from its usage as last stamped, without decay.
int used_of(FairShareData* e) {
    cmFairShareData* d = dynamic_cast<cmFairShareData*>(e);
    return d ? d->used_shares : fair_share_count(e->cpu_share, cmFairShare::cpu_per_share);
}

int used_zb_of(FairShareData* e) {
    cmFairShareData* d = dynamic_cast<cmFairShareData*>(e);
    return d ? d->used_zb_shares : fair_share_count(e->zb_share, cmFairShare::cnode_seconds_per_share);
}

// Works modulo 256, so shifting up and then down gives back the same byte: 'A' is 65, is stored as
// 193 and returns to 65. The line must come without its newline, which the file keeps unshifted.
void shift_line(string& line, int direction) {
    string out;
    for (int i = 0; i < line.length(); i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        out += static_cast<char>(static_cast<unsigned char>(c + direction * kShift));
    }
    line = out;
}

}  // namespace

// ---- the runtime entry's operations ------------------------------------------------

namespace fairshare {

// Judged by the key and not the name, so a user called GROUP_x, whose key is USER_GROUP_x, still
// counts as a user. Any key without the group prefix gives 0.
int entryType(const FairShareData& e) { return strncmp(e.key_name.c_str(), "GROUP_", 6) == 0 ? 1 : 0; }

// The prefix keeps a user and a group of the same name apart in one table.
string formKey(const string& name, int type) { return string(type == 1 ? "GROUP_" : "USER_") + name; }

namespace {
// Halves a usage once per interval. With an interval of 168 hours, 3600 seconds become 1800 after
// 168 hours and about 2546 after 84. A target time at or before the start returns the value
// unchanged, so nothing grows backwards.
double decay(double v, long from, long to) {
    if (to <= from) return v;
    // An interval of zero or less counts as one hour, which keeps the division below defined.
    double hours = cmFairShare::fair_share_interval > 0 ? cmFairShare::fair_share_interval.load() : 1;
    return v * std::pow(0.5, static_cast<double>(to - from) / (hours * 3600.0));
}
}  // namespace

// Moves both usages and the stamp together; a usage has a meaning only at its stamp. Decay
// composes, so two updates of half an interval give the same result as one of a whole interval,
// and the frequency of updates does not matter. A time of 0 means now, and a time not after the
// stamp changes nothing.
void update(FairShareData& e, long t) {
    if (t == 0) t = now_seconds();
    if (t <= e.time_stamp) return;
    e.cpu_share = decay(e.cpu_share, static_cast<long>(e.time_stamp), t);
    e.zb_share = decay(e.zb_share, static_cast<long>(e.time_stamp), t);
    e.time_stamp = t;
}

// Changes only `e`; an older `other` is decayed on the fly. For example, 100 in `e` plus 40
// stamped one interval later gives 50 + 40 = 90 at the later stamp.
void plus(FairShareData& e, const FairShareData& other) {
    // Both at the later of the two times, then added.
    if (other.time_stamp > e.time_stamp) update(e, static_cast<long>(other.time_stamp));
    e.cpu_share += decay(other.cpu_share, static_cast<long>(other.time_stamp), static_cast<long>(e.time_stamp));
    e.zb_share += decay(other.zb_share, static_cast<long>(other.time_stamp), static_cast<long>(e.time_stamp));
}

// Takes away what the contribution is worth at the stamp of `e`: 40 added one interval ago counts
// as 20 now, so 20 is subtracted. The stamp of `e` does not move, so `e` must be at least as
// recent as `other` for the result to be exact.
void minus(FairShareData& e, const FairShareData& other) {
    e.cpu_share -= decay(other.cpu_share, static_cast<long>(other.time_stamp), static_cast<long>(e.time_stamp));
    e.zb_share -= decay(other.zb_share, static_cast<long>(other.time_stamp), static_cast<long>(e.time_stamp));
    // Rounding never leaves a negative usage.
    if (e.cpu_share < 0) e.cpu_share = 0;
    if (e.zb_share < 0) e.zb_share = 0;
}

// The key gets the type prefix while the name stays bare, which is the form the save file writes
// back.
FairShareData* makeEntry(const string& name, double cpu, long stamp, int type, double zbu) {
    FairShareData* e = new FairShareData(formKey(name, type), name);
    e->cpu_share = cpu;
    e->zb_share = zbu;
    e->time_stamp = stamp;
    return e;
}

}  // namespace fairshare

// ---- cmFairShareData ---------------------------------------------------------------

cmFairShareData::cmFairShareData(const string& schedd, FairShareData* entry)
    : FairShareData(entry ? entry->key_name : string(""), entry ? entry->name : string("")),
      scheddContributions(nullptr) {
    // The record starts as a copy of the first report, and the same report becomes its first
    // contribution below, so the total equals the sum of the contributions from the start.
    if (entry) {
        cpu_share = entry->cpu_share;
        zb_share = entry->zb_share;
        time_stamp = entry->time_stamp;
    }
    string table = string("CM::HashtableFor") + key_name;
    scheddContributions = new cmFairShareHashtable(table.c_str(), true);
    if (entry) {
        string label = string("Insert object ") + entry->name + " from " + schedd + " into " + table + " of object " +
                       name;
        // The contributions table refers to the very object it is given, not to a copy, so
        // decaying a contribution later changes that object. No lock is taken, as nothing else can
        // reach the new record yet.
        scheddContributions->do_insert(schedd, entry, label.c_str());
    }
}

// Deleting the table lets go of the reports it held from each schedd.
cmFairShareData::~cmFairShareData() {
    delete scheddContributions;
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", name.c_str());
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Destructor called.\n", name.c_str());
}

int cmFairShareData::type() const { return fairshare::entryType(*this); }

// Returns the cpu count only; the other one is left in used_zb_shares. A factor that is not above
// 0 keeps the previous count.
int cmFairShareData::calculate_used_shares() {
    if (cmFairShare::cpu_per_share > 0) used_shares = fair_share_count(cpu_share, cmFairShare::cpu_per_share);
    if (cmFairShare::cnode_seconds_per_share > 0)
        used_zb_shares = fair_share_count(zb_share, cmFairShare::cnode_seconds_per_share);
    return used_shares;
}

// Decay comes first because the share counts are derived from the decayed usage.
int cmFairShareData::update_shares(long t) {
    fairshare::update(*this, t);
    return calculate_used_shares();
}

void cmFairShareData::printData(const char* label) const {
    log_entry(label ? label : "void cmFairShareData::printData(const char*) const", *this, used_shares,
              used_zb_shares);
}

// Swaps one schedd's part of the total for its new report. With equal stamps, a total of 100 that
// holds 30 from this schedd becomes 100 - 30 + 50 = 120 when the schedd now reports 50. Parts from
// other schedds stay in the total untouched. The caller holds the table's write lock, and the
// entry lock is taken inside it.
void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* entry, const char* label) {
    if (!entry) return;
    if (!label) label = "void cmFairShareData::updateExistingRecord(const String&, FairShareData*, const char*)";
    EntryLock g(*this, label);
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", label, name.c_str(),
             entry->name.c_str(), schedd.c_str());
    printData("Existing Record");
    FairShareData* old = scheddContributions->do_find(schedd);
    if (old) {
        string l = string("Remove Old Contribution From ") + schedd;
        log_cpu_zbu(l.c_str(), *old);
        // Left before the total is touched, so a late report changes nothing. An equal stamp is
        // accepted and replaces the old report.
        if (entry->time_stamp < old->time_stamp) {
            log_cpu_zbu("Newly Received Data is Outdated", *entry);
            return;
        }
        // Must come before do_insert, which lets go of the replaced entry and may free what `old`
        // points to.
        fairshare::minus(*this, *old);
    }
    string l = string("Add New Contribution From ") + schedd;
    log_cpu_zbu(l.c_str(), *entry);
    scheddContributions->do_insert(schedd, entry, l.c_str());
    fairshare::plus(*this, *entry);
    // Brings the total up to now and recounts the shares, since plus changes only the usages.
    update_shares(0);
}

// ---- cmFairShareHashtable ------------------------------------------------------------

cmFairShareHashtable::cmFairShareHashtable(const char* name, bool contributions)
    : FairShareHashtable(name), table_lock_(1, 0, 0, contributions ? "FairShareContributions" : "FairShareTable") {}

// Checks only tables whose lock has the main table's rank. Contribution tables are used without
// their own lock and rely on the lock of the entry that owns them.
void cmFairShareHashtable::requireHeld(bool write, const char* fn) const {
    if (table_lock_.rank() == kRankFairShareTable) table_lock_.require_held(write, fn);
}

cmFairShareHashtable::~cmFairShareHashtable() {
    string label = this->name() + " Destructor";
    // do_clear demands the write lock even here. The guard is a local, so it is released before
    // the lock member is destroyed.
    Guard g(*this, label.c_str(), true);
    do_clear(label.c_str());
}

namespace {
const LockTraceForm kFairShareTable = {
    .request_write = "FAIRSHARE: {fn}: Attempting to lock FairShareHashtable {id} for write, value = {value}\n",
    .grant_write = "FAIRSHARE: {fn}: Got FairShareHashtable write lock, value = {value}\n",
    .request_read = "FAIRSHARE: {fn}: Attempting to lock FairShareHashtable {id} for read, value = {value}\n",
    .grant_read = "FAIRSHARE: {fn}: Got FairShareHashtable read lock, value = {value}\n",
    .release = "FAIRSHARE: {fn}: Releasing lock on FairShareHashtable {id} , value = {value}\n",
};
}  // namespace

cmFairShareHashtable::Guard::Guard(cmFairShareHashtable& t, const char* label, bool write)
    : ScopedLock(t.table_lock_, write ? LockMode::Write : LockMode::Read, label, kFairShareTable, t.name().c_str()) {}

// The pointer is borrowed and no reference is added, so it may be used only while the lock that
// guards the table is held. An unknown key gives null.
FairShareData* cmFairShareHashtable::do_find(const string& key) {
    requireHeld(false, "FairShareData* cmFairShareHashtable::do_find(const String&)");
    Ref<FairShareData>* p = entries_.find(key);
    return p ? p->get() : nullptr;
}

// Adds the entry or replaces the one under the same key. The table takes a reference of its own; a
// null entry is ignored.
void cmFairShareHashtable::do_insert(const string& key, FairShareData* entry, const char* label) {
    requireHeld(true, "void cmFairShareHashtable::do_insert(const String&, FairShareData*, const char*)");
    if (!entry) return;
    Ref<FairShareData> fresh(entry, label);
    // A replaced entry is let go after the new one is in, under this label.
    Ref<FairShareData> old;
    // Moved out so that the insert does not drop it. Putting the same object in again also works,
    // because `fresh` refers to it before `old` lets go.
    if (Ref<FairShareData>* p = entries_.find(key)) old = std::move(*p);
    entries_.insert(key, std::move(fresh));
    old.reset(label);
}

void cmFairShareHashtable::do_clear(const char* label) {
    requireHeld(true, "void cmFairShareHashtable::do_clear(const char*)");
    // Emptied first, then let go in bucket order.
    std::vector<Ref<FairShareData>> all;
    // Moving leaves empty references in the table, so the erase loop below releases no entry.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) all.push_back(std::move(it.value()));
    while (entries_.size() > 0) {
        // The key is copied because erase destroys the element it lives in.
        string k = entries_.begin().key();
        entries_.erase(k);
    }
    for (Ref<FairShareData>& e : all) e.reset(label);
}

// Takes no entry locks. update_ALL calls it on a contributions table while it holds the lock of
// the owning entry.
void cmFairShareHashtable::update_all(const char* label, long t) {
    requireHeld(true, "void cmFairShareHashtable::update_all(const char*, long)");
    (void)label;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) fairshare::update(*it.value(), t);
}

// The collected pointers are borrowed, so `data` must keep its entries until the call returns.
void cmFairShareHashtable::receiveNewData(const string& schedd, cmFairShareHashtable* data, const char* label) {
    if (!data) return;
    std::vector<FairShareData*> got;
    data->forEach([&](FairShareData* e) { got.push_back(e); });
    receiveEntries(schedd, got, label);
}

void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* data, const char* label) {
    if (!data) return;
    // Sends a table of the negotiator's own type to the overload above, whatever the static type
    // at the call.
    if (auto* own = dynamic_cast<cmFairShareHashtable*>(data)) {
        receiveNewData(schedd, own, label);
        return;
    }
    // Taken before this table's lock: the two tables' locks never nest.
    std::vector<FairShareData*> got = data->entries();
    std::vector<Ref<FairShareData>> held;
    // Keeps every entry referenced until receiveEntries has stored what it needs, even if `data`
    // changes meanwhile.
    for (FairShareData* e : got) held.push_back(Ref<FairShareData>::adopt(e, "cmFairShareHashtable::receiveNewData"));
    receiveEntries(schedd, got, label);
    for (Ref<FairShareData>& e : held) e.reset();
}

// Both receiveNewData overloads end here. One write lock spans the whole report, so a query sees
// it either not at all or in full. Each entry then goes through updateOneRecord, which creates a
// record or passes the entry on to updateExistingRecord.
void cmFairShareHashtable::receiveEntries(const string& schedd, const std::vector<FairShareData*>& got,
                                          const char* label) {
    if (!label) label = "void cmFairShareHashtable::receiveNewData(const String&, FairShareHashtable*, const char*)";
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", label, name().c_str());
    TableLock g(*this, label, true);
    // Notes the arrival time by this host's clock, not the entries' stamps. A schedd that sends an
    // empty report is noted too.
    contributing_schedds.insert(schedd, static_cast<int>(now_seconds()));
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", label,
             schedd.c_str(), static_cast<int>(contributing_schedds.size()));
    for (FairShareData* e : got) updateOneRecord(schedd, e, "cmFairShareHashtable::receiveNewData");
}

// Looks the record up by key_name, so a user and a group of one name stay separate. The caller
// must hold the table's write lock, as the first report for a key inserts a new record.
void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* entry, const char* label) {
    requireHeld(true, "void cmFairShareHashtable::updateOneRecord(const String&, FairShareData*, const char*)");
    if (!entry) return;
    if (!label) label = "void cmFairShareHashtable::updateOneRecord(const String&, FairShareData*, const char*)";
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", label, name().c_str(), entry->name.c_str(),
             schedd.c_str());
    const char* inner = "cmFairShareHashtable::updateOneRecord";
    // The cast also gives null for a plain entry under this key, and the insert below then
    // replaces it.
    cmFairShareData* d = dynamic_cast<cmFairShareData*>(do_find(entry->key_name));
    if (d) {
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", label, entry->key_name.c_str(),
                 name().c_str());
        d->updateExistingRecord(schedd, entry, inner);
    } else {
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", label,
                 entry->key_name.c_str(), name().c_str());
        d = new cmFairShareData(schedd, entry);
        // The constructor copies usages only, so the counts are made here, before the record
        // becomes visible in the table.
        d->calculate_used_shares();
        do_insert(entry->key_name, d, inner);
    }
    d->printData(inner);
}

// Decays every record and its contributions to one common time, read once before the walk. Total
// and parts shrink by the same factor, so a later minus takes away just what a schedd's part is
// still worth. For a negotiator record the share counts are not renewed here; the next query does
// that through refresh.
void cmFairShareHashtable::update_ALL(const char* label) {
    long now = now_seconds();
    if (!label) label = "void cmFairShareHashtable::update_ALL(const char*)";
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", label, name().c_str());
    TableLock g(*this, label, true);
    forEach([&](FairShareData* e) {
        cmFairShareData* d = dynamic_cast<cmFairShareData*>(e);
        if (!d) {
            fairshare::update(*e, now);
            return;
        }
        // Locks go from table to entry, as on the report path; the opposite order could deadlock.
        EntryLock el(*d, label);
        fairshare::update(*d, now);
        d->printData(label);
        d->scheddContributions->update_all(label, now);
    });
}

// Returns the cpu shares and gives the other count through `used_zb`. An unknown key gives 0 for
// both, so a caller cannot tell it from an entry without usage.
int cmFairShareHashtable::get_used_shares(const string& key, int& used_zb) {
    const char* fn = "int cmFairShareHashtable::get_used_shares(const String&, int&)";
    TableLock g(*this, fn, true);
    FairShareData* e = do_find(key);
    if (!e) {
        used_zb = 0;
        return 0;
    }
    cmFairShareData* d = dynamic_cast<cmFairShareData*>(e);
    if (!d) {
        used_zb = used_zb_of(e);
        return used_of(e);
    }
    EntryLock el(*d, fn);
    // Decays to now before reading, so the answer does not depend on when update_ALL last ran.
    refresh(d);
    used_zb = d->used_zb_shares;
    return d->used_shares;
}

namespace {
// Reads the limit set in the user's or group's stanza from its record. Without a process view or a
// record the answer is 0.
int allocated_shares(const string& name, int type) {
    ProcessView* p = ProcessView::current();
    if (!p) return 0;
    if (type == 1) {
        GroupRec* g = p->group(name.c_str());
        return g ? g->fair_shares : 0;
    }
    UserRec* u = p->user(name.c_str());
    return u ? u->fair_shares : 0;
}
}  // namespace

// Adds one row per table entry to five parallel vectors, where the same index belongs to the same
// entry. The vectors are not cleared, and the result is the size of `names`, so rows the caller
// already had there are counted too.
int cmFairShareHashtable::getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& allocated,
                                       Vector<int>& used, Vector<int>& used_zb) {
    const char* fn = "int cmFairShareHashtable::getQueryData(Vector<String>&, Vector<int>&, Vector<int>&, "
                     "Vector<int>&, Vector<int>&)";
    // A read lock is enough for the table, since no entry is added or removed; changes inside an
    // entry go under its own lock.
    TableLock g(*this, fn, false);
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s\n", fn);
    forEach([&](FairShareData* e) {
        int u = 0, uz = 0;
        if (cmFairShareData* d = dynamic_cast<cmFairShareData*>(e)) {
            EntryLock el(*d, fn);
            refresh(d);
            // Copied out so that the entry lock ends with this block, before the user or group
            // record is looked up.
            u = d->used_shares;
            uz = d->used_zb_shares;
        } else {
            u = used_of(e);
            uz = used_zb_of(e);
        }
        int type = fairshare::entryType(*e);
        int alloc = allocated_shares(e->name, type);
        names.insert(e->name);
        types.insert(type);
        allocated.insert(alloc);
        used.insert(u);
        used_zb.insert(uz);
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_zb_shares: %d\n",
                 "cmFairShareHashtable::getQueryData", e->key_name.c_str(), alloc, u, uz);
    });
    return names.size();
}

// Answers for the names asked and not for the whole table, users first and then groups. A name
// without an entry still gets a row, with its allocated shares and 0 used. Unlike the overload
// above, it returns only the number of rows it added.
int cmFairShareHashtable::getQueryData(Vector<string>& users, Vector<string>& groups, Vector<string>& names,
                                       Vector<int>& types, Vector<int>& allocated, Vector<int>& used,
                                       Vector<int>& used_zb) {
    const char* fn = "int cmFairShareHashtable::getQueryData(Vector<String>&, Vector<String>&, Vector<String>&, "
                     "Vector<int>&, Vector<int>&, Vector<int>&, Vector<int>&)";
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s\n", fn);
    TableLock g(*this, fn, false);
    int added = 0;
    auto one = [&](const string& name, int type) {
        string key = fairshare::formKey(name, type);
        int u = 0, uz = 0;
        if (FairShareData* e = do_find(key)) {
            if (cmFairShareData* d = dynamic_cast<cmFairShareData*>(e)) {
                EntryLock el(*d, fn);
                refresh(d);
                u = d->used_shares;
                uz = d->used_zb_shares;
            } else {
                u = used_of(e);
                uz = used_zb_of(e);
            }
        }
        int alloc = allocated_shares(name, type);
        names.insert(name);
        types.insert(type);
        allocated.insert(alloc);
        used.insert(u);
        used_zb.insert(uz);
        added++;
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_zb_shares: %d\n",
                 "cmFairShareHashtable::getQueryData", key.c_str(), alloc, u, uz);
    };
    for (int i = 0; i < users.size(); i++) one(users[i], 0);
    for (int i = 0; i < groups.size(); i++) one(groups[i], 1);
    return added;
}

// Sorts the schedds that have reported into those that are up and those that are down, and returns
// how many are down. Both lists are cleared first. A schedd whose machine is not found goes into
// neither list, so the two sizes may add up to less than the number of contributors.
int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>& up, Vector<string>& down) {
    const char* fn = "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<String>&)";
    up.clear();
    down.clear();
    for (auto it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it) {
        const string& schedd = it.key();
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", fn, schedd.c_str(),
                 time_text(it.value()).c_str());
        int state = 0;
        ProcessView* p = ProcessView::current();
        cmMachine* cmm = p ? p->scheddMachine(schedd, &state) : nullptr;
        if (!cmm) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", fn, schedd.c_str());
            continue;
        }
        // Zero and negative states count as up, and any positive state counts as down.
        if (state <= 0) {
            up.insert(cmm);
            dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", fn, schedd.c_str());
        } else {
            down.insert(schedd);
            dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", fn, schedd.c_str());
        }
    }
    return down.size();
}

// ---- the save file ---------------------------------------------------------------------

int cmFairShareHashtable::saveToFile(FILE* file) {
    // The result is -1 without a file, 0 on success and otherwise an errno value.
    if (!file) return -1;
    errno = 0;
    string first = string::format("%ld", now_seconds());
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: save_time_stamp=%s\n", kSaveFn, first.c_str());
    // The newline is added after the shift, so it stays a real line end that the reader can split
    // on.
    shift_line(first, 1);
    string output = first + "\n";
    int records = 0;
    {
        // The text is built in memory under the lock and written after this block, so slow file
        // output does not hold up reports or queries.
        TableLock g(*this, kSaveFn, false);
        forEach([&](FairShareData* e) {
            string text;
            if (cmFairShareData* d = dynamic_cast<cmFairShareData*>(e)) {
                EntryLock el(*d, kSaveFn);
                // Brings the usage up to now, because the file holds a single time, on its first
                // line, for every record.
                d->update_shares(0);
                d->printData(kSaveFn);
                // Seventeen significant digits bring a double back exactly when it is read again.
                text = string::format("%s %d %.17g %.17g", d->name.c_str(), d->type(), d->cpu_share, d->zb_share);
            } else {
                text = string::format("%s %d %.17g %.17g", e->name.c_str(), fairshare::entryType(*e), e->cpu_share,
                                      e->zb_share);
            }
            dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %s\n", kSaveFn, text.c_str());
            shift_line(text, 1);
            output += text + "\n";
            records++;
        });
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %d records have been saved.\n", kSaveFn, records);
    }
    size_t expect = static_cast<size_t>(output.length());
    size_t written = fwrite(output.c_str(), 1, expect, file);
    // Kept at once, since the trace below may change errno.
    int write_errno = errno;
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n",
             kSaveFn, static_cast<int>(written), static_cast<int>(expect), write_errno);
    int flushed = fflush(file);
    // A save succeeded when every byte was written and flushed: errno may
    // hold a stale value from anything before.
    if (written == expect && flushed == 0 && !ferror(file)) return 0;
    // Falls back to the value kept after fwrite and then to EIO, so a failed save never returns 0.
    int err = errno ? errno : (write_errno ? write_errno : EIO);
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", kSaveFn, err);
    return err;
}

// Rebuilds a table from the lines saveToFile writes. It is all or nothing: one bad line deletes
// the table and gives null. On success the caller owns the new table.
cmFairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* file, string& name) {
    if (!file) return nullptr;
    errno = 0;
    char buf[kLineBuffer];
    // One line of the file, unshifted; false at the end of the file. A line
    // that does not fit the buffer marks `too_long`.
    bool too_long = false;
    auto read_line = [&](string& out) -> bool {
        if (!fgets(buf, sizeof buf, file)) return false;
        buf[kLineBuffer - 1] = '\0';
        size_t n = strlen(buf);
        // The newline is cut off before the shift and put back after it, because it is stored
        // unshifted.
        bool nl = n > 0 && buf[n - 1] == '\n';
        // A full buffer without a newline means that more of the line follows. The longest line
        // that passes in mid-file has 1022 characters plus its newline.
        if (!nl && n == static_cast<size_t>(kLineBuffer - 1) && !feof(file)) too_long = true;
        string raw(buf, static_cast<int>(nl ? n - 1 : n));
        shift_line(raw, -1);
        out = raw + (nl ? "\n" : "");
        return true;
    };
    string line;
    if (!read_line(line)) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", kRestoreFn, errno);
        return nullptr;
    }
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", kRestoreFn, line.c_str());
    auto too_long_line = [&]() {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: A line longer than %d bytes is found. The line format is wrong.\n",
                 kRestoreFn, kLineBuffer - 1);
    };
    if (too_long) {
        too_long_line();
        return nullptr;
    }
    int saved = atoix(line.c_str());
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: restore_timestamp=%d\n", kRestoreFn, saved);
    // The time must lie before the current second, so a file saved within this same second is
    // refused too.
    if (saved < 1 || saved >= now_seconds()) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", kRestoreFn,
                 saved);
        return nullptr;
    }
    cmFairShareHashtable* table = new cmFairShareHashtable(name.c_str());
    int records = 0;
    // Puts kRestoreFn in front of the arguments, so each format must begin its fields with a %s
    // for it.
    auto fail = [&](const char* fmt, auto... args) -> cmFairShareHashtable* {
        dprintfx(D_ALWAYS, 0, fmt, kRestoreFn, args...);
        delete table;
        return nullptr;
    };
    while (read_line(line)) {
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: file_line=%s", kRestoreFn, line.c_str());
        if (too_long) {
            too_long_line();
            delete table;
            return nullptr;
        }
        const char* text = line.c_str();
        int length = line.length();
        // Stands for "not found": a line is at most 1023 characters long, so this value always
        // fails the length test below.
        int blank = kLineBuffer - 1;
        if (length > 0 && text[0] == ' ') {
            // A leading space means an empty name; the search below starts at index 1 and would
            // miss it.
            blank = 0;
        } else {
            for (int i = 1; i < length; i++)
                if (text[i] == ' ') {
                    blank = i;
                    break;
                }
        }
        if (blank >= length) return fail("FAIRSHARE_WARNING: %s: No space is found in the line. The line format is wrong.\n");
        // For "staff 1 250.5 0" the blank is at 5, the type at 6 and the first usage at 8.
        int type = atoix(text + blank + 1);
        if (type != 0 && type != 1)
            return fail("FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n", type);
        // The type is taken to be one digit followed by one space, hence the fixed step of 3 to
        // the first usage.
        if (blank + 3 >= length)
            return fail("FAIRSHARE_WARNING: %s: Cant' go beyond the end of the line. The line format is wrong.\n");
        char* end = nullptr;
        double cpu = strtod(text + blank + 3, &end);
        if (cpu < 0) return fail("FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", cpu);
        double zbu = 0;
        // The second usage is optional; a line that ends after the first one gets 0.
        if (end && *end && *end != '\n') {
            zbu = strtod(end, nullptr);
            if (zbu < 0)
                return fail("FAIRSHARE_WARNING: %s: fs_zbu = %lf is incorrect. The line format is wrong.\n", zbu);
        }
        string entry_name(text, blank);
        // A byte outside the printable range shows that the line was not stored with this shift,
        // or was damaged.
        for (int i = 0; i < entry_name.length(); i++) {
            unsigned char c = static_cast<unsigned char>(entry_name[i]);
            if (c < 32 || c > 126)
                return fail(
                    "FAIRSHARE_WARNING: %s: The entry name must be printable characters. The line format is wrong.\n");
        }
        // Every entry gets the time of the save as its stamp, so its first update also decays the
        // usage for the time spent in the file.
        FairShareData* e = fairshare::makeEntry(entry_name, cpu, saved, type, zbu);
        log_cpu_zbu(kRestoreFn, *e);
        {
            // do_insert checks for the write lock even though no one else knows this table yet.
            // The guard ends with the block, before a later failure can delete the table, whose
            // destructor takes the same lock. If a key comes twice, the later line wins.
            Guard g(*table, kRestoreFn, true);
            table->do_insert(e->key_name, e, kRestoreFn);
        }
        records++;
    }
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", kRestoreFn, records,
             errno);
    return table;
}

// Writes a temporary file next to `path` and renames it into place, so a reader finds the old
// contents or the new, and a failed save leaves the old file alone. The same directory matters,
// because rename does not work across file systems. Results are those of saveToFile, with -1 for a
// null or empty path.
int cmFairShareHashtable::saveToPath(const char* path) {
    if (!path || !*path) return -1;
    string tmp = string(path) + ".XXXXXX";
    // mkstemp writes the chosen name into its argument, so it needs a writable copy that includes
    // the closing NUL.
    std::vector<char> templ(tmp.c_str(), tmp.c_str() + tmp.length() + 1);
    int fd = mkstemp(templ.data());
    if (fd < 0) return errno ? errno : EIO;
    FILE* f = fdopen(fd, "w");
    if (!f) {
        // Saved first, because close and unlink may overwrite errno.
        int err = errno;
        close(fd);
        unlink(templ.data());
        return err ? err : EIO;
    }
    int rc = saveToFile(f);
    // Closed whatever the result, as this also closes the descriptor. A close error counts only
    // when the save itself succeeded, so the first error is the one returned.
    if (fclose(f) != 0 && rc == 0) rc = errno ? errno : EIO;
    // rename replaces a link at `path` itself and never writes through it.
    if (rc == 0 && rename(templ.data(), path) != 0) rc = errno ? errno : EIO;
    // Removes the temporary file after any failure; after a successful rename that name no longer
    // exists.
    if (rc != 0) unlink(templ.data());
    return rc;
}

cmFairShareHashtable* cmFairShareHashtable::restoreFromPath(const char* path, string& name) {
    if (!path) return nullptr;
    // O_NOFOLLOW makes the open fail when `path` itself is a symbolic link, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: cannot open %s, errno = %d\n", kRestoreFn, path, errno);
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    if (!f) {
        // A failed fdopen does not take over the descriptor, so it is closed here; otherwise
        // fclose below does it.
        close(fd);
        return nullptr;
    }
    cmFairShareHashtable* t = restoreFromFile(f, name);
    fclose(f);
    return t;
}
