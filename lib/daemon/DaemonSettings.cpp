// Daemon settings from the configuration, peer address matching and the process's installed settings.
#include "daemon/DaemonSettings.h"

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "config/ClusterConfig.h"
#include "config/MasterConfig.h"
#include "config/Stanza.h"

string numeric_address(const sockaddr* addr) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (addr == nullptr) return string();
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return string();
        return string(buf);
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            in_addr v4;
            // The last four of the sixteen bytes are the IPv4 address, already in the network
            // order that inet_ntop expects.
            std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, sizeof v4);
            if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return string();
            return string(buf);
        }
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return string();
        return string(buf);
    }
    return string();
}

bool is_loopback_address(const char* numeric) {
    if (numeric == nullptr) return false;
    in_addr v4;
    if (inet_pton(AF_INET, numeric, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6;
    if (inet_pton(AF_INET6, numeric, &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

namespace {

std::vector<string> system_resolve(const char* host) {
    std::vector<string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        string n = numeric_address(a->ai_addr);
        if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
    freeaddrinfo(res);
    return out;
}

std::atomic<HostAddressResolver> g_resolver{&system_resolve};

// The addresses of each name looked up once in this process.
std::mutex g_lookups_mu;   // guards lookups()
// Allocated once and never deleted, so it stays usable while static objects are destroyed at exit.
std::map<std::string, std::vector<string>>& lookups() {
    static auto* m = new std::map<std::string, std::vector<string>>;
    return *m;
}

// Map nodes do not move on insertion, so the returned reference holds until
// set_host_address_resolver clears the map. A failed lookup is kept too, as an empty list, and is
// not tried again before then.
const std::vector<string>& looked_up(const string& name) {
    {
        std::lock_guard<std::mutex> g(g_lookups_mu);
        auto it = lookups().find(name.c_str());
        if (it != lookups().end()) return it->second;
    }
    std::vector<string> found = resolve_host(name.c_str());   // without the lock: it may be slow
    std::lock_guard<std::mutex> g(g_lookups_mu);
    // Two threads may resolve the same name at once; emplace keeps the list that came first and
    // both callers get that one.
    return lookups().emplace(name.c_str(), std::move(found)).first->second;
}

bool is_numeric_address(const char* text) {
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, text, &v4) == 1 || inet_pton(AF_INET6, text, &v6) == 1;
}

// A name that is this host by its form alone.
bool names_loopback(const string& name) {
    // The dot matters: "localhost.localdomain" matches, "localhost2" does not.
    if (name == "localhost" || name.find("localhost.") == 0) return true;
    return is_loopback_address(name.c_str());
}

}  // namespace

std::vector<string> resolve_host(const char* host) {
    if (host == nullptr || *host == '\0') return {};
    return g_resolver.load()(host);
}

HostAddressResolver set_host_address_resolver(HostAddressResolver resolver) {
    // Null puts the system resolver back. The remembered answers go as well, since they came from
    // the previous resolver.
    HostAddressResolver old = g_resolver.exchange(resolver ? resolver : &system_resolve);
    std::lock_guard<std::mutex> g(g_lookups_mu);
    lookups().clear();
    return old;
}

namespace {

void add_unique(std::vector<string>& v, const std::vector<string>& more) {
    for (const string& s : more)
        if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// This machine's name up to the first dot, as $(HOST) reads.
string short_host_name() {
    char buf[256] = "";
    // One byte is held back from a zeroed buffer, so a truncated name still ends in a zero.
    if (gethostname(buf, sizeof buf - 1) != 0) return string();
    char* dot = std::strchr(buf, '.');
    if (dot) *dot = '\0';
    return string(buf);
}

}  // namespace

DaemonSettings DaemonSettings::from_config(const ClusterConfig& cfg, const MasterConfig* master) {
    DaemonSettings s;
    // The order must follow the numbers of DaemonKind, because port() uses the kind as index into
    // the ports stored here.
    static const char* const kPortKeywords[kDaemonKinds] = {
        "MASTER_STREAM_PORT", "SCHEDD_STREAM_PORT", "STARTD_STREAM_PORT", "NEGOTIATOR_STREAM_PORT",
        "NEGOTIATOR_COLLECTOR_PORT", "RESOURCE_MGR_PORT", "REGION_MGR_PORT"};
    for (int i = 0; i < kDaemonKinds; ++i) s.ports[i] = cfg.get_int(kPortKeywords[i]);
    s.comm_dir = cfg.get_string("COMM");
    s.bind_address = cfg.get_string("BIND_ADDRESS");
    s.administrators = cfg.administrators();
    s.central_managers = cfg.central_managers();
    s.machine_authenticate = cfg.get_bool("MACHINE_AUTHENTICATE");
    s.auth_timeout_ms = cfg.get_int("CONNECTION_AUTH_TIMEOUT") * 1000;
    s.record_timeout_ms = cfg.get_int("CONNECTION_RECORD_TIMEOUT") * 1000;
    if (master != nullptr) s.daemon_user = master->userid();

    // The environment wins over the configuration, and an empty variable counts as unset. With
    // neither, munge_socket keeps its initial value.
    const char* env = std::getenv("QUORX_MUNGE_SOCKET");
    string from_cfg;
    if (env != nullptr && *env != '\0')
        s.munge_socket = env;
    else if (cfg.macro("MUNGE_SOCKET", from_cfg))
        s.munge_socket = from_cfg;

    string host = short_host_name();
    for (const string& name : cfg.stanza_names(StanzaKind::Machine)) {
        if (name == "default") continue;
        ConfiguredMachine m;
        m.name = name;
        m.lookup_names.push_back(name);
        StanzaRef st = cfg.find_stanza(name.c_str(), StanzaKind::Machine, "DaemonSettings::from_config");
        if (st) {
            for (const string& alias : st->get_list("alias")) {
                if (is_numeric_address(alias.c_str()))
                    add_unique(m.addresses, {alias});
                else if (std::find(m.lookup_names.begin(), m.lookup_names.end(), alias) == m.lookup_names.end())
                    m.lookup_names.push_back(alias);
                // An alias equal to the short host name overrides a machine found earlier, and the
                // last such alias stands. The name test below only fills a gap.
                if (alias == host) s.local_machine = name;
            }
        }
        // The configured name of this host: its full or its short name.
        if (s.local_machine.empty()) {
            // With host "node1", a stanza named "node1" or "node1.cluster" matches, as both
            // shorten to "node1".
            string shortname = name;
            int dot = shortname.find(".");
            if (dot >= 0) shortname = shortname.substr(0, dot);
            if (shortname == host) s.local_machine = name;
        }
        s.machines.push_back(std::move(m));
    }
    // A host that binds to an address of its own is the machine of that address.
    if (!s.bind_address.empty())
        for (const ConfiguredMachine& m : s.machines)
            if (m.name == s.bind_address ||
                std::find(m.addresses.begin(), m.addresses.end(), s.bind_address) != m.addresses.end())
                s.local_machine = m.name;
    // Else the machine named as loopback, else the one whose name resolves
    // to loopback (a one-machine cluster configured as "localhost"), else
    // the host's own name.
    for (const ConfiguredMachine& m : s.machines) {
        if (!s.local_machine.empty()) break;
        if (names_loopback(m.name)) s.local_machine = m.name;
    }
    // Resolving names may be slow, so it is left until the bind address, aliases and names have
    // all failed to identify this host.
    for (const ConfiguredMachine& m : s.machines) {
        if (!s.local_machine.empty()) break;
        for (const string& a : looked_up(m.name))
            if (is_loopback_address(a.c_str())) s.local_machine = m.name;
    }
    if (s.local_machine.empty()) s.local_machine = host;
    return s;
}

// A kind outside the real daemons, such as Count, gives 0 instead of reading past the array.
int DaemonSettings::port(DaemonKind d) const {
    int i = static_cast<int>(d);
    return i >= 0 && i < kDaemonKinds ? ports[i] : 0;
}

const ConfiguredMachine* DaemonSettings::find(const char* name) const {
    if (name == nullptr) return nullptr;
    for (const ConfiguredMachine& m : machines)
        if (m.name == name) return &m;
    return nullptr;
}

const ConfiguredMachine* DaemonSettings::machine_for_address(const sockaddr* addr) const {
    string n = numeric_address(addr);
    if (n.empty()) return nullptr;
    return machine_for_address(n.c_str());
}

// Tries the cheap sources first: machine names and listed addresses, which need no resolver, then
// the local machine for loopback, and last the resolved names. The first machine in configuration
// order wins.
const ConfiguredMachine* DaemonSettings::machine_for_address(const char* numeric) const {
    if (numeric == nullptr || *numeric == '\0') return nullptr;
    // A host whose daemons bind to an address of their own shares the host
    // with other clusters, each on its own loopback address: the machine
    // named by that address, or listing it, comes before the local machine.
    const bool loopback = is_loopback_address(numeric);
    // With no bind address, any loopback peer is the local machine. The result is null when
    // local_machine is only the host's own name and has no stanza.
    if (loopback && bind_address.empty()) return find(local_machine.c_str());
    const bool numeric_text = is_numeric_address(numeric);
    for (const ConfiguredMachine& m : machines) {
        if (numeric_text && m.name == numeric) return &m;
        for (const string& a : m.addresses)
            if (a == numeric) return &m;
    }
    if (loopback) return find(local_machine.c_str());
    // The first call for a name may block in the resolver; later ones use the remembered list.
    for (const ConfiguredMachine& m : machines)
        for (const string& name : m.lookup_names)
            for (const string& a : looked_up(name))
                if (a == numeric) return &m;
    return nullptr;
}

bool DaemonSettings::is_administrator(const char* user) const {
    if (user == nullptr || *user == '\0') return false;
    for (const string& a : administrators)
        if (a == user) return true;
    return false;
}

// Root always passes, and the uid value -1 stands for "none", so it never matches. A set
// daemon_uid decides alone; daemon_user is looked up only when it is unset.
bool DaemonSettings::is_daemon_uid(uid_t uid) const {
    if (uid == 0) return true;
    if (uid == static_cast<uid_t>(-1)) return false;
    if (daemon_uid != static_cast<uid_t>(-1)) return uid == daemon_uid;
    if (daemon_user.empty()) return false;
    passwd pw;
    passwd* found = nullptr;
    char buf[4096];
    // getpwnam_r returns 0 with a null result for an unknown user, so both must be tested. An
    // entry too large for the buffer also answers false.
    if (getpwnam_r(daemon_user.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
    return found->pw_uid == uid;
}

namespace {
std::mutex g_settings_mu;   // guards g_settings
std::shared_ptr<const DaemonSettings>& settings_slot() {
    // Starts with default settings, so current() returns a usable object even before the first
    // install.
    static auto* slot = new std::shared_ptr<const DaemonSettings>(std::make_shared<DaemonSettings>());
    return *slot;
}
}  // namespace

// The caller shares ownership: settings it holds stay valid and unchanged after a later install.
std::shared_ptr<const DaemonSettings> DaemonSettings::current() {
    std::lock_guard<std::mutex> g(g_settings_mu);
    return settings_slot();
}

void DaemonSettings::install(const DaemonSettings& s) {
    // Copied before the lock is taken, so readers do not wait for the copy.
    auto fresh = std::make_shared<const DaemonSettings>(s);
    std::lock_guard<std::mutex> g(g_settings_mu);
    settings_slot() = std::move(fresh);
}

// Each kind other than Schedd gets the startd path: "/comm", Startd and "node1" give
// "/comm/startd.node1".
std::string local_daemon_socket(const std::string& comm_dir, DaemonKind kind, const std::string& machine) {
    return comm_dir + (kind == DaemonKind::Schedd ? "/schedd." : "/startd.") + machine;
}

// On false the machine is left untouched. A socket file proves only that the path exists, not that
// a daemon is listening on it.
bool use_local_daemon_socket(Machine* m, DaemonKind kind, const std::string& comm_dir, const std::string& machine) {
    std::string path = local_daemon_socket(comm_dir, kind, machine);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    m->setDaemonPath(kind, path.c_str());
    return true;
}
