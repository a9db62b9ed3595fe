// ConvertToProcId and the host names it hands out.
#include "api/ProcId.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/CommandGlobals.h"
#include "api/HostName.h"

namespace {

// Host texts handed out in PROC_ID records stay valid for the whole process:
// arrays of identifiers keep pointers to them across many calls.
const char* intern_host(const std::string& host) {
    static std::mutex mu;
    static std::set<std::string> pool;
    std::lock_guard<std::mutex> g(mu);
    return pool.insert(host).first->c_str();
}

bool is_number(const std::string& s) {
    if (s.empty() || s.size() > 10) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return std::stoll(s) <= INT32_MAX;
}

bool is_host(const std::vector<std::string>& labels, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (labels[i].empty()) return false;
        for (char c : labels[i])
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
}

// A host of four numbers is an IPv4 address: its last label is not a job number.
bool ipv4_host(const std::vector<std::string>& labels, size_t n) {
    if (n != 4) return false;
    for (size_t i = 0; i < n; ++i)
        if (labels[i].size() > 3 || !is_number(labels[i]) || std::stoi(labels[i]) > 255) return false;
    return true;
}

}  // namespace

PROC_ID* ConvertToProcId(const char* word) {
    thread_local PROC_ID id;
    if (!word || !*word) return nullptr;
    std::vector<std::string> parts;
    std::string cur;
    for (const char* p = word;; ++p) {
        if (*p == '.' || *p == '\0') {
            parts.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    size_t n = parts.size();
    if (!is_number(parts[n - 1])) return nullptr;
    size_t host_labels;
    int32_t job, step;
    // "127.0.0.1.104" is job 104 of 127.0.0.1, as qxsubmit names it, not step
    // 104 of job 1 of a host "127.0.0".
    if (n >= 2 && is_number(parts[n - 2]) && !ipv4_host(parts, n - 1)) {
        job = static_cast<int32_t>(std::stoll(parts[n - 2]));
        step = static_cast<int32_t>(std::stoll(parts[n - 1]));
        host_labels = n - 2;
    } else {
        job = static_cast<int32_t>(std::stoll(parts[n - 1]));
        step = -1;
        host_labels = n - 1;
    }
    if (job < 1) return nullptr;
    std::string host;
    if (host_labels == 0) {
        host = OfficialHostname.empty() ? local_host_name().c_str() : OfficialHostname.c_str();
        if (host.empty()) return nullptr;
    } else {
        if (!is_host(parts, host_labels)) return nullptr;
        for (size_t i = 0; i < host_labels; ++i) {
            if (i) host += '.';
            host += parts[i];
        }
    }
    id.jobid = job;
    id.stepid = step;
    id.host = const_cast<char*>(intern_host(host));
    return id.host ? &id : nullptr;
}
