// qxmodify: change one attribute of one job step through the central manager.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/AdminRequests.h"
#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "api/JobFileValues.h"
#include "api/SubmissionCheck.h"
#include "job/cluster/ModifyParms.h"
#include "job/model/ModelFactory.h"
#include "stream/AnswerCodes.h"
#include "stream/ValueElement.h"
#include "support/CommandFrame.h"

namespace {

constexpr CatalogMessage kUsage{38, 100,
    "Usage: %1$s { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m consumable_real_memory | "
    "-W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p {preempt|nopreempt} | -k keyword=value } "
    "jobstep }\n"};
constexpr CatalogMessage kHelp{38, 101,
    "Usage: %1$s { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m consumable_real_memory | "
    "-W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p {preempt|nopreempt} | -k keyword=value } "
    "jobstep }\n\nOptions:\n"
    " -?  Provides a short usage message.\n"
    " -H  Provides extended help information.\n"
    " -v  Displays the name of the command, release number, service level,\n"
    "     service level date, and lowest level of the operating system to\n     run this release.\n"
    " -q  Specifies quiet mode: print no messages other than error messages.\n"
    " -X cluster_name\n     The step is modified in the remote cluster named.\n"
    " -c consumable_cpus\n     Resets the CPU requirement of the step: an integer of 0 or more.\n"
    " -m consumable_real_memory\n     Resets the real-memory requirement in megabytes: an integer above 0.\n"
    " -W wclimit_add_min\n     Minutes added to both the hard and the soft wall-clock limit.\n"
    " -C job_class\n     Resets the class.\n"
    " -a account_no\n     Resets the account number.\n"
    " -s q_sysprio\n     For backfill scheduling only: the step's fixed system priority.\n"
    " -p preempt|nopreempt\n     For backfill scheduling only: the step may be preempted or not.\n"
    " -k keyword=value ..\n     Changes a job command file keyword: account_no, zb_connection,\n"
    "     zb_partition, zb_rotate, zb_shape, zb_size, zb_requirements, class,\n"
    "     cluster_option, consumableCpus, consumableMemory, node_resources,\n"
    "     preemptable, resources, sysprio, wclimit_add, dstg_resources,\n"
    "     wall_clock_limit, startdate.\n"
    " jobstep\n     The step to modify, host.jobid.stepid.\n"};
// Under the number qxstatus uses for this wording (1 31 holds qxq's).
constexpr CatalogMessage kIncompatible{15, 901,
    "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n"};
constexpr CatalogMessage kInvalidInput{1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n"};
constexpr CatalogMessage kBadKeyword{1, 145, "%1$s: %2$s is not a valid keyword assignment.\n"};
constexpr CatalogMessage kReserved{
    1, 136, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n"};
constexpr CatalogMessage kNoMulticluster{15, 137, "%1$s: No multicluster environment found.\n"};
constexpr CatalogMessage kRefusal{38, 102, "%1$s: %2$s: %3$s\n"};
constexpr CatalogMessage kUnknownClass{38, 103, "%1$s: The class \"%2$s\" is not defined in this cluster.\n"};

// What the negotiator's refusal codes mean to the user.
const char* refusal_text(int code) {
    switch (code) {
    case kModifyNotIdle: return "the step is not idle";
    case kModifyNotAdministrator: return "only an administrator may make this change";
    case kModifyNotOwner: return "you are neither the step's owner nor an administrator";
    case kModifyNoSuchStep: return "the step does not exist";
    case kModifyNotRunningNorIdle: return "the step is neither running nor idle";
    case kModifyClassNotForUser: return "the class is not valid for the job's user";
    case kModifyClassNotForGroup: return "the class is not valid for the job's group";
    case kModifyLimitOverlapsReservation: return "a longer run would overlap a reservation";
    case kModifyTerminating: return "the step is terminating";
    case kModifyOverlapsReservation: return "the step overlaps a reservation";
    case kModifyNotTorrix: return "the step is not a Torrix step";
    case kModifyNamesPartition: return "the step names a Torrix partition";
    case kModifyScaleAcross: return "the attribute cannot be changed for a scale-across step";
    case kModifyScaleAcrossTopDog: return "the step is a scale-across top dog";
    case kModifyDataStageClass: return "the data_stage class cannot be changed";
    case kModifyNotPreemptable: return "the step cannot be made preemptable";
    case kModifyLimitNotAbove: return "the new wall-clock limit is not above the current one";
    case kModifyAffinityConsumables: return "the consumables of a running step with affinity cannot be changed";
    default: return "the change was refused";
    }
}

void usage() { print_msg(kUsage, MyName); }
void extended_usage() { print_msg(kHelp, MyName); }

[[noreturn]] void usage_exit(CommandFrame& f) {
    usage();
    f.finish(1);
}

[[noreturn]] void invalid(CommandFrame& f, const char* value, const char* what) {
    print_msg(kInvalidInput, MyName, value, what);
    CommandFrame::request_not_sent();
    f.finish(1);
}

bool is_int(const char* s, bool wide, int64_t& out) {
    string why;
    return jobfile::read_int(s, wide ? INT64_MIN : INT32_MIN, wide ? INT64_MAX : INT32_MAX, out, why);
}
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}
// Minutes added to the wall-clock limits: an integer above 0, as the help
// says; 0 would be taken and change nothing, and less would shorten them.
bool wclimit_add_ok(const char* s, int64_t& out) { return is_int(s, false, out) && out > 0; }
// A consumable's value: an integer without "+"; a minus zero is refused.
bool consumable_ok(const char* s, bool wide, int64_t& out) {
    return std::strchr(s, '+') == nullptr && is_int(s, wide, out) && !(std::strchr(s, '-') && out == 0);
}
bool sysprio_ok(const char* s, int64_t& out) {
    while (*s == ' ' || *s == '\t') ++s;
    const char* digits = (*s == '-' || *s == '+') ? s + 1 : s;
    return all_digits(digits) && is_int(*s == '+' ? s + 1 : s, false, out);
}
int word(const char* s, const char* choices) {
    int out = -1;
    string why;
    return jobfile::read_choice(s, choices, out, why) ? out : -1;
}

struct Change {
    int type = 0;
    std::vector<Element*> values;
};

void set_int(Change& c, int type, int64_t v) {
    c.type = type;
    c.values = {new IntElement(static_cast<int>(v))};
}
void set_int64(Change& c, int type, int64_t v) {
    c.type = type;
    c.values = {new Int64Element(v)};
}
void set_text(Change& c, int type, const char* v) {
    c.type = type;
    c.values = {new StringElement(string(v))};
}

// -k keyword=value; false when the keyword is unknown.
bool keyword_change(CommandFrame& f, const char* arg, Change& c) {
    const char* eq = std::strchr(arg, '=');
    if (eq == nullptr || eq == arg) {
        print_msg(kBadKeyword, MyName, arg);
        usage_exit(f);
    }
    std::string key(arg, static_cast<size_t>(eq - arg));
    while (!key.empty() && key.back() == ' ') key.pop_back();
    const char* value = eq + 1;
    while (*value == ' ') ++value;
    auto is = [&](const char* k) { return strcasecmp(key.c_str(), k) == 0; };
    int64_t n = 0;
    int w = 0;
    string why;
    if (is("consumableCpus")) {
        if (!consumable_ok(value, false, n)) invalid(f, value, key.c_str());
        set_int(c, 1, n);
    } else if (is("consumableMemory")) {
        if (!consumable_ok(value, true, n)) invalid(f, value, key.c_str());
        set_int64(c, 2, n);
    } else if (is("wclimit_add")) {
        if (!all_digits(value) || !wclimit_add_ok(value, n)) invalid(f, value, key.c_str());
        set_int(c, 3, n);
    } else if (is("wall_clock_limit")) {
        jobfile::LimitPair lp;
        if (!jobfile::read_limit(value, jobfile::LimitKind::Time, lp, why)) invalid(f, value, key.c_str());
        // The reader's "unlimited" is the largest limit, which any set limit is below.
        if (lp.hard == -1) lp.hard = INT32_MAX;
        if (lp.soft == -1) lp.soft = INT32_MAX;
        c.type = 21;
        c.values = {new Int64Element(lp.hard), new Int64Element(lp.soft)};
    } else if (is("startdate")) {
        int when = 0;
        if (!jobfile::read_date(value, when, why)) invalid(f, value, key.c_str());
        set_int(c, 20, when);
    } else if (is("class")) {
        set_text(c, 4, value);
    } else if (is("account_no")) {
        set_text(c, 5, value);
    } else if (is("preemptable")) {
        if ((w = word(value, "yes=1 no=0")) < 0) invalid(f, value, key.c_str());
        set_int(c, 6, w);
    } else if (is("sysprio")) {
        if (!sysprio_ok(value, n)) invalid(f, value, key.c_str());
        set_int(c, 7, n);
    } else if (is("zb_size")) {
        if (!all_digits(value) || !is_int(value, false, n)) invalid(f, value, key.c_str());
        set_int(c, 8, n);
    } else if (is("zb_shape")) {
        jobfile::Shape s;
        if (!jobfile::read_shape(value, s, why)) invalid(f, value, key.c_str());
        set_text(c, 9, value);
    } else if (is("zb_connection")) {
        if ((w = word(value, "torus=1 mesh=0 prefer_torus=3")) < 0) invalid(f, value, key.c_str());
        set_int(c, 10, w);
    } else if (is("zb_partition_type")) {
        if ((w = word(value, "HPC=0 HTC_SMP=1 HTC_DUAL=2 HTC_VN=3 HTC_LINUX_SMP=4")) < 0) invalid(f, value, key.c_str());
        set_int(c, 18, w);
    } else if (is("zb_user_list")) {
        set_text(c, 19, value);
    } else if (is("zb_partition")) {
        set_text(c, 11, value);
    } else if (is("zb_rotate")) {
        if ((w = word(value, "true=1 false=0")) < 0) invalid(f, value, key.c_str());
        set_int(c, 12, w);
    } else if (is("zb_requirements")) {
        if (strcasestr(value, "Memory") == nullptr) invalid(f, value, key.c_str());
        set_text(c, 13, value);
    } else if (key == "resources") {
        set_text(c, 14, value);
    } else if (is("dstg_resources")) {
        set_text(c, 17, value);
    } else if (key == "node_resources") {
        set_text(c, 15, value);
    } else if (key == "cluster_option") {
        set_text(c, 16, value);
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxmodify");
    frame.check_arguments(argc, argv);
    // -?, -H and -v are answered before the configuration is read.
    frame.early_options(argc, argv, usage, extended_usage);
    register_model_allocators();
    frame.create_process();
    if (!frame.have_config()) frame.finish(1);

    bool quiet = false;
    int changes = 0;
    Change change;
    std::vector<std::string> clusters;
    opterr = 0;
    int opt;
    while ((opt = ::getopt(argc, argv, "qv?Hc:m:W:C:a:s:X:p:k:")) != -1) {
        if (std::strchr("cmWCaspk", opt) && ++changes > 1) {
            const char letter[] = {'-', static_cast<char>(opt), '\0'};
            print_msg(kIncompatible, MyName, letter, "-x, -c, -m, -W, -C, -a, -s, -p");
            usage_exit(frame);
        }
        int64_t n = 0;
        switch (opt) {
        case 'H': extended_usage(); frame.finish(0);
        case 'v': frame.print_version(); frame.finish(0);
        case 'q': quiet = true; break;
        case 'X':
            if (strcasecmp(optarg, "any") == 0) {
                print_msg(kReserved, MyName, optarg);
                usage_exit(frame);
            }
            // This cluster belongs to no multicluster.
            print_msg(kNoMulticluster, "qxmodify");
            frame.finish(1);
        case 'c':
            if (!consumable_ok(optarg, false, n)) invalid(frame, optarg, "ConsumableCpus");
            set_int(change, 1, n);
            break;
        case 'm':
            if (!consumable_ok(optarg, true, n)) invalid(frame, optarg, "ConsumableMemory");
            set_int64(change, 2, n);
            break;
        case 'W':
            if (!wclimit_add_ok(optarg, n)) invalid(frame, optarg, "wclimit_add_min");
            set_int(change, 3, n);
            break;
        case 'C': set_text(change, 4, optarg); break;
        case 'a': set_text(change, 5, optarg); break;
        case 's':
            if (!sysprio_ok(optarg, n)) invalid(frame, optarg, "q_sysprio");
            set_int(change, 7, n);
            break;
        case 'p': {
            int w = word(optarg, "preempt=1 nopreempt=0");
            if (w < 0) invalid(frame, optarg, "Preemptable");
            set_int(change, 6, w);
            break;
        }
        case 'k':
            if (!keyword_change(frame, optarg, change)) {
                print_msg(kBadKeyword, MyName, optarg);
                CommandFrame::request_not_sent();
                frame.finish(1);
            }
            break;
        default: usage_exit(frame);
        }
    }
    // Exactly one step, and a change to make of it.
    if (argc - optind != 1 || changes == 0) usage_exit(frame);
    // A class this cluster does not have is said so here: the central
    // manager's answer would only say the job's user may not use it.
    if (change.type == 4 && change.values.size() == 1) {
        const auto* text = dynamic_cast<const StringElement*>(change.values[0]);
        const ClusterConfig* cfg = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->theConfig() : nullptr;
        if (text && cfg && !submission::class_defined(text->value, *cfg)) {
            print_msg(kUnknownClass, MyName, text->value.c_str());
            CommandFrame::request_not_sent();
            frame.finish(1);
        }
    }

    QxModifyParms parms;
    parms.types.insert(change.type);
    for (Element* e : change.values) parms.values.insert(e);
    parms.steps.insert(string(argv[optind]));
    ModifyReply reply;
    QxError* error = nullptr;
    int rc = qx_modify_request(parms, nullptr, reply, &error);
    if (rc != 0) {
        if (error) error->explain(3);
        delete error;
        CommandFrame::request_not_sent();
        frame.finish(1);
    }
    if (reply.answer == 0) {
        CommandFrame::request_sent(quiet);
        frame.finish(0);
    }
    // Every entry of the refusal is reported, not only the first.
    for (size_t i = 0; i < reply.codes.size() || i < reply.steps.size(); ++i) {
        const std::string who = i < reply.steps.size() ? reply.steps[i] : std::string(argv[optind]);
        const int code = i < reply.codes.size() ? reply.codes[i] : 0;
        print_msg(kRefusal, MyName, who.c_str(), code ? refusal_text(code) : "the value is empty");
    }
    // The reasons go where the refusal went, so that they read in order.
    for (const std::string& m : reply.messages) dprintfx(kCommandMask, 0, "%s", m.c_str());
    CommandFrame::request_not_sent();
    frame.finish(1);
}
