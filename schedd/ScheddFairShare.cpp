// The schedd's fair-share table: charged by finished steps, kept in the spool's groups, sent with 153, reset and restored on order.
#include "schedd/ScheddFairShare.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "job/cluster/FairShareData.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/TransactionNumbers.h"
#include "util/MonotonicClock.h"

namespace {

// Upper bound on the entry count readTable() accepts from the stream. A larger or negative count
// is refused before any entry is decoded, so a bad count cannot drive the loop.
constexpr int kMaxEntries = 1 << 20;

// The prefix keeps a user and a group of the same name apart in one map: "ops" becomes USER_ops
// for type 0 and GROUP_ops for type 1. readTable() tells the type from the same prefix, so the two
// must change together.
std::string key_of(const std::string& name, int type) { return (type == 1 ? "GROUP_" : "USER_") + name; }

// 153: table name, count, the entries; the negotiator answers an int. The
// table is the one in `report` when the send begins: charges made while it
// waits in the queue ride along.
class FairShareDataOutbound : public OutboundTransAction {
public:
    FairShareDataOutbound(std::string schedd, std::shared_ptr<ScheddFairShare::Report> report,
                          std::shared_ptr<std::atomic<int64_t>> refused_at)
        : OutboundTransAction(kSendFairShareData, 1),
          schedd_(std::move(schedd)),
          report_(std::move(report)),
          refused_at_(std::move(refused_at)) {}
    // Every send carries the whole table, so the next one mends a lost one;
    // retrying would hold up the step reports queued behind it.
    int reInit(int) override { return 0; }
    void do_command() override {
        std::vector<ScheddFairShare::Entry> entries;
        {
            // Marking the report started and taking its entries happen under one lock.
            // dataTransaction() therefore either replaces the table before this point, and the new
            // one is sent, or sees started and makes another transaction.
            std::lock_guard<std::mutex> g(report_->mu);
            report_->started = true;
            entries = std::move(report_->entries);
        }
        QxStream& s = *stream;
        s.encode();
        string name = string("ScheddFairShare::") + schedd_.c_str();
        int count = static_cast<int>(entries.size());
        bool ok = s.route(name) && s.route(count);
        for (const ScheddFairShare::Entry& e : entries) {
            if (!ok) break;
            FairShareData d(string(key_of(e.name, e.type).c_str()), string(e.name.c_str()));
            d.cpu_share = e.cpu;
            d.zb_share = e.zbu;
            d.time_stamp = e.stamp;
            ok = Element::route_encode(s, &d);
        }
        ok = ok && s.endofrecord(1);
        int answer = -1;
        if (ok) {
            s.decode();
            ok = s.route(answer) && s.skiprecord();
        }
        if (!ok) dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: the fair-share data could not be sent to the negotiator\n");
        // Only a complete exchange changes the refusal time: answer 0 starts the pause, any other
        // answer ends it. After a failed send the earlier value stands.
        if (ok) refused_at_->store(answer == 0 ? monotonic_seconds() : ScheddFairShare::kTaken);
        status = ok ? 1 : 0;
    }

private:
    std::string schedd_;
    std::shared_ptr<ScheddFairShare::Report> report_;
    std::shared_ptr<std::atomic<int64_t>> refused_at_;
};

}  // namespace

ScheddFairShare::ScheddFairShare(SpoolStore* spool) : spool_(spool) {
    // The spool calls back into text(), which takes mu_. So mu_ must be free whenever the spool is
    // asked, and this object must live as long as the spool may call it.
    if (spool_) spool_->keep_state(kFileName, [this] { return text(); });
}

bool ScheddFairShare::load(std::string& why) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.clear();
    if (spool_ == nullptr) return true;
    const std::string path = spool_->dir() + "/" + kFileName;
    std::ifstream in(path);
    if (!in) return true;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Entry e;
        // The field order is the one text() writes. If two lines give the same key, the later one
        // wins.
        if (!(ls >> e.type >> e.cpu >> e.zbu >> e.stamp >> e.name) || (e.type != 0 && e.type != 1) ||
            !SpoolStore::plain_field(e.name)) {
            why = "the fair-share file " + path + " is malformed";
            // One bad line drops the lines already read too, so a damaged file never leaves half a
            // table.
            entries_.clear();
            return false;
        }
        entries_[key_of(e.name, e.type)] = e;
    }
    return true;
}

std::string ScheddFairShare::text() {
    std::ostringstream out;
    // Seventeen significant digits bring a double back unchanged; the stream's default of six
    // would store 1234567.5 as 1.23457e+06.
    out.precision(17);
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [k, e] : entries_) out << e.type << ' ' << e.cpu << ' ' << e.zbu << ' ' << e.stamp << ' ' << e.name << '\n';
    return out.str();
}

// Works on the table it is given, so order() can replay charges into the old one. A name that is
// not a plain field is skipped, because load() would reject the whole file over it. A new key
// starts from zero usage.
void ScheddFairShare::apply(Table& t, const Charge& c) {
    for (int type : {0, 1}) {
        const std::string& name = type == 0 ? c.user : c.group;
        if (!SpoolStore::plain_field(name)) continue;
        Entry& e = t[key_of(name, type)];
        e.name = name;
        e.type = type;
        e.cpu += c.cpu;
        e.stamp = c.when;
    }
}

void ScheddFairShare::charge(const std::string& user, const std::string& group, double cpu, long when) {
    {
        std::lock_guard<std::mutex> g(mu_);
        const Charge c{user, group, cpu, when};
        apply(entries_, c);
        // While an order waits, the charge goes both into the new table and into this list, from
        // which order() rebuilds the old table if the save fails.
        if (ordering_) during_order_.push_back(c);
    }
    if (spool_) (void)spool_->stage_state(kFileName);
}

// With 500 seconds on a user, a reset and a charge of 20 during the wait, the user ends at 20 when
// the save succeeds and at 520 when it fails.
bool ScheddFairShare::order(Table next, std::string& why) {
    std::lock_guard<std::mutex> one(order_mu_);
    Table old;
    {
        // The swap and the flag share one lock, so each charge lands either in the old table or in
        // during_order_, never in neither.
        std::lock_guard<std::mutex> g(mu_);
        old.swap(entries_);
        entries_ = std::move(next);
        ordering_ = spool_ != nullptr;
        during_order_.clear();
    }
    if (spool_ == nullptr) return true;
    const SpoolStore::Ticket t = spool_->stage_state(kFileName);
    const bool ok = spool_->wait(t, why);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!ok) {
            for (const Charge& c : during_order_) apply(old, c);
            entries_.swap(old);
        }
        ordering_ = false;
        during_order_.clear();
    }
    // The old table goes back to the file with the next group.
    if (!ok) (void)spool_->stage_state(kFileName);
    return ok;
}

bool ScheddFairShare::reset(std::string& why) { return order(Table{}, why); }

bool ScheddFairShare::restore(const std::vector<Entry>& entries, std::string& why) {
    Table t;
    for (const Entry& e : entries) t[key_of(e.name, e.type)] = e;
    return order(std::move(t), why);
}

std::vector<ScheddFairShare::Entry> ScheddFairShare::entries() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& [k, e] : entries_) out.push_back(e);
    return out;
}

OutboundTransAction* ScheddFairShare::dataTransaction(const std::string& schedd_name, bool asked) {
    const int64_t refused = refused_at_->load();
    // A refusal at second 1000 holds back calls through 1059; the one at 1060 goes on. kTaken is
    // tested first because subtracting the smallest int64_t would overflow.
    if (!asked && refused != kTaken && monotonic_seconds() - refused < kRefusedPauseSeconds) return nullptr;
    std::vector<Entry> table = entries();
    std::lock_guard<std::mutex> g(report_mu_);
    if (report_) {
        std::lock_guard<std::mutex> r(report_->mu);
        // A transaction still waiting in the queue gets the newer table, and the caller gets null
        // because there is nothing more to queue.
        if (!report_->started) {
            report_->entries = std::move(table);
            return nullptr;
        }
    }
    // A started report belongs to the send that emptied it, so the next transaction needs one of
    // its own.
    report_ = std::make_shared<Report>();
    report_->entries = std::move(table);
    return new FairShareDataOutbound(schedd_name, report_, refused_at_);
}

// On false, out may already hold the entries read before the failure; use it only when the result
// is true.
bool ScheddFairShare::readTable(QxStream& s, std::vector<Entry>& out) {
    string name;
    int count = 0;
    if (!s.route(name) || !s.route(count) || count < 0 || count > kMaxEntries) return false;
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        auto* d = dynamic_cast<FairShareData*>(e);
        if (d == nullptr) {
            if (e) Element::dispose(e);
            return false;
        }
        Entry x;
        x.type = std::strncmp(d->key_name.c_str(), "GROUP_", 6) == 0 ? 1 : 0;
        x.name = d->name.c_str();
        x.cpu = d->cpu_share;
        x.zbu = d->zb_share;
        x.stamp = static_cast<long>(d->time_stamp);
        Element::dispose(d);
        if (!SpoolStore::plain_field(x.name)) return false;
        out.push_back(x);
    }
    return true;
}
