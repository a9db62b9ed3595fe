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
    // Keywords that stand alone: a word after one would be dropped unseen.
    static constexpr struct {
        const char* word;
        Command code;
    } kAlone[] = {
        {"stop", SHUTDOWN}, {"recycle", RECYCLE}, {"reconfig", RECONFIG}, {"flush", FLUSH}, {"suspend", SUSPEND},
        {"version", VERSION}, {"dumplogs", DUMPLOGS}, {"ckconfig", CKCONFIG}, {"rmshm", RMSHM},
    };
    for (const auto& a : kAlone)
        if (is(key, a.word)) {
            if (next != nullptr) return kExtraWord;
            command = a.code;
            return kParsed;
        }
    if (is(key, "start")) {
        command = is(next, "drained") ? START_DRAINED : START;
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
    } else if (is(key, "purge")) {
        if (next == nullptr) return kNoPurgeList;
        command = PURGE;
        rest(first + 1);
    } else if (is(key, "capture")) {
        if (next == nullptr) return kNoEventName;
        command = CAPTURE;
        event_name = next;
    } else {
        return kUnknownKeyword;
    }
    return kParsed;
}
