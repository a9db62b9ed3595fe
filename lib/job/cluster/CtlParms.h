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
    enum Command : int {
        SHUTDOWN = 1, RECYCLE = 2, RECONFIG = 3, DRAIN = 4, DRAINSTARTD = 5, DRAINSCHEDD = 6, DRAINCLASS = 7,
        FLUSH = 8, SUSPEND = 10, RESUME = 11, RESUMESTARTD = 12, RESUMESCHEDD = 13, RESUMECLASS = 14,
        CAPTURE = 15, DUMPLOGS = 19
    };

    explicit CtlParms(int type = 0) : Routed(type) {}

    int sub_type() const override { return kSubType; }
    const char* type_name() const override { return "CtlParms"; }
    static model::Fields<CtlParms> fields();

    int command = 0;
    Vector<string> classes{0, 5};
    string event_name;
};
