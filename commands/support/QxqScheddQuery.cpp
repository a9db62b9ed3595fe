// qxq -x: the schedd query records and the queries to the schedds.
#include "support/QxqScheddQuery.h"

#include <memory>

#include "api/CommandGlobals.h"
#include "api/QxQuery.h"
#include "job/machine/QxMachine.h"
#include "job/step/Job.h"
#include "support/QxqDisplay.h"
#include "support/QxqMessages.h"
#include "support/QxqQuery.h"
#include "support/TablePrint.h"

namespace {

// Lists jobs as the schedds themselves report them. CreateScheddRecords first settles which
// schedds to ask and which job or step ids go to each, using the central manager where the options
// do not already say. qxq_run_schedd_query then sends one query per record and prints each answer
// before moving to the next. The records vector carries the plan between the two halves, and a
// record without ids stands for everything that schedd has.
const char* const kNegotiator = "Quorx_negotiator";
const char* const kSchedd = "Quorx_schedd";

// Finds or adds the record of a host, so a host named twice is still asked once, in order of first
// appearance. The reference holds only until the next record is added, since the vector may move
// its elements; callers use it at once.
SCHEDD_QUERY_RECORD& record_of(std::vector<SCHEDD_QUERY_RECORD>& records, const string& host) {
    for (SCHEDD_QUERY_RECORD& r : records)
        if (r.host == host) return r;
    records.push_back({host, {}, {}});
    return records.back();
}

// NULL-terminated copies of `v` for setRequest; freed by the holder.
struct WordList {
    explicit WordList(const std::vector<string>& v) {
        // The list holds pointers into the strings of `v`, so `v` must outlive it unchanged.
        // Iterating by reference matters: pointers into a loop copy would dangle.
        for (const string& s : v) words.push_back(const_cast<char*>(s.c_str()));
        words.push_back(nullptr);
    }
    char** get() { return words.data(); }
    std::vector<char*> words;
};

}  // namespace

// Returns the size of `names`, 0 or -1 when there is no machine to list, and -2 when the request
// or the query failed. The caller treats only -2 as an error.
int getActiveScheddList(const char* active_cm, std::vector<string>& names) {
    QxQueryMachines q;
    if (q.setRequest(QX_QUERY_ALL, nullptr, 0) < 0) return -2;
    int count = 0, err = 0;
    QxMachine* m = q.getObjs(QX_CM, active_cm, &count, &err);
    if (m == nullptr) {
        if (err >= 0) return 0;
        if (err == QX_QUERY_NO_OBJECTS) return -1;
        print_msg(qxqmsg::ReceiveError, my_name(), kNegotiator, active_cm ? active_cm : "");
        return -2;
    }
    // A machine that runs no schedd has none to ask.
    for (int i = 0; m != nullptr && i < count; ++i, m = q.nextObj())
        if (m->schedd_runs_here && m->schedd_state != QxMachine::kScheddDown) names.push_back(m->name());
    q.freeObjs();
    return static_cast<int>(names.size());
}

int CreateScheddRecords(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm,
                        std::vector<SCHEDD_QUERY_RECORD>& records) {
    // Without ids, hosts given in the options are taken directly, and the central manager is asked
    // for schedds only when there are none. A result of -1 leaves the records empty yet still
    // succeeds.
    if (o.job_count == 0 && o.step_count == 0) {
        std::vector<string> hosts;
        for (int i = 0; i < o.host_count && o.hosts && o.hosts[i]; ++i) hosts.push_back(string(o.hosts[i]));
        if (hosts.empty() && getActiveScheddList(active_cm, hosts) == -2) return -1;
        for (const string& h : hosts) record_of(records, h);
        return 0;
    }
    std::unique_ptr<QxqJobQuery> q = make();
    if (!q) return -1;
    if (o.job_count > 0) q->setRequest(QX_QUERY_JOBIDS, o.jobs);
    if (o.step_count > 0) q->setRequest(QX_QUERY_STEPIDS, o.steps);
    int count = 0, err = 0;
    Job* job = q->getObjs(QX_CM, active_cm, &count, &err);
    if (job == nullptr && err < 0 && err != QX_QUERY_NO_OBJECTS) {
        print_msg(qxqmsg::ReceiveError, my_name(), kNegotiator, active_cm ? active_cm : "");
        return -1;
    }
    // Ids and hosts are copied out as strings because the jobs are released before the lookups
    // below.
    std::vector<std::pair<string, string>> owner;   // job id, schedd host
    for (int i = 0; job != nullptr && i < count; ++i, job = q->nextObj()) owner.push_back({job->id, job->schedd_host});
    q->freeObjs();
    auto schedd_of = [&](const string& id) -> const string* {
        for (const auto& [job_id, host] : owner)
            if (job_id == id) return &host;
        return nullptr;
    };
    // An id the central manager did not return has no known schedd and is passed over. A record
    // made here gets its id in the same statement, so it never looks like a request for
    // everything.
    for (int i = 0; i < o.job_count && o.jobs && o.jobs[i]; ++i)
        if (const string* h = schedd_of(string(o.jobs[i]))) record_of(records, *h).jobs.push_back(string(o.jobs[i]));
    for (int i = 0; i < o.step_count && o.steps && o.steps[i]; ++i) {
        string job_id(o.steps[i]);
        // The lookup is keyed by job id, so the step id is cut down to its job part first; the
        // record still receives the full step id.
        job_id.strtrunc('.');
        if (const string* h = schedd_of(job_id)) record_of(records, *h).steps.push_back(string(o.steps[i]));
    }
    return 0;
}

int qxq_run_schedd_query(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm) {
    std::vector<SCHEDD_QUERY_RECORD> records;
    if (CreateScheddRecords(o, make, active_cm, records) < 0) {
        set_rc(1);
        return get_rc();
    }
    bool listed = false;
    for (const SCHEDD_QUERY_RECORD& r : records) {
        std::unique_ptr<QxqJobQuery> q = make();
        if (!q) continue;
        // Both lists point into `r` and stay in scope until the answer has been displayed.
        WordList jobs(r.jobs), steps(r.steps);
        if (!r.jobs.empty()) q->setRequest(QX_QUERY_JOBIDS, jobs.get());
        if (!r.steps.empty()) q->setRequest(QX_QUERY_STEPIDS, steps.get());
        if (r.jobs.empty() && r.steps.empty()) q->setRequest(QX_QUERY_ALL, nullptr);
        int count = 0, err = 0;
        Job* first = q->getObjs(QX_SCHEDD, r.host.c_str(), &count, &err);
        // A schedd that cannot be asked sets the exit status, and the loop goes on with the
        // remaining ones; an answer of no objects is not an error.
        if (first == nullptr && err < 0 && err != QX_QUERY_NO_OBJECTS) {
            print_msg(qxqmsg::ReceiveError, my_name(), kSchedd, r.host.c_str());
            set_rc(1);
            continue;
        }
        if (first != nullptr && count > 0) {
            DisplayJobInfo(q.get(), first, count, o.codes, o.code_count, o.listing, o.report);
            listed = true;
        }
        q->freeObjs();
    }
    // The message needs every schedd to have answered: after a failure, an empty listing does not
    // prove that there are no jobs.
    if (!listed && get_rc() == 0) print_msg(qxqmsg::NoJobStatus, my_name());
    return get_rc();
}
