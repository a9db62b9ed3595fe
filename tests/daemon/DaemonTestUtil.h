// Helpers of the daemon tests: a private munged, credentials of other users, raw clients and a toy daemon.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <iterator>
#include <string>
#include <thread>

#include "daemon/CommandDriver.h"
#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/QxNetProcess.h"
#include "daemon/TransactionHeader.h"
#include "job/Machine.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "support/Eventually.h"

namespace daemon_test {

// This process's threads of the given name, as the kernel lists them;
// with `running`, only those on a processor or ready for one.
inline int threads_named(const std::string& name, bool running = false) {
    int n = 0;
    DIR* d = ::opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        std::ifstream stat(task + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        const bool on_cpu = paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'R';
        if (!running || on_cpu) ++n;
    }
    ::closedir(d);
    return n;
}

inline std::string run_command(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    int st = ::pclose(p);
    if (status) *status = st;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

inline bool munged_installed() {
    return ::access("/usr/sbin/munged", X_OK) == 0 || !run_command("command -v munged").empty();
}

// One private munged for the whole test program, started by the first
// test that asks and stopped by its pid when the program ends.
class PrivateMunge : public ::testing::Environment {
public:
    static PrivateMunge& get() {
        static PrivateMunge* m = [] {
            auto* e = new PrivateMunge;
            ::testing::AddGlobalTestEnvironment(e);   // gtest owns it and calls TearDown
            return e;
        }();
        return *m;
    }

    // Starts it on first use; false (with the reason) when it cannot run.
    bool ready(std::string* why) {
        if (!tried_) start();
        if (!ok_ && why) *why = why_;
        return ok_;
    }
    const std::string& socket() const { return socket_; }

    // Stopped by its pid. Its directory goes once it has gone: it removes
    // and writes files there as it exits, which left an rm beside it with
    // directories it could not empty.
    void TearDown() override {
        if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
            for (int i = 0; i < 60 && running(pid_); ++i) ::usleep(50 * 1000);
        }
        pid_ = -1;
        if (!dir_.empty()) run_command("rm -rf '" + dir_ + "'");
    }

private:
    // Alive and not a zombie nobody has reaped yet.
    static bool running(int pid) {
        if (::kill(pid, 0) != 0) return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t paren = line.rfind(')');
        return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
    }

    void start() {
        tried_ = true;
        if (!munged_installed()) {
            why_ = "munged is not installed (apt-get install munge): credential tests skipped";
            return;
        }
        std::string lib_why;
        if (!MungeCredential::library_available(&lib_why)) {
            why_ = lib_why;
            return;
        }
        char tmpl[] = "/tmp/qx-munge-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            why_ = "cannot make a directory for munged";
            return;
        }
        ::chmod(tmpl, 0755);
        dir_ = tmpl;
        int st = 0;
        std::string out = run_command(std::string(QX_SOURCE_DIR) + "/scripts/munged-start " + dir_ + "/m 2>&1", &st);
        if (st != 0) {
            why_ = "munged did not start: " + out;
            return;
        }
        pid_ = std::atoi(out.c_str());
        socket_ = dir_ + "/m/munge.socket";
        ok_ = pid_ > 0;
        if (!ok_) why_ = "munged-start printed no pid: " + out;
    }

    bool tried_ = false;
    bool ok_ = false;
    std::string why_;
    std::string dir_;
    std::string socket_;
    int pid_ = -1;
};

#define REQUIRE_MUNGE()                                              \
    do {                                                             \
        std::string why_;                                            \
        if (!daemon_test::PrivateMunge::get().ready(&why_)) GTEST_SKIP() << why_; \
    } while (0)

// A credential of this process for transaction `number`.
inline std::string own_credential(int number) {
    std::string cred, err;
    EXPECT_TRUE(MungeCredential::encode(PrivateMunge::get().socket().c_str(), TransactionHeader::payload_for(number),
                                        cred, err))
        << err;
    return cred;
}

// A credential of uid 65534 (when this process is root) for `number`;
// empty when none can be made.
inline std::string nobody_credential(int number) {
    if (::geteuid() != 0) return std::string();
    std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups munge -S '" +
                      PrivateMunge::get().socket() + "' -s '" + TransactionHeader::payload_for(number) + "' 2>/dev/null";
    return run_command(cmd);
}

// Sends one transaction as a client would: the opening, then `value`, and
// reads the one-integer answer. False when the daemon gave no answer.
inline bool call(int fd, int number, const std::string& credential, int value, int* answer,
                 int version = kCurrentProtocolVersion) {
    FileDesc conn(fd);
    QxStream s(&conn);
    s.encode();
    TransactionHeader h;
    h.number = number;
    h.credential = credential;
    h.protocol.version = version;
    if (!h.route(s) || !s.route(value) || !s.endofrecord(TRUE)) return false;
    s.decode();
    int a = 0;
    if (!s.route(a)) return false;
    if (answer) *answer = a;
    return true;
}

// The bytes of one whole transaction record as a client sends it: the
// opening, then `value`.
inline std::string request_bytes(int number, const std::string& credential, int value,
                                 int version = kCurrentProtocolVersion) {
    FileDesc *a = nullptr, *b = nullptr;
    EXPECT_TRUE(FileDesc::socketpair(a, b));
    {
        QxStream s(a);
        s.encode();
        TransactionHeader h;
        h.number = number;
        h.credential = credential;
        h.protocol.version = version;
        EXPECT_TRUE(h.route(s) && s.route(value) && s.endofrecord(TRUE));
    }
    ::shutdown(a->fd(), SHUT_WR);
    std::string out;
    char buf[4096];
    for (int n; (n = b->read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    delete a;
    delete b;
    return out;
}

// Polls `done` every 20 ms for at most `seconds`.
inline bool eventually(const std::function<bool()>& done, int seconds) { return qxtest::eventually(done, seconds, 20); }

inline int connect_tcp(int port) {
    std::string err;
    int fd = net::connect_tcp("127.0.0.1", port, 2000, err);
    EXPECT_GE(fd, 0) << err;
    if (fd >= 0) net::set_io_timeout(fd, 5000);
    return fd;
}

inline int connect_unix(const std::string& path) {
    std::string err;
    int fd = net::connect_unix(path.c_str(), 2000, err);
    EXPECT_GE(fd, 0) << err;
    if (fd >= 0) net::set_io_timeout(fd, 5000);
    return fd;
}

// Reads an int and answers it plus one.
class AddOne : public InboundTransAction {
public:
    AddOne(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
    void do_command() override {
        int v = 0;
        if (!stream->route(v)) {
            status = 0;
            return;
        }
        stream->encode();
        int r = v + 1;
        status = stream->route(r) && stream->endofrecord(TRUE);
    }
};

constexpr int kUserEcho = 60;     // any authenticated user
constexpr int kDaemonEcho = 61;   // daemons only
constexpr int kNoEntry = 62;

// A toy daemon: AddOne under a user number and a daemon number (sent by
// schedds), listening
// on a free TCP port and on a Unix-domain socket in `dir`.
class ToyDaemon : public QxNetProcess {
public:
    explicit ToyDaemon(std::string unix_path, int port = 0) : unix_path_(std::move(unix_path)), port_(port) {}

    int initialize(int argc, char** argv) override {
        int rc = QxNetProcess::initialize(argc, argv);
        commandTable().set(kUserEcho, "UserEcho", CommandDriver<AddOne>::run, CommandAccess::User);
        commandTable().set(kDaemonEcho, "DaemonEcho", CommandDriver<AddOne>::run, CommandAccess::Daemon,
                           DaemonKind::Schedd);
        return rc;
    }
    void set_sigs() override { NetProcess::set_sigs(); }
    const char* netprocessUnixPath() override { return unix_path_.c_str(); }
    int startThreads() override {
        streamListener().port = port_;
        int a = startStreamConnectionThread(&streamListener());
        int b = startUnixConnectionThread();
        started_.set_value(a == 0 && b == 0);
        return 0;
    }

    // Runs main() on a thread; true once both listeners are up.
    bool run() {
        runner_ = std::thread([this] { rc_ = main(0, nullptr); });
        return started_.get_future().get();
    }
    void stop() {
        shutdown();
        if (runner_.joinable()) runner_.join();
    }
    ~ToyDaemon() override { stop(); }

    int port() { return streamListener().port; }
    const std::string& unix_path() const { return unix_path_; }

private:
    std::string unix_path_;
    int port_;
    std::promise<bool> started_;
    std::thread runner_;
    int rc_ = -1;
};

// A toy daemon's test: its socket in a private directory, the settings
// every such test starts from (the one machine toyhost), the daemon and the
// machines it knew gone at the end.
class ToyDaemonTest : public ::testing::Test {
protected:
    // Call in SetUp after REQUIRE_MUNGE.
    void open_dir(const std::string& name) {
        std::string tmpl = "/tmp/qx-" + name + "-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        settings_.local_machine = "toyhost";
        settings_.machines = {{"toyhost", {}}};
        settings_.munge_socket = PrivateMunge::get().socket().c_str();
        settings_.daemon_uid = ::geteuid();
        settings_.io_timeout_ms = 5000;
    }
    void TearDown() override {
        daemon_.reset();
        Machine::clear_registry();
        if (!dir_.empty()) run_command("rm -rf '" + dir_ + "'");
    }
    void start(int port = 0) {
        daemon_ = std::make_unique<ToyDaemon>(dir_ + "/toy.socket", port);
        daemon_->applySettings(settings_);
        ASSERT_TRUE(daemon_->run());
    }

    std::string dir_;
    DaemonSettings settings_;
    std::unique_ptr<ToyDaemon> daemon_;
};

}  // namespace daemon_test
