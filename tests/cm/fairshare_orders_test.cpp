// The fair-share orders and query in process: two schedds' tables saved, reset and restored through the real transactions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cm/ProtoExchange.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/FairShareTransactions.h"
#include "cm/requests/FairShareOrders.h"
#include "daemon/PeerIdentity.h"
#include "job/cluster/FairShareData.h"
#include "job/cluster/ModifyParms.h"
#include "log/Printer.h"

namespace {

using proto::record;

constexpr const char* kAdmin = "admin";

// The fair-share directory of the tests, empty at the start of each.
std::string fresh_fs_dir() {
    const std::string d = TestCluster::test_root() + "/fs";
    (void)!std::system(("rm -rf '" + d + "'").c_str());
    ::mkdir(d.c_str(), 0700);
    return d;
}

// m1 and m5 both run schedds; snapshots go to the test root's fs.
class FairShareCluster : public proto::ProtoCluster {
public:
    FairShareCluster()
        : ProtoCluster("FAIR_SHARE_TOTAL_SHARES = 1000\nFAIR_SHARE_INTERVAL = 24\nFAIR_SHARE_DIR = " + fresh_fs_dir() + "\n",
                       "m5: type = machine\n    schedd_runs_here = true\n"),
          fs_(test_root() + "/fs") {
        DaemonSettings s = *DaemonSettings::current();
        s.administrators = {kAdmin};
        DaemonSettings::install(s);
        cmFairShare::configure(true, 24, 1000);
        // Both schedds have reported in.
        if (Machine* m = Machine::get_machine("m5")) m->rel_ref("FairShareCluster");
        markUp("m5");
        for (const char* name : {"m1", "m5"}) machine(name)->schedd_state = 0;
        FairShareOrderInboundTransaction::order_wait_seconds = 10;
    }
    ~FairShareCluster() {
        FairShareOrderInboundTransaction::order_wait_seconds = 30;
        cmFairShare::reset();
    }
    const std::string& fs() const { return fs_; }

    // A schedd's table arrives (153).
    void contribute(const char* schedd, std::map<std::string, double> users) {
        std::vector<uint8_t> body = record([&](QxStream& w) {
            string name("schedd table");
            EXPECT_TRUE(w.route(name));
            int count = static_cast<int>(users.size());
            EXPECT_TRUE(w.route(count));
            for (const auto& [user, cpu] : users) {
                FairShareData d(fairshare::formKey(string(user.c_str()), 0), string(user.c_str()));
                d.cpu_share = cpu;
                d.time_stamp = ::time(nullptr);
                EXPECT_TRUE(Element::route_encode(w, &d));
            }
        });
        ScopedLogCapture cap(D_ALWAYS, 0x20);
        EXPECT_EQ(proto::run<SendFairShareDataInboundTransaction>(153, machine(schedd), body).first(), 24) << cap.text().c_str();
    }

    // The negotiator's table: CPU usage by entry name.
    std::map<std::string, double> table() {
        std::map<std::string, double> out;
        cmFairShareHashtable* t = process().fairShareTable;
        cmFairShareHashtable::Guard g(*t, "FairShareCluster::table", false);
        t->forEach([&](FairShareData* e) { out[e->name.c_str()] = e->cpu_share; });
        return out;
    }

    // An order of qxfs (155) by `user`; its answer.
    int order(int operation, const char* dir, const std::string& file, const char* user = kAdmin) {
        std::vector<uint8_t> body = record([&](QxStream& w) {
            QxFairShareParms p;
            p.operation = operation;
            p.has_save_dir = dir != nullptr;
            if (dir) p.save_dir = dir;
            p.save_file = file.c_str();
            EXPECT_TRUE(Element::route_encode(w, &p));
        });
        ScopedLogCapture cap(D_ALWAYS, 0x20);
        int rc = run_as<FairShareOrderInboundTransaction>(155, body, user).first().value_or(-999);
        last_log = cap.text().c_str();
        return rc;
    }

    template <class CMD>
    static proto::Answer run_as(int number, const std::vector<uint8_t>& body, const char* user) {
        MemoryFileDesc io(body);
        QxStream s(&io);
        s.route_flag = number;
        s.decode();
        PeerIdentity id;
        id.user = user;
        (void)CommandDriver<CMD>::run(s, nullptr, &id);
        return {io.output()};
    }

    // An order that sends orders to the schedds: it is answered once they
    // are carried out, each by a schedd that answers `ack` (by schedd name;
    // 0 for the others). Its answer, and the orders by schedd ("RESET" or "RESTORE").
    int order_carried_out(const std::string& file, std::map<std::string, std::string>& done,
                          std::map<std::string, int> acks = {}) {
        int rc = -999;
        std::thread request([&] { rc = order(0, nullptr, file); });
        // Two schedds are up: the request queues two orders, then waits.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sent_of(155).size() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (OutboundTransAction* t : sent_of(155)) {
            auto* o = dynamic_cast<FairShareOrderOutboundTransaction*>(t);
            int ack = acks.count(o->schedd().c_str()) ? acks[o->schedd().c_str()] : 0;
            MemoryFileDesc io(record([&](QxStream& w) { EXPECT_TRUE(w.route(ack)); }));
            QxStream st(&io);
            o->stream = &st;
            o->do_command();
            o->stream = nullptr;
            o->dequeued();   // as the machine's queue does after the last attempt
            done[o->schedd().c_str()] = o->order() == FairShareOrderOutboundTransaction::RESTORE ? "RESTORE" : "RESET";
        }
        request.join();
        RecordingQueue::clear();
        return rc;
    }

    std::string last_log;

private:
    std::string fs_;
};

// Equal entries; usage may have decayed by the seconds the test took.
bool same_usage(const std::map<std::string, double>& a, const std::map<std::string, double>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, cpu] : a) {
        auto it = b.find(name);
        if (it == b.end() || std::fabs(it->second - cpu) > 1e-3 * std::fabs(cpu)) return false;
    }
    return true;
}

// The answer of 154: the result and, when it is not negative, the names in order.
struct QueryAnswer {
    int result = -999;
    std::vector<std::string> names;
    std::vector<int> types;
};

QueryAnswer query(const std::vector<std::string>& users, const std::vector<std::string>& groups, const char* user = kAdmin) {
    std::vector<uint8_t> body = record([&](QxStream& w) {
        QueryParms q(0);
        q.query_flags = (users.empty() && groups.empty()) ? 1 : ((users.empty() ? 0 : 8) | (groups.empty() ? 0 : 16));
        for (const std::string& u : users) q.users.insert(string(u.c_str()));
        for (const std::string& g : groups) q.groups.insert(string(g.c_str()));
        EXPECT_TRUE(Element::route_encode(w, &q));
    });
    proto::Answer a = FairShareCluster::run_as<QueryFairShareInboundTransaction>(154, body, user);
    QueryAnswer r;
    MemoryFileDesc in(a.bytes);
    QxStream s(&in);
    s.decode();
    if (!s.route(r.result) || r.result < 0) return r;
    int now = 0, total = 0, interval = 0;
    Vector<string> names(0, 5);
    Vector<int> types(0, 5);
    EXPECT_TRUE(s.route(now) && s.route(total) && s.route(interval) && names.route(s) && types.route(s));
    EXPECT_EQ(total, 1000);
    EXPECT_EQ(interval, 24);
    for (int i = 0; i < names.size(); ++i) r.names.emplace_back(names[i].c_str());
    for (int i = 0; i < types.size(); ++i) r.types.push_back(types[i]);
    return r;
}

}  // namespace

// alice's usage comes from m1, bob's from m5: a snapshot, a reset of both
// schedds and a restore bring the same table back.
TEST(FairShareOrders, SnapshotResetRestoreAcrossTwoSchedds) {
    FairShareCluster tc;
    tc.contribute("m1", {{"alice", 10}});
    tc.contribute("m5", {{"bob", 20}});
    const std::map<std::string, double> before = tc.table();
    ASSERT_EQ(before.size(), 2u);

    ASSERT_EQ(tc.order(1, tc.fs().c_str(), "snap"), 0);
    struct stat st;
    ASSERT_EQ(::lstat((tc.fs() + "/snap").c_str(), &st), 0);
    // A second snapshot of the same name never replaces the first.
    EXPECT_EQ(tc.order(1, tc.fs().c_str(), "snap"), FS_CANT_WRITE_FILE);

    std::map<std::string, std::string> orders;
    EXPECT_EQ(tc.order_carried_out("", orders), 0);
    EXPECT_TRUE(tc.table().empty());
    EXPECT_EQ(orders, (std::map<std::string, std::string>{{"m1", "RESET"}, {"m5", "RESET"}}));

    // A snapshot is restored only once its save time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    orders.clear();
    EXPECT_EQ(tc.order_carried_out("snap", orders), 0);
    ASSERT_EQ(orders.size(), 2u);
    int restores = 0;
    for (const auto& [schedd, o] : orders) restores += o == "RESTORE";
    EXPECT_EQ(restores, 1);
    EXPECT_TRUE(same_usage(tc.table(), before));

    QueryAnswer all = query({}, {});
    EXPECT_EQ(all.result, 2);
    QueryAnswer named = query({"bob", "carol"}, {"physics"});
    EXPECT_EQ(named.result, 3);
    EXPECT_EQ(named.names, (std::vector<std::string>{"bob", "carol", "physics"}));
    EXPECT_EQ(named.types, (std::vector<int>{0, 0, 1}));
}

TEST(FairShareOrders, RefusalsChangeNothing) {
    FairShareCluster tc;
    tc.contribute("m1", {{"alice", 10}});
    tc.contribute("m5", {{"bob", 20}});
    const std::map<std::string, double> before = tc.table();
    ASSERT_EQ(tc.order(1, tc.fs().c_str(), "snap"), 0);
    std::ofstream(tc.dir() + "/outside") << "x\n";
    ASSERT_EQ(::symlink((tc.dir() + "/outside").c_str(), (tc.fs() + "/link").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));

    struct Case {
        const char* name;
        int operation;
        std::string dir;   // "-": none
        std::string file;
        const char* user;
        int answer;
    };
    const Case kCases[] = {
        {"not an administrator", 0, "-", "", "bob", FS_NO_PERMISSION},
        {"snapshot without a directory", 1, "-", "snap2", kAdmin, FS_CANT_WRITE_FILE},
        {"snapshot outside the directory", 1, tc.dir(), "snap2", kAdmin, FS_CANT_WRITE_FILE},
        {"snapshot name with a slash", 1, tc.fs(), "sub/snap2", kAdmin, FS_CANT_WRITE_FILE},
        {"snapshot through ..", 1, tc.fs() + "/..", "snap2", kAdmin, FS_CANT_WRITE_FILE},
        {"restore of a file outside", 0, "-", "/etc/passwd", kAdmin, FS_CANT_READ_FILE},
        {"restore through ..", 0, "-", "../outside", kAdmin, FS_CANT_READ_FILE},
        {"restore through a link", 0, "-", "link", kAdmin, FS_CANT_READ_FILE},
        {"restore of a missing file", 0, "-", "nothing", kAdmin, FS_CANT_READ_FILE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tc.order(c.operation, c.dir == "-" ? nullptr : c.dir.c_str(), c.file, c.user), c.answer) << tc.last_log;
        EXPECT_TRUE(same_usage(tc.table(), before));
        EXPECT_TRUE(proto::ProtoCluster::sent_of(155).empty());
    }
    for (const std::string& d : {tc.dir(), tc.fs()}) EXPECT_NE(::access((d + "/snap2").c_str(), F_OK), 0);
    EXPECT_EQ(query({}, {}, "bob").result, FS_NO_PERMISSION);

    // A schedd that is down refuses the reset before anything is cleared.
    tc.machine("m5")->schedd_state = 1;
    EXPECT_EQ(tc.order(0, nullptr, ""), FS_SCHEDD_DOWN);
    EXPECT_TRUE(same_usage(tc.table(), before));
    EXPECT_TRUE(proto::ProtoCluster::sent_of(155).empty());
}

// A schedd that does not carry out its reset fails the request, and the
// table keeps what both schedds had sent.
TEST(FairShareOrders, ResetThatAScheddDoesNotCarryOutIsAFailureAndLosesNothing) {
    FairShareCluster tc;
    tc.contribute("m1", {{"alice", 10}});
    tc.contribute("m5", {{"bob", 20}, {"alice", 5}});
    const std::map<std::string, double> before = tc.table();
    std::map<std::string, std::string> orders;
    EXPECT_EQ(tc.order_carried_out("", orders, {{"m5", -1}}), FS_SCHEDD_DOWN);
    EXPECT_EQ(orders.size(), 2u);
    EXPECT_TRUE(same_usage(tc.table(), before));
    // Each schedd's contribution is its own again: m5's next table replaces only m5's part.
    tc.contribute("m5", {{"bob", 1}, {"alice", 1}});
    EXPECT_NEAR(tc.table()["alice"], 11, 0.01);
    EXPECT_NEAR(tc.table()["bob"], 1, 0.01);
}

TEST(FairShareOrders, RefusedWithoutBackfillOrFairShare) {
    struct Case {
        const char* name;
        const char* keywords;
        bool on;
        int answer;
    };
    const Case kCases[] = {
        {"hold-and-defer scheduler", "SCHEDULER_TYPE = HOLD_AND_DEFER\n", true, FS_NOT_SUPPORTED},
        {"fair share off", "", false, FS_NOT_ENABLED},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        proto::ProtoCluster tc(c.keywords);
        DaemonSettings s = *DaemonSettings::current();
        s.administrators = {kAdmin};
        DaemonSettings::install(s);
        cmFairShare::configure(c.on, 24, c.on ? 1000 : 0);
        std::vector<uint8_t> body = record([&](QxStream& w) {
            QxFairShareParms p;
            EXPECT_TRUE(Element::route_encode(w, &p));
        });
        EXPECT_EQ(FairShareCluster::run_as<FairShareOrderInboundTransaction>(155, body, kAdmin).first(), c.answer);
        EXPECT_EQ(query({}, {}).result, c.answer);
        cmFairShare::reset();
    }
}
