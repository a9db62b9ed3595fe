// The fair-share requests of qxfs: 155 (snapshot, reset, restore) and 154 (the table), and the orders to the schedds.
#pragma once

#include <string>

#include "cm/requests/UserCommand.h"
#include "stream/TransAction.h"

class QxFairShareParms;
class cmFairShareHashtable;

// Result codes of both requests.
enum FairShareResult : int {
    FS_CANT_TRANSMIT = -6, FS_SCHEDD_DOWN = -38, FS_NOT_SUPPORTED = -39, FS_NOT_ENABLED = -40,
    FS_NO_PERMISSION = -41, FS_CANT_READ_FILE = -42, FS_CANT_WRITE_FILE = -43,
};

// Where a snapshot may be written or read: inside the configured
// FAIR_SHARE_DIR only. `dir` is the directory the request names (empty:
// the configured one), `file` the file name (a snapshot's: a plain name; a
// restore's: a path, relative ones taken in the directory). The path to
// use, or empty with `why`. No ".." component, no link on the way.
std::string fair_share_path(const std::string& configured, const std::string& dir, const std::string& file,
                            std::string& why);
// Writes the table to `path`, which must not exist yet: through a private
// temporary file in the same directory, linked into place; nothing of it
// stays behind on failure and no existing file is replaced. 0 or an errno.
int save_fair_share_snapshot(cmFairShareHashtable& table, const std::string& path);

// 155 FairShareOrder. The requester is the connection's user and must be an
// administrator. A reset or restore clears the negotiator's table only
// when every schedd that contributes to it is up, and sends each an order;
// the restored table reaches the negotiator's again through the schedd that
// acknowledges the restore order.
class FairShareOrderInboundTransaction : public UserCommand {
public:
    FairShareOrderInboundTransaction(QxStream& s, Machine* peer);
    ~FairShareOrderInboundTransaction() override;
    void do_command() override;

private:
    int run();
    int snapshot();
    int reset_or_restore();
    QxFairShareParms* parms_ = nullptr;   // owned
};

// 154 QueryFairShare: the allocated and used shares of every entry, or of
// the named users and groups (each named one answered, in the order named).
class QueryFairShareInboundTransaction : public UserCommand {
public:
    QueryFairShareInboundTransaction(QxStream& s, Machine* peer);
    void do_command() override;

    int current_time;
    int total_shares;
    int interval;
    int result = 0;
    Vector<string> entry_names{0, 5};
    Vector<int> entry_types{0, 5};
    Vector<int> allocated_shares{0, 5};
    Vector<int> used_shares{0, 5};
    Vector<int> used_zb_shares{0, 5};
};

// 155 to one schedd: the order (0 reset, 1 restore) and, for a restore, the
// table (its name, the entry count and the entries); the schedd answers 0.
// A restore acknowledged with 0 merges the table into the negotiator's as
// that schedd's data.
class FairShareOrderOutboundTransaction : public OutboundTransAction {
public:
    enum Order : int { RESET = 0, RESTORE = 1 };
    // Takes the table (restore only; null for a reset).
    FairShareOrderOutboundTransaction(int order, const string& schedd, cmFairShareHashtable* table);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;
    int order() const { return order_; }
    const string& schedd() const { return schedd_; }

private:
    int order_;
    string schedd_;
    cmFairShareHashtable* table_;
};
