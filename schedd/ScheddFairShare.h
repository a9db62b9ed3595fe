// ScheddFairShare: the CPU usage of this schedd's users and groups, kept in its spool and sent to the negotiator.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/SpoolStore.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"

class FairShareData;

// One entry per user ("USER_<name>") and group ("GROUP_<name>"): the CPU
// seconds its finished steps used, stamped with the time of the last one.
// The negotiator decays the usage; here it only adds up. Kept in the
// spool's groups (SpoolStore::keep_state), checkpointed into
// "<spool>/fairshare".
//
// A charge is in the table at once and asks the spool to log the table
// with its next group. The schedd charges a step before it stages the
// step's end, so that end is never on disk without its charge, and a
// group of many ends logs the table once.
//
// Locks: order_mu_ lets one order at a time wait for its group; mu_
// guards the table and is a leaf, never held while the spool is asked.
class ScheddFairShare {
public:
    struct Entry {
        std::string name;
        int type = 0;   // 0 user, 1 group
        double cpu = 0;
        double zbu = 0;
        long stamp = 0;
    };

    static constexpr const char* kFileName = "fairshare";

    // Without a spool the table lives in memory only.
    explicit ScheddFairShare(SpoolStore* spool = nullptr);

    // Reads the table the spool's load() left in its file; a missing file
    // is an empty table. False with the reason when the file is unreadable
    // (the table stays empty).
    bool load(std::string& why);
    // Adds a finished step's CPU seconds to its user and group; durable
    // with the spool's next group.
    void charge(const std::string& user, const std::string& group, double cpu, long when);
    // The negotiator's orders: forget everything, or take `entries`
    // instead; true once the new table is durable. Charges made before
    // the order go with the old table; when the new one cannot be saved
    // the old one stays, with the charges made meanwhile.
    bool reset(std::string& why);
    bool restore(const std::vector<Entry>& entries, std::string& why);
    // The table with every charge.
    std::vector<Entry> entries();
    // The table as its file holds it.
    std::string text();

    // Transaction 153 with the table as it stands when it is sent; null
    // when the one made before has not been sent yet and will carry it.
    // A negotiator that answered that it takes no fair-share data (0) is
    // sent the table again only once kRefusedPauseSeconds have passed, or
    // when it asks for everything (`asked`): every send carries the whole
    // table, so nothing is lost meanwhile.
    OutboundTransAction* dataTransaction(const std::string& schedd_name, bool asked = false);
    static constexpr int kRefusedPauseSeconds = 60;
    static constexpr int64_t kTaken = std::numeric_limits<int64_t>::min();   // no refusal stands
    // The restore order's table from the stream: name, count, entries.
    static bool readTable(QxStream& s, std::vector<Entry>& out);

    // The table a queued 153 sends; `started` once it is being sent.
    struct Report {
        std::mutex mu;
        bool started = false;
        std::vector<Entry> entries;
    };

private:
    struct Charge {
        std::string user, group;
        double cpu = 0;
        long when = 0;
    };
    using Table = std::map<std::string, Entry>;

    static void apply(Table& t, const Charge& c);
    // Makes `next` the table and waits for its group; on failure the old
    // table comes back with the charges made meanwhile.
    bool order(Table next, std::string& why);

    SpoolStore* spool_;
    std::mutex order_mu_;
    std::mutex mu_;
    Table entries_;
    bool ordering_ = false;                   // an order waits for its group
    std::vector<Charge> during_order_;        // the charges made meanwhile

    std::mutex report_mu_;               // guards report_; a leaf above Report::mu
    std::shared_ptr<Report> report_;     // the last 153 made
    // When the negotiator last answered 0 (monotonic_seconds), kTaken once
    // it took the data; written by the sends.
    std::shared_ptr<std::atomic<int64_t>> refused_at_ = std::make_shared<std::atomic<int64_t>>(kTaken);
};
