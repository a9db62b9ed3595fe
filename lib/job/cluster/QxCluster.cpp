// The cluster object: the process's cluster, its multicluster record and network ids.
#include "job/cluster/QxCluster.h"

#include "thread/LockGuard.h"
#include "util/CString.h"

#include <mutex>
#include <set>

#include "config/ClusterConfig.h"
#include "config/ConfiguredMachineList.h"
#include "config/Expression.h"
#include "job/model/LockTrace.h"
#include "stream/Ref.h"

namespace {

// The reference setThisCluster holds; guarded by the Configuration lock
// (like QxConfig::this_cluster itself), and by this lock besides.
std::mutex g_installed_lock;
// Kept apart from QxConfig::this_cluster so that setThisCluster gives back only a reference it
// took itself, whatever object that pointer names by then.
QxCluster* g_installed = nullptr;

}  // namespace

QxCluster::QxCluster() : network_lock_(1, 0, 0), mcluster_lock_(1, 0, 0) {}

// Gives back the one reference setMCluster took. The record can outlive this object while a caller
// of getMCluster still holds it.
QxCluster::~QxCluster() {
    if (mcluster_) mcluster_->rel_ref("virtual QxCluster::~QxCluster()");
}

QxCluster* QxCluster::thisCluster() {
    QxClusterConfig* c = QxConfig::this_cluster;
    return c ? c->asCluster() : nullptr;
}

void QxCluster::setThisCluster(QxCluster* c) {
    // The new reference is taken before the old one is released, so installing the cluster that is
    // already installed cannot drop its count to zero in between.
    if (c) c->get_ref("static void QxCluster::setThisCluster(QxCluster*)");
    QxCluster* old;
    {
        std::lock_guard<std::mutex> g(g_installed_lock);
        old = g_installed;
        g_installed = c;
        QxConfig::this_cluster = c;
    }
    // Released after the lock's scope has ended: if this was the last reference, the destructor
    // runs without g_installed_lock held.
    if (old) old->rel_ref("static void QxCluster::setThisCluster(QxCluster*)");
}

QxMCluster* QxCluster::locateCluster(const string& n) {
    // The held reference keeps the process's cluster alive during the search, even if another one
    // is installed meanwhile. The record returned carries a reference of its own, so it stays
    // valid after this one is dropped.
    Ref<QxClusterConfig> held =
        QxClusterConfig::hold_this_cluster("static QxMCluster* QxCluster::locateCluster(const string&)");
    auto* self = dynamic_cast<QxCluster*>(held.get());
    return self ? self->getRemoteCluster(n) : nullptr;
}

int QxCluster::refresh(QxConfig* from) {
    // When the base refresh answers 0, configure is skipped and everything derived from the
    // earlier configuration stays as it was.
    if (!QxClusterConfig::refresh(from)) return 0;
    // Passing the object snapshot() answers matters: configure_machines compares addresses with
    // its own snapshot, and on a match puts off building the machine lists.
    configure(*snapshot());
    return 1;
}

QxMCluster* QxCluster::getMCluster() {
    ReadGuard g(mcluster_lock_, __PRETTY_FUNCTION__);
    QxMCluster* m = mcluster_;
    // The reference must be taken while the read lock is held. Otherwise setMCluster could swap
    // the record out and release the last reference between reading the pointer and counting it.
    if (m) m->get_ref(__PRETTY_FUNCTION__);
    return m;
}

void QxCluster::setMCluster(QxMCluster* m) {
    // Same order as in setThisCluster: count the new record first, swap under the lock, release
    // the old one last. Setting the same record again is therefore harmless, and a record's
    // destructor never runs under mcluster_lock_.
    if (m) m->get_ref(__PRETTY_FUNCTION__);
    QxMCluster* old;
    {
        WriteGuard g(mcluster_lock_, __PRETTY_FUNCTION__);
        old = mcluster_;
        mcluster_ = m;
    }
    if (old) old->rel_ref(__PRETTY_FUNCTION__);
}

QxMCluster* QxCluster::getMainCluster() {
    QxMCluster* own = getMCluster();
    if (!own) return nullptr;
    // When the own record is MAIN, the reference getMCluster took passes straight to the caller.
    // Otherwise the member search takes a new one on what it finds, and the reference on the own
    // record is given back below; the result is null when no member is MAIN.
    QxMCluster* main = own->flagIsSet(QxMCluster::MAIN) ? own : own->getMainCluster();
    if (main == own) return own;
    own->rel_ref(__PRETTY_FUNCTION__);
    return main;
}

QxMCluster* QxCluster::getRemoteCluster(const string& n) {
    QxMCluster* own = getMCluster();
    if (!own) return nullptr;
    QxMCluster* found = own->getRemoteCluster(n);
    own->rel_ref(__PRETTY_FUNCTION__);
    return found;
}

bool QxCluster::isScaleAcrossMain() {
    if (!multicluster) return false;
    QxMCluster* m = getMCluster();
    if (!m) return false;
    // Flags are read once into a local, so the record can be released before they are tested.
    int f = m->flags();
    m->rel_ref("Boolean QxCluster::isScaleAcrossMain()");
    return (f & QxMCluster::MAIN) != 0;
}

bool QxCluster::isScaleAcrossLocal() {
    if (!multicluster) return false;
    QxMCluster* m = getMCluster();
    if (!m) return false;
    int f = m->flags();
    m->rel_ref("Boolean QxCluster::isScaleAcrossLocal()");
    // MAIN outranks LOCAL: flags 0x2 or 0x6 answer true, 0x3 answers false because the MAIN bit is
    // set.
    return !(f & QxMCluster::MAIN) && (f & QxMCluster::LOCAL);
}

void QxCluster::get_networkid_list_copy(Vector<unsigned long long>& out) {
    NamedReadGuard g(network_lock_, __PRETTY_FUNCTION__, __PRETTY_FUNCTION__);
    if (network_ids_.size() > 0) out = network_ids_;
}

void QxCluster::set_networkid_list(const Vector<unsigned long long>& ids) {
    NamedWriteGuard g(network_lock_, __PRETTY_FUNCTION__, __PRETTY_FUNCTION__);
    network_ids_ = ids;
}

int QxCluster::requestRemoteCMContact(QxMCluster* cluster) {
    // The read lock is held for the whole forwarded call, which keeps the record in place without
    // a reference. A setMCluster from another thread waits until the call returns, so an override
    // that takes long delays it.
    NamedReadGuard g(mcluster_lock_, __PRETTY_FUNCTION__, __PRETTY_FUNCTION__);
    return mcluster_ ? mcluster_->requestRemoteCMContact(cluster) : 0;
}

int QxCluster::getActiveScaleAcrossClusters(ContextList<QxMCluster>& out, std::vector<string>* names) {
    // Locks nest here: mcluster_lock_ is held while the record reads each usable member's flags
    // under that member's cluster_cm_lock. Code holding a cluster_cm_lock must not ask for
    // mcluster_lock_ for write.
    NamedReadGuard g(mcluster_lock_, __PRETTY_FUNCTION__, __PRETTY_FUNCTION__);
    return mcluster_ ? mcluster_->getActiveScaleAcrossClusters(out, names) : 0;
}

// Builds the new list in `fresh` and reuses the existing QxResource for a name that is still
// configured, so its amount in use survives. If "lic" had total 10 with 3 used and is now
// configured with 20, the same object goes on with total 20 and 3 still used.
void QxCluster::configure_floating(const ClusterConfig& cfg) {
    const std::vector<string>& by = cfg.get_list("SCHEDULE_BY_RESOURCES");
    QxResourceList fresh;
    for (const ConsumableResource& c : cfg.value("FLOATING_RESOURCES").as_resources()) {
        // The first entry for a name wins; a later duplicate is ignored, its amount included.
        if (fresh.find(c.name.c_str()) != nullptr) continue;
        QxResource* r = nullptr;
        UiLink<QxResource>* cur = nullptr;
        for (QxResource* o = floating_resources.getFirstResource(cur); o; o = floating_resources.getNextResource(cur))
            if (strcasecmpx(o->name.c_str(), c.name.c_str()) == 0) {
                r = o;
                break;
            }
        if (r != nullptr) {
            UiLink<QxResource>* at = nullptr;
            // It has to leave the old list before it joins `fresh`, since the clear() below must
            // not touch a resource that is being kept.
            floating_resources.delete_elem(r, at);   // unlinked, not deleted
        }
        if (r == nullptr) r = new QxResource(c.name, 0);
        r->total = c.value;
        // The mark is cleared before the names are compared, so a resource dropped from
        // SCHEDULE_BY_RESOURCES loses it on a re-read.
        r->flags &= ~QxResource::SCHEDULED_BY;
        for (const string& b : by)
            if (strcasecmpx(b.c_str(), r->name.c_str()) == 0) r->flags |= QxResource::SCHEDULED_BY;
        r->recompute();
        fresh.append(r);
    }
    // What is left by now are the resources the configuration no longer names. The kept and new
    // ones then move back one by one from the front, which preserves the configured order.
    floating_resources.clear();
    while (fresh.size() > 0) floating_resources.append(fresh.delete_first());
}

// The cluster's fabrics: the network ids its adapter stanzas give, each once, in ascending order.
void QxCluster::configure_networks(const ClusterConfig& cfg) {
    // The set gives both the order and the uniqueness: adapters with ids 7, 3, 7 and 0 yield 3, 7.
    // An id of zero or below, or a stanza that is not found, adds nothing.
    std::set<unsigned long long> ids;
    for (const string& n : cfg.stanza_names(StanzaKind::Adapter)) {
        StanzaRef st = cfg.find_stanza(n.c_str(), StanzaKind::Adapter, __PRETTY_FUNCTION__);
        if (st && st->get_int("network_id") > 0) ids.insert(static_cast<unsigned long long>(st->get_int("network_id")));
    }
    Vector<unsigned long long> list(0, 5);
    for (unsigned long long id : ids) list.insert(id);
    set_networkid_list(list);
}

// The copies are built before floating_mu_ is taken, so a reader on the wire waits only for the
// exchange of the lists. Reading floating_resources itself relies on the caller's lock.
void QxCluster::publish_floating() {
    QxResourceList shown;
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = floating_resources.getFirstResource(c); r; r = floating_resources.getNextResource(c)) {
        auto* copy = new QxResource(r->name, r->total);
        copy->used = r->used;
        copy->flags = r->flags;
        shown.append(copy);
    }
    std::lock_guard<std::mutex> g(floating_mu_);
    floating_amounts.clear();
    floating_amounts.transfer(shown);
}

int QxCluster::route_floating(QxCluster& c, QxStream& s) {
    static constexpr model::Field<QxCluster> kList =
        model::list<&QxCluster::floating_amounts>(kFloatingResources, "FloatingResources");
    // Covers encoding and decoding alike, because both work directly on floating_amounts. The lock
    // is held while the stream is read or written, so publish_floating can wait here for a slow
    // peer.
    std::lock_guard<std::mutex> g(c.floating_mu_);
    return kList.payload(c, s);
}

// The installed configuration is kept until the lists are asked for: only
// a cluster listing reads them, and a command's start must not walk every
// machine stanza for it. Another configuration's lists are made at once.
void QxCluster::configure_machines(const ClusterConfig& cfg) {
    std::shared_ptr<const ClusterConfig> installed = snapshot();
    std::lock_guard<std::mutex> g(machines_lock_);
    // The lists count as known even when they are not built yet, so readers must call
    // fill_configured_machines first. machines_configured_ is never cleared, and from here on
    // decoded lists are ignored.
    machines_known_ = machines_configured_ = true;
    machines_from_.reset();
    // Only the installed object can be kept for later, because the shared pointer keeps it alive.
    // Any other cfg is a plain reference that may be gone after this call, so its lists are made
    // now.
    if (installed.get() == &cfg)
        machines_from_ = std::move(installed);
    else
        fill_machines(cfg);
}

// The list the configuration came with, else (a configuration read with
// every machine stanza) the stanzas' own: what the local qxstatus compares with.
void QxCluster::fill_machines(const ClusterConfig& cfg) {
    const ConfiguredMachineList* listed = cfg.machine_list();
    // Declared outside the branch because `listed` may point to it through the loop below.
    ConfiguredMachineList own;
    if (!listed) {
        own = ConfiguredMachineList::of(cfg);
        listed = &own;
    }
    Vector<string> machines(0, 5), submit_only(0, 5);
    for (const ConfiguredMachineList::Entry& m : listed->entries()) {
        machines.insert(m.name);
        // A submit-only machine appears in both lists; the second is a subset of the first.
        if (m.submit_only()) submit_only.insert(m.name);
    }
    machine_list_ = machines;
    submit_only_ = submit_only;
}

void QxCluster::fill_configured_machines() {
    // Null means the lists are already made or came from elsewhere. Resetting the pointer after
    // the fill makes the walk happen once per configuration and lets go of the snapshot. The
    // caller holds machines_lock_.
    if (!machines_from_) return;
    fill_machines(*machines_from_);
    machines_from_.reset();
}

void QxCluster::set_machine_lists(const Vector<string>& machines, const Vector<string>& submit_only) {
    std::lock_guard<std::mutex> g(machines_lock_);
    // Drops a pending configuration; otherwise the next read would fill the lists from it and
    // overwrite the ones set here.
    machines_from_.reset();
    machine_list_ = machines;
    submit_only_ = submit_only;
    machines_known_ = true;
}

Vector<string> QxCluster::machine_list() {
    std::lock_guard<std::mutex> g(machines_lock_);
    fill_configured_machines();
    return machine_list_;
}

Vector<string> QxCluster::submit_only_machines() {
    std::lock_guard<std::mutex> g(machines_lock_);
    fill_configured_machines();
    return submit_only_;
}

void QxCluster::configure(const ClusterConfig& cfg) {
    // Runs before publish_floating, which copies the list built here.
    configure_floating(cfg);
    publish_floating();
    configure_networks(cfg);
    configure_machines(cfg);
    multicluster = cfg.multicluster() ? 1 : 0;
    scale_across_timeout = cfg.get_int("SCALE_ACROSS_SCHEDULING_TIMEOUT");
    if (!multicluster) {
        // Outside a multicluster the record is dropped and the cluster's name is left untouched,
        // as init is called only for a local stanza below.
        setMCluster(nullptr);
        return;
    }
    std::vector<QxMCluster*> records;
    QxMCluster* own = nullptr;
    bool has_main = false;
    for (const string& n : cfg.stanza_names(StanzaKind::Cluster)) {
        if (n == "default") continue;
        StanzaRef st = cfg.get_stanza(n.c_str(), StanzaKind::Cluster, __PRETTY_FUNCTION__);
        if (!st) continue;
        auto* r = new QxMCluster;
        // This function holds one reference on each record until its last line, so records stay
        // valid whether or not they end up as members.
        r->get_ref(__PRETTY_FUNCTION__);
        r->name = n;
        for (const string& h : st->get_list("inbound_hosts")) r->inbound_schedds.insert(h);
        for (const string& h : st->get_list("outbound_hosts")) r->outbound_schedds.insert(h);
        r->cm_host = st->get_string("central_manager");
        if (st->get_bool("main_scale_across_cluster")) {
            r->setFlags(QxMCluster::MAIN);
            has_main = true;
        }
        if (st->get_bool("local")) own = r;
        // Another cluster that takes scale-across jobs is a local one to send them to.
        else if (!r->flagIsSet(QxMCluster::MAIN) && st->get_bool("allow_scale_across_jobs"))
            r->setFlags(r->flags() | QxMCluster::LOCAL);
        records.push_back(r);
    }
    if (own) {
        init(own->name);
        // Has to wait until every stanza is read, since the main cluster may come after the local
        // one. With A local and B main, A ends with LOCAL (0x2) and B with MAIN (0x1), so
        // isScaleAcrossLocal answers true on A.
        if (has_main && !own->flagIsSet(QxMCluster::MAIN)) own->setFlags(own->flags() | QxMCluster::LOCAL);
        // The own record becomes a member of itself too. Members are added before setMCluster
        // makes the record reachable, because the member list is read without a lock.
        for (QxMCluster* r : records) own->addMember(r, true);
    }
    setMCluster(own);
    // With an own record, its members and mcluster_ now hold what is needed. Without a local
    // stanza `own` is null, the old record is removed, and these releases let go of all the new
    // ones.
    for (QxMCluster* r : records) r->rel_ref(__PRETTY_FUNCTION__);
}

// The network ids travel as a 64-bit array element, read under the network lock.
int QxCluster::route_networks(QxCluster& c, QxStream& s) {
    if (s.encoding()) {
        // Starts empty on purpose: get_networkid_list_copy leaves its argument alone for an empty
        // list, so an empty list is what gets written. Copying also keeps the network lock free
        // during the write.
        Vector<unsigned long long> copy(0, 5);
        c.get_networkid_list_copy(copy);
        return model::value_traits<Vector<unsigned long long>>::write(s, copy);
    }
    if (!s.decoding()) return 1;
    return model::read_value(s, [&](Element* e) {
        Vector<unsigned long long> ids(0, 5);
        // Decoded into a local first, so an element that cannot be converted fails the decode and
        // leaves the current ids in place.
        if (!model::value_traits<Vector<unsigned long long>>::put(e, ids, 0, 0)) return 0;
        c.set_networkid_list(ids);
        return 1;
    });
}

using TextList = model::value_traits<Vector<string>>;

int QxCluster::write_machines(QxCluster& c, QxStream& s) { return TextList::write(s, c.machine_list()); }

int QxCluster::put_machines(QxCluster& c, Element* e) {
    Vector<string> v(0, 5);
    if (!TextList::put(e, v, 0, 0)) return 0;
    std::lock_guard<std::mutex> g(c.machines_lock_);
    // The value has been read from the element and is then discarded with success, so a configured
    // cluster does not make the peer's record fail.
    if (c.machines_configured_) return 1;
    c.machine_list_ = v;
    c.machines_known_ = true;
    return 1;
}

Element* QxCluster::get_machines(QxCluster& c) {
    std::lock_guard<std::mutex> g(c.machines_lock_);
    if (!c.machines_known_) return nullptr;
    // Called directly instead of through machine_list(), which would lock the non-recursive
    // machines_lock_ a second time.
    c.fill_configured_machines();
    return TextList::get(c.machine_list_);
}

int QxCluster::write_submit_only(QxCluster& c, QxStream& s) { return TextList::write(s, c.submit_only_machines()); }

int QxCluster::put_submit_only(QxCluster& c, Element* e) {
    Vector<string> v(0, 5);
    if (!TextList::put(e, v, 0, 0)) return 0;
    std::lock_guard<std::mutex> g(c.machines_lock_);
    // machines_known_ is left alone: only the machine list decides whether get_machines has an
    // answer.
    if (!c.machines_configured_) c.submit_only_ = v;
    return 1;
}

Element* QxCluster::get_submit_only(QxCluster& c) { return TextList::get(c.submit_only_machines()); }

int QxCluster::set_name_value(QxCluster& c, const string& v) {
    // An unnamed cluster takes the name "a"; after that "a" is accepted again and "b" makes the
    // decode fail.
    if (c.name().empty()) {
        c.init(v);
        return 1;
    }
    return c.name() == v ? 1 : 0;   // a decode never renames a cluster
}

string QxCluster::machprio_value(QxCluster& c) {
    // The shared pointer keeps the expression alive while it is formatted, even if a refresh
    // replaces it.
    std::shared_ptr<const Expr> e = c.machprio_expr();
    return FormatExpression(e.get());
}

string QxCluster::sysprio_value(QxCluster& c) {
    std::shared_ptr<const Expr> e = c.sysprio_expr();
    return FormatExpression(e.get());
}

int QxCluster::scheduler_type_in_use() {
    {
        std::lock_guard<std::mutex> g(status_lock_);
        // Zero is a stored choice, so the test is for negative. The lock's scope ends before
        // scheduler_type() is asked, which keeps status_lock_ from being held with any other.
        if (scheduler_type_ >= 0) return scheduler_type_;
    }
    return scheduler_type();
}

void QxCluster::set_scheduler_type(int type) {
    std::lock_guard<std::mutex> g(status_lock_);
    // Every negative value is stored as -1, so -5 also goes back to the configured type.
    scheduler_type_ = type < 0 ? -1 : type;
}

const char* QxCluster::scheduler_type_name(int type) {
    switch (type) {
    case 1: return "BACKFILL";
    case 2: return "API";
    default: return "HOLD_AND_DEFER";
    }
}

string QxCluster::active_central_manager() {
    std::lock_guard<std::mutex> g(status_lock_);
    return active_cm_;
}

void QxCluster::set_active_central_manager(const string& name) {
    std::lock_guard<std::mutex> g(status_lock_);
    active_cm_ = name;
}

int QxCluster::set_scheduler_type_value(QxCluster& c, const int& v) {
    // Stricter than set_scheduler_type: a peer may only send 0 to 2, so a decode cannot reset the
    // cluster to its configured type.
    if (v < 0 || v > 2) return 0;
    c.set_scheduler_type(v);
    return 1;
}

int QxCluster::set_active_cm_value(QxCluster& c, const string& v) {
    c.set_active_central_manager(v);
    return 1;
}

// Setters given as leave_configured accept the decoded value and store nothing. The two machine
// lists spell out their functions because get_machines can answer null, which tells an unknown
// list from an empty one.
model::Fields<QxCluster> QxCluster::fields() {
    using C = QxCluster;
    static const model::Field<C> k[] = {
        model::accessor<C, string, &C::name_value, &C::set_name_value>(kName, "Name"),
        model::value<&C::multicluster>(kMulticluster, "Multicluster"),
        model::custom<C>(kNetworkIds, "NetworkIds", &C::route_networks),
        model::accessor<C, string, &C::machprio_value, &C::leave_configured<string>>(kMachprio, "Machprio"),
        model::accessor<C, string, &C::sysprio_value, &C::leave_configured<string>>(kSysprio, "Sysprio"),
        model::accessor<C, int, &C::max_cycle_delay_value, &C::leave_configured<int>>(kMaxCycleDelay,
                                                                                       "MaxCycleDelay"),
        model::value<&C::scale_across_timeout, 0>(kScaleAcrossTimeout, "ScaleAcrossTimeout"),
        model::accessor<C, int, &C::local_cm_polling_value, &C::leave_configured<int>>(kLocalCmPolling,
                                                                                        "LocalCmPolling"),
        model::accessor<C, int, &C::scheduler_type_value, &C::set_scheduler_type_value>(kSchedulerType,
                                                                                         "SchedulerType"),
        model::accessor<C, string, &C::active_cm_value, &C::set_active_cm_value>(kActiveCentralManager,
                                                                                  "ActiveCentralManager"),
        model::custom<C>(kFloatingResources, "FloatingResources", &C::route_floating),
        model::Field<C>{kMachineList, "MachineList", &C::write_machines, &C::put_machines, &C::get_machines, nullptr},
        model::Field<C>{kSubmitOnly, "SubmitOnly", &C::write_submit_only, &C::put_submit_only, &C::get_submit_only,
                        nullptr},
    };
    return k;
}
