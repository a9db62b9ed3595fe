// The fair-share requests: snapshots confined to the fair-share directory, reset and restore across the schedds, the query.
#include "cm/requests/FairShareOrders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <chrono>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStepSupport.h"
#include "config/QxConfig.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/FairShareData.h"
#include "job/cluster/ModifyParms.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

// Saves, clears, restores and reports the fair-share data. An order request passes a row of
// checks, then either writes a snapshot or clears the table, queues one order per schedd and
// blocks on a shared batch until all have ended or the wait runs out. Each order reports to that
// batch once, and if one was not carried out the contributions saved beforehand are merged back.
// File names in a request become paths through fair_share_path, which ties them to the configured
// directory. The query takes its data from the same table and routes it as parallel lists.
const char* const kOrderFn = "virtual void FairShareOrderInboundTransaction::do_command()";
const char* const kSendFn = "virtual void FairShareOrderOutboundTransaction::do_command()";
// Index 1 is RESTORE and index 0 is RESET; the outbound order picks by its order value.
const char* const kOrderNames[] = {"RESET", "RESTORE"};

const char* scheduler_name(int type) {
    switch (type) {
    case Scheduler::BACKFILL: return "BACKFILL";
    case Scheduler::API: return "API";
    default: return "HOLD_AND_DEFER";
    }
}

// The setting is read anew on each call. Without a configuration the result is empty, which
// fair_share_path refuses.
std::string configured_dir() {
    if (!QxConfig::this_cluster) return std::string();
    auto cfg = QxConfig::this_cluster->snapshot();
    return cfg ? std::string(cfg->get_string("FAIR_SHARE_DIR").c_str()) : std::string();
}

// Whole path components are compared, so "a/../b" is caught while "a..b" passes. start may equal
// the length, as after a trailing slash, because compare accepts that position; one further would
// throw.
bool has_dotdot(const std::string& p) {
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        if (p.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

// realpath needs the path to exist, so an empty result stands for a missing path as well as for
// any other failure to resolve it.
std::string real(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The slash after the base keeps out siblings that share its first letters: for the base /a/fs,
// /a/fs/x is inside and /a/fsx is not. Both arguments must already be resolved.
bool inside(const std::string& base, const std::string& p) {
    return p == base || (p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/');
}

}  // namespace

// Returns the resolved path, or an empty string with the reason in why. With /a/fs configured, the
// directory "old" and the file "s1" give /a/fs/old/s1, provided that old exists and no links are
// on the way.
std::string fair_share_path(const std::string& configured, const std::string& dir, const std::string& file,
                            std::string& why) {
    if (configured.empty()) {
        why = "no fair-share directory (FAIR_SHARE_DIR) is configured";
        return std::string();
    }
    const std::string base = real(configured);
    if (base.empty()) {
        why = "the fair-share directory " + configured + " does not exist";
        return std::string();
    }
    // A ".." is refused on the text alone, even where it would lead back inside.
    if (file.empty() || has_dotdot(file) || has_dotdot(dir)) {
        why = "the file name is empty or has a \"..\" component";
        return std::string();
    }
    std::string path;
    if (!dir.empty()) {
        // When a directory is given the file must be a bare name. Without one, the file may carry
        // its own directory part, relative to the base or absolute, and the check below applies to
        // it.
        if (file.find('/') != std::string::npos) {
            why = "a snapshot file name may not name a directory";
            return std::string();
        }
        path = (dir[0] == '/' ? dir : base + "/" + dir) + "/" + file;
    } else {
        path = file[0] == '/' ? file : base + "/" + file;
    }
    // The directory part must lie inside the fair-share directory once
    // every link on the way is resolved; the last part is opened without
    // following a link.
    const size_t slash = path.rfind('/');
    // The parent is resolved, not the whole path, because a new snapshot does not exist yet and
    // realpath would fail on it. A slash at position 0 means the parent is the root, which would
    // otherwise become an empty string.
    const std::string parent = real(path.substr(0, slash == 0 ? 1 : slash));
    const std::string leaf = path.substr(slash + 1);
    if (parent.empty() || !inside(base, parent) || leaf.empty() || leaf == ".") {
        why = path + " is outside the fair-share directory " + configured;
        return std::string();
    }
    // The result is built on the resolved parent, so whoever opens it does not walk the links of
    // the requested path again.
    return parent + "/" + leaf;
}

// Returns 0 or an errno value. The data is written under a temporary name and gets its real name
// only when complete, so no reader of path finds half a snapshot.
int save_fair_share_snapshot(cmFairShareHashtable& table, const std::string& path) {
    struct stat st;
    // lstat does not follow links, so even a dangling link under this name counts as existing.
    // This is an early answer; link() below settles the matter if a file appears in between.
    if (::lstat(path.c_str(), &st) == 0) return EEXIST;
    // The temporary file sits in the target's own directory because a hard link cannot cross file
    // systems. mkstemp writes the chosen name into tmpl, which the later calls use.
    std::string tmpl = path.substr(0, path.rfind('/') + 1) + ".fairshare.XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return errno ? errno : EIO;
    FILE* f = ::fdopen(fd, "w");
    if (f == nullptr) {
        // errno is kept first, since close and unlink may overwrite it.
        int err = errno ? errno : EIO;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return err;
    }
    int rc = table.saveToFile(f);
    // The data is flushed and synced before the link is made, so the final name does not appear
    // ahead of its contents.
    if (rc == 0 && (::fflush(f) != 0 || ::fsync(::fileno(f)) != 0)) rc = errno ? errno : EIO;
    // fclose runs whatever happened before, to release the descriptor. Its own error counts only
    // when nothing failed earlier, so the first error is the one returned.
    if (::fclose(f) != 0 && rc == 0) rc = errno ? errno : EIO;
    // link() never replaces a file that appeared meanwhile, and only the
    // temporary file this request made is ever removed.
    if (rc == 0 && ::link(tmpl.c_str(), path.c_str()) != 0) rc = errno ? errno : EIO;
    ::unlink(tmpl.c_str());
    // The temporary name is removed on success too: after a good link the data lives on under
    // path.
    return rc;
}

// ---- 155 --------------------------------------------------------------------------------------------

int FairShareOrderInboundTransaction::order_wait_seconds = 30;

// Each order calls this once when it ends. A failure still counts the order as ended, so the
// waiter is not held up by it.
void FairShareOrderBatch::done(bool ok) {
    std::lock_guard<std::mutex> g(mu_);
    if (pending_ > 0) --pending_;
    if (!ok) ++failed_;
    cv_.notify_all();
}

// The counts are tested before sleeping, so orders that ended before the wait began are not
// missed. The wait goes on after a failure until none is pending. With three orders, two good and
// one still pending when the time is up, the result is false.
bool FairShareOrderBatch::wait(int seconds) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::seconds(seconds), [this] { return pending_ == 0; });
    return pending_ == 0 && failed_ == 0;
}

namespace {

// What each schedd contributed to the table, each entry with a reference.
using Contributions = std::vector<std::pair<string, Ref<FairShareData>>>;

// Gathers references under the guard, not copies of the data. They keep the entries alive after
// do_clear has emptied the table, which put_back depends on, and each must be given back through
// release() with the same label.
Contributions contributions_of(cmFairShareHashtable& t, const char* label) {
    Contributions out;
    cmFairShareHashtable::Guard g(t, label, false);
    t.forEach([&](FairShareData* e) {
        auto* d = dynamic_cast<cmFairShareData*>(e);
        if (d == nullptr || d->scheddContributions == nullptr) return;
        d->scheddContributions->forEachKeyed(
            [&](const string& schedd, FairShareData* c) { out.emplace_back(schedd, Ref<FairShareData>(c, label)); });
    });
    return out;
}

// Clears the table and merges the contributions back, schedd by schedd.
void put_back(cmFairShareHashtable& t, const Contributions& saved, const char* label) {
    {
        // The guard ends with this block, as receiveNewData below is called without holding it.
        cmFairShareHashtable::Guard g(t, label, true);
        t.do_clear(label);
    }
    // Each schedd is listed once, in the order first met, because receiveNewData takes a schedd's
    // data as one table. Entries from A, B and A again lead to two merges, not three.
    std::vector<string> schedds;
    for (const auto& [schedd, e] : saved)
        if (std::find(schedds.begin(), schedds.end(), schedd) == schedds.end()) schedds.push_back(schedd);
    for (const string& schedd : schedds) {
        cmFairShareHashtable one("FairShareHashtableRestoredAfterAFailedOrder");
        {
            cmFairShareHashtable::Guard g(one, label, true);
            for (const auto& [s, e] : saved)
                if (s == schedd) one.do_insert(e->key_name, e.get(), label);
        }
        t.receiveNewData(schedd, &one, label);
    }
}

// A reference is dropped under the label it was taken with, so each is reset by hand before the
// list is emptied.
void release(Contributions& saved, const char* label) {
    for (auto& [schedd, e] : saved) e.reset(label);
    saved.clear();
}

}  // namespace

FairShareOrderInboundTransaction::FairShareOrderInboundTransaction(QxStream& s, Machine* peer) : UserCommand(s, peer) {}

// The negotiator is tapped however the request ended, refusals included. parms_ belongs to this
// object and may be null.
FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() {
    if (ProcessView* c = ProcessView::current()) c->tapNegotiator();
    delete parms_;
}

// The code from run() is sent for refusals and failures as well. status tells whether the answer
// went out, not whether the order succeeded.
void FairShareOrderInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    dprintfx(0, D2_TRANSACTION, "@@@ FairShareOrder\n");
    int rc = run();
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->route(rc) && stream->endofrecord(1);
}

int FairShareOrderInboundTransaction::run() {
    Element* e = nullptr;
    bool decoded = stream != nullptr;
    if (decoded) {
        stream->decode();
        decoded = Element::route_decode(*stream, e) != 0;
    }
    // An element of another type leaves parms_ null and must be disposed of here, since the
    // destructor frees nothing but parms_.
    parms_ = dynamic_cast<QxFairShareParms*>(e);
    if (parms_ == nullptr && e) Element::dispose(e);
    // This runs even when decoding failed, with a null name, because the permission check comes
    // before the decode result is judged.
    identify_requester(parms_ ? parms_->user_name.c_str() : nullptr);
    const bool admin = requester_is_administrator();
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isQXadmin=%s, securityId=%s\n",
             user_name.c_str(), admin ? "true" : "false", user_name.c_str());
    if (!admin) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Quorix administrator.\n",
                 user_name.c_str());
        return FS_NO_PERMISSION;
    }
    const int type = cmstep::scheduler_type();
    if (type != Scheduler::BACKFILL) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not support the %s scheduler.\n",
                 scheduler_name(type));
        return FS_NOT_SUPPORTED;
    }
    if (!cmFairShare::fair_share_on) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
        return FS_NOT_ENABLED;
    }
    // The first failed check decides the code: permission, then scheduler type, then the setting,
    // and the decode last. Past this point parms_ is not null.
    if (!decoded || parms_ == nullptr) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
        return FS_CANT_TRANSMIT;
    }
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: operation=%d savedir=%s savefile=%s\n", parms_->operation,
             parms_->has_save_dir ? parms_->save_dir.c_str() : "(none)", parms_->save_file.c_str());
    // Operation 1 saves a snapshot. Any other value goes on to reset or restore, which the file
    // name tells apart.
    return parms_->operation == 1 ? snapshot() : reset_or_restore();
}

int FairShareOrderInboundTransaction::snapshot() {
    if (!parms_->has_save_dir) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
        return FS_CANT_WRITE_FILE;
    }
    if (parms_->save_file.empty()) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
        return FS_CANT_WRITE_FILE;
    }
    std::string why;
    // Here the directory comes with the request, so the file must be a bare name; a restore passes
    // an empty directory instead.
    const std::string path = fair_share_path(configured_dir(), parms_->save_dir.c_str(), parms_->save_file.c_str(), why);
    if (path.empty()) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: %s\n", why.c_str());
        return FS_CANT_WRITE_FILE;
    }
    ProcessView* c = ProcessView::current();
    if (c == nullptr || c->fairShareTable() == nullptr) return FS_NOT_ENABLED;
    dprintfx(D_ALWAYS, 0, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n", path.c_str());
    int rc = save_fair_share_snapshot(*c->fairShareTable(), path);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
                 path.c_str(), rc);
        return FS_CANT_WRITE_FILE;
    }
    return 0;
}

// Nothing is changed until each check has passed and the file has been read, so an early return
// leaves the table as it was. After that the calling thread blocks for up to order_wait_seconds.
int FairShareOrderInboundTransaction::reset_or_restore() {
    ProcessView* c = ProcessView::current();
    if (c == nullptr || c->fairShareTable() == nullptr) return FS_NOT_ENABLED;
    cmFairShareHashtable& global = *c->fairShareTable();
    Vector<cmMachine*> up(0, 5);
    Vector<string> down(0, 5);
    int ndown = global.checkSchedds(up, down);
    ndown = down.size();
    dprintfx(D_ALWAYS, 0, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", kOrderFn, up.size(), ndown);
    // One schedd that is down stops the whole request before any other schedd is told to drop its
    // data.
    if (ndown > 0) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request can't be processed.\n",
                 ndown);
        return FS_SCHEDD_DOWN;
    }
    cmFairShareHashtable* restored = nullptr;
    // An empty file name means reset, any other means restore.
    const bool restore = !parms_->save_file.empty();
    if (restore) {
        std::string why;
        const std::string path = fair_share_path(configured_dir(), "", parms_->save_file.c_str(), why);
        if (path.empty()) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: %s\n", why.c_str());
            return FS_CANT_READ_FILE;
        }
        dprintfx(D_ALWAYS, 0, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", path.c_str());
        string name = string("FairShareHashtableWithDataRestoredFrom") + path.c_str();
        // The file is read before anything is cleared, so an unreadable one costs no data. The new
        // table belongs to this method until an order takes it over.
        restored = global.restoreFromPath(path.c_str(), name);
        if (restored == nullptr) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
                     path.c_str());
            return FS_CANT_READ_FILE;
        }
    }
    if (up.size() == 0) {
        // Nothing is cleared: the table would stay empty until a schedd sends data.
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request can't be processed.\n");
        // For a reset this pointer is null, which delete accepts.
        delete restored;
        return FS_SCHEDD_DOWN;
    }
    // This has to come before the clear: afterwards these references are what put_back rebuilds
    // the table from.
    Contributions saved = contributions_of(global, kOrderFn);
    dprintfx(D_ALWAYS, 0, restore ? "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESTORE.\n"
                                  : "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for RESET.\n");
    {
        cmFairShareHashtable::Guard g(global, kOrderFn, true);
        global.do_clear(kOrderFn);
    }
    // The restored data counts at once as the first schedd's (its
    // acknowledgement merges the same contribution again).
    if (restore) global.receiveNewData(up[0]->name(), restored, "FairShareOrderInboundTransaction");
    // The batch gets its full count before the first order is queued, so an order that ends at
    // once cannot bring it to zero while others are still to come. It is shared because an order
    // may outlive this call when the wait runs out.
    auto batch = std::make_shared<FairShareOrderBatch>(up.size());
    for (int i = 0; i < up.size(); ++i) {
        cmMachine* m = up[i];
        // Just the first schedd receives the file's data and the rest start empty, so the restored
        // usage counts once. With schedds A, B and C, A gets RESTORE and the other two get RESET.
        const bool gets_restore = restore && i == 0;
        // The order takes over the restored table and deletes it in its destructor, so the table
        // must not be used here once the order has been made.
        Ref<FairShareOrderOutboundTransaction> t(
            new FairShareOrderOutboundTransaction(gets_restore ? FairShareOrderOutboundTransaction::RESTORE
                                                               : FairShareOrderOutboundTransaction::RESET,
                                                  m->name(), gets_restore ? restored : nullptr, batch),
            kOrderFn);
        // An order no queue took ends with this release, and its end counts as not carried out.
        (void)m->queueTransaction(DaemonKind::Schedd, t.get());
        t.reset();
        dprintfx(D_ALWAYS, 0, gets_restore ? "FAIRSHARE: %s: RESTORE order has been sent to Schedd %s\n"
                                           : "FAIRSHARE: %s: RESET order has been sent to Schedd %s\n",
                 kOrderFn, m->name().c_str());
    }
    // A schedd that did not carry out its order fails the request, and what
    // the table held before comes back: no schedd's usage is lost.
    const bool all = batch->wait(order_wait_seconds);
    if (!all) {
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: a Schedd did not carry out the %s order; the fair share data "
                 "is put back as it was.\n", restore ? "RESTORE" : "RESET");
        put_back(global, saved, kOrderFn);
    }
    // The references are given back on success as well, and only after put_back is done with them.
    release(saved, kOrderFn);
    // A schedd that refused, one that could not be reached and a wait that ran out all give the
    // same code.
    return all ? 0 : FS_SCHEDD_DOWN;
}

// ---- 155 to a schedd ----------------------------------------------------------------------------------

FairShareOrderOutboundTransaction::FairShareOrderOutboundTransaction(int order, const string& schedd,
                                                                     cmFairShareHashtable* table,
                                                                     std::shared_ptr<FairShareOrderBatch> batch)
    : OutboundTransAction(kFairShareOrder, 1), order_(order), schedd_(schedd), table_(table),
      batch_(std::move(batch)) {}

FairShareOrderOutboundTransaction::~FairShareOrderOutboundTransaction() {
    // An order dropped without being run counts as not carried out.
    dequeued();
    // The table belongs to the order; for a reset it is null.
    delete table_;
}

// Runs from the destructor too, so it may be called twice. Dropping batch_ turns the second call
// into nothing; otherwise one order could count for two and end the wait early.
void FairShareOrderOutboundTransaction::dequeued() {
    if (batch_) batch_->done(acknowledged_);
    batch_.reset();
}

// Sends the order number, for a restore also the table's name, its entry count and its entries,
// then ends the record and reads back one integer. The schedd has to read in this same order.
void FairShareOrderOutboundTransaction::do_command() {
    const char* name = kOrderNames[order_ == RESTORE ? 1 : 0];
    dprintfx(D_ALWAYS, 0, "FAIRSHARE: %s: Send Fair Share order %s to Schedd %s.\n", kSendFn, name, schedd_.c_str());
    // status stays 0 through each early return below and becomes 1 only when the acknowledgement
    // has been read.
    status = 0;
    if (stream == nullptr) return;
    QxStream& s = *stream;
    s.encode();
    int order = order_;
    if (!s.route(order)) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send fair_share_order %s to Schedd %s.\n", kSendFn, name,
                 schedd_.c_str());
        return;
    }
    if (order_ == RESTORE) {
        bool ok = table_ != nullptr;
        if (ok) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE: %s: Sending %s to Schedd %s.\n", kSendFn, table_->name().c_str(), schedd_.c_str());
            string table_name = table_->name();
            ok = s.route(table_name);
            // The guard is held from the count to the last entry, so the number sent matches the
            // entries that follow it.
            cmFairShareHashtable::Guard g(*table_, kSendFn, false);
            int count = table_->count();
            ok = ok && s.route(count);
            // The callback does not stop the walk; after a failure ok makes it pass over the
            // remaining entries without sending.
            table_->forEach([&](FairShareData* e) { ok = ok && Element::route_encode(s, e); });
        }
        if (!ok) {
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send objects in %s to Schedd %s.\n", kSendFn,
                     table_ ? table_->name().c_str() : "(none)", schedd_.c_str());
            return;
        }
    }
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Error routing endofrecord to %s.\n", kSendFn, schedd_.c_str());
        return;
    }
    s.decode();
    int ack = -1;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Error receiving ack from Schedd %s.\n", kSendFn, schedd_.c_str());
        return;
    }
    // The exchange itself worked, so status is 1 even if the schedd answered with a refusal. Only
    // an answer of 0 sets acknowledged_, which is what the batch is told.
    status = 1;
    if (ack != 0) return;
    acknowledged_ = true;
    dprintfx(D_ALWAYS, 0, "FAIRSHARE: %s: %s order received by Schedd %s.\n", kSendFn, name, schedd_.c_str());
    ProcessView* c = ProcessView::current();
    // A reset has nothing to merge, as the table was cleared before the order was queued.
    if (order_ == RESTORE && c && c->fairShareTable() && table_)
        c->fairShareTable()->receiveNewData(schedd_, table_, "FairShareOrderOutboundTransaction");
}

// ---- 154 ---------------------------------------------------------------------------------------------

QueryFairShareInboundTransaction::QueryFairShareInboundTransaction(QxStream& s, Machine* peer)
    : UserCommand(s, peer), current_time(static_cast<int>(::time(nullptr))),
      total_shares(cmFairShare::fair_share_total_shares), interval(cmFairShare::fair_share_interval) {}

// Every outcome after a good decode is answered with one integer first: a refusal code or the
// number of entries. Nothing is routed when the query itself cannot be read.
void QueryFairShareInboundTransaction::do_command() {
    dprintfx(D_QUEUES, D2_FAIRSHARE, "FAIRSHARE: Got QueryFairShareCmd from %s\n", "the requester's machine");
    dprintfx(0, D2_TRANSACTION, "@@@ QueryFairShare\n");
    QueryParms q(0);
    if (!decode_parms(q)) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to receive the query\n");
        status = 0;
        return;
    }
    identify_requester(q.user_name.c_str());
    command_type = q.query_flags;
    user_list = q.users;
    group_list = q.groups;
    QxStream& s = *stream;
    // The flag is set before anything is routed and must be cleared on each way out, which
    // failed() and the last line do.
    s.route_flag = 0x38000000 | kQueryFairShare;
    s.encode();
    ProcessView* view = ProcessView::current();
    const bool admin = requester_is_administrator();
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: requestor=%s, isQXadmin=%s, securityId=%s\n",
             user_name.c_str(), admin ? "true" : "false", user_name.c_str());
    if (!admin) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NO_PERMISSION: %s is not a Quorix administrator.\n",
                 user_name.c_str());
        result = FS_NO_PERMISSION;
    } else if (cmstep::scheduler_type() != Scheduler::BACKFILL) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_SUPPORTED\n");
        result = FS_NOT_SUPPORTED;
    } else if (!cmFairShare::fair_share_on || view == nullptr || view->fairShareTable() == nullptr) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: API_NOT_ENABLED\n");
        result = FS_NOT_ENABLED;
    }
    // result is still 0 only if no check above refused, and then the view and its table are known
    // to exist.
    if (result == 0) {
        // The allocated shares come from the user and group records, which
        // "Update Queues" guards (a lookup may make a record).
        UpdateQueuesGuard q("void QueryFairShareInboundTransaction::do_command()");
        cmFairShareHashtable& t = *view->fairShareTable();
        // Bit 0x1 asks for all entries and goes before the user and group bits.
        if (command_type & 0x1) {
            dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_ALL\n");
            t.getQueryData(entry_names, entry_types, allocated_shares, used_shares, used_zb_shares);
        } else {
            // A list counts only when its bit is set, 0x8 for users and 0x10 for groups; otherwise
            // an empty one is passed, even if the query carried names.
            Vector<string> users = (command_type & 0x8) ? user_list : Vector<string>(0, 5);
            Vector<string> groups = (command_type & 0x10) ? group_list : Vector<string>(0, 5);
            dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: %d users are on the list\n", users.size());
            dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_GROUP: %d groups are on the list\n", groups.size());
            t.getQueryData(users, groups, entry_names, entry_types, allocated_shares, used_shares, used_zb_shares);
        }
        result = entry_names.size();
    }
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: QUERY_USER: Send number_of_entries=%d\n", result);
    // Returns void, so "return failed(...)" leaves do_command at once, without the remaining lists
    // or the ending integer.
    auto failed = [&](const char* what) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: QueryFairShareCmd: failed to send %s\n", what);
        s.route_flag = 0;
        status = 0;
    };
    if (!s.route(result)) return failed("number_of_entries");
    // The sign tells a count from a refusal, so a refusal code must be below 0 to end the answer
    // here. A count of 0 still sends the times, the shares and the five empty lists.
    if (result >= 0) {
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: QueryFairShareCmd: number_of_entries = %d\n", result);
        if (!s.route(current_time)) return failed("current_time");
        if (!s.route(total_shares)) return failed("fair_share_total_shares");
        if (!s.route(interval)) return failed("fair_share_interval");
        if (!entry_names.route(s)) return failed("entry_names");
        if (!entry_types.route(s)) return failed("entry_types");
        if (!allocated_shares.route(s)) return failed("allocated_shares");
        if (!used_shares.route(s)) return failed("used_shares");
        if (!used_zb_shares.route(s)) return failed("used_zb_shares");
    }
    send_ending_integer();
    s.route_flag = 0;
}
