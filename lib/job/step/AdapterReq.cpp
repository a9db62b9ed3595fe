// Network requests and usages: field tables.
#include "job/step/AdapterReq.h"

// Describes how network requests and network usages are laid out for routing: each table pairs a
// member with its numeric id and a printable name, and some entries also carry bounds. The tables
// are static, so they are built on the first call and outlive it. QxNetworkUsage also has a
// one-line text form for the traces.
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
    // Bounds are given as lowest and highest value: SWITCH, MULTILINK spans 0 to 2 and so takes in
    // IP, while instances has only the lower bound 0.
    static const model::Field<U> k[] = {
        model::value<&U::network>(kNetwork, "Network"),
        model::value<&U::protocol>(kProtocol, "Protocol"),
        model::value<&U::instances, 0>(kInstances, "Instances"),
        model::value<&U::exclusive, 0, 1>(kExclusive, "Exclusive"),
        model::value<&U::network_id>(kNetworkId, "NetworkId"),
        model::value<&U::windows_per_instance, 0, 65535>(kWindowsPerInstance, "WindowsPerInstance"),
        model::value<&U::spare, 0, 65535>(kSpare, "Spare"),
        model::value<&U::requirement_index, 0>(kRequirementIndex, "RequirementIndex"),
        model::value<&U::ip_only, 0, 1>(kIpOnly, "IpOnly"),
        model::value<&U::network_kind, SWITCH, MULTILINK>(kNetworkKind, "NetworkKind"),
    };
    return k;
}

string QxNetworkUsage::to_string() const {
    // Indexed by network_kind, so the order must follow enum Kind: 0 switch, 1 ip, 2 multilink.
    static const char* const kinds[] = {"switch", "ip", "multilink"};
    // The range test comes before the lookup because network_kind is a plain int; a 3 or a -1
    // prints as "unknown" instead of indexing outside the array.
    const char* kind = network_kind >= SWITCH && network_kind <= MULTILINK ? kinds[network_kind] : "unknown";
    return string::format(
        "network %s, id %llu, kind %s, protocol %s, %s, windows per instance %d, instances %d, exclusive %d, "
        "requirement %d",
        network.c_str(), network_id, kind, protocol.c_str(), ip_only == 1 ? "IP" : "US", windows_per_instance,
        instances, exclusive, requirement_index);
}
