// The negotiator program itself: started on the sample cluster in a private directory, stopped by its pid.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/Files.h"
#include "support/Ports.h"

#ifndef QX_NEGOTIATOR
// Used only when the build defines no path. execl() does not search PATH, so this bare name is
// looked up in the working directory.
#define QX_NEGOTIATOR "Quorx_negotiator"
#endif
#ifndef QX_SOURCE_DIR
#define QX_SOURCE_DIR "."
#endif

namespace {

using qxtest::read_file;

// Tries to bind the port on all interfaces and reports any failure as busy. SO_REUSEADDR keeps
// connections lingering from an earlier run from counting as a user of the port, while a listening
// socket still makes the bind fail.
bool port_in_use(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool busy = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return busy;
}

// Makes a real TCP connection over loopback and closes it without sending anything, so the daemon
// sees a short empty connection for each successful probe.
bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// One negotiator process in its own directory.
class Negotiator {
public:
    // `extra`: keyword lines after the sample cluster's; empty `config`: no
    // configuration at all (the master file does not exist).
    Negotiator(bool with_config, const std::string& extra) {
        // A writable array, because mkdtemp() replaces the X's in place.
        char tmpl[] = "/tmp/qx-cm-e2e-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The same file takes the child's stdout and stderr and is named as NEGOTIATOR_LOG, so
        // log() also shows what is printed outside the program's own logging.
        log_ = dir_ + "/NegotiatorLog";
        std::string master = dir_ + "/Quorx.cfg";
        if (with_config) {
            const std::string sample = std::string(QX_SOURCE_DIR) + "/samples/cluster/";
            std::ofstream(master) << read_file(sample + "Quorx.cfg");
            std::ofstream(dir_ + "/Quorx_admin") << read_file(sample + "Quorx_admin");
            stream_port_ = qxtest::reserve_port();
            collector_port_ = qxtest::reserve_port();
            // The stream is a temporary: it is flushed and closed at the end of this statement, so
            // the file is complete before the fork.
            std::ofstream(dir_ + "/Quorx_config")
                << read_file(sample + "Quorx_config") << "\nCOMM = " << dir_ << "\nLOG = " << dir_
                << "\nNEGOTIATOR_LOG = " << log_ << "\nNEGOTIATOR_STREAM_PORT = " << stream_port_
                << "\nNEGOTIATOR_COLLECTOR_PORT = " << collector_port_ << "\n"
                << extra;
        } else {
            // Nothing can be configured here, so these must equal the program's built-in ports,
            // which the test without a configuration also probes by number.
            stream_port_ = 9614;
            collector_port_ = 9612;
        }
        pid_ = ::fork();
        // Child only: the environment changes stay out of the test process. If the exec fails,
        // _exit(127) leaves without running the test's destructors or exit handlers, and stop()
        // would then return 127.
        if (pid_ == 0) {
            ::setenv("QUORX_CONFIG", master.c_str(), 1);
            // The sample's machine names are looked up at start; a slow name
            // server must not hold the start-up for long.
            ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
            int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(QX_NEGOTIATOR, QX_NEGOTIATOR, "-c", dir_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // Kills the process if no stop() has collected it, so a failed ASSERT leaves no daemon behind.
    // The blocking waitpid() makes sure it is gone before its directory is removed. The pid_ > 0
    // test matters because kill() with -1, the value after a failed fork, addresses every process
    // it may signal.
    ~Negotiator() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::string rm = "rm -rf '" + dir_ + "'";
        (void)std::system(rm.c_str());
    }

    // Waits until the log holds `text` (normally a few milliseconds; the
    // limit covers name lookups that time out).
    bool wait_for_log(const char* text) {
        // 800 tries of 25 ms, about 20 seconds. Each try reads the whole log again, so text
        // written before the call is found too.
        for (int i = 0; i < 800; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // 200 tries of 25 ms, about 5 seconds plus the time of the connects.
    bool wait_for_port(int port) {
        for (int i = 0; i < 200; ++i) {
            if (accepts(port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // Sends the signal and waits for the exit; the exit status, -1 when killed.
    int stop(int sig) {
        ::kill(pid_, sig);
        int status = 0;
        for (int i = 0; i < 400; ++i) {
            // With WNOHANG the call returns 0 while the child still runs; the pid comes back once,
            // when the exit is collected. 400 tries give it about 10 seconds.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // From here the system may give the pid to another process, so the destructor must
                // not signal it.
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // Still running: -2 differs from a death by signal (-1) and from exit statuses (0 to 255).
        // reaped_ stays false, so the destructor kills the process.
        return -2;
    }
    std::string log() const { return read_file(log_); }
    const std::string& dir() const { return dir_; }
    int stream_port() const { return stream_port_; }
    int collector_port() const { return collector_port_; }

private:
    std::string dir_;
    std::string log_;
    int stream_port_ = 0;
    int collector_port_ = 0;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace

TEST(CmProgram, StartsListensAndStopsOnItsSignals) {
    struct Case {
        const char* name;
        const char* keywords;
        const char* scheduler_line;
        int sig;
        const char* kill_line;
    };
    // Between them the cases cover three scheduler types and both stop signals; each signal must
    // lead to exit status 0 and its own log line.
    const Case kCases[] = {
        {"backfill, SIGTERM", "SCHEDULER_TYPE = BACKFILL\n",
         "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .", SIGTERM, "Killed by SIGTERM"},
        {"API, SIGINT", "SCHEDULER_TYPE = API\n", "The API scheduler will be used", SIGINT, "Killed by SIGINT"},
        {"default, SIGTERM", "SCHEDULER_TYPE = HOLD_AND_DEFER\n", "The Hold_and_Defer scheduler will be used.",
         SIGTERM, "Killed by SIGTERM"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new process, directory and pair of ports for each case; all are cleaned up at the end
        // of the iteration.
        Negotiator n(true, c.keywords);
        ASSERT_TRUE(n.wait_for_log("QUORX_NEGOTIATOR STARTING UP")) << n.log();
        EXPECT_TRUE(n.wait_for_port(n.stream_port())) << n.log();
        EXPECT_TRUE(n.wait_for_port(n.collector_port())) << n.log();
        // Its own listener thread makes the socket, not always before the ports answer.
        struct stat st;
        const std::string socket = n.dir() + "/negotiator_unix_stream_socket";
        // Waits up to about 5 seconds for the file; running out is not an error here, as the check
        // below decides.
        for (int i = 0; i < 200 && ::stat(socket.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_EQ(::stat(socket.c_str(), &st), 0);
        EXPECT_NE(n.log().find(c.scheduler_line), std::string::npos) << n.log();
        EXPECT_EQ(n.stop(c.sig), 0);
        // Read after stop() has collected the exit, so the log has everything the process wrote.
        EXPECT_NE(n.log().find(c.kill_line), std::string::npos) << n.log();
    }
}

TEST(CmProgram, WithoutAConfigurationListensOnTheDefaultPorts) {
    // On a taken port the probes below could reach some other program and pass wrongly, so the
    // test is skipped instead.
    if (port_in_use(9614) || port_in_use(9612)) GTEST_SKIP() << "the default ports are taken on this host";
    // QUORX_CONFIG is still set, but names a file that was not written.
    Negotiator n(false, "");
    ASSERT_TRUE(n.wait_for_log("QUORX_NEGOTIATOR STARTING UP")) << n.log();
    EXPECT_TRUE(n.wait_for_port(9614)) << n.log();
    EXPECT_TRUE(n.wait_for_port(9612)) << n.log();
    EXPECT_EQ(n.stop(SIGTERM), 0);
}

#ifdef QX_TORRIXSIM
// With Torrix support on, the negotiator loads the configured control-system
// library at start; a library it cannot load is logged and the start goes on.
TEST(CmProgram, LoadsTheTorrixLibraryAtStart) {
    struct Case {
        const char* name;
        std::string library;
        const char* line;
    };
    // The first line stops before the library's path, which depends on the build; the second
    // includes the fixed path that fails to load.
    const Case kCases[] = {
        {"simulator", QX_TORRIXSIM, "ZB: loaded the Torrix control-system library "},
        {"missing", "/nonexistent/libtorrix.so", "ZB: ERROR - cannot load the Torrix library /nonexistent/libtorrix.so"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Negotiator n(true, "TORRIX_ENABLED = true\nTORRIX_LIBRARY = " + c.library + "\n");
        ASSERT_TRUE(n.wait_for_log("QUORX_NEGOTIATOR STARTING UP")) << n.log();
        // Polled rather than looked up once, so the line may also come after the start-up message.
        EXPECT_TRUE(n.wait_for_log(c.line)) << n.log();
        EXPECT_TRUE(n.wait_for_port(n.stream_port())) << n.log();
        // Expected for the missing library too: the failed load must not change the exit status.
        EXPECT_EQ(n.stop(SIGTERM), 0);
    }
}
#endif
