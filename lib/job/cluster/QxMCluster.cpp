// Multicluster records: flags under "cluster_cm_lock", members, list lookups.
#include "job/cluster/QxMCluster.h"

#include "job/cluster/QxCluster.h"
#include "stream/ValueElement.h"
#include "thread/LockGuard.h"

QxMCluster::QxMCluster() : cm_lock_(1, 0, 0, "cluster_cm_lock") {}

namespace {

using Members = AttributedList<QxMCluster, QxMClusterUsage>;

// Calls fn(member, usage) for each member in order until it answers true;
// the member it stopped at, or null.
template <class Fn>
QxMCluster* walk(const Members& m, Fn fn) {
    // Links without an element are skipped. No lock is taken, so the member list must not change
    // during a walk, and the member returned carries no new reference.
    for (const Members::Link* l = m.associations().first_link(); l; l = l->next)
        if (l->elem && fn(l->elem->object, l->elem->attribute)) return l->elem->object;
    return nullptr;
}

}  // namespace

QxMCluster::~QxMCluster() {
    // Undoes addMember entry by entry: the usage object is deleted and the member's reference
    // released. The entry for this record itself took no reference, so releasing one here would
    // count wrongly during destruction.
    while (members_.count() > 0) {
        QxMCluster* m = members_.associations().first_link()->elem->object;
        delete members_.remove(*m);
        if (m != this) m->rel_ref("virtual QxMCluster::~QxMCluster()");
    }
}

bool QxMCluster::matches(Element* key) const {
    string k;
    // A key that is null or not a string matches nothing.
    return key && key->type() == QX_STRING && key->to_string(k) == name;
}

bool QxMCluster::flagIsSet(int mask) {
    ReadGuard g(cm_lock_, __PRETTY_FUNCTION__);
    return (flags_ & mask) != 0;
}

int QxMCluster::flags() {
    ReadGuard g(cm_lock_, __PRETTY_FUNCTION__);
    return flags_;
}

void QxMCluster::setFlags(int f) {
    WriteGuard g(cm_lock_, __PRETTY_FUNCTION__);
    flags_ = f;
}

bool QxMCluster::set_cluster_up(bool up) {
    // One write lock spans reading and changing the flags, so other bits set meanwhile are not
    // lost. From 0x2, up gives 0x6 and true; a second up leaves 0x6 and answers false.
    WriteGuard g(cm_lock_, __PRETTY_FUNCTION__);
    int before = flags_;
    flags_ = up ? (flags_ | UP) : (flags_ & ~UP);
    changes_.mark(kClusterUpChange);
    return flags_ != before;
}

int QxMCluster::requestRemoteCMContact(QxMCluster*) { return 0; }

int QxMCluster::getActiveScaleAcrossClusters(ContextList<QxMCluster>& out, std::vector<string>* names) {
    int n = 0;
    walk(members_, [&](QxMCluster* m, QxMClusterUsage* u) {
        // A record fresh from QxCluster::configure has UP clear, so it is not listed until
        // set_cluster_up or setFlags sets that bit.
        if (u && u->usable && m->flagIsSet(UP)) {
            out.insert_last(m);
            if (names) names->push_back(m->name);
            ++n;
        }
        // Answering false keeps the walk going through every member.
        return false;
    });
    return n;
}

void QxMCluster::addMember(QxMCluster* c, bool usable) {
    if (!c) return;
    // A reference on itself would keep the count above zero for good, and the destructor that
    // empties the list would never run.
    if (c != this) c->get_ref("void QxMCluster::addMember(QxMCluster*, bool)");
    auto* u = new QxMClusterUsage;
    u->usable = usable;
    members_.insert_last(c, u);
}

QxMCluster* QxMCluster::getRemoteCluster(const string& n) {
    // The first member with the name wins.
    QxMCluster* m = walk(members_, [&](QxMCluster* x, QxMClusterUsage*) { return x->name == n; });
    if (m) m->get_ref(__PRETTY_FUNCTION__);
    return m;
}

QxMCluster* QxMCluster::getMainCluster() {
    QxMCluster* m = walk(members_, [](QxMCluster* x, QxMClusterUsage*) { return x->flagIsSet(MAIN); });
    if (m) m->get_ref(__PRETTY_FUNCTION__);
    return m;
}

model::Fields<QxMCluster> QxMCluster::fields() {
    using C = QxMCluster;
    static const model::Field<C> k[] = {
        model::value<&C::name>(kName, "Name"),
        model::accessor<C, int, &C::flags_value, &C::set_flags_value>(kFlags, "Flags"),
        model::value<&C::cm_host>(kCmHost, "CmHost"),
        model::value<&C::inbound_schedds>(kInboundSchedds, "InboundSchedds"),
        model::value<&C::outbound_schedds>(kOutboundSchedds, "OutboundSchedds"),
    };
    return k;
}

QxMCluster* ContextListTraits<QxMCluster>::locate(Element* key) {
    string name;
    if (!key || key->type() != QX_STRING) return nullptr;
    key->to_string(name);
    // The result comes with a reference from getRemoteCluster, or is null when the process has no
    // such cluster.
    return QxCluster::locateCluster(name);
}
