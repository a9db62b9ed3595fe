// Registering, deregistering and listing the hosts of the configuration database.
#include "config/RegisteredHosts.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

#include "config/ConfigDatabase.h"
#include "db/DBConnection.h"

namespace {

// Connects to `dsn` and runs `work` on the registry there.
bool on_source(const std::string& dsn, std::string& why, const std::function<bool(RegisteredHosts&)>& work) {
    // The registry object exists only while the connection is open, so `work` must finish with it
    // before returning. `why` is shared: the caller's lambda writes to the same string that is
    // passed to the connection.
    return DBConnection::with(dsn, why, [&](DBConnection& c) {
        RegisteredHosts hosts(c);
        return work(hosts);
    });
}

}  // namespace

// add, remove, names and served_by all call this before their own statement, so none of them needs
// the table set up beforehand.
bool RegisteredHosts::ready(std::string& why) { return ConfigDatabase(c_).create_table("quorx_host", why); }

bool RegisteredHosts::add(const std::string& host, const std::string& served_by, std::string& why) {
    if (host.empty()) {
        why = "no host name to register";
        return false;
    }
    if (!ready(why)) return false;
    // The error text is copied before the rollback, because a further call on the connection could
    // replace it.
    auto failed = [&] {
        why = c_.error();
        c_.rollback();
        return false;
    };
    if (!c_.begin()) return failed();
    bool known = false;
    int last = 0;
    // One pass over the whole table finds both the highest seq and whether the host is present.
    // With seqs 1, 2 and 5 a new host gets 6; in an empty table `last` stays 0 and the first host
    // gets 1.
    if (!c_.query("SELECT seq, name FROM quorx_host", {}, [&](const DBConnection::Row& r) {
            last = std::max(last, std::atoi(r[0].c_str()));
            if (r[1] == host) known = true;
        }))
        return failed();
    // The update leaves seq alone, which is what keeps a known host's place in the listing.
    const bool done = known ? c_.exec("UPDATE quorx_host SET served_by = ? WHERE name = ?", {served_by, host})
                            : c_.exec("INSERT INTO quorx_host (seq, name, served_by) VALUES (?, ?, ?)",
                                      {std::to_string(last + 1), host, served_by});
    if (!done) return failed();
    if (!c_.commit()) return failed();
    return true;
}

bool RegisteredHosts::remove(const std::string& host, std::string& why) {
    if (!ready(why)) return false;
    if (c_.exec("DELETE FROM quorx_host WHERE name = ?", {host})) return true;
    why = c_.error();
    return false;
}

bool RegisteredHosts::names(std::vector<std::string>& out, std::string& why) {
    out.clear();
    if (!ready(why)) return false;
    // Rows arrive by seq and only the first of each name is kept: a, b, a gives a, b.
    std::set<std::string> seen;
    if (c_.query("SELECT name FROM quorx_host ORDER BY seq", {}, [&](const DBConnection::Row& r) {
            if (seen.insert(r[0]).second) out.push_back(r[0]);
        }))
        return true;
    why = c_.error();
    return false;
}

bool RegisteredHosts::served_by(const std::string& host, std::string& out, std::string& why) {
    out.clear();
    if (!ready(why)) return false;
    // Each row overwrites `out`, so with duplicate names the highest seq decides. No row is still
    // a success, with `out` left empty.
    if (c_.query("SELECT served_by FROM quorx_host WHERE name = ? ORDER BY seq", {host},
                 [&](const DBConnection::Row& r) { out = r[0]; }))
        return true;
    why = c_.error();
    return false;
}

bool RegisteredHosts::register_host(const std::string& dsn, const std::string& host, const std::string& served_by,
                                    std::string& why) {
    return on_source(dsn, why, [&](RegisteredHosts& r) { return r.add(host, served_by, why); });
}

bool RegisteredHosts::deregister_host(const std::string& dsn, const std::string& host, std::string& why) {
    return on_source(dsn, why, [&](RegisteredHosts& r) { return r.remove(host, why); });
}

bool RegisteredHosts::host_names(const std::string& dsn, std::vector<std::string>& out, std::string& why) {
    return on_source(dsn, why, [&](RegisteredHosts& r) { return r.names(out, why); });
}
