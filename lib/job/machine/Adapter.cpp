// Adapters: field tables and display texts.
#include "job/machine/Adapter.h"

#include "thread/LockGuard.h"

model::Fields<QxAdapter> QxAdapter::fields() {
    using A = QxAdapter;
    static const model::Field<A> k[] = {
        model::value<&A::name>(kName, "Name"),
        model::value<&A::interface_address>(kInterfaceAddress, "InterfaceAddress"),
        model::value<&A::network_type>(kNetworkType, "NetworkType"),
        model::value<&A::kind, 0>(kKind, "Kind"),
        model::value<&A::state, DOWN, UP>(kState, "State"),
    };
    return k;
}

string& QxAdapter::format(string& text, int) const {
    text = string::format("%s(%s,%s,%s)", name.c_str(), network_type.c_str(), interface_address.c_str(),
                          state == UP ? "READY" : "DOWN");
    return text;
}

model::Fields<QxSwitchAdapter> QxSwitchAdapter::fields() {
    using A = QxSwitchAdapter;
    static const model::Field<A> k[] = {
        model::value<&A::network_id>(kNetworkId, "NetworkId"),
        model::value<&A::total_windows, 0>(kTotalWindows, "TotalWindows"),
        model::value<&A::free_windows, 0>(kFreeWindows, "FreeWindows"),
        model::value<&A::connectivity>(kConnectivity, "Connectivity"),
    };
    return k;
}

string& QxSwitchAdapter::format(string& text, int) const {
    text = string::format("%s(%s,%s,%s,%d/%d windows,network %llu)", name.c_str(), network_type.c_str(),
                          interface_address.c_str(), state == UP ? "READY" : "DOWN", free_windows, total_windows,
                          network_id);
    return text;
}

model::Fields<QxAggregateAdapter> QxAggregateAdapter::fields() {
    static const model::Field<QxAggregateAdapter> k[] = {
        model::list<&QxAggregateAdapter::members>(kMembers, "Members"),
    };
    return k;
}

void QxWindowIds::setConsiderFlag(bool on) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    consider_ = on;
}

bool QxWindowIds::considerFlag() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return consider_;
}
