// Daemon-control request parameters: field table.
#include "job/cluster/CtlParms.h"

#include <strings.h>

model::Fields<CtlParms> CtlParms::fields() {
    using P = CtlParms;
    static const model::Field<P> k[] = {
        model::value<&P::command>(kCommand, "Command"),
        model::value<&P::classes>(kClasses, "Classes"),
        model::value<&P::event_name>(kEventName, "EventName"),
    };
    return k;
}

namespace {

bool is(const char* word, const char* keyword) { return word != nullptr && ::strcasecmp(word, keyword) == 0; }

}  // namespace

int CtlParms::setCtlParms(int argc, char** argv, int first) {
    if (first >= argc) return kUnknownKeyword;
    const char* key = argv[first];
    const char* next = first + 1 < argc ? argv[first + 1] : nullptr;
    // The words after the keyword's own, from `from` on.
    auto rest = [&](int from) {
        for (int i = from; i < argc; ++i) classes.insert(string(argv[i]));
    };
    if (is(key, "start")) {
        command = is(next, "drained") ? START_DRAINED : START;
    } else if (is(key, "stop")) {
        command = SHUTDOWN;
    } else if (is(key, "recycle")) {
        command = RECYCLE;
    } else if (is(key, "reconfig")) {
        command = RECONFIG;
    } else if (is(key, "drain") || is(key, "resume")) {
        const bool drain = is(key, "drain");
        if (next == nullptr) {
            command = drain ? DRAIN : RESUME;
        } else if (is(next, "schedd")) {
            command = drain ? DRAINSCHEDD : RESUMESCHEDD;
        } else if (is(next, "startd")) {
            if (first + 2 < argc) {
                command = drain ? DRAINCLASS : RESUMECLASS;
                rest(first + 2);
            } else {
                command = drain ? DRAINSTARTD : RESUMESTARTD;
            }
        } else {
            return kUnknownKeyword;
        }
    } else if (is(key, "flush")) {
        command = FLUSH;
    } else if (is(key, "suspend")) {
        command = SUSPEND;
    } else if (is(key, "purge")) {
        if (next == nullptr) return kNoPurgeList;
        command = PURGE;
        rest(first + 1);
    } else if (is(key, "capture")) {
        if (next == nullptr) return kNoEventName;
        command = CAPTURE;
        event_name = next;
    } else if (is(key, "version")) {
        command = VERSION;
    } else if (is(key, "dumplogs")) {
        if (next != nullptr) return kDumplogsWord;
        command = DUMPLOGS;
    } else if (is(key, "ckconfig")) {
        command = CKCONFIG;
    } else if (is(key, "rmshm")) {
        command = RMSHM;
    } else {
        return kUnknownKeyword;
    }
    return kParsed;
}
