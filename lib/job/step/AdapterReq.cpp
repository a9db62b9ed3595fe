// Network requests and usages: field tables.
#include "job/step/AdapterReq.h"

model::Fields<AdapterReq> AdapterReq::fields() {
    using A = AdapterReq;
    static const model::Field<A> k[] = {
        model::value<&A::name>(kName, "Name"),
        model::value<&A::comm>(kComm, "Comm"),
        model::value<&A::sharing, SHARED, NOT_SHARED>(kSharing, "Sharing"),
        model::value<&A::subsystem, IP, US>(kSubsystem, "Subsystem"),
        model::value<&A::comm_level, LOW, HIGH>(kCommLevel, "CommLevel"),
        model::value<&A::instances, 0>(kInstances, "Instances"),
    };
    return k;
}

model::Fields<QxNetworkUsage> QxNetworkUsage::fields() {
    using U = QxNetworkUsage;
    static const model::Field<U> k[] = {
        model::value<&U::network>(kNetwork, "Network"),
        model::value<&U::protocol>(kProtocol, "Protocol"),
        model::value<&U::instances, 0>(kInstances, "Instances"),
        model::value<&U::exclusive, 0, 1>(kExclusive, "Exclusive"),
    };
    return k;
}
