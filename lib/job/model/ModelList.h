// ModelList<T>: a model object's list of the contexts it owns or counts.
#pragma once

#include "util/UiList.h"

// A UiList whose owner answers for its elements: an owning list deletes an
// element when it leaves, a counting list takes one reference (with the
// list's label) when an element joins and gives it back when it leaves.
// Walk it with the UiList cursor operations; unlinking through those hands
// the element to the caller without a release. A subclass that overrides
// the actions clears the list in its own destructor. No lock: the owning
// object guards it.
template <class T>
class ModelList : public UiList<T> {
public:
    enum Mode { Owning, Counting };

    explicit ModelList(Mode mode = Owning, const char* label = "") : mode_(mode), label_(label) {}
    ~ModelList() override { clear(); }

    Mode mode() const { return mode_; }
    int size() const { return this->count; }

    // Appends a non-null element.
    void append(T* e) {
        this->insert_last(e);
        actionOnInsert(e);
        if (mode_ == Counting) e->get_ref(label_);
    }
    // Takes every element out and releases or deletes it.
    void clear() {
        while (this->count > 0) {
            T* e = this->delete_first();
            if (e) release(e);
        }
    }
    // Takes the first link holding `e` out and releases or deletes `e`;
    // false when the list does not hold it.
    bool remove(T* e) {
        typename UiList<T>::cursor_t c = nullptr;
        if (!e || !this->delete_elem(e, c)) return false;
        release(e);
        return true;
    }
    // The element at position i (0 first), or null.
    T* at(int i) const {
        typename UiList<T>::cursor_t c = nullptr;
        for (T* x = this->next(c); x; x = this->next(c))
            if (i-- == 0) return x;
        return nullptr;
    }

protected:
    virtual void actionOnInsert(T*) {}
    virtual void actionOnDelete(T*) {}

private:
    void release(T* e) {
        actionOnDelete(e);
        if (mode_ == Counting)
            e->rel_ref(label_);
        else
            delete e;
    }

    Mode mode_;
    const char* label_;
};
