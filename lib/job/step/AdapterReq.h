// AdapterReq and QxNetworkUsage: what a step asks of the networks and what it uses of them.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

// One network request of a step ("sn_all" names any network).
class AdapterReq : public model::Routed<AdapterReq, Context> {
public:
    enum Spec : int { kName = 18001, kComm, kSharing, kSubsystem, kCommLevel, kInstances };
    enum Sharing : int { SHARED = 0, STEP_SHARED = 1, NOT_SHARED = 2 };
    enum Subsystem : int { IP = 0, US = 1 };
    enum CommLevel : int { LOW = 0, AVERAGE = 1, HIGH = 2 };

    int sub_type() const override { return QX_ADAPTER_REQ; }
    const char* type_name() const override { return "AdapterReq"; }
    static model::Fields<AdapterReq> fields();

    string name;
    string comm;   // the communication protocol
    int sharing = SHARED;
    int subsystem = IP;
    int comm_level = LOW;
    int instances = 1;
};

// One network a step uses, as the negotiator assigned it.
class QxNetworkUsage : public model::Routed<QxNetworkUsage, Context> {
public:
    enum Spec : int {
        kNetwork = 18101, kProtocol, kInstances, kExclusive, kNetworkId, kWindowsPerInstance, kSpare,
        kRequirementIndex, kIpOnly, kNetworkKind
    };
    enum Kind : int { SWITCH = 0, IP = 1, MULTILINK = 2 };
    // Network id 0 names any switch network; all bits set names none.
    static constexpr unsigned long long ANY_NETWORK = 0;
    static constexpr unsigned long long NO_NETWORK = ~0ull;

    int sub_type() const override { return QX_NETWORK_USAGE; }
    const char* type_name() const override { return "QxNetworkUsage"; }
    static model::Fields<QxNetworkUsage> fields();

    // The list operations of ContextList<QxNetworkUsage>; usages never match.
    Element* key() { return Element::allocate_string(network); }
    bool matches(Element*) { return false; }
    bool enableRoute() { return true; }

    // Whether the usage holds adapter windows.
    bool takesWindows() const { return ip_only != 1 && network_id != NO_NETWORK; }
    // The windows it holds per task.
    int windowsPerTask() const { return windows_per_instance * instances; }
    // One line for the traces.
    string to_string() const;

    string network;   // the requirement's network name
    string protocol;
    int instances = 1;
    int exclusive = 0;
    unsigned long long network_id = ANY_NETWORK;
    int windows_per_instance = 0;
    int spare = 0;
    int requirement_index = 0;
    int ip_only = 0;
    int network_kind = SWITCH;
};
