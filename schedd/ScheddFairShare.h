// ScheddFairShare: the CPU usage of this schedd's users and groups, kept in its spool and sent to the negotiator.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stream/QxStream.h"
#include "stream/TransAction.h"

class FairShareData;

// One entry per user ("USER_<name>") and group ("GROUP_<name>"): the CPU
// seconds its finished steps used, stamped with the time of the last one.
// The negotiator decays the usage; here it only adds up. Saved in
// "<spool>/fairshare" through a temporary file renamed into place.
//
// Charges are saved in groups: charge() only queues, flush() writes every
// charge queued at that moment with one sync. The schedd flushes before
// each spool group, so a step's end is never on disk without its charge.
//
// Lock: mu_ guards the table, the queued charges and the write under way;
// a leaf, never held while the file is written or synced.
class ScheddFairShare {
public:
    struct Entry {
        std::string name;
        int type = 0;   // 0 user, 1 group
        double cpu = 0;
        double zbu = 0;
        long stamp = 0;
    };

    explicit ScheddFairShare(std::string path) : path_(std::move(path)) {}

    // Reads the saved table; a missing file is an empty table. False with
    // the reason when the file is unreadable (the table stays empty).
    bool load(std::string& why);
    // Adds a finished step's CPU seconds to its user and group; durable
    // after the next flush().
    void charge(const std::string& user, const std::string& group, double cpu, long when);
    // Saves every charge queued so far (after a write under way, if any);
    // false with the reason, and the charges stay queued for the next one.
    bool flush(std::string& why);
    // Whether a flush() now would write or wait: charges queued, or a write
    // under way.
    bool has_unsaved();
    // The negotiator's orders: forget everything, or take `entries` instead;
    // charges queued before the order go with the old table.
    bool reset(std::string& why);
    bool restore(const std::vector<Entry>& entries, std::string& why);
    // The table with every charge, saved or not.
    std::vector<Entry> entries();

    // Transaction 153 with the table as it stands when it is sent; null
    // when the one made before has not been sent yet and will carry it.
    OutboundTransAction* dataTransaction(const std::string& schedd_name);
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
    // Waits for the write under way, then saves `next` (the queued charges
    // folded in unless `order`) without mu_; on success it is the table.
    bool save(std::unique_lock<std::mutex>& l, std::optional<Table> order, std::string& why);
    // The directory is synced too when `sync_dir`: a flush leaves that to
    // the spool group it comes before.
    bool write_file(const std::string& text, bool sync_dir, std::string& why) const;

    std::string path_;
    std::mutex mu_;
    std::condition_variable idle_cv_;   // a write is over
    Table entries_;                     // as saved last
    std::vector<Charge> queued_;        // not in a write yet
    std::optional<Table> writing_;      // the table a write under way saves

    std::mutex report_mu_;               // guards report_; a leaf above Report::mu
    std::shared_ptr<Report> report_;     // the last 153 made
};
