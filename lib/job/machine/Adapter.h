// QxAdapter, QxSwitchAdapter, QxAggregateAdapter and QxWindowIds: a machine's network adapters.
#pragma once

#include <cstdint>
#include <vector>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "thread/Semaphore.h"

// A network adapter. isType answers the adapter type test: true for the
// class's own sub-type and for the extra kind the adapter reports (the
// InfiniBand kinds 144 and 145, kind 70 for adapters that carry no fabric
// connection, ...; 0 for none).
class QxAdapter : public model::Routed<QxAdapter, Context> {
public:
    enum Spec : int { kName = 26001, kInterfaceAddress, kNetworkType, kKind, kState };
    enum State : int { DOWN = 0, UP = 1 };

    int sub_type() const override { return QX_ADAPTER; }
    const char* type_name() const override { return "QxAdapter"; }
    static model::Fields<QxAdapter> fields();

    virtual bool isType(int type) const { return type == sub_type() || (kind != 0 && type == kind); }
    // Replaces text with the adapter's display text; returns text.
    virtual string& format(string& text, int) const;

    string name;
    string interface_address;
    string network_type = "ethernet";
    int kind = 0;
    int state = UP;
};

// An adapter on a switch fabric: its network id, window counts and the
// state of its fabric connections.
class QxSwitchAdapter : public model::Routed<QxSwitchAdapter, QxAdapter> {
public:
    enum Spec : int { kNetworkId = 26101, kTotalWindows, kFreeWindows, kConnectivity };

    int sub_type() const override { return QX_SWITCH_ADAPTER; }
    const char* type_name() const override { return "QxSwitchAdapter"; }
    int verify_content() override { return free_windows <= total_windows; }
    static model::Fields<QxSwitchAdapter> fields();

    // Up: the adapter can carry a step's windows.
    bool isReady() const { return state == UP; }
    // Whether windows of suspended steps on this adapter may be lent to
    // other steps: it must be ready and have windows.
    bool isWindowPreemptable() const { return isReady() && total_windows > 0; }
    int connectivityCount() const { return connectivity.size(); }
    // True when connectivity entry i says connected (non-zero).
    bool isConnected(int i) const { return i >= 0 && i < connectivity.size() && connectivity[i] != 0; }
    string& format(string& text, int) const override;

    unsigned long long network_id = 0;
    int total_windows = 0;
    int free_windows = 0;
    Vector<int> connectivity{0, 5};
};

// An adapter made of member switch adapters (owned); type 95.
class QxAggregateAdapter : public model::Routed<QxAggregateAdapter, QxAdapter> {
public:
    enum Spec : int { kMembers = 26201 };

    int sub_type() const override { return QX_AGGREGATE_ADAPTER; }
    const char* type_name() const override { return "QxAggregateAdapter"; }
    static model::Fields<QxAggregateAdapter> fields();

    ModelList<QxSwitchAdapter> members;
};

// The window bookkeeping of one switch adapter: which windows the
// scheduler may consider, the windows of suspended steps that are free for
// others, the need a preemptor still has while its record is made, and for
// each preempting step how many windows of which preempted step it uses
// (steps named by their ids). Every member is guarded by "Adapter Window
// List".
class QxWindowIds {
public:
    QxWindowIds() : lock_(1, 0, 0, "Adapter Window List") {}

    void setConsiderFlag(bool on);
    bool considerFlag();

    int freePreemptedWindowCount();
    void addFreePreemptedWindowCount(int n);
    // Lowers the free preempted count by n.
    void preemptedStepStart(int n);
    int pendingNeed();
    void addPendingNeed(int n);
    // When the need is below 0 the surplus goes to the free preempted count;
    // the need is then 0.
    void settlePendingNeed();

    // Windows that the preempting step uses from the steps it preempted.
    int getUsingPreemptedWindowCount(const string& preemptor);
    // Windows of `step` that `preemptor` uses.
    int getPreemptingUsingPreemptedWindowCount(const string& preemptor, const string& step);
    void setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& step, int n);
    // Drops the preempting step's list.
    void removePreemptingStep(const string& preemptor);
    // Drops `step` from its preemptor's list.
    void removePreemptingWindowElement(const string& preemptor, const string& step);
    // `step`, used by `preemptor`, ends: up to n windows that `step` used of
    // its own preempted steps are used by `preemptor` instead; the rest of
    // its list and its entry in the preemptor's list go.
    void transferPreemptingWindowList(const string& preemptor, const string& step, int n);
    // The counts and lists, one line.
    string printInfo();

private:
    struct Use {
        string step;
        int windows;
    };
    struct Preempting {
        string preemptor;
        std::vector<Use> uses;
    };
    Preempting* find(const string& preemptor);

    bool consider_ = false;
    int free_preempted_ = 0;
    int pending_need_ = 0;
    std::vector<Preempting> preempting_;
    Semaphore lock_;
};
