// Fair-share entries: field table, reference traces, the entry table.
#include "job/cluster/FairShareData.h"

#include <ctime>

#include "job/model/LockTrace.h"
#include "log/Log.h"

model::Fields<FairShareData> FairShareData::fields() {
    using F = FairShareData;
    static const model::Field<F> k[] = {
        model::value<&F::key_name>(kKey, "Key"),
        model::value<&F::cpu_share>(kCpu, "Cpu"),
        model::value<&F::zb_share>(kZbu, "Zbu"),
        model::value<&F::time_stamp>(kTimeStamp, "TimeStamp"),
        model::value<&F::name>(kName, "Name"),
    };
    return k;
}

int FairShareData::get_ref(const char* label) {
    string copy = name;
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "+REF(FAIRSHARE): %s: count incremented to %d, label %s.\n", copy.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int FairShareData::rel_ref(const char* label) {
    string copy = name;
    int n = Context::rel_ref(label);   // may delete this entry
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "-REF(FAIRSHARE): %s: count decremented to %d, label %s.\n", copy.c_str(), n,
                 label ? label : "NULL");
    return n;
}

void FairShareData::printData(const char* label) {
    if (!dprintf_flag_is_set(0, D2_FAIRSHARE)) return;
    time_t t = static_cast<time_t>(time_stamp);
    struct tm tmv;
    char when[64] = "";
    if (localtime_r(&t, &tmv)) strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &tmv);
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Zbu: %lf, Time Stamp: %d(%s)\n",
             label ? label : __PRETTY_FUNCTION__, name.c_str(), cpu_share, zb_share, static_cast<int>(time_stamp),
             when);
}

FairShareHashtable::FairShareHashtable(const char* name)
    : name_(name ? name : "NewTable"), table_(19, 0.75f), lock_(1, 0, 0) {
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", name_.c_str());
}

FairShareHashtable::~FairShareHashtable() {
    string label = name_ + " Destructor";
    NamedWriteGuard g(lock_, label.c_str(), name_.c_str());
    clear_locked();
}

void FairShareHashtable::insert(FairShareData* e) {
    if (!e) return;
    e->get_ref(__PRETTY_FUNCTION__);
    FairShareData* old = nullptr;
    {
        NamedWriteGuard g(lock_, __PRETTY_FUNCTION__, name_.c_str());
        if (FairShareData** p = table_.find(e->key_name)) old = *p;
        table_.insert(e->key_name, e);
    }
    if (old) old->rel_ref(__PRETTY_FUNCTION__);
}

FairShareData* FairShareHashtable::find(const string& key) {
    NamedReadGuard g(lock_, __PRETTY_FUNCTION__, name_.c_str());
    FairShareData** p = table_.find(key);
    if (!p) return nullptr;
    (*p)->get_ref(__PRETTY_FUNCTION__);
    return *p;
}

bool FairShareHashtable::erase(const string& key) {
    FairShareData* old = nullptr;
    {
        NamedWriteGuard g(lock_, __PRETTY_FUNCTION__, name_.c_str());
        FairShareData** p = table_.find(key);
        if (!p) return false;
        old = *p;
        table_.erase(key);
    }
    old->rel_ref(__PRETTY_FUNCTION__);
    return true;
}

int FairShareHashtable::size() {
    NamedReadGuard g(lock_, __PRETTY_FUNCTION__, name_.c_str());
    return static_cast<int>(table_.size());
}

std::vector<FairShareData*> FairShareHashtable::entries() {
    std::vector<FairShareData*> out;
    NamedReadGuard g(lock_, __PRETTY_FUNCTION__, name_.c_str());
    for (auto it = table_.begin(); it != table_.end(); ++it) {
        it->value->get_ref(__PRETTY_FUNCTION__);
        out.push_back(it->value);
    }
    return out;
}

void FairShareHashtable::clear() {
    NamedWriteGuard g(lock_, __PRETTY_FUNCTION__, name_.c_str());
    clear_locked();
}

// Caller holds the table's lock for write.
void FairShareHashtable::clear_locked() {
    for (auto it = table_.begin(); it != table_.end(); ++it) it->value->rel_ref(__PRETTY_FUNCTION__);
    while (table_.size() > 0) {
        string k = table_.begin()->key;
        table_.erase(k);
    }
}
