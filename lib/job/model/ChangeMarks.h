// ChangeMarks: which routable fields of a model object changed since the marks were cleared.
#pragma once

#include "job/model/BitVector.h"

// A setter with change number S marks bit S - B - 1, where B is the base
// number, when that bit lies inside the vector; other numbers mark nothing.
// Guarded by the owner's lock.
class ChangeMarks {
public:
    ChangeMarks(int base, int size) : base_(base), bits_(size) {}

    void mark(int change_number) { bits_.set(change_number - base_ - 1); }
    bool is_marked(int change_number) const { return bits_.test(change_number - base_ - 1); }
    void clear_all() { bits_.set_all(false); }
    int count() const { return bits_.count(); }

    int base() const { return base_; }
    void set_base(int base) { base_ = base; }
    const BitVector& bits() const { return bits_; }
    BitVector& bits() { return bits_; }

private:
    int base_;
    BitVector bits_;
};
