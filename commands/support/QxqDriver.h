// qxq's driver: the option pass and its checks, the central-manager request, the cluster passes and -s.
#pragma once

#include <functional>
#include <memory>

#include "support/QxqFields.h"
#include "support/QxqQuery.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class ClusterConfig;

// What the option pass read. The lists are NULL-terminated arrays of the
// list readers, owned by the options.
struct QxqOptions {
    QxqOptions() = default;
    QxqOptions(const QxqOptions&) = delete;
    QxqOptions& operator=(const QxqOptions&) = delete;
    ~QxqOptions();

    bool b = false, c = false, d = false, f = false, h = false, l = false, p = false, r = false, R = false,
         s = false, u = false, w = false, x = false, X = false, job_list = false;
    int listing = 0;
    int report = 0;
    char** hosts = nullptr;       // completed names
    char** raw_hosts = nullptr;   // as typed
    int host_count = 0;
    char** users = nullptr;
    int user_count = 0;
    char** classes = nullptr;
    int class_count = 0;
    char** reservations = nullptr;
    int reservation_count = 0;
    char** steps = nullptr;
    int step_count = 0;
    char** jobs = nullptr;
    int job_count = 0;
    int codes[kQxqMaxFields] = {};
    int code_count = 0;
    SimpleVector<string> clusters{0, 5};
    string local_cluster;   // this cluster's name in the multicluster
    string main_cluster;    // the main cluster of a scale-across multicluster
};

// Ends the command (the frame's finish in qxq; exit by default).
using QxqExit = void (*)(int status);
void qxq_set_exit(QxqExit exit_fn);

// The option pass over "DX^j^h^u^c^xdspblr!%f!%wR^W" and the checks after
// it, in order; a refusal prints its message (and the usage line where the
// check asks for it) and ends the command with status 1. `config` may be
// null (no multicluster then).
void qxq_parse_options(int argc, char** argv, const ClusterConfig* config, QxqOptions& o);

// The selections and wanted fields of the central manager's job query.
void qxq_build_cm_request(const QxqOptions& o, QxqJobQuery& q);

// Makes one fresh query object per pass.
using QxqQueryFactory = std::function<std::unique_ptr<QxqJobQuery>()>;

// The cluster passes of the listings; returns the exit status.
int qxq_run_passes(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm, const char* host_name);

// -s: asks the central manager for the listed jobs and steps and reports
// why their steps do not run; ends the command with 0 or 1.
void Process_QXQDS_Query(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm, int api_scheduler);

// "[host.]rid[.r]" completed to "host.rid.r"; -1 for a malformed id.
int formFullRid(const char* id, string& full);
