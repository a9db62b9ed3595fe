// Listener descriptions: the socket a daemon listens on, its identity and its accept thread's state.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "util/String.h"

class FileDesc;

// The framework opens the socket, records it here and runs the accept loop
// on a thread of its own. The state word is 0 while the listener runs and
// 2 once it is being stopped; whoever changes it from 0 to 2 stops it.
class ListenInfo {
public:
    ListenInfo() = default;
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Closes the listening socket when one is held; otherwise nothing.
    virtual void close();
    virtual const string& identity() { return identity_; }

    // Stops the listener: the state goes from 0 to 2, the socket is shut
    // down so that a blocked accept returns, and the call waits until the
    // accept loop has left; then the socket is closed. Later calls do nothing.
    void stop();

    // The framework's side.
    void set_socket(FileDesc* s);   // takes ownership
    int fd() const;
    bool stopping() const { return state.load() != 0; }
    void loop_started();
    void loop_ended();

    std::atomic<int> state{0};
    int kind = 1;            // 1: stream listener
    int reserved = 0;

protected:
    string identity_;
    int flags_ = 0;

private:
    // A stop may come from the signal thread while the framework still
    // sets the listener up (a SIGTERM at start): the socket is read and
    // replaced under the mutex.
    mutable std::mutex mu_;   // guards looping_ and socket_
    std::condition_variable cv_;
    bool looping_ = false;
    FileDesc* socket_ = nullptr;   // owned
};

// A TCP listener. Its identity is "port N".
class InetListenInfo : public ListenInfo {
public:
    InetListenInfo() = default;
    ~InetListenInfo() override;

    // Appends "port " and the port to an empty identity; later calls return
    // the stored text unchanged.
    const string& identity() override;

    // Takes a copy of the name; the listener owns it.
    void set_service(const char* name);
    const char* service() const { return service_; }

    int port = 0;            // 0 until set; the port actually listened on once open
    int reserved2 = -1;
    int reserved3 = 0;

private:
    char* service_ = nullptr;   // owned (malloc'd)
};

// A Unix-domain listener at a path; its identity is "path P". Closing it
// removes the socket file.
class UnixListenInfo : public ListenInfo {
public:
    UnixListenInfo() = default;
    ~UnixListenInfo() override { stop(); }
    const string& identity() override;
    void close() override;

    string path;
};
