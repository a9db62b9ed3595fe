// Small routable contexts that stand in for the model's list elements in tests.
#pragma once

#include <map>
#include <string>

#include "stream/Context.h"
#include "stream/ContextFactory.h"
#include "stream/ContextList.h"
#include "stream/QxStream.h"
#include "stream/ValueElement.h"
#include "support/WireItem.h"

constexpr QX_Specification kNameField = qxtest::WireItem::kName;
constexpr QX_Specification kValueField = qxtest::WireItem::kValue;
constexpr QX_Specification kInnerField = static_cast<QX_Specification>(9103);

// The wire item that counts the instances alive, can be made unroutable and
// keeps the label of its last reference call.
class FakeItem : public qxtest::WireItem {
public:
    static inline int live = 0;

    FakeItem() { ++live; }
    FakeItem(const char* n, int v) {
        name = n;
        value = v;
        ++live;
    }
    ~FakeItem() override { --live; }

    int enableRoute() override { return routable; }
    int get_ref(const char* label) override {
        last_label = label;
        return Context::get_ref(label);
    }
    int rel_ref(const char* label) override {
        last_label = label;
        return Context::rel_ref(label);
    }

    static Context* create() { return new FakeItem; }

    int routable = 1;
    std::string last_label;
};

// Another registered type, never welcome in a list of FakeItem.
class FakeOther : public Context {
public:
    static constexpr int kSubType = 9002;
    static inline int live = 0;
    FakeOther() { ++live; }
    ~FakeOther() override { --live; }
    int sub_type() const override { return kSubType; }
    static Context* create() { return new FakeOther; }
};

// Holds a list of items in both forms: a list nested inside a list element.
class FakeNode : public FakeItem {
public:
    static constexpr int kSubType = 9003;
    FakeNode() { inner.refCounting = true; }
    int sub_type() const override { return kSubType; }
    int encode(QxStream& s) override { return FakeItem::encode(s) && route_variable(s, kInnerField); }
    Element* fetch(QX_Specification field) override {
        if (field == kInnerField) return &inner;
        return FakeItem::fetch(field);
    }
    int decode(QX_Specification field, QxStream& s) override {
        if (field != kInnerField) return FakeItem::decode(field, s);
        Element* e = &inner;
        return Element::route_decode(s, e);
    }
    int routeFastPath(QxStream& s) override { return FakeItem::routeFastPath(s) && inner.routeFastPath(s); }
    static Context* create() { return new FakeNode; }

    ContextList<FakeItem> inner;
};

// Clusters resolve keys among the clusters the process holds.
class FakeCluster : public FakeItem {
public:
    static constexpr int kSubType = 9004;
    FakeCluster() = default;
    FakeCluster(const char* n, int v) : FakeItem(n, v) {}
    int sub_type() const override { return kSubType; }
    static Context* create() { return new FakeCluster; }
    // The clusters known to the process, by name (each holds a reference of the registry).
    static inline std::map<std::string, FakeCluster*> known;
};

template <>
struct ContextListTraits<FakeCluster> {
    static constexpr bool locates_references = true;
    static FakeCluster* locate(Element* key) {
        string name;
        key->to_string(name);
        auto it = FakeCluster::known.find(name.c_str());
        if (it == FakeCluster::known.end()) return nullptr;
        it->second->get_ref("locate");
        return it->second;
    }
};

inline void register_fake_types() {
    context_factory().add_context_allocator(FakeItem::kSubType, FakeItem::create);
    context_factory().add_context_allocator(FakeOther::kSubType, FakeOther::create);
    context_factory().add_context_allocator(FakeNode::kSubType, FakeNode::create);
    context_factory().add_context_allocator(FakeCluster::kSubType, FakeCluster::create);
}
