// CtlParms: the parameters of a daemon-control request to a machine's master.
#pragma once

#include "job/cluster/CmdParms.h"

// What the administrator asks the master of a machine: the command code,
// the classes of a class drain or resume, the event of an accounting
// capture. The user name and uid inherited from CmdParms are the sender's
// claim only; the master believes the connection's credential.
class CtlParms : public model::Routed<CtlParms, CmdParms> {
public:
    // Its sub-type number on the wire (docs/wire.md).
    static constexpr int kSubType = 234;
    enum Spec : int { kCommand = 91001, kClasses, kEventName };
    // The master carries out 1 to 15 and 19; the administrator's command
    // carries out the others itself (9 goes to the schedds).
    enum Command : int {
        START = 0, SHUTDOWN = 1, RECYCLE = 2, RECONFIG = 3, DRAIN = 4, DRAINSTARTD = 5, DRAINSCHEDD = 6,
        DRAINCLASS = 7, FLUSH = 8, PURGE = 9, SUSPEND = 10, RESUME = 11, RESUMESTARTD = 12, RESUMESCHEDD = 13,
        RESUMECLASS = 14, CAPTURE = 15, VERSION = 16, START_DRAINED = 18, DUMPLOGS = 19, CKCONFIG = 20, RMSHM = 21
    };
    // What setCtlParms answers for words it cannot take; kExtraWord: a word after a keyword that takes none.
    enum ParseResult : int { kParsed = 0, kNoPurgeList = -1, kUnknownKeyword = -2, kNoEventName = -3, kExtraWord = -4 };

    explicit CtlParms(int type = 0) : Routed(type) {}

    int sub_type() const override { return kSubType; }
    const char* type_name() const override { return "CtlParms"; }
    static model::Fields<CtlParms> fields();

    // The keyword at argv[first] and the words after it: the command code,
    // and the class names, machine names or event name that follow.
    int setCtlParms(int argc, char** argv, int first);

    int command = 0;
    Vector<string> classes{0, 5};
    string event_name;
};
