// The commands' reservation calls: the records they fill, the requests they send and the texts of the codes.
#include "api/QxReservation.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "api/ApiProcess.h"
#include "api/CommandGlobals.h"
#include "api/JobFileSubmit.h"
#include "api/QxError.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "api/ReservationTimes.h"
#include "config/QxConfig.h"
#include "job/reservation/RecurringSchedule.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "util/CString.h"

namespace {

constexpr CatalogMessage kRequestFailed{2, 900, "%1$s: %2$s\n"};

// Hands rc back unchanged, so a caller can explain and return in one statement. With a null err
// only the text is lost, not the code.
int fail(QxError** err, int rc, const string& why) {
    if (err) *err = new QxError(kRequestFailed, why.c_str());
    return rc;
}

// Appends without clearing, and a null list adds nothing. Callers that want to replace a list
// clear it first.
void add_all(Vector<string>& to, char** list) {
    for (char** p = list; p && *p; ++p) to.insert(string(*p));
}

// A connection failure is "not sent"; an answer that never came leaves the
// outcome open.
int transport_rc(int query_rc) {
    return query_rc == QX_QUERY_BAD_ANSWER ? RESERVATION_CANT_TRANSMIT : RESERVATION_API_CANT_CONNECT;
}

// One int answer from the central manager for `parms` as transaction `number`.
int send_to_cm(int number, CmdParms& parms, QxError** err) {
    int answer = 0;
    const int rc = qx_cm_request(number, parms, nullptr, &answer, err);
    if (rc != 0) return transport_rc(rc);
    // The daemon's own code and the transport codes share this return value. *err tells them
    // apart: it is set when the transport failed and null when the central manager answered, even
    // with a refusal.
    return answer;
}

string out_of_range(const char* what, const char* shown) {
    return string::format("The %s %s is out of range: a reservation time must lie before 01/19/2038 03:14 UTC.", what,
                          shown);
}

// A time of a request, which carries it as 32-bit seconds since the epoch:
// the latest is 01/19/2038 03:14:07 UTC. 0, or RESERVATION_REQUEST_DATA_NOT_VALID
// with `why`.
int request_time(const char* text, const char* what, int& into, string& why) {
    // Kept as a long until both ends of the range are checked; the cast below then cannot lose
    // anything. On failure `into` is left alone.
    const long t = cvt_dateTime_to_utc(text, "");
    // The stripped copy is for the messages only; the conversion gets the text as given.
    string shown = text;
    shown.strip();
    if (t < 0) {
        why = string::format("The %s %s is not valid.", what, shown.c_str());
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    if (t > INT32_MAX) {
        why = out_of_range(what, shown.c_str());
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    into = static_cast<int>(t);
    return 0;
}

// The end of a reservation that starts at `start` (negative: not known here)
// and lasts `seconds`: past the latest time of a request it would wrap in
// the negotiator. 0, or RESERVATION_REQUEST_DATA_NOT_VALID with `why`, the
// end shown in local time as the start is given.
int request_end(long long start, long long seconds, string& why) {
    // The sum is made in 64 bits, so it cannot wrap itself. A start of 2147480000 with 3600
    // seconds ends at 2147483600 and passes; with 3660 it ends at 2147483660, above 2147483647,
    // and is refused.
    if (start < 0 || start + seconds <= INT32_MAX) return 0;
    const time_t end = static_cast<time_t>(start + seconds);
    char shown[64] = "";
    struct tm t;
    if (localtime_r(&end, &t) != nullptr) std::strftime(shown, sizeof shown, "%m/%d/%Y %H:%M", &t);
    why = out_of_range("end time", shown);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
}

// The first start of the schedule `text` from now, as the negotiator
// numbers it; -1 when it has none (the negotiator refuses it then).
long long first_occurrence(const string& text) {
    RecurringSchedule s;
    // The -1 goes on to request_end, which takes a negative start as unknown and lets it pass, so
    // a bad schedule is not refused at this point.
    if (s.set(text, ::time(nullptr)) != RecurringSchedule::kOk) return -1;
    return s.timeAtIndex(0);
}

// The host names of a host file: one a line; blank lines and lines whose
// first non-blank is "#" are skipped.
bool read_host_file(const char* path, Vector<string>& hosts, string& why) {
    std::ifstream in(path ? path : "");
    if (!in) {
        why = string::format("The host file %s cannot be read.", path ? path : "");
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        // The carriage return counts as blank, so files with CRLF line ends work. For "  node7 \r"
        // the first kept character is at 2 and the last at 6, which gives the five characters
        // "node7".
        const size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        // Cannot be npos here, because the search from the front has already found a non-blank
        // character.
        const size_t e = line.find_last_not_of(" \t\r");
        // The whole trimmed line is one name: blanks or a "#" further along stay part of it.
        hosts.insert(string(line.substr(b, e - b + 1).c_str()));
    }
    // Counts the whole vector, not just what this file added, so callers have to pass it in empty.
    if (hosts.size() == 0) {
        why = string::format("The host file %s names no machine.", path);
        return false;
    }
    return true;
}

// The negotiator files a job a moment after its schedd took it; a request
// naming a step it has not filed yet would be refused for want of the step.
// Waits until a job query of the central manager finds the step (at most
// 30 s; a central manager that does not answer ends the wait at once).
void await_step(const std::string& step_id) {
    // setRequest takes a list of char*, hence the cast. The array borrows the text of step_id,
    // which outlives the loop.
    char* ids[] = {const_cast<char*>(step_id.c_str()), nullptr};
    // The steady clock keeps the limit at 30 seconds even when the system time is changed
    // meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        // A fresh query each round; its destructor frees the jobs that were returned.
        QxQueryJobs q;
        int count = 0, rc = 0;
        if (q.setRequest(QX_QUERY_STEPIDS, ids, 0) != 0) return;
        q.getObjs(QX_CM, nullptr, &count, &rc);
        // Only "no objects" is worth another try. A step that was found ends the wait, and so does
        // any error. When the time runs out the function simply returns, and the caller sends its
        // request all the same.
        if (rc != QX_QUERY_NO_OBJECTS) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
}

// Submits the job command file whose first step is to define the
// reservation, every step asking for "MAKERES": the request binds them all,
// and a refused one leaves them Not Queued. 0 with the first step's id, else
// RESERVATION_JOB_SUBMIT_FAILED (*err explains).
int submit_defining_job(const char* path, std::string& step_id, std::string& job_id, QxError** err) {
    JobManagement* management = nullptr;
    QxError* submit_error = nullptr;
    const int rc = qx_submit_for_reservation(path, "MAKERES", &management, &submit_error);
    // Both are checked, since the job id below is read through the pointer.
    if (rc != 0 || management == nullptr) {
        delete management;
        // Ownership of the explanation passes to the caller, or ends here when the caller wants
        // none.
        if (err) *err = submit_error;
        else delete submit_error;
        return RESERVATION_JOB_SUBMIT_FAILED;
    }
    delete submit_error;
    // The id is copied out before the record is deleted. Steps are numbered from 0, so job "n1.57"
    // has the first step "n1.57.0".
    job_id = management->job_id.c_str();
    step_id = job_id + ".0";
    delete management;
    // Waiting here means that the request the caller sends next can name the step.
    await_step(step_id);
    return 0;
}

// What the outcome of a request after a submission tells, unless a reason
// is to be told: the new job's id, which the user needs also when its steps
// wait Not Queued.
void tell_job(QxError** err, const std::string& job_id) {
    // Without a submitted job *err stays as it is. With one, *err is replaced and is then set even
    // after a success, so callers judge the outcome by the return code and still have to delete
    // the object.
    if (err == nullptr || job_id.empty()) return;
    delete *err;
    *err = new QxError(kRequestFailed, string::format("The job %s has been submitted.", job_id.c_str()).c_str());
}

}  // namespace

// Returns string literals, which the caller must not free. Numbers in the gaps, such as -22, and
// all positive ones give "UNKNOWN_RC".
const char* reservation_rc(int code) {
    switch (code) {
    case 0: return "RESERVATION_OK";
    case -1: return "RESERVATION_LIMIT_EXCEEDED";
    case -2: return "RESERVATION_TOO_CLOSE";
    case -3: return "RESERVATION_NO_STORAGE";
    case -4: return "RESERVATION_CONFIG_ERR";
    case -5: return "RESERVATION_CANT_TRANSMIT";
    case -6: return "RESERVATION_GROUP_LIMIT_EXCEEDED";
    case -7: return "RESERVATION_USER_LIMIT_EXCEEDED";
    case -8: return "RESERVATION_SCHEDD_CANT_CONNECT";
    case -9: return "RESERVATION_API_CANT_CONNECT";
    case -10: return "RESERVATION_JOB_SUBMIT_FAILED";
    case -11: return "RESERVATION_NO_MACHINE";
    case -12: return "RESERVATION_WRONG_MACHINE";
    case -13: return "RESERVATION_NO_RESOURCE";
    case -14: return "RESERVATION_NOT_SUPPORTED";
    case -15: return "RESERVATION_NO_JOBSTEP";
    case -16: return "RESERVATION_WRONG_JOBSTEP";
    case -17: return "RESERVATION_NOT_EXIST";
    case -18: return "RESERVATION_REQUEST_DATA_NOT_VALID";
    case -19: return "RESERVATION_NO_PERMISSION";
    case -20: return "RESERVATION_TOO_LONG";
    case -21: return "RESERVATION_WRONG_STATE";
    case -26: return "RESERVATION_WRONG_VERSION";
    case -32: return "RESERVATION_COSCHEDULE_NOT_ALLOWED";
    case -37: return "RESERVATION_EXPIRE_TOO_LONG";
    case -38: return "RESERVATION_VS_ERR";
    case -39: return "RESERVATION_OCCURRENCE_OVERLAP";
    case -40: return "RESERVATION_RECURRING_SOFT_BINDING";
    case -41: return "RESERVATION_SCALE_ACROSS_STEP";
    default: return "UNKNOWN_RC";
    }
}

// Allocates nothing: the caller provides the record behind *param, and this only clears it.
int qx_init_reservation_param(int version, QxError** err, QX_reservation_param** param) {
    if (err) *err = nullptr;
    if (param == nullptr || *param == nullptr) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "no request record");
    if (version != QX_API_VERSION) return fail(err, RESERVATION_WRONG_VERSION, "wrong interface version");
    // Zeroing makes every pointer null, which build_make_request reads as "not given". The
    // duration becomes 0, which it refuses, so the caller has to set one.
    std::memset(*param, 0, sizeof(QX_reservation_param));
    return 0;
}

// Checks the caller's record and translates it into the request, without contacting a daemon.
// After a failure `out` may be partly filled and should be discarded.
int build_make_request(const QX_reservation_param& in, QxMakeReservationParms& out, string& why) {
    if (in.recurrence != nullptr) {
        out.recurrence = crontab_text(*in.recurrence);
        // A start given together with a schedule has to be the schedule's first time. Without one
        // the negotiator gets only the schedule.
        if (in.start_time != nullptr && compareFirstOccurrence(in.start_time, in.recurrence) != 0) {
            why = string::format("The first start time %s is not a time of the schedule %s.", in.start_time,
                                 out.recurrence.c_str());
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // Sits inside the recurrence branch, so the expiration of a one-time reservation is not
        // looked at.
        if (in.expiration != nullptr) {
            if (int rc = request_time(in.expiration, "expiration time", out.expiration, why); rc != 0) return rc;
        }
    }
    if (in.start_time != nullptr) {
        if (int rc = request_time(in.start_time, "start time", out.start_time, why); rc != 0) return rc;
    } else if (in.recurrence == nullptr) {
        why = "A one-time reservation needs a start time.";
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    // The limit keeps the product below within an int: 2147483647 / 60 is 35791394 minutes, or
    // 2147483640 seconds, while one minute more would give 2147483700.
    if (in.duration < 1 || in.duration > 2147483647 / 60) {
        why = "The duration is not valid.";
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    out.duration = in.duration * 60;
    // A recurring start given is its first occurrence (checked above).
    const long long first = in.start_time != nullptr ? out.start_time : first_occurrence(out.recurrence);
    // For a recurring reservation this checks the end of the first occurrence only.
    if (int rc = request_end(first, out.duration, why); rc != 0) return rc;
    out.data_type = in.data_type;
    switch (in.data_type) {
    case RESERVATION_BY_NODE:
    case RESERVATION_BY_ZB_CNODE: {
        // For these two kinds data points at an int. A null pointer is sent as a count of 0 and
        // not refused here.
        const int n = in.data ? *static_cast<const int*>(in.data) : 0;
        (in.data_type == RESERVATION_BY_NODE ? out.number_of_nodes : out.number_of_zb_cnodes) = n;
        break;
    }
    case RESERVATION_BY_HOSTLIST: add_all(out.node_list, static_cast<char**>(in.data)); break;
    case RESERVATION_BY_JOBSTEP: out.job_step = in.data ? static_cast<const char*>(in.data) : ""; break;
    case RESERVATION_BY_HOSTFILE:
        // The negotiator is given the names, not a path on this machine.
        if (!read_host_file(static_cast<const char*>(in.data), out.node_list, why))
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        // Replaces the type copied above, so that the request describes the names now in
        // node_list.
        out.data_type = RESERVATION_BY_HOSTLIST;
        break;
    // A job command file also ends up here, which is why qx_make_reservation turns that type into
    // a job step before it calls.
    default:
        why = string::format("The way of choosing the resources (%d) is not valid.", in.data_type);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    out.mode = in.mode;
    add_all(out.users, in.users);
    add_all(out.groups, in.groups);
    out.qx_group = in.group ? in.group : "";
    out.submit_host = official_host_name();
    out.provision_flag = in.provision_flag;
    out.machine_type = in.machine_type ? in.machine_type : "";
    return 0;
}

// Runs in a fixed order: check the record, submit the defining job if there is one, then send the
// request to this machine's schedd, not to the central manager. The schedd answers with a code and
// the new id.
int qx_make_reservation(int version, QxError** err, QX_reservation_param** param) {
    if (err) *err = nullptr;
    if (param == nullptr || *param == nullptr) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "no request record");
    if (version != QX_API_VERSION) return fail(err, RESERVATION_WRONG_VERSION, "wrong interface version");
    QX_reservation_param& in = **param;
    // Until the id is stored at the end, every return leaves ids null, so a caller never takes an
    // earlier id for a new one.
    in.ids = nullptr;
    QxMakeReservationParms parms;
    string why;
    // A shallow copy, altered for the check only. The caller's record keeps its type and the path
    // in data, which the submission reads later.
    QX_reservation_param copy = in;
    const bool by_file = in.data_type == RESERVATION_BY_JCF;
    if (by_file) {
        // The step does not exist yet, so the check runs with a placeholder; the real id is put
        // into parms once the job is in.
        copy.data_type = RESERVATION_BY_JOBSTEP;
        copy.data = const_cast<char*>("");
    }
    // Checked before the job goes in, which a refusal here would leave waiting.
    if (int rc = build_make_request(copy, parms, why); rc != 0) return fail(err, rc, why);
    std::string step_id, job_id;
    if (by_file) {
        // The job's first step defines the reservation.
        if (int rc = submit_defining_job(static_cast<const char*>(in.data), step_id, job_id, err); rc != 0) return rc;
        parms.job_step = step_id.c_str();
    }
    // After the submission every outcome names the job: its steps wait for the reservation.
    const auto failed = [&](int rc, const string& reason) {
        // job_id is filled only by a submission, so requests without a job command file get the
        // plain reason.
        if (job_id.empty()) return fail(err, rc, reason);
        return fail(err, rc, string::format("%s; the job %s has been submitted.", reason.c_str(), job_id.c_str()));
    };
    CmConnection c;
    if (int rc = c.open(kMakeReservation, nullptr, DaemonKind::Schedd); rc != 0)
        return failed(RESERVATION_API_CANT_CONNECT, c.why());
    QxStream& s = *c.stream();
    // Filled in here because this request does not pass through qx_daemon_request, which does it
    // for the others.
    if (ApiProcess::theApiProcess) parms.user_name = ApiProcess::theApiProcess->getProcessUidName();
    if (!Element::route_encode(s, &parms) || !s.endofrecord(1))
        return failed(RESERVATION_API_CANT_CONNECT,
                      string::format("the request could not be sent to the schedd of %s", c.host().c_str()));
    s.decode();
    int answer = 0;
    string id;
    // Both values are read whatever the code is, so a refusal has to carry an id as well; an
    // answer that lacks it counts as none.
    if (!s.route(answer) || !s.route(id))
        return failed(RESERVATION_CANT_TRANSMIT, string::format("the schedd of %s gave no answer", c.host().c_str()));
    // Comes before the test of the answer, so that a refusal names the submitted job just as a
    // success does.
    tell_job(err, job_id);
    // A refusal returns the schedd's code as it is. Without a submitted job *err is null then, and
    // the text comes from reservation_rc.
    if (answer != 0) return answer;
    // Two slots: the one id and the null that ends the list, already zeroed by calloc. The array
    // and the id in it belong to the caller.
    auto** ids = static_cast<char**>(std::calloc(2, sizeof(char*)));
    if (ids == nullptr) return fail(err, RESERVATION_CANT_TRANSMIT, "no memory for the reservation id");
    ids[0] = strdupx(id.c_str());
    in.ids = ids;
    return 0;
}

// Folds the null-terminated list of changes into one request. Related changes share a slot, so the
// last one wins: a new start time followed by an added start time sends only the added one.
int build_change_request(const char* id, QX_reservation_change** list, QxChangeReservationParms& out, string& why) {
    out.reservation_id = id ? id : "";
    // A change without data reads as 0 here and as an empty text or list in the two helpers below.
    const auto num = [](const QX_reservation_change* c) { return c->data ? *static_cast<const int*>(c->data) : 0; };
    const auto text = [](const QX_reservation_change* c) { return string(c->data ? static_cast<const char*>(c->data) : ""); };
    const auto names = [](const QX_reservation_change* c, Vector<string>& to) {
        // Cleared first, so that a second list for the same slot replaces the earlier one instead
        // of growing it.
        to.clear();
        add_all(to, static_cast<char**>(c->data));
    };
    for (QX_reservation_change** p = list; p && *p; ++p) {
        const QX_reservation_change* c = *p;
        switch (c->type) {
        case RESERVATION_START_TIME:
            if (int rc = request_time(text(c).c_str(), "start time", out.start_value, why); rc != 0) return rc;
            out.start_code = RESERVATION_START_TIME;
            break;
        case RESERVATION_ADD_START_TIME:
        case RESERVATION_DURATION:
        case RESERVATION_ADD_DURATION: {
            // Multiplied in 64 bits so that the check sees the true value: 40000000 minutes are
            // 2400000000 seconds, too many for an int. Negative minutes are accepted, so -30
            // becomes -1800 and moves a start back.
            const long long seconds = static_cast<long long>(num(c)) * 60;
            if (seconds > 2147483647LL || seconds < -2147483647LL) {
                why = "The number of minutes is too large.";
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
            if (c->type == RESERVATION_ADD_START_TIME) {
                out.start_code = c->type;
                out.start_value = static_cast<int>(seconds);
            } else {
                out.duration_code = c->type;
                out.duration_value = static_cast<int>(seconds);
            }
            break;
        }
        case RESERVATION_BY_NODE:
        case RESERVATION_ADD_NUM_NODE:
            // The code tells whether the number is a new total or an addition; the count itself is
            // stored the same way.
            out.node_code = c->type;
            out.number_of_nodes = num(c);
            break;
        case RESERVATION_BY_ZB_CNODE:
            out.node_code = c->type;
            out.number_of_zb_cnodes = num(c);
            break;
        case RESERVATION_BY_HOSTLIST:
        case RESERVATION_ADD_HOSTS:
        case RESERVATION_DEL_HOSTS:
            out.node_code = c->type;
            names(c, out.node_list);
            break;
        case RESERVATION_BY_HOSTFILE:
            // Cleared because read_host_file appends, and because its test for an empty file
            // counts everything in the vector.
            out.node_list.clear();
            if (!read_host_file(static_cast<const char*>(c->data), out.node_list, why))
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            // Sent as a host list, since the names have been read here and the path is not passed
            // on.
            out.node_code = RESERVATION_BY_HOSTLIST;
            break;
        case RESERVATION_BY_JOBSTEP:
            out.node_code = c->type;
            out.job_step = text(c);
            break;
        case RESERVATION_BY_JCF:
            // Only the path is noted. qx_change_reservation submits the file after the whole list
            // has been checked, and then sets the node code and the step.
            out.job_command_file = text(c);
            break;
        case RESERVATION_USERLIST:
        case RESERVATION_ADD_USERS:
        case RESERVATION_DEL_USERS:
            out.users_code = c->type;
            names(c, out.user_list);
            break;
        case RESERVATION_GROUPLIST:
        case RESERVATION_ADD_GROUPS:
        case RESERVATION_DEL_GROUPS:
            out.groups_code = c->type;
            names(c, out.group_list);
            break;
        case RESERVATION_MODE_SHARED: out.shared = num(c) ? 1 : 0; break;
        case RESERVATION_MODE_REMOVE_ON_IDLE: out.remove_on_idle = num(c) ? 1 : 0; break;
        case RESERVATION_OWNER: {
            out.owner_code = c->type;
            out.owner = text(c);
            // Said here, where the user reads it; the central manager checks it again.
            std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
            // Without a configuration, or with an empty name, there is nothing to compare here and
            // the change goes out as it is.
            if (!out.owner.empty() && cfg && !cfg->knows_user(out.owner.c_str())) {
                why = string::format("The user %s does not exist.", out.owner.c_str());
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
            break;
        }
        case RESERVATION_GROUP:
            out.group_code = c->type;
            out.group = text(c);
            break;
        case RESERVATION_BINDING_METHOD: out.binding_method = num(c); break;
        case RESERVATION_EXPIRATION:
            if (int rc = request_time(text(c).c_str(), "expiration time", out.expiration, why); rc != 0) return rc;
            break;
        case RESERVATION_RECURRENCE: {
            int rc = 0;
            // The null pointer is the sign of failure; rc is not consulted. A record that is
            // returned has to be freed, which happens once its text has been taken.
            QX_crontab_time* t = cvt_string_to_crontab(text(c).c_str(), &rc);
            if (t == nullptr) {
                why = string::format("The schedule %s is not valid.", text(c).c_str());
                return RESERVATION_REQUEST_DATA_NOT_VALID;
            }
            out.recurrence = crontab_text(*t);
            free_crontab(t);
            break;
        }
        case RESERVATION_OCCURRENCE: out.first_occurrence = num(c) ? 1 : 0; break;
        default:
            why = string::format("The change code %d is not valid.", c->type);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
    }
    // Only a new start with a whole new duration tells the end here; the
    // negotiator, which knows the present times, checks every other change.
    if (out.duration_code == RESERVATION_DURATION) {
        // Stays -1, "unknown" to request_end, when neither a new start nor a schedule is among the
        // changes. A new start goes before the schedule.
        long long start = -1;
        if (out.start_code == RESERVATION_START_TIME) start = out.start_value;
        else if (out.recurrence.length() > 0) start = first_occurrence(out.recurrence);
        if (int rc = request_end(start, out.duration_value, why); rc != 0) return rc;
    }
    return 0;
}

// The id is passed by address because a shortened one is replaced by its full form. All changes
// are checked before a new defining job is submitted, so a bad change leaves no job behind.
int qx_change_reservation(int version, QxError** err, char** id, QX_reservation_change** list) {
    if (err) *err = nullptr;
    if (version != QX_API_VERSION) return fail(err, RESERVATION_WRONG_VERSION, "wrong interface version");
    // The parser's result 4 is refused outright, while 2 is completed below; other results are
    // sent as they are.
    if (id == nullptr || *id == nullptr || parseReservationIdType(*id) == 4)
        return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "the reservation id is not valid");
    if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
    if (parseReservationIdType(*id) == 2) {
        string full;
        if (full_reservation_id(*id, full) != 0)
            return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "the reservation id is not valid");
        // *id therefore has to come from malloc, and other copies of the old pointer are no longer
        // valid after the call. The new text belongs to the caller in the same way.
        std::free(*id);
        *id = strdupx(full.c_str());
    }
    QxChangeReservationParms parms;
    string why;
    if (int rc = build_change_request(*id, list, parms, why); rc != 0) return fail(err, rc, why);
    std::string job_id;
    if (!parms.job_command_file.empty()) {
        // The new defining job goes in first; its first step names the resources.
        std::string step_id;
        if (int rc = submit_defining_job(parms.job_command_file.c_str(), step_id, job_id, err); rc != 0) return rc;
        // Replaces any node change from the list: with a job command file, the new job's step
        // decides the resources.
        parms.node_code = RESERVATION_BY_JOBSTEP;
        parms.job_step = step_id.c_str();
    }
    const int rc = send_to_cm(kChangeReservation, parms, err);
    // The job is named after a success and after a refusal that came without a text. A transport
    // failure has already explained itself in *err, and that text is kept.
    if (rc == 0 || (err && *err == nullptr)) tell_job(err, job_id);
    return rc;
}

// There is no error object here, so a null record is answered with the same code as a wrong
// version.
int qx_init_remove_reservation_param(int version, QX_remove_reservation_param* param) {
    if (param == nullptr || version != QX_API_VERSION) return RESERVATION_WRONG_VERSION;
    std::memset(param, 0, sizeof(QX_remove_reservation_param));
    return 0;
}

int build_remove_request(const QX_remove_reservation_param& in, QxRemoveReservationParms& out, string& why) {
    for (char** p = in.ids; p && *p; ++p) {
        string full = *p;
        // The word "all" goes out unchanged; every other entry is completed to a full id, and the
        // first that cannot be ends the build.
        if (std::strcmp(*p, "all") != 0 && full_reservation_id(*p, full) != 0) {
            why = string::format("%s is not a reservation id.", *p);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        out.reservation_ids.insert(full);
    }
    add_all(out.users, in.users);
    add_all(out.groups, in.groups);
    add_all(out.hosts, in.hosts);
    add_all(out.base_partitions, in.base_partitions);
    // Both ends of the time range go through the same check. One that is not given is skipped and
    // keeps the default of the request.
    for (auto [text, into] : {std::pair{in.begin, &out.begin_time}, std::pair{in.end, &out.end_time}}) {
        if (text == nullptr) continue;
        if (int rc = request_time(text, "time", *into, why); rc != 0) return rc;
    }
    return 0;
}

int qx_remove_reservation_xtnd(int version, QxError** err, QX_remove_reservation_param* param) {
    if (err) *err = nullptr;
    if (version != QX_API_VERSION) return fail(err, RESERVATION_WRONG_VERSION, "wrong interface version");
    if (param == nullptr) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "no request record");
    QxRemoveReservationParms parms;
    string why;
    if (int rc = build_remove_request(*param, parms, why); rc != 0) return fail(err, rc, why);
    return send_to_cm(kRemoveReservation, parms, err);
}

int build_bind_request(const QX_bind_param& in, QxBindParms& out, string& why) {
    // "host.job" names every step of the job, "host.job.step" one step.
    for (char** p = in.jobsteplist; p && *p; ++p) {
        std::string name = *p;
        // The test for an empty name has to come first, because back() and front() are undefined
        // on an empty string.
        if (name.empty() || name.back() == '.' || name.front() == '.') {
            why = string::format("%s is not a job or job step.", *p);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        // A bare job number is a job of this machine's schedd.
        if (name[0] >= '0' && name[0] <= '9') name = std::string(official_host_name().c_str()) + "." + name;
        // For "n1.57.2" the tail is "2" and the part before it ends in "57", also a number, so it
        // is a step. For "n1.57" nothing numeric precedes the tail, so it is a job. A name without
        // a dot, such as "abc", becomes its own tail, because npos + 1 wraps to 0, and is refused
        // as not numeric.
        const size_t last = name.rfind('.');
        const std::string tail = name.substr(last + 1);
        const std::string before = name.substr(0, last);
        const size_t prev = before.rfind('.');
        const bool numeric_tail = !tail.empty() && tail.find_first_not_of("0123456789") == std::string::npos;
        const std::string mid = prev == std::string::npos ? "" : before.substr(prev + 1);
        const bool numeric_mid = !mid.empty() && mid.find_first_not_of("0123456789") == std::string::npos;
        if (!numeric_tail) {
            why = string::format("%s is not a job or job step.", *p);
            return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
        if (numeric_mid) out.steps.insert(string(name.c_str()));
        else out.jobs.insert(string(name.c_str()));
    }
    out.reservation_id = in.ID ? in.ID : "";
    // Binding needs an id that can be completed. Unbinding skips this, so the id goes out as
    // given, or empty when there is none.
    if (!in.unbind && full_reservation_id(in.ID, out.reservation_id) != 0) {
        why = string::format("%s is not a reservation id.", in.ID ? in.ID : "");
        return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    out.unbind = in.unbind ? 1 : 0;
    out.binding_method = in.binding_method;
    return 0;
}

int qx_bind(int version, QxError** err, QX_bind_param** param) {
    if (err) *err = nullptr;
    if (version != QX_API_VERSION) return fail(err, RESERVATION_WRONG_VERSION, "wrong interface version");
    if (param == nullptr || *param == nullptr) return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "no request record");
    if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
    QxBindParms parms;
    string why;
    if (int rc = build_bind_request(**param, parms, why); rc != 0) return fail(err, rc, why);
    // A refusal by the central manager comes back as its own code with *err null; *err is set when
    // the request could not be sent or answered.
    return send_to_cm(kJobBind, parms, err);
}
