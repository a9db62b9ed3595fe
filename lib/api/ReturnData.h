// Return data: a daemon tells a waiting command the outcome of its request after the request was answered.
#pragma once

#include <string>

#include "daemon/DaemonSettings.h"
#include "util/String.h"

// One outcome is one TCP connection to the command's "host:port": one XDR
// record holding a MUNGE credential (string) whose payload is
// "quorix return data <transaction> <key>", then the return type, data
// type, transaction number and result code (ints) and the message (string).
// The command takes it only from root or the daemon user and from a
// configured machine, and only with the payload of its own request.
namespace return_data {

std::string payload_for(int transaction, const char* key);

struct Outcome {
    int type = 0;
    int data_type = 0;
    int transaction = 0;
    int rc = 0;
    std::string message;
};

// Sends an outcome; 0 when written whole, -1 with `why` set.
int send(const char* address, const char* key, const Outcome& o, const DaemonSettings& s, string& why);
// A daemon's outcome of request `transaction` (return type 2, data type 1)
// with the current settings; a failure to send it is logged with `what`.
void tell(const char* address, const char* key, int transaction, int rc, const std::string& message, const char* what);

}  // namespace return_data

// The command's side: listens (every address, a port the system chooses)
// from construction on.
class ReturnDataListener {
public:
    ReturnDataListener(const DaemonSettings& settings, int transaction, std::string key);
    ~ReturnDataListener();
    ReturnDataListener(const ReturnDataListener&) = delete;
    ReturnDataListener& operator=(const ReturnDataListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }
    // "host:port" with this machine's host name.
    const std::string& address() const { return address_; }
    // Waits up to `timeout_ms` for the outcome, passing over connections
    // that are not genuine. True with `out` filled when one came.
    bool wait(int timeout_ms, return_data::Outcome& out);

private:
    const DaemonSettings& settings_;
    int transaction_;
    std::string key_;
    int fd_ = -1;
    int port_ = 0;
    std::string address_;
    std::string why_;
};
