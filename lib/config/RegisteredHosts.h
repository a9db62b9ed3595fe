// The hosts registered in the configuration database: the machines that take their configuration from it.
#pragma once

#include <string>
#include <vector>

class DBConnection;

// A machine registers when its configurator builds its segment from the
// database (as served by itself), or when a configuration host whose
// configuration is in the database serves it; it deregisters when its
// segments are removed. The administrator's command reaches the registered
// hosts. Names are stored as given, as bound parameters; a name registered
// twice (two registrations at once) is listed once and removed whole.
class RegisteredHosts {
public:
    explicit RegisteredHosts(DBConnection& c) : c_(c) {}

    // Records `host` as served by `served_by`; a host already registered
    // keeps its place and takes the new server.
    bool add(const std::string& host, const std::string& served_by, std::string& why);
    bool remove(const std::string& host, std::string& why);
    // The registered hosts in the order they first registered.
    bool names(std::vector<std::string>& out, std::string& why);
    // The host a registered host was served by; "" when it is not registered.
    bool served_by(const std::string& host, std::string& out, std::string& why);

    // The same on the data source `dsn`, connected for the call.
    static bool register_host(const std::string& dsn, const std::string& host, const std::string& served_by,
                              std::string& why);
    static bool deregister_host(const std::string& dsn, const std::string& host, std::string& why);
    static bool host_names(const std::string& dsn, std::vector<std::string>& out, std::string& why);

private:
    bool ready(std::string& why);

    DBConnection& c_;
};
