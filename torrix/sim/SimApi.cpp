// The simulated control system's calls: handles, the state directory
// (locked, written atomically), fault injection and the call log.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "torrix/api/RmApi.h"
#include "torrix/sim/SimMachine.h"

using namespace torrixsim;

// The kind decides which codes getData and setData answer and what index, sub and the cursors
// mean. The New kinds carry just an id and what was set on them; they are built by the rm_new
// calls, or by partitionData for an element it doesn't tie to the machine.
enum class Kind {
    ZB, BP, NodeCardList, NodeCard, IONode, Switch, Wire, Port, JobList, Job, Partition, PartitionList,
    NewBP, NewNodeCard, NewIONode, NewSwitch,
};

// One struct serves handles and sub-records alike. A handle has no owner and is freed by its
// rm_free call; a sub-record has an owner and is refused there, since it goes with its handle.
struct rm_record {
    Kind kind;
    rm_record* owner = nullptr;   // the handle that owns this one; null for a handle
    bool live = true;
    // The snapshot this record reads. Holding it shared keeps the record's answers steady when the
    // description is parsed again or partitions change state.
    std::shared_ptr<const Machine> machine;
    int index = 0;                // the element's index in the machine
    // A partition record uses sub as its node card cursor instead.
    int sub = 0;                  // node card's index, or port side (0 from, 1 to)
    // Three cursors let one record walk three lists independently, as a machine handle does with
    // base partitions, switches and wires. Starting at -1 makes a Next without a First give
    // element 0. An I/O node record keeps its own index in cursor, as it has no list to walk.
    int cursor = -1, cursor2 = -1, cursor3 = -1;
    std::string id;               // id of a new record, or of a partition record
    int number = 0;               // I/O node count of a new node card, connection count of a new switch
    std::vector<std::pair<int, int>> pairs;   // a new switch's port pairs
    Partition part;               // a partition record's contents
    std::vector<Partition> parts; // a partition list
    std::vector<rm_record*> kids; // sub-records handed out, owned here
    std::vector<rm_record*> ionodes;
    rm_record(Kind k, rm_record* o) : kind(k), owner(o) {}
};

namespace {

// One line of the faults file. An empty id matches any record and a negative code any code. skip
// counts the matching calls still let through, times the failures still to give: 0 means used up,
// negative means no end.
struct Fault {
    std::string call, id;
    int code = -1, rc = RM_ERR, skip = 0, times = -1;
    // With handout set, a failing rm_get_ZB still gives out a handle along with its error code.
    bool handout = false;
};

// The state shared by the calls of one process. What other processes must see lives in the state
// directory, and table is just the copy read last.
struct Sim {
    // Taken by the extern "C" calls, while the helpers expect it held. It is not recursive, so
    // code running under it must not go through one of those calls again.
    std::mutex mu;
    std::unordered_set<rm_record*> all;   // the records alive, and the recent tombstones
    std::deque<rm_record*> tombstones;
    // Counts handles alone, not their sub-records, so it returns to 0 once each handle has been
    // freed.
    int liveHandles = 0;
    int badUses = 0;
    std::string dir;
    std::string machineText, faultText;
    // The machine as described, without partition marks; withPartitions adds those to a copy.
    std::shared_ptr<const Machine> machine;
    PartitionTable table;
    std::vector<Fault> faults;
    FILE* log = nullptr;
    bool callLog = true;
    // Borrowed from the caller of setSayMessageParams and not closed here, so the stream must
    // outlive its use.
    FILE* say = nullptr;
    int sayLevel = 0;
    std::string lastError;

    ~Sim() {
        // Each record, sub-record or tombstone, is in this set itself, so deleting through the set
        // and not through kids as well frees it once.
        for (rm_record* r : all) delete r;
        if (log) std::fclose(log);
    }
};

Sim& sim() {
    // Built on first use, which C++ makes thread-safe, and destroyed at exit, where its destructor
    // closes the log.
    static Sim s;
    return s;
}

void say(int level, const std::string& text) {
    Sim& s = sim();
    // The text is kept even when no stream is set or the level is too low, so torrixsim_last_error
    // works without any output. A level 0 message prints from sayLevel 0 up; a sayLevel of -1
    // silences it.
    s.lastError = text;
    if (s.say && s.sayLevel >= level) {
        std::fprintf(s.say, "torrixsim: %s\n", text.c_str());
        std::fflush(s.say);
    }
}

void logCall(const char* call, const std::string& subject, int code, int rc) {
    Sim& s = sim();
    // Until a state directory is known there is nowhere to log, so earlier calls leave no line.
    if (!s.callLog || s.dir.empty()) return;
    // Opened at the first logged call and in append mode, so several processes can add to one log.
    // A failed open is tried again at the next call.
    if (!s.log) s.log = std::fopen((s.dir + "/calls.log").c_str(), "ae");
    if (!s.log) return;
    // A negative code means the call has none and is left out: code 7 gives "call subject 7 rc=0",
    // code -1 gives "call subject rc=0".
    if (code >= 0) std::fprintf(s.log, "%s %s %d rc=%d\n", call, subject.c_str(), code, rc);
    else std::fprintf(s.log, "%s %s rc=%d\n", call, subject.c_str(), rc);
}

// Each record must be made here: valid knows a record only by its entry in all, and the owner's
// kids list is what release deletes.
rm_record* make(Kind k, rm_record* owner) {
    Sim& s = sim();
    rm_record* r = new rm_record(k, owner);
    s.all.insert(r);
    if (owner) owner->kids.push_back(r);
    else ++s.liveHandles;
    return r;
}

rm_record* topOf(rm_record* r) {
    while (r->owner) r = r->owner;
    return r;
}

// A handle's validity: made here, not freed, its owner not freed.
bool valid(rm_record* r, const char* call) {
    Sim& s = sim();
    // The pointer is looked up by value before anything is read through it, so a stray or already
    // deleted pointer is reported instead of followed.
    if (r == nullptr || !s.all.count(r)) {
        ++s.badUses;
        say(0, std::string(call) + ": unknown handle");
        logCall(call, "unknown-handle", -1, RM_BAD_HANDLE);
        return false;
    }
    // A freed handle gets here while it is still a tombstone. A sub-record erased along with its
    // handle fails the test above instead and is reported as unknown.
    if (!r->live || !topOf(r)->live) {
        ++s.badUses;
        say(0, std::string(call) + ": use of a freed handle");
        logCall(call, "freed-handle", -1, RM_BAD_HANDLE);
        return false;
    }
    return true;
}

// The common end of the rm_free calls. The handle must be valid, have no owner and be of the kind
// the call frees; otherwise it counts as a bad use and the record stays as it was.
int release(rm_record* r, Kind k, const char* call) {
    if (!valid(r, call)) return RM_BAD_HANDLE;
    if (r->owner || r->kind != k) {
        ++sim().badUses;
        say(0, std::string(call) + ": not a handle of this kind");
        logCall(call, "wrong-handle", -1, RM_BAD_HANDLE);
        return RM_BAD_HANDLE;
    }
    r->live = false;
    --sim().liveHandles;
    // The sub-records go with their handle; the handle stays as a
    // tombstone for a while, so that a late use of it is reported.
    Sim& s = sim();
    // A sub-record leaves the set before it is deleted, so a later use of its pointer is found
    // unknown.
    for (rm_record* k : r->kids) {
        s.all.erase(k);
        delete k;
    }
    r->kids.clear();
    // A tombstone needs its id and its dead flag, not the machine; letting go here keeps up to
    // 4096 tombstones from holding as many machine copies in memory.
    r->machine.reset();
    s.tombstones.push_back(r);
    // At the 4097th tombstone the oldest is deleted for good, and a late use of it then reads as
    // an unknown handle.
    if (s.tombstones.size() > 4096) {
        s.all.erase(s.tombstones.front());
        delete s.tombstones.front();
        s.tombstones.pop_front();
    }
    logCall(call, r->id, -1, RM_OK);
    // Lines wait in the stdio buffer otherwise; flushing here and in withTable lets a reader of
    // the log see them while the process runs.
    if (sim().log) std::fflush(sim().log);
    return RM_OK;
}

// A file that can't be opened gives an empty string with found false; an empty file gives the same
// string with found true.
std::string readFile(const std::string& path, bool& found) {
    std::ifstream in(path, std::ios::binary);
    found = bool(in);
    std::ostringstream s;
    if (in) s << in.rdbuf();
    return s.str();
}

// The state directory's lock, held while its files are read or written.
class DirLock {
public:
    // Waits until no other process holds the lock. The lock sits on a file of its own because
    // saveDir renames a new file over the state file, and a lock on that would stay with the
    // replaced one.
    explicit DirLock(const std::string& dir) {
        fd_ = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~DirLock() {
        if (fd_ >= 0) ::close(fd_);   // closing drops the lock
    }
    // False when the lock file could not be opened, for instance when the directory is missing;
    // the callers then answer RM_ERR without loading anything.
    bool held() const { return fd_ >= 0; }
    // A copy would close the same descriptor twice and drop the lock early.
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

private:
    int fd_ = -1;
};

// Reads lines such as "fail rm_get_data code 7 rc -3 skip 2 times 1": the first two matching calls
// pass (skip 2, 1, 0), the third fails with -3 (times 1, 0), later ones pass. On false, out may
// hold the lines read so far, and loadDir clears it.
bool parseFaults(const std::string& text, std::vector<Fault>& out) {
    out.clear();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Without a '#' find gives npos and substr keeps the whole line. A line that is blank or
        // all comment has no first word and is passed over below.
        std::istringstream w(line.substr(0, line.find('#')));
        std::string k;
        if (!(w >> k)) continue;
        if (k != "fail") return false;
        Fault f;
        if (!(w >> f.call)) return false;
        for (std::string key; w >> key;) {
            // handout stands alone, so it is tested before a value is read for the key.
            if (key == "handout") { f.handout = true; continue; }
            std::string v;
            if (!(w >> v)) return false;
            // The numbers below go through atoi, which turns a word that is no number into 0; for
            // code that means code 0, not any code.
            if (key == "id") f.id = v;
            else if (key == "code") f.code = std::atoi(v.c_str());
            else if (key == "rc") f.rc = std::atoi(v.c_str());
            else if (key == "skip") f.skip = std::atoi(v.c_str());
            else if (key == "times") f.times = std::atoi(v.c_str());
            else return false;
        }
        out.push_back(f);
    }
    return true;
}

// The state directory: the variable's, so a test can move it.
int syncDir() {
    Sim& s = sim();
    const char* d = std::getenv("QX_TORRIX_SIM_DIR");
    // An empty variable counts as unset. The directory used before stays in s.dir, so the log
    // remains where it was.
    if (!d || !*d) {
        say(0, "QX_TORRIX_SIM_DIR is not set");
        return RM_NO_MACHINE;
    }
    // A new directory drops what was cached from the old one, the log stream included. Handles
    // already given out keep their own machine snapshot and still answer.
    if (s.dir != d) {
        s.dir = d;
        s.machine.reset();
        s.machineText.clear();
        s.faultText.clear();
        s.faults.clear();
        if (s.log) std::fclose(s.log);
        s.log = nullptr;
    }
    return RM_OK;
}

// Reads the description, the faults and the partition table; the caller
// holds the directory lock. A description that did not change is not parsed again.
int loadDir() {
    Sim& s = sim();
    if (syncDir() != RM_OK) return RM_NO_MACHINE;
    bool found = false;
    std::string text = readFile(s.dir + "/machine", found);
    if (!found) {
        say(0, "cannot read " + s.dir + "/machine");
        return RM_NO_MACHINE;
    }
    // Comparing the text, not a file time, notices any change in content and spares the parse when
    // there is none.
    if (!s.machine || text != s.machineText) {
        // Parsed into a fresh object, so a description with an error leaves the last good machine
        // in place, and records holding the old one are not disturbed.
        auto m = std::make_shared<Machine>();
        std::string error;
        if (!m->parse(text, error)) {
            say(0, "machine description: " + error);
            return RM_NO_MACHINE;
        }
        s.machine = m;
        s.machineText = text;
        s.callLog = m->callLog;
    }
    // The file is optional: when it is missing the text is empty, which parses to no faults, so
    // deleting the file ends the injection.
    std::string faults = readFile(s.dir + "/faults", found);
    // Faults are parsed again just when the text changes, because parsing resets the skip and
    // times counts. Parsing at each call would make a "times 1" fault fire again and again.
    if (faults != s.faultText) {
        if (!parseFaults(faults, s.faults)) {
            say(0, "faults file is damaged");
            // A damaged file injects nothing, not even its good lines, but the call goes on. Its
            // text is remembered below, so the complaint comes once and not at each call.
            s.faults.clear();
        }
        s.faultText = faults;
    }
    // Unlike the other two files this one is parsed at each load, since another process may have
    // changed it while the lock was free. A missing file is handed to the parser as empty text.
    std::string state = readFile(s.dir + "/state", found);
    std::string error;
    if (!s.table.parse(state, error)) {
        say(0, error);
        return RM_ERR;
    }
    return RM_OK;
}

// Writes the partition table: a new file renamed over the old one.
int saveDir() {
    // The caller holds the directory lock, so two processes don't write state.new at once.
    Sim& s = sim();
    std::string tmp = s.dir + "/state.new", path = s.dir + "/state";
    std::string text = s.table.text();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return RM_ERR;
    // A short write counts as a failure. The fsync comes before the rename so that the name state
    // does not come to stand for data that has not reached the disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close comes first in the test so that it runs even when the write failed; otherwise the
    // descriptor would leak.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        // The old state file is untouched at this point. The table in memory still has the change,
        // but the next loadDir parses the file again.
        say(0, "cannot write " + path);
        return RM_ERR;
    }
    return RM_OK;
}

// An injected failure for this call on this record, if one is due.
int injected(const char* call, int code, const std::string& id, bool* handout = nullptr) {
    // Faults are tried in file order and the first one due decides. One that is still skipping
    // counts this call and lets the search go on, so a later line can fire on the same call.
    for (Fault& f : sim().faults) {
        // Calls without a code pass -1, so a fault that names a code does not match them.
        if (f.call != call || (f.code >= 0 && f.code != code) || (!f.id.empty() && f.id != id)) continue;
        if (f.times == 0) continue;
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        // A negative times is left as it is, so such a fault fires without end; a positive one
        // counts down to 0 and is then passed over.
        if (f.times > 0) --f.times;
        // Written just when a fault fires, so the caller must set its flag to false beforehand.
        if (handout) *handout = f.handout;
        return f.rc;
    }
    return RM_OK;
}

// The partitions' marks on the elements: what a booted or booting partition holds.
std::shared_ptr<const Machine> withPartitions(const std::shared_ptr<const Machine>& base) {
    // With no partition held, the base machine itself is returned and no copy is made. Otherwise
    // the marks go on a copy, because the base is shared with records that must not see it change.
    const PartitionTable& t = sim().table;
    bool any = std::any_of(t.parts.begin(), t.parts.end(), [](const Partition& p) { return p.state != 0; });
    if (!any) return base;
    auto m = std::make_shared<Machine>(*base);
    for (const Partition& p : t.parts) {
        if (p.state == RM_PARTITION_FREE) continue;
        // Each element once, however often the partition names it.
        std::unordered_set<const void*> seen;
        for (const std::string& id : p.bps) {
            const BP* found = m->findBP(id);
            // A name the machine doesn't have is passed over, and so is one this partition has
            // named already.
            if (!found || !seen.insert(found).second) continue;
            // findBP gives a pointer to const, so its distance from the start of the vector is
            // used to reach the writable element: the third base partition is at distance 2.
            BP& b = m->bps[found - m->bps.data()];
            // A small partition holds some node cards of a base partition, so it marks those cards
            // and their I/O nodes and leaves the base partition unmarked. A full one marks the
            // base partition alone.
            if (p.small) {
                for (NodeCard& c : b.nodecards)
                    if (std::find(p.nodecards.begin(), p.nodecards.end(), c.id) != p.nodecards.end()) {
                        c.partId = p.id;
                        c.partState = p.state;
                        for (IONode& io : c.ionodes) io.partId = p.id, io.partState = p.state;
                    }
            } else {
                b.partId = p.id;
                b.partState = p.state;
            }
        }
        for (const std::string& id : p.switches) {
            const Switch* found = m->findSwitch(id);
            // The hold on a switch shows as one more connection, after those already there,
            // carrying the partition's state and id. Without the seen test a switch named twice
            // would get two.
            if (found && seen.insert(found).second)
                m->switches[found - m->switches.data()].connections.push_back({0, 1, p.state, p.id});
        }
    }
    return m;
}

// One step of time: boots and frees move on.
bool tick() {
    // Its one caller is rm_get_ZB, so simulated time moves with reads of the machine and not with
    // the clock. The result says whether the table must be saved.
    bool changed = false;
    for (Partition& p : sim().table.parts) {
        if (p.state != RM_PARTITION_CONFIGURING && p.state != RM_PARTITION_DEALLOCATING) continue;
        // With stepsLeft 2, the first step leaves 1 and the state stands; the second reaches 0 and
        // the partition becomes ready, or free. The countdown counts as a change too, since the
        // table is read afresh at the next load and an unsaved step would be lost.
        if (--p.stepsLeft > 0) {
            changed = true;
            continue;
        }
        p.stepsLeft = 0;
        p.state = p.state == RM_PARTITION_CONFIGURING ? RM_PARTITION_READY : RM_PARTITION_FREE;
        changed = true;
    }
    return changed;
}

// The copy comes from malloc and belongs to the caller, who frees it with free; it does not depend
// on the record's life.
char* text(const std::string& s) { return ::strdup(s.c_str()); }

// The name a record goes by in the call log and in fault ids. Node cards and I/O nodes get their
// parents' ids in front: card B of base partition A is "A-B", its node C is "A-B-C", though
// RM_NodeCardID answers just "B". The record must have a machine.
std::string recordId(const rm_record* r) {
    const Machine* m = r->machine.get();
    switch (r->kind) {
        case Kind::BP: return m->bps[r->index].id;
        case Kind::NodeCard: return m->bps[r->index].id + "-" + m->bps[r->index].nodecards[r->sub].id;
        case Kind::IONode:
            return m->bps[r->index].id + "-" + m->bps[r->index].nodecards[r->sub].id + "-" +
                   m->bps[r->index].nodecards[r->sub].ionodes[r->cursor].id;
        case Kind::Switch: return m->switches[r->index].id;
        case Kind::Wire: return m->wires[r->index].id;
        case Kind::Job: return m->jobs[r->index].name;
        // A new record or a node card list has its own id; a partition record that doesn't is
        // named by its contents.
        default: return r->id.empty() ? r->part.id : r->id;
    }
}

// The new record hangs from the top handle and not from its parent, so it stays usable until that
// handle is freed, when release deletes it with the handle's other kids.
rm_record* child(rm_record* parent, Kind k, int index, int sub = 0, int extra = -1) {
    rm_record* c = make(k, topOf(parent));
    c->machine = parent->machine;
    c->index = index;
    c->sub = sub;
    // An I/O node passes its index here. The others leave -1, so that their own lists start from
    // the beginning.
    c->cursor = extra;
    return c;
}

// The next element of a list: cursor moves on; RM_NOT_FOUND past the end.
int step(int& cursor, bool first, int size) {
    // For a list of 2, First gives 0, Next gives 1 and the next one reaches 2, which is
    // RM_NOT_FOUND; First starts over. An empty list fails at First, as 0 is not below 0.
    cursor = first ? 0 : cursor + 1;
    return cursor < size ? RM_OK : RM_NOT_FOUND;
}

// The caller's pointer is taken on trust as to type: out must point to exactly a T, such as an int
// for a count, a char pointer for a text or a record pointer for an element.
template <class T>
int put(void* out, T v) {
    *static_cast<T*>(out) = v;
    return RM_OK;
}

// Needs room for three ints at out.
int put3(void* out, const int* v) {
    std::memcpy(out, v, 3 * sizeof(int));
    return RM_OK;
}

// The I/O nodes of one base partition: those of the partition's first, every
// base partition of the machine having as many.
int psetsPerBP(const Machine* m, const Partition& p) {
    // No machine gives 0. A partition with no base partitions, or whose first is unknown, is
    // counted by the machine's first one. Two node cards with 4 I/O nodes each give 8.
    if (!m || m->bps.empty()) return 0;
    const BP* bp = p.bps.empty() ? nullptr : m->findBP(p.bps[0]);
    if (!bp) bp = &m->bps[0];
    int n = 0;
    for (const NodeCard& c : bp->nodecards) n += static_cast<int>(c.ionodes.size());
    return n;
}

// Answers come from the copy in the record, so the state is that of the moment it was fetched; a
// caller waiting for a boot must fetch the partition again.
int partitionData(rm_record* r, int code, void* out) {
    const Partition& p = r->part;
    switch (code) {
        case RM_PartitionID: return put(out, text(p.id));
        case RM_PartitionState: return put(out, p.state);
        case RM_PartitionOwner: return put(out, text(p.owner));
        case RM_PartitionSmall: return put(out, p.small);
        case RM_PartitionBootOptions: return put(out, text(p.bootOptions));
        case RM_PartitionBootImage: return put(out, text(p.bootImage));
        case RM_PartitionLoadImage1: return put(out, text(p.loadImages[0]));
        case RM_PartitionLoadImage2: return put(out, text(p.loadImages[1]));
        case RM_PartitionDescription: return put(out, text(p.description));
        case RM_PartitionPsetsPerBP: return put(out, psetsPerBP(sim().machine.get(), p));
        case RM_PartitionConnection: return put(out, p.connection);
        case RM_PartitionBPNum: return put(out, static_cast<int>(p.bps.size()));
        case RM_PartitionSwitchNum: return put(out, static_cast<int>(p.switches.size()));
        case RM_PartitionNodeCardNum: return put(out, static_cast<int>(p.nodecards.size()));
        case RM_PartitionUsersNum: return put(out, static_cast<int>(p.users.size()));
        case RM_PartitionFirstUser:
        case RM_PartitionNextUser: {
            int rc = step(r->cursor, code == RM_PartitionFirstUser, static_cast<int>(p.users.size()));
            return rc ? rc : put(out, text(p.users[r->cursor]));
        }
        case RM_PartitionFirstBP:
        case RM_PartitionNextBP:
        case RM_PartitionFirstSwitch:
        case RM_PartitionNextSwitch:
        case RM_PartitionFirstNodeCard:
        case RM_PartitionNextNodeCard: {
            bool bp = code == RM_PartitionFirstBP || code == RM_PartitionNextBP;
            bool sw = code == RM_PartitionFirstSwitch || code == RM_PartitionNextSwitch;
            const std::vector<std::string>& v = bp ? p.bps : sw ? p.switches : p.nodecards;
            // Each list has a cursor of its own, and users take the fourth, so a caller can read
            // base partitions and switches in turn without losing its place.
            int& cur = bp ? r->cursor2 : sw ? r->cursor3 : r->sub;
            bool first = code == RM_PartitionFirstBP || code == RM_PartitionFirstSwitch || code == RM_PartitionFirstNodeCard;
            if (first) cur = -1;
            int rc = step(cur, first, static_cast<int>(v.size()));
            if (rc) return rc;
            // Base partitions and node cards the machine has answer as the
            // machine's own; an unknown one only by its id.
            const Machine* m = sim().machine.get();
            // Indexes of the base partition and the node card in the machine, or -1 when not
            // found. Node cards are looked for in the partition's first base partition, because
            // their ids are listed without one.
            int bi = -1, ci = -1;
            if (m && !sw) {
                const std::string& bpId = bp ? v[cur] : (p.bps.empty() ? std::string() : p.bps[0]);
                if (const BP* found = m->findBP(bpId)) bi = static_cast<int>(found - m->bps.data());
                if (bi >= 0 && !bp)
                    for (size_t k = 0; k < m->bps[bi].nodecards.size(); ++k)
                        if (m->bps[bi].nodecards[k].id == v[cur]) ci = static_cast<int>(k);
            }
            rm_record* c = nullptr;
            if (bp && bi >= 0) {
                c = child(r, Kind::BP, bi);
                // child copied the partition record's machine, which partition records don't have,
                // so it is set here. This is the plain machine, so the element shows the described
                // state without partition marks.
                c->machine = sim().machine;
            } else if (!bp && !sw && ci >= 0) {
                c = child(r, Kind::NodeCard, bi, ci);
                c->machine = sim().machine;
            } else {
                c = make(bp ? Kind::NewBP : sw ? Kind::NewSwitch : Kind::NewNodeCard, r);
                c->machine = sim().machine;
            }
            // setData reads an element's name from this field, so an element taken from one
            // partition can be put into another.
            c->id = v[cur];
            // switchPairs runs parallel to switches but may be shorter; a switch beyond its end
            // has no connections.
            if (sw && static_cast<size_t>(cur) < p.switchPairs.size()) c->pairs = p.switchPairs[cur];
            return put(out, c);
        }
        default: return RM_BAD_CODE;
    }
}

// The record's kind picks the switch, so the same code can be right for one record and RM_BAD_CODE
// for another. When an error is returned, out has not been written.
int getData(rm_record* r, int code, void* out) {
    const Machine* m = r->machine.get();
    switch (r->kind) {
        case Kind::ZB:
            switch (code) {
                case RM_BPSize: return put3(out, m->bpSize);
                case RM_Msize: return put3(out, m->size);
                case RM_BPNum: return put(out, static_cast<int>(m->bps.size()));
                case RM_SwitchNum: return put(out, static_cast<int>(m->switches.size()));
                case RM_WireNum: return put(out, static_cast<int>(m->wires.size()));
                case RM_DefaultBootImage:
                // The codes of one image family follow each other, so the distance from the first
                // is the array index: RM_DefaultBootImage + 2 reads bootImages[2].
                case RM_DefaultBootImage + 1:
                case RM_DefaultBootImage + 2:
                case RM_DefaultBootImage + 3: return put(out, text(m->bootImages[code - RM_DefaultBootImage]));
                case RM_DefaultLoadImage:
                case RM_DefaultLoadImage + 1: return put(out, text(m->loadImages[code - RM_DefaultLoadImage]));
                case RM_DefaultLinuxSmpImage:
                case RM_DefaultLinuxSmpImage + 1:
                case RM_DefaultLinuxSmpImage + 2:
                    return put(out, text(m->linuxSmpImages[code - RM_DefaultLinuxSmpImage]));
                case RM_FirstBP:
                case RM_NextBP: {
                    // Each First or Next that succeeds makes another record, even for an element
                    // given before. They add up until the handle is freed, and then all go at
                    // once.
                    int rc = step(r->cursor, code == RM_FirstBP, static_cast<int>(m->bps.size()));
                    return rc ? rc : put(out, child(r, Kind::BP, r->cursor));
                }
                case RM_FirstSwitch:
                case RM_NextSwitch: {
                    int rc = step(r->cursor2, code == RM_FirstSwitch, static_cast<int>(m->switches.size()));
                    return rc ? rc : put(out, child(r, Kind::Switch, r->cursor2));
                }
                case RM_FirstWire:
                case RM_NextWire: {
                    int rc = step(r->cursor3, code == RM_FirstWire, static_cast<int>(m->wires.size()));
                    return rc ? rc : put(out, child(r, Kind::Wire, r->cursor3));
                }
            }
            return RM_BAD_CODE;
        case Kind::BP: {
            const BP& b = m->bps[r->index];
            switch (code) {
                case RM_BPID: return put(out, text(b.id));
                case RM_BPState: return put(out, b.state);
                case RM_BPLoc: return put3(out, b.loc);
                // An element no partition holds answers a null pointer, not an empty string, so
                // the caller must test before reading.
                case RM_BPPartID: return put(out, b.partId.empty() ? static_cast<char*>(nullptr) : text(b.partId));
                case RM_BPPartState: return put(out, b.partState);
                // A char is written here, not an int; a caller passing an int would get one byte
                // of it set.
                case RM_BPSDB: return put(out, static_cast<char>(b.sdb));
                case RM_BPSD: return put(out, static_cast<char>(b.sd));
                case RM_BPComputeNodeMemory: return put(out, b.memory);
                case RM_BPAvailableNodeCards: return put(out, b.cards);
            }
            return RM_BAD_CODE;
        }
        case Kind::NodeCardList: {
            const BP& b = m->bps[r->index];
            switch (code) {
                case RM_NodeCardListSize: return put(out, static_cast<int>(b.nodecards.size()));
                case RM_NodeCardListFirst:
                case RM_NodeCardListNext: {
                    int rc = step(r->cursor, code == RM_NodeCardListFirst, static_cast<int>(b.nodecards.size()));
                    // index carries the base partition on to the card, and the list's cursor
                    // becomes the card's sub.
                    return rc ? rc : put(out, child(r, Kind::NodeCard, r->index, r->cursor));
                }
            }
            return RM_BAD_CODE;
        }
        case Kind::NodeCard: {
            const NodeCard& c = m->bps[r->index].nodecards[r->sub];
            switch (code) {
                case RM_NodeCardID: return put(out, text(c.id));
                case RM_NodeCardQuarter: return put(out, c.quarter);
                case RM_NodeCardState: return put(out, c.state);
                case RM_NodeCardIONodes:
                case RM_NodeCardIONodeNum: return put(out, static_cast<int>(c.ionodes.size()));
                case RM_NodeCardPartID: return put(out, c.partId.empty() ? static_cast<char*>(nullptr) : text(c.partId));
                case RM_NodeCardPartState: return put(out, c.partState);
                case RM_NodeCardSDB: return put(out, static_cast<char>(c.sdb));
                case RM_NodeCardFirstIONode:
                case RM_NodeCardNextIONode: {
                    int rc = step(r->cursor, code == RM_NodeCardFirstIONode, static_cast<int>(c.ionodes.size()));
                    // index and sub find the card, and the node's own place travels in the last
                    // argument, which child stores as the new record's cursor.
                    return rc ? rc : put(out, child(r, Kind::IONode, r->index, r->sub, r->cursor));
                }
            }
            return RM_BAD_CODE;
        }
        case Kind::IONode: {
            const IONode& io = m->bps[r->index].nodecards[r->sub].ionodes[r->cursor];
            switch (code) {
                case RM_IONodeID: return put(out, text(io.id));
                case RM_IONodeIP: return put(out, text(io.ip));
                case RM_IONodePartID: return put(out, io.partId.empty() ? static_cast<char*>(nullptr) : text(io.partId));
                case RM_IONodePartState: return put(out, io.partState);
            }
            return RM_BAD_CODE;
        }
        case Kind::Switch: {
            const Switch& s = m->switches[r->index];
            switch (code) {
                case RM_SwitchID: return put(out, text(s.id));
                case RM_SwitchBPID: return put(out, text(s.bpId));
                case RM_SwitchState: return put(out, s.state);
                case RM_SwitchDim: return put(out, s.dim);
                case RM_SwitchConnNum: return put(out, static_cast<int>(s.connections.size()));
                case RM_SwitchFirstConnection:
                case RM_SwitchNextConnection: {
                    int rc = step(r->cursor, code == RM_SwitchFirstConnection, static_cast<int>(s.connections.size()));
                    if (rc) return rc;
                    const Connection& c = s.connections[r->cursor];
                    rm_connection* o = static_cast<rm_connection*>(out);
                    o->to_port = c.toPort;
                    o->from_port = c.fromPort;
                    // Unlike the texts above this is not a copy: it points into the machine
                    // snapshot the record holds. The caller must not free it, nor use it after
                    // freeing the handle.
                    o->part_id = const_cast<char*>(c.partId.c_str());
                    o->part_state = c.partState;
                    return RM_OK;
                }
            }
            return RM_BAD_CODE;
        }
        case Kind::Wire: {
            const Wire& w = m->wires[r->index];
            switch (code) {
                case RM_WireID: return put(out, text(w.id));
                case RM_WireState: return put(out, w.state);
                // Both ends of a wire are Port records with the wire's index; sub tells them
                // apart, 0 for the from end and 1 for the to end.
                case RM_WireFromPort: return put(out, child(r, Kind::Port, r->index, 0));
                case RM_WireToPort: return put(out, child(r, Kind::Port, r->index, 1));
                case RM_WirePartID: return put(out, w.partId.empty() ? static_cast<char*>(nullptr) : text(w.partId));
                case RM_WirePartState: return put(out, w.partState);
            }
            return RM_BAD_CODE;
        }
        case Kind::Port: {
            const Wire& w = m->wires[r->index];
            if (code == RM_PortComponentID) return put(out, text(r->sub ? w.to : w.from));
            if (code == RM_PortID) return put(out, r->sub ? w.toPort : w.fromPort);
            return RM_BAD_CODE;
        }
        case Kind::JobList:
            switch (code) {
                // The machine of a job list is a private copy whose jobs rm_get_jobs has already
                // filtered, so size and cursor need no further test.
                case RM_JobListSize: return put(out, static_cast<int>(m->jobs.size()));
                case RM_JobListFirstJob:
                case RM_JobListNextJob: {
                    int rc = step(r->cursor, code == RM_JobListFirstJob, static_cast<int>(m->jobs.size()));
                    return rc ? rc : put(out, child(r, Kind::Job, r->cursor));
                }
            }
            return RM_BAD_CODE;
        case Kind::Job: {
            const Job& j = m->jobs[r->index];
            switch (code) {
                case RM_JobID: return put(out, text(j.name));
                case RM_JobPartitionID: return put(out, j.partition.empty() ? static_cast<char*>(nullptr) : text(j.partition));
                case RM_JobState: return put(out, j.state);
                case RM_JobDBJobID: return put(out, j.number);
            }
            return RM_BAD_CODE;
        }
        case Kind::Partition: return partitionData(r, code, out);
        case Kind::PartitionList:
            switch (code) {
                case RM_PartListSize: return put(out, static_cast<int>(r->parts.size()));
                case RM_PartListFirstPart:
                case RM_PartListNextPart: {
                    int rc = step(r->cursor, code == RM_PartListFirstPart, static_cast<int>(r->parts.size()));
                    if (rc) return rc;
                    rm_record* c = make(Kind::Partition, r);
                    // The entry gets its own copy of the partition, so setting data on it changes
                    // neither the list nor the table.
                    c->part = r->parts[r->cursor];
                    return put(out, c);
                }
            }
            return RM_BAD_CODE;
        case Kind::NewBP:
            if (code == RM_BPID) return put(out, text(r->id));
            return RM_BAD_CODE;
        case Kind::NewNodeCard:
            if (code == RM_NodeCardID) return put(out, text(r->id));
            return RM_BAD_CODE;
        case Kind::NewSwitch: {
            if (code == RM_SwitchID) return put(out, text(r->id));
            // The count is that of the pairs actually added, not the number set through
            // RM_SwitchConnNum.
            if (code == RM_SwitchConnNum) return put(out, static_cast<int>(r->pairs.size()));
            if (code == RM_SwitchFirstConnection || code == RM_SwitchNextConnection) {
                int rc = step(r->cursor, code == RM_SwitchFirstConnection, static_cast<int>(r->pairs.size()));
                if (rc) return rc;
                rm_connection* o = static_cast<rm_connection*>(out);
                o->from_port = r->pairs[r->cursor].first;
                o->to_port = r->pairs[r->cursor].second;
                // The pairs are what the partition asks for and not what is in use, so no
                // partition or state goes with them.
                o->part_id = nullptr;
                o->part_state = 0;
                return RM_OK;
            }
            // A partition's switch tells its place from the machine's switch of that id.
            const Switch* ms = m ? m->findSwitch(r->id) : nullptr;
            // A switch from rm_new_switch has no machine, so its place is not known and these
            // codes are refused.
            if (!ms) return RM_BAD_CODE;
            if (code == RM_SwitchBPID) return put(out, text(ms->bpId));
            if (code == RM_SwitchDim) return put(out, ms->dim);
            if (code == RM_SwitchState) return put(out, ms->state);
            return RM_BAD_CODE;
        }
        case Kind::NewIONode:
            if (code == RM_IONodeID) return put(out, text(r->id));
            return RM_BAD_CODE;
    }
    return RM_BAD_CODE;
}

const char* cstr(const void* v) { return v ? static_cast<const char*>(v) : ""; }

// A name that fits one field of a state line.
bool plainName(const char* v) { return v && !std::strpbrk(v, "\t\n"); }

// Just partitions and the New kinds can be written; the machine's own elements fall to the
// default. Texts are copied, so the caller keeps its buffer, and numbers are read through a
// pointer to int.
int setData(rm_record* r, int code, void* value) {
    if (!value) return RM_ERR;
    switch (r->kind) {
        case Kind::Partition: {
            // This changes the record alone. A partition in the table changes through
            // rm_modify_partition and the other calls that take an id.
            Partition& p = r->part;
            switch (code) {
                case RM_PartitionID: p.id = cstr(value); return RM_OK;
                case RM_PartitionOwner: p.owner = cstr(value); return RM_OK;
                case RM_PartitionSmall: p.small = *static_cast<int*>(value); return RM_OK;
                case RM_PartitionBootOptions: p.bootOptions = cstr(value); return RM_OK;
                case RM_PartitionBootImage:
                case RM_PartitionLoadImage1:
                case RM_PartitionLoadImage2: {
                    const char* v = static_cast<const char*>(value);
                    // A tab or newline would break the state line the name is stored in, so such
                    // an image is refused and the old one stays.
                    if (!plainName(v)) return RM_ERR;
                    (code == RM_PartitionBootImage ? p.bootImage : p.loadImages[code - RM_PartitionLoadImage1]) = v;
                    return RM_OK;
                }
                case RM_PartitionDescription: p.description = cstr(value); return RM_OK;
                case RM_PartitionConnection: p.connection = *static_cast<int*>(value); return RM_OK;
                case RM_PartitionBPNum:
                case RM_PartitionSwitchNum:
                case RM_PartitionNodeCardNum: return RM_OK;   // the lists below say it
                case RM_PartitionFirstBP:
                case RM_PartitionNextBP:
                case RM_PartitionFirstSwitch:
                case RM_PartitionNextSwitch:
                case RM_PartitionFirstNodeCard:
                case RM_PartitionNextNodeCard: {
                    // For an element, value is the record pointer itself and not a pointer to it.
                    rm_record* e = static_cast<rm_record*>(value);
                    if (!valid(e, "rm_set_data")) return RM_BAD_HANDLE;
                    bool bp = code == RM_PartitionFirstBP || code == RM_PartitionNextBP;
                    bool sw = code == RM_PartitionFirstSwitch || code == RM_PartitionNextSwitch;
                    std::vector<std::string>& v = bp ? p.bps : sw ? p.switches : p.nodecards;
                    // First empties the list and then adds, Next just adds. Setting the first
                    // switch also drops the pairs, so the two vectors stay in step.
                    if (code == RM_PartitionFirstBP || code == RM_PartitionFirstSwitch || code == RM_PartitionFirstNodeCard) {
                        v.clear();
                        if (sw) p.switchPairs.clear();
                    }
                    v.push_back(e->id);
                    // The pairs are copied now, so a switch needs its connections before it is
                    // added to the partition; those set afterwards don't reach it.
                    if (sw) p.switchPairs.push_back(e->pairs);
                    return RM_OK;
                }
            }
            return RM_BAD_CODE;
        }
        case Kind::NewBP:
            if (code == RM_BPID) { r->id = cstr(value); return RM_OK; }
            return RM_BAD_CODE;
        case Kind::NewIONode:
            if (code == RM_IONodeID) { r->id = cstr(value); return RM_OK; }
            return RM_BAD_CODE;
        case Kind::NewNodeCard:
            if (code == RM_NodeCardID) { r->id = cstr(value); return RM_OK; }
            if (code == RM_NodeCardIONodeNum) { r->number = *static_cast<int*>(value); return RM_OK; }
            if (code == RM_NodeCardFirstIONode || code == RM_NodeCardNextIONode) {
                rm_record* e = static_cast<rm_record*>(value);
                return valid(e, "rm_set_data") ? RM_OK : RM_BAD_HANDLE;
            }
            return RM_BAD_CODE;
        case Kind::NewSwitch:
            if (code == RM_SwitchID) { r->id = cstr(value); return RM_OK; }
            if (code == RM_SwitchConnNum) { r->number = *static_cast<int*>(value); return RM_OK; }
            if (code == RM_SwitchFirstConnection || code == RM_SwitchNextConnection) {
                if (code == RM_SwitchFirstConnection) r->pairs.clear();
                // Two ints, the from port and then the to port, as getData gives them back.
                const int* pair = static_cast<const int*>(value);
                r->pairs.emplace_back(pair[0], pair[1]);
                return RM_OK;
            }
            return RM_BAD_CODE;
        default: return RM_BAD_CODE;
    }
}

int newRecord(Kind k, rm_record** out, const char* call) {
    std::lock_guard<std::mutex> g(sim().mu);
    if (!out) return RM_ERR;
    // No directory is read here, so the faults are those a previous call loaded. On an injected
    // failure out is left as it was.
    int rc = injected(call, -1, "");
    if (rc) {
        logCall(call, "", -1, rc);
        return rc;
    }
    *out = make(k, nullptr);
    logCall(call, "", -1, RM_OK);
    return RM_OK;
}

// Runs a partition operation with the state directory locked and loaded;
// the operation's changes are written before the lock goes.
template <class F>
int withTable(const char* call, const char* id, F&& f) {
    Sim& s = sim();
    // The mutex keeps out other threads and the directory lock other processes. They are released
    // in reverse order, so the directory is unlocked before the next thread goes in.
    std::lock_guard<std::mutex> g(s.mu);
    if (syncDir() != RM_OK) return RM_NO_MACHINE;
    DirLock lock(s.dir);
    int rc = lock.held() ? loadDir() : RM_ERR;
    // Tested before the operation runs, so an injected failure leaves the table as it was.
    if (rc == RM_OK) rc = injected(call, -1, id ? id : "");
    if (rc == RM_OK) {
        bool changed = false;
        // f runs with both locks held and must set changed if it touched the table, or the change
        // is lost at the next load. Pointers it takes into the table are good only while it runs.
        rc = f(changed);
        // An operation whose result could not be written is reported as failed, whatever f
        // returned.
        if (changed && saveDir() != RM_OK) rc = RM_ERR;
    }
    logCall(call, id ? id : "", -1, rc);
    if (s.log) std::fflush(s.log);
    return rc;
}

// The partition, not free, that holds one of p's base partitions (or node
// cards, when both are small), if any: a boot over it would double-book.
const Partition* overlapping(const Partition& p) {
    // A partition doesn't clash with itself, nor with a free one. On a shared base partition, two
    // small ones with cards {a} and {b} don't clash, {a, b} and {b} do, and a full one clashes
    // with any other.
    for (const Partition& q : sim().table.parts) {
        if (q.id == p.id || q.state == RM_PARTITION_FREE) continue;
        for (const std::string& bp : p.bps) {
            if (std::find(q.bps.begin(), q.bps.end(), bp) == q.bps.end()) continue;
            if (!p.small || !q.small) return &q;
            for (const std::string& nc : p.nodecards)
                if (std::find(q.nodecards.begin(), q.nodecards.end(), nc) != q.nodecards.end()) return &q;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

int rm_get_ZB(rm_ZB** out) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.mu);
    if (!out) return RM_ERR;
    *out = nullptr;
    if (syncDir() != RM_OK) return RM_NO_MACHINE;
    DirLock lock(s.dir);
    int rc = lock.held() ? loadDir() : RM_ERR;
    // Time moves before the fault test, so a read that fails by injection still brings boots one
    // step nearer.
    if (rc == RM_OK && tick()) rc = saveDir();
    bool handout = false;
    if (rc == RM_OK) rc = injected("rm_get_ZB", -1, "", &handout);
    // handout can be true only after a successful load, as the fault test is not reached
    // otherwise, so a machine is there. With it the caller gets an error and a handle that it
    // still has to free.
    if (rc == RM_OK || handout) {
        rm_record* r = make(Kind::ZB, nullptr);
        // The marks are fixed at this moment; a later boot shows in a new handle, not in this one.
        r->machine = withPartitions(s.machine);
        *out = r;
    }
    logCall("rm_get_ZB", "", -1, rc);
    return rc;
}

int rm_free_ZB(rm_ZB* zb) {
    std::lock_guard<std::mutex> g(sim().mu);
    // A pointer that is no known record goes straight to release, which reports it, so that it
    // doesn't use up a fault meant for a real handle.
    if (!sim().all.count(zb)) return release(zb, Kind::ZB, "rm_free_ZB");
    int rc = injected("rm_free_ZB", -1, "");
    // The handle is released even when a failure is injected; the caller gets the fault's code but
    // must not free it again.
    int released = release(zb, Kind::ZB, "rm_free_ZB");
    return rc ? rc : released;
}

int rm_get_data(rm_record* record, int code, void* out) {
    std::lock_guard<std::mutex> g(sim().mu);
    if (!valid(record, "rm_get_data")) return RM_BAD_HANDLE;
    if (!out) return RM_ERR;
    std::string id;
    // Building the id costs string work at each read, so it is skipped when neither a fault nor
    // the log would use it.
    bool needId = !sim().faults.empty() || sim().callLog;
    // recordId reads through the machine, which a partition record or one from an rm_new call
    // doesn't have; those are named by their own fields.
    if (needId && record->machine) id = recordId(record);
    else if (needId) id = record->id.empty() ? record->part.id : record->id;
    // Tested before getData, so a failed Next has not moved the cursor and a retry gives the
    // element that was due.
    int rc = injected("rm_get_data", code, id);
    if (rc == RM_OK) rc = getData(record, code, out);
    logCall("rm_get_data", id, code, rc);
    return rc;
}

int rm_set_data(rm_record* record, int code, void* value) {
    std::lock_guard<std::mutex> g(sim().mu);
    if (!valid(record, "rm_set_data")) return RM_BAD_HANDLE;
    int rc = injected("rm_set_data", code, record->id);
    if (rc == RM_OK) rc = setData(record, code, value);
    // The name is read after the change, so setting an id logs the new one.
    logCall("rm_set_data", record->id.empty() ? record->part.id : record->id, code, rc);
    return rc;
}

int rm_get_nodecards(const char* bp_id, rm_nodecard_list** out) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.mu);
    if (!out) return RM_ERR;
    *out = nullptr;
    std::string id = bp_id ? bp_id : "";
    int rc = injected("rm_get_nodecards", -1, id);
    // This call doesn't read the directory. It answers from the machine and table loaded last, so
    // some loading call such as rm_get_ZB must have succeeded first.
    if (rc == RM_OK && !s.machine) rc = RM_NO_MACHINE;
    if (rc == RM_OK) {
        std::shared_ptr<const Machine> m = withPartitions(s.machine);
        auto it = std::find_if(m->bps.begin(), m->bps.end(), [&](const BP& b) { return b.id == id; });
        if (it == m->bps.end()) {
            rc = RM_NOT_FOUND;
        } else {
            rm_record* r = make(Kind::NodeCardList, nullptr);
            // The list keeps this snapshot alive, and the index below is valid for it alone.
            r->machine = m;
            r->index = static_cast<int>(it - m->bps.begin());
            r->id = id;
            *out = r;
        }
    }
    logCall("rm_get_nodecards", id, -1, rc);
    return rc;
}

int rm_free_nodecard_list(rm_nodecard_list* list) {
    std::lock_guard<std::mutex> g(sim().mu);
    return release(list, Kind::NodeCardList, "rm_free_nodecard_list");
}

int rm_get_jobs(int state_mask, rm_job_list** out) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.mu);
    if (!out) return RM_ERR;
    *out = nullptr;
    if (syncDir() != RM_OK) return RM_NO_MACHINE;
    DirLock lock(s.dir);
    int rc = lock.held() ? loadDir() : RM_ERR;
    if (rc == RM_OK) rc = injected("rm_get_jobs", -1, "");
    if (rc == RM_OK) {
        // A copy again: the described jobs and those added through rm_add_job are joined in it,
        // and the jobs not asked for are removed, without touching the shared machine.
        auto m = std::make_shared<Machine>(*s.machine);
        m->jobs.insert(m->jobs.end(), s.table.jobs.begin(), s.table.jobs.end());
        // Each state is one bit of the mask: 6 is bits 1 and 2, so jobs in states 1 and 2 stay.
        // The & 31 keeps the shift within the width of an int.
        m->jobs.erase(std::remove_if(m->jobs.begin(), m->jobs.end(),
                                     [&](const Job& j) { return !(state_mask & (1 << (j.state & 31))); }),
                      m->jobs.end());
        rm_record* r = make(Kind::JobList, nullptr);
        r->machine = m;
        *out = r;
    }
    logCall("rm_get_jobs", "", -1, rc);
    return rc;
}

int rm_free_job_list(rm_job_list* list) {
    std::lock_guard<std::mutex> g(sim().mu);
    return release(list, Kind::JobList, "rm_free_job_list");
}

int rm_add_job(const char* partition_id, const char* name, const char* user, int* db_id) {
    // Both names become fields of a state line, so empty ones and those with a tab or newline are
    // refused before anything is locked or logged.
    if (!partition_id || !name || !*name || !plainName(name) || !user || !*user || !plainName(user)) return RM_ERR;
    return withTable("rm_add_job", name, [&](bool& changed) {
        Sim& s = sim();
        const Partition* p = s.table.find(partition_id);
        // The casts make each return of the lambda an int, so that its result type can be deduced.
        if (!p) return static_cast<int>(RM_NOT_FOUND);
        if (p->state != RM_PARTITION_READY) {
            say(0, std::string("refused job ") + name + ": partition " + p->id + " is not booted");
            return static_cast<int>(RM_NOT_READY);
        }
        // The partition's owner may run jobs without being on its user list.
        if (p->owner != user && std::find(p->users.begin(), p->users.end(), user) == p->users.end()) {
            say(0, std::string("refused job ") + name + ": user " + user + " may not use partition " + p->id);
            return static_cast<int>(RM_DENIED);
        }
        int most = 0;
        // One pass over both job lists does three things: refuse a name in use, refuse a partition
        // with a running job, and find the highest number. The cast to a const vector gives the
        // two pointers one type, which the braces need.
        for (const std::vector<Job>* v : {&s.machine->jobs, static_cast<const std::vector<Job>*>(&s.table.jobs)})
            for (const Job& j : *v) {
                if (j.name == name) return static_cast<int>(RM_DUPLICATE);
                if (j.partition == p->id && j.state == RM_JOB_RUNNING) {
                    say(0, std::string("refused job ") + name + ": job " + j.name + " runs on partition " + p->id);
                    return static_cast<int>(RM_BUSY);
                }
                most = std::max(most, j.number);
            }
        Job j;
        j.name = name;
        j.partition = p->id;
        j.user = user;
        // Described jobs 4 and 9 make this one 10; with no jobs at all it is 1. Once the highest
        // job is removed its number can be given again.
        j.number = most + 1;
        j.state = RM_JOB_RUNNING;
        s.table.jobs.push_back(j);
        if (db_id) *db_id = j.number;
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int rm_remove_job(const char* name) {
    if (!name) return RM_ERR;
    return withTable("rm_remove_job", name, [&](bool& changed) {
        // Just the added jobs can be removed; one from the machine description gives RM_NOT_FOUND.
        std::vector<Job>& v = sim().table.jobs;
        auto it = std::find_if(v.begin(), v.end(), [&](const Job& j) { return j.name == name; });
        if (it == v.end()) return static_cast<int>(RM_NOT_FOUND);
        v.erase(it);
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int rm_get_partitions(int state_mask, rm_partition_list** out) {
    if (!out) return RM_ERR;
    *out = nullptr;
    return withTable("rm_get_partitions", "", [&](bool&) {
        rm_record* r = make(Kind::PartitionList, nullptr);
        // State n is bit n of the mask, as for jobs. The partitions are copied, so the list stays
        // as it was at this moment.
        for (const Partition& p : sim().table.parts)
            if (state_mask & (1 << p.state)) r->parts.push_back(p);
        *out = r;
        return RM_OK;
    });
}

int rm_get_partition(const char* id, rm_partition** out) {
    if (!out || !id) return RM_ERR;
    *out = nullptr;
    return withTable("rm_get_partition", id, [&](bool&) {
        Partition* p = sim().table.find(id);
        if (!p) return static_cast<int>(RM_NOT_FOUND);
        rm_record* r = make(Kind::Partition, nullptr);
        // A copy, so rm_set_data on the handle doesn't reach the table.
        r->part = *p;
        *out = r;
        return static_cast<int>(RM_OK);
    });
}

int rm_new_partition(rm_partition** out) { return newRecord(Kind::Partition, out, "rm_new_partition"); }

int rm_add_partition(rm_partition* partition) {
    {
        // The block ends the lock before withTable takes the same mutex; holding it on would
        // deadlock.
        std::lock_guard<std::mutex> g(sim().mu);
        if (!valid(partition, "rm_add_partition")) return RM_BAD_HANDLE;
    }
    // The table gets a copy, so the record remains the caller's to free.
    Partition p = partition->part;
    return withTable("rm_add_partition", p.id.c_str(), [&](bool& changed) {
        if (p.id.empty()) return static_cast<int>(RM_ERR);
        if (sim().table.find(p.id)) return static_cast<int>(RM_DUPLICATE);
        for (const std::string& bp : p.bps)
            if (!sim().machine->findBP(bp)) return static_cast<int>(RM_NOT_FOUND);
        // A record fetched from a booted partition carries that state along; an added partition
        // starts free whatever the record says.
        p.state = RM_PARTITION_FREE;
        sim().table.parts.push_back(p);
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int rm_modify_partition(const char* id, int field, const void* value) {
    if (!id || !value) return RM_ERR;
    return withTable("rm_modify_partition", id, [&](bool& changed) {
        Partition* p = sim().table.find(id);
        if (!p) return static_cast<int>(RM_NOT_FOUND);
        const char* v = static_cast<const char*>(value);
        // Apart from the owner, the allowed fields are a range of codes from the boot image to the
        // boot options, so nothing outside it can reach the switch's default.
        if (field != RM_MODIFY_OWNER && (field < RM_MODIFY_BOOT_IMAGE || field > RM_MODIFY_BOOT_OPTIONS))
            return static_cast<int>(RM_BAD_CODE);
        if (!plainName(v)) return static_cast<int>(RM_ERR);
        // Images and boot mode are the boot's: a booted partition keeps them.
        if (field != RM_MODIFY_OWNER && p->state != RM_PARTITION_FREE) {
            // The owner gets past this test in any state; the other fields wait until the
            // partition is free.
            say(0, "refused to change partition " + p->id + ": it is not free");
            return static_cast<int>(RM_BUSY);
        }
        switch (field) {
            case RM_MODIFY_OWNER: p->owner = v; break;
            case RM_MODIFY_BOOT_IMAGE: p->bootImage = v; break;
            case RM_MODIFY_LOAD_IMAGE1: p->loadImages[0] = v; break;
            case RM_MODIFY_LOAD_IMAGE2: p->loadImages[1] = v; break;
            default: p->bootOptions = v; break;
        }
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int rm_remove_partition(const char* id) {
    if (!id) return RM_ERR;
    return withTable("rm_remove_partition", id, [&](bool& changed) {
        std::vector<Partition>& v = sim().table.parts;
        auto it = std::find_if(v.begin(), v.end(), [&](const Partition& p) { return p.id == id; });
        if (it == v.end()) return static_cast<int>(RM_NOT_FOUND);
        // A partition in error can be removed as well as a free one; the others must be destroyed
        // first.
        if (it->state != RM_PARTITION_FREE && it->state != RM_PARTITION_ERROR) return static_cast<int>(RM_BUSY);
        v.erase(it);
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int rm_add_part_user(const char* id, const char* user) {
    if (!id || !user) return RM_ERR;
    return withTable("rm_add_part_user", id, [&](bool& changed) {
        Partition* p = sim().table.find(id);
        if (!p) return static_cast<int>(RM_NOT_FOUND);
        // Adding a user twice is no error and leaves one entry, so a single rm_remove_part_user
        // takes the right away.
        if (std::find(p->users.begin(), p->users.end(), user) == p->users.end()) p->users.push_back(user);
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int rm_remove_part_user(const char* id, const char* user) {
    if (!id || !user) return RM_ERR;
    return withTable("rm_remove_part_user", id, [&](bool& changed) {
        Partition* p = sim().table.find(id);
        if (!p) return static_cast<int>(RM_NOT_FOUND);
        auto it = std::find(p->users.begin(), p->users.end(), user);
        if (it == p->users.end()) return static_cast<int>(RM_NOT_FOUND);
        p->users.erase(it);
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int rm_free_partition(rm_partition* partition) {
    std::lock_guard<std::mutex> g(sim().mu);
    // This frees the caller's record; the partition itself stays in the table until
    // rm_remove_partition.
    return release(partition, Kind::Partition, "rm_free_partition");
}

int rm_free_partition_list(rm_partition_list* list) {
    std::lock_guard<std::mutex> g(sim().mu);
    // The partitions handed out from the list go with it. They have an owner, so rm_free_partition
    // refuses them.
    return release(list, Kind::PartitionList, "rm_free_partition_list");
}

int rm_new_BP(rm_BP** out) { return newRecord(Kind::NewBP, out, "rm_new_BP"); }
int rm_free_BP(rm_BP* bp) {
    std::lock_guard<std::mutex> g(sim().mu);
    // Frees what rm_new_BP made. A base partition read from a machine or a partition belongs to
    // that handle and is refused, and the same goes for the cards, nodes and switches below.
    return release(bp, Kind::NewBP, "rm_free_BP");
}
int rm_new_nodecard(rm_nodecard** out) { return newRecord(Kind::NewNodeCard, out, "rm_new_nodecard"); }
int rm_free_nodecard(rm_nodecard* card) {
    std::lock_guard<std::mutex> g(sim().mu);
    return release(card, Kind::NewNodeCard, "rm_free_nodecard");
}
int rm_new_ionode(rm_ionode** out) { return newRecord(Kind::NewIONode, out, "rm_new_ionode"); }
int rm_free_ionode(rm_ionode* node) {
    std::lock_guard<std::mutex> g(sim().mu);
    return release(node, Kind::NewIONode, "rm_free_ionode");
}
int rm_new_switch(rm_switch** out) { return newRecord(Kind::NewSwitch, out, "rm_new_switch"); }
int rm_free_switch(rm_switch* sw) {
    std::lock_guard<std::mutex> g(sim().mu);
    return release(sw, Kind::NewSwitch, "rm_free_switch");
}

int pm_create_partition(const char* id) {
    if (!id) return RM_ERR;
    return withTable("pm_create_partition", id, [&](bool& changed) {
        Partition* p = sim().table.find(id);
        if (!p) return static_cast<int>(RM_NOT_FOUND);
        if (p->state != RM_PARTITION_FREE) return static_cast<int>(RM_BUSY);
        // Checked at boot and not when a partition is added, so overlapping partitions can be
        // defined side by side as long as they are not in use together.
        if (const Partition* q = overlapping(*p)) {
            say(0, "refused to boot " + p->id + ": it overlaps partition " + q->id + " in state " +
                       std::to_string(q->state));
            return static_cast<int>(RM_BUSY);
        }
        // With timeSteps 2 the partition is configuring until the second rm_get_ZB from now; with
        // 0 it is ready at once.
        int steps = sim().machine->timeSteps;
        p->state = steps > 0 ? RM_PARTITION_CONFIGURING : RM_PARTITION_READY;
        p->stepsLeft = steps;
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int pm_destroy_partition(const char* id) {
    if (!id) return RM_ERR;
    return withTable("pm_destroy_partition", id, [&](bool& changed) {
        Partition* p = sim().table.find(id);
        if (!p) return static_cast<int>(RM_NOT_FOUND);
        // Destroying twice is no error, and the second call doesn't start the countdown again.
        if (p->state == RM_PARTITION_FREE || p->state == RM_PARTITION_DEALLOCATING) return static_cast<int>(RM_OK);
        int steps = sim().machine->timeSteps;
        // Any other state goes this way, a boot under way or an error included; the boot's
        // remaining steps are replaced by those of the free.
        p->state = steps > 0 ? RM_PARTITION_DEALLOCATING : RM_PARTITION_FREE;
        p->stepsLeft = steps;
        changed = true;
        return static_cast<int>(RM_OK);
    });
}

int setSayMessageParams(void* stream, int level) {
    std::lock_guard<std::mutex> g(sim().mu);
    // stream must be a FILE pointer; null turns the output off. Both settings outlive
    // torrixsim_reset.
    sim().say = static_cast<FILE*>(stream);
    sim().sayLevel = level;
    return RM_OK;
}

// The simulator's own calls, for tests.
int torrixsim_live_handles(void) {
    std::lock_guard<std::mutex> g(sim().mu);
    return sim().liveHandles;
}

int torrixsim_bad_uses(void) {
    std::lock_guard<std::mutex> g(sim().mu);
    return sim().badUses;
}

const char* torrixsim_last_error(void) {
    std::lock_guard<std::mutex> g(sim().mu);
    // The pointer is into the stored text, which the next message or a reset replaces, so the
    // caller should copy it before making another call.
    return sim().lastError.c_str();
}

// Forgets every record (freed or not), the counts and the cached files;
// the next call reads the state directory again, from QX_TORRIX_SIM_DIR.
void torrixsim_reset(void) {
    Sim& s = sim();
    std::lock_guard<std::mutex> g(s.mu);
    // Tombstones go too, so a handle from before the reset is afterwards reported as unknown, not
    // as freed.
    for (rm_record* r : s.all) delete r;
    s.all.clear();
    s.tombstones.clear();
    s.liveHandles = s.badUses = 0;
    // With the name empty, the next syncDir sees a change of directory even if the variable is the
    // same.
    s.dir.clear();
    s.machine.reset();
    s.machineText.clear();
    s.faultText.clear();
    s.faults.clear();
    s.lastError.clear();
    if (s.log) std::fclose(s.log);
    s.log = nullptr;
}

}  // extern "C"
