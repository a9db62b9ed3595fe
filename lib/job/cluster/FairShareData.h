// FairShareData and FairShareHashtable: fair-share entries and the table that holds them.
#pragma once

#include <vector>

#include <cstdint>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"

// One entry: what a user or group used of its CPU and Torrix shares, as of
// its time stamp. Reference counted with the "+REF(FAIRSHARE)" traces,
// labelled by the entry's name.
class FairShareData : public model::Routed<FairShareData, Context> {
public:
    enum Spec : int { kKey = 78001, kCpu, kZbu, kTimeStamp, kName };

    FairShareData() = default;
    FairShareData(const string& key_text, const string& entry_name) : key_name(key_text), name(entry_name) {}

    int sub_type() const override { return QX_FAIRSHARE_DATA; }
    const char* type_name() const override { return "FairShareData"; }
    static model::Fields<FairShareData> fields();

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    Element* key() const { return Element::allocate_string(key_name); }
    bool matches(Element*) const { return false; }
    bool enableRoute() const { return true; }

    // Writes the entry with mask (0, 0x20); `label` names the caller (its
    // own full name when null).
    void printData(const char* label = nullptr);

    string key_name;        // the context's name text
    double cpu_share = 0;   // used CPU share
    double zb_share = 0;    // used Torrix share
    int64_t time_stamp = 0;
    string name;
};

// Entries by key, each held with one reference, under the table's lock.
class FairShareHashtable {
public:
    explicit FairShareHashtable(const char* name);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    const string& name() const { return name_; }
    // Adds or replaces the entry of e's key; the table takes a reference.
    void insert(FairShareData* e);
    // The entry of that key with a reference for the caller, or null.
    FairShareData* find(const string& key);
    bool erase(const string& key);
    int size();
    void clear();
    // Every entry in bucket order, each with a reference for the caller
    // (release with rel_ref); taken under the table's read lock, which is
    // free again when the caller works on them.
    std::vector<FairShareData*> entries();

private:
    void clear_locked();

    string name_;
    Hashtable<string, FairShareData*> table_;
    Semaphore lock_;
};
