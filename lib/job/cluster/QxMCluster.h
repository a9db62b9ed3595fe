// QxMCluster: one cluster of a multicluster, with its flags, change marks and member clusters.
#pragma once

#include <vector>

#include "job/model/ChangeMarks.h"
#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "stream/ContextList.h"
#include "thread/Semaphore.h"
#include "util/AttributedList.h"

class QxMCluster;

// What the own cluster's record says of one member cluster.
struct QxMClusterUsage {
    bool usable = true;   // the member may take jobs of this cluster
};

// Reference counted (no traces). "cluster_cm_lock" guards the flags; the
// member list is built by the configuration before the record is shared and
// holds one reference on each member.
class QxMCluster : public model::Routed<QxMCluster, Context> {
public:
    enum Spec : int { kName = 76001, kFlags, kCmHost, kInboundSchedds, kOutboundSchedds };
    enum Flag : int { MAIN = 0x1, LOCAL = 0x2, UP = 0x4, CONTACTED = 0x8 };
    static constexpr int kChangeBase = 76000;
    static constexpr int kClusterUpChange = 76011;

    QxMCluster();
    ~QxMCluster() override;

    int sub_type() const override { return QX_MCLUSTER; }
    const char* type_name() const override { return "QxMCluster"; }
    static model::Fields<QxMCluster> fields();

    // The list operations of ContextList<QxMCluster>: keyed by name.
    Element* key() const { return Element::allocate_string(name); }
    bool matches(Element* key) const;
    bool enableRoute() const { return true; }

    // Under "cluster_cm_lock" for read: any bit of mask set.
    bool flagIsSet(int mask);
    int flags();
    void setFlags(int flags);
    // Under "cluster_cm_lock" for write: sets or clears UP; true only when
    // the bit changed. Marks change number 76011 in both cases.
    bool set_cluster_up(bool up);

    // Asks for contact with that cluster's negotiator; the base has no
    // transport and answers 0.
    virtual int requestRemoteCMContact(QxMCluster* cluster);
    // Appends the member clusters that are usable and up (and their names
    // when `names` is given); the number appended.
    virtual int getActiveScaleAcrossClusters(ContextList<QxMCluster>& out, std::vector<string>* names);

    // Member clusters (the own record lists every cluster of the multicluster).
    void addMember(QxMCluster* c, bool usable);
    // The member of that name with a reference for the caller, or null.
    QxMCluster* getRemoteCluster(const string& name);
    // The member marked MAIN with a reference for the caller, or null.
    QxMCluster* getMainCluster();
    AttributedList<QxMCluster, QxMClusterUsage>& members() { return members_; }

    ChangeMarks& changes() { return changes_; }

    string name;
    string cm_host;                         // where the cluster's negotiator runs
    Vector<string> inbound_schedds{0, 5};
    Vector<string> outbound_schedds{0, 5};

private:
    static int flags_value(QxMCluster& c) { return c.flags(); }
    static int set_flags_value(QxMCluster& c, const int& f) {
        c.setFlags(f);
        return 1;
    }

    int flags_ = 0;
    Semaphore cm_lock_;
    ChangeMarks changes_{kChangeBase, 100};
    AttributedList<QxMCluster, QxMClusterUsage> members_;
};

class QxCluster;

// Lists of clusters with the reference flag set name clusters the process
// already knows: an unmatched key is resolved among the members of the
// process cluster's multicluster record.
template <>
struct ContextListTraits<QxMCluster> {
    static constexpr bool locates_references = true;
    static QxMCluster* locate(Element* key);
};
