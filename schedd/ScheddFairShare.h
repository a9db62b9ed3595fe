// ScheddFairShare: the CPU usage of this schedd's users and groups, kept in its spool and sent to the negotiator.
#pragma once

#include <map>
#include <mutex>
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
// Lock: mu_ guards entries_; a leaf.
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
    // Adds a finished step's CPU seconds to its user and group.
    void charge(const std::string& user, const std::string& group, double cpu, long when);
    // The negotiator's orders: forget everything, or take `entries` instead.
    bool reset(std::string& why);
    bool restore(const std::vector<Entry>& entries, std::string& why);
    std::vector<Entry> entries();

    // Transaction 153 with the table as it stands.
    OutboundTransAction* dataTransaction(const std::string& schedd_name);
    // The restore order's table from the stream: name, count, entries.
    static bool readTable(QxStream& s, std::vector<Entry>& out);

private:
    bool save_locked(std::string& why);

    std::string path_;
    std::mutex mu_;
    std::map<std::string, Entry> entries_;
};
