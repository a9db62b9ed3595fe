// Daemon-control request parameters: field table.
#include "job/cluster/CtlParms.h"

model::Fields<CtlParms> CtlParms::fields() {
    using P = CtlParms;
    static const model::Field<P> k[] = {
        model::value<&P::command>(kCommand, "Command"),
        model::value<&P::classes>(kClasses, "Classes"),
        model::value<&P::event_name>(kEventName, "EventName"),
    };
    return k;
}
