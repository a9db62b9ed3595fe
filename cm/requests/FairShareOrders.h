// The fair-share requests of qxfs: 155 (snapshot, reset, restore) and 154 (the table), and the orders to the schedds.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "cm/requests/UserCommand.h"
#include "stream/AnswerCodes.h"
#include "stream/TransAction.h"

class QxFairShareParms;
class cmFairShareHashtable;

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

// The orders of one reset or restore: the request waits until each has been
// carried out or given up. Guarded by its own mutex (a leaf).
class FairShareOrderBatch {
public:
    explicit FairShareOrderBatch(int orders) : pending_(orders) {}
    // One order's end: acknowledged with 0, or not.
    void done(bool ok);
    // True when every order was acknowledged within `seconds`.
    bool wait(int seconds);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int pending_;
    int failed_ = 0;
};

// 155 FairShareOrder. The requester is the connection's user and must be an
// administrator. A reset or restore clears the negotiator's table only
// when every schedd that contributes to it is up, and sends each an order;
// the restored table counts at once as the first schedd's. The request is
// answered once every schedd has acknowledged its order; when one did not,
// the request fails and the table is put back as it was before.
class FairShareOrderInboundTransaction : public UserCommand {
public:
    FairShareOrderInboundTransaction(QxStream& s, Machine* peer);
    ~FairShareOrderInboundTransaction() override;
    void do_command() override;

    // How long a reset or restore waits for the schedds' acknowledgements;
    // a schedd that has not carried its order out by then fails the request.
    static int order_wait_seconds;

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
    // Takes the table (restore only; null for a reset); `batch` (may be
    // null) hears of the order's end.
    FairShareOrderOutboundTransaction(int order, const string& schedd, cmFairShareHashtable* table,
                                      std::shared_ptr<FairShareOrderBatch> batch = nullptr);
    ~FairShareOrderOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override { return failures < 3; }
    void dequeued() override;
    int order() const { return order_; }
    const string& schedd() const { return schedd_; }

private:
    int order_;
    string schedd_;
    cmFairShareHashtable* table_;
    std::shared_ptr<FairShareOrderBatch> batch_;
    bool acknowledged_ = false;
};
