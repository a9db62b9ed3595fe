// Ref<T>: holds one reference on a reference-counted object for its lifetime.
#pragma once

#include <utility>

// How a Ref takes and gives back its reference: T's own get_ref and
// rel_ref, unless T is counted by somebody else (a Counts of that kind).
template <class T>
struct OwnCounts {
    static void take(T* obj, const char* label) { obj->get_ref(label); }
    static void give(T* obj, const char* label) { obj->rel_ref(label); }
};

// The label names the holder in traces and goes to both calls (a holder
// whose two trace lines name different places gives both). Lookups that
// already took a reference for the caller hand it over with Ref::adopt.
template <class T, class Counts = OwnCounts<T>>
class Ref {
public:
    Ref() = default;
    Ref(T* obj, const char* label) : obj_(obj), label_(label) {
        if (obj_) Counts::take(obj_, label_);
    }
    Ref(T* obj, const char* take_label, const char* release_label) : obj_(obj), label_(release_label) {
        if (obj_) Counts::take(obj_, take_label);
    }
    static Ref adopt(T* obj, const char* label) {
        Ref r;
        r.obj_ = obj;
        r.label_ = label;
        return r;
    }
    ~Ref() { reset(); }
    Ref(Ref&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), label_(o.label_) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset();
            obj_ = std::exchange(o.obj_, nullptr);
            label_ = o.label_;
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* get() const { return obj_; }
    T* operator->() const { return obj_; }
    T& operator*() const { return *obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

    // Gives the reference back now (the object may be deleted by it).
    void reset() {
        if (T* o = std::exchange(obj_, nullptr)) Counts::give(o, label_);
    }
    // Gives the reference back under the label of the path that ends the
    // hold, for holders whose release line names where it happened.
    void reset(const char* release_label) {
        label_ = release_label;
        reset();
    }
    // Hands the reference to the caller, who releases it.
    T* release() { return std::exchange(obj_, nullptr); }

private:
    T* obj_ = nullptr;
    const char* label_ = "";
};
