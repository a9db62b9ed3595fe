// Bodies of the virtual-space context and of ResourceAmount; included by ResourceAmount.h.
#pragma once

// Turns space numbers into stored values: an operation walks spaces in time order, looks up each
// one's storage slot in the context's order table and applies arithmetic that stops at the type's
// limits. Reads leave storage as it is, while writes may grow it and raise the process-wide change
// count. The requirement is gathered separately and reaches the amounts only through the
// ByRequirements methods, which pick adding or subtracting by connotation. Operations without
// explicit spaces take their range from the context, so currentSpace and lastSpace must be set
// before them.
inline VirtualSpaces::VirtualSpaces() : slotTimes(0, 5), vsMap(0, 5), freeSlots(0, 5) {
    slotTimes[0] = 0;
    vsMap[0] = 0;
}

// The previous context is remembered before the new one is installed, and installing comes last,
// once the table is filled. Slots {2, 0} put V0 in slot 2 and V1 in slot 0, with a count of 2.
inline ScopedVirtualSpaces::ScopedVirtualSpaces(std::initializer_list<int> slots, int current,
                                                int last)
    : previous_(resource_amount_detail::installedSpaces()) {
    int i = 0;
    for (int s : slots) {
        spaces_.vsMap[i] = s;
        spaces_.slotTimes[i] = 0;
        ++i;
    }
    spaces_.count = i;
    setRange(current, last);
    resource_amount_detail::installedSpaces() = &spaces_;
}

// Nested scopes must end in reverse order of their creation, or this would reinstall a context
// that is already gone.
inline ScopedVirtualSpaces::~ScopedVirtualSpaces() {
    resource_amount_detail::installedSpaces() = previous_;
}

template <class T>
ResourceAmount<T>::ResourceAmount(int c)
    : spaces(&virtual_spaces()), real(T{0}), requirement(T{0}), connotation(c) {
    // The other spaces' slots come with their first write: an amount made
    // outside the cycle (a machine's report) must not read the cycle's count.
    amounts.at(0) = T{0};
}

// The bound is the size of the table, not the number of spaces in use, so the assert does not
// catch a space past count that the table still covers.
template <class T>
int ResourceAmount<T>::slotOf(int k) const {
    const SimpleVector<int>& map = spaces->vsMap;
    assert(k >= 0 && k < map.size() && "virtual space outside the order table");
    const int s = map[k];
    assert(s >= 0 && "negative storage slot in the order table");
    return s;
}

template <class T>
T ResourceAmount<T>::amountOf(int k) const {
    const int s = slotOf(k);
    return s < amounts.size() ? amounts.get(s) : T{0};
}

template <class T>
T& ResourceAmount<T>::amountRef(int k) {
    resource_amount_detail::changes().fetch_add(1, std::memory_order_relaxed);
    return slotRef(k);
}

// Use the reference before asking for another slot: growth can move the values kept on the heap.
template <class T>
T& ResourceAmount<T>::slotRef(int k) {
    return amounts.at(slotOf(k));
}

// One call counts once however many spaces it covers: 0 .. 4 adds one, 0 .. -1 adds none.
template <class T>
void ResourceAmount<T>::noteChanges(int first, int last) {
    if (first <= last) resource_amount_detail::changes().fetch_add(1, std::memory_order_relaxed);
}

// The label is the storage slot, so spaces kept in slots 2 and 0 print as V2, then V0.
template <class T>
ResourceAmount<T>::operator string() const {
    string out = string::format("cVS:%d", spaces->currentSpace);
    out += " Real:";
    out += Arith::text(real);
    out += " Req:";
    out += Arith::text(requirement);
    for (int k = 0; k < spaces->count; ++k) {
        out += string::format(" V%d:", slotOf(k));
        out += Arith::text(amountOf(k));
    }
    return out;
}

template <class T>
bool ResourceAmount<T>::testVirtual(const T& request, const T& limit) const {
    int failed;
    return testVirtual(request, limit, failed);
}

// The limit is a floor for what must stay available and a ceiling for what may be used. With 8, 5
// and 3 available, a request of 4 and limit 0, the first two spaces pass and the third gives
// failedSpace 2. With 2 and 6 used, a request of 3 and limit 8, the second reaches 9 and gives
// failedSpace 1.
template <class T>
bool ResourceAmount<T>::testVirtual(const T& request, const T& limit, int& failedSpace) const {
    failedSpace = -1;
    const int cur = spaces->currentSpace;
    const int last = spaces->lastSpace;
    auto admits = [&](T v) {
        return countsAvailable() ? Arith::availableFits(v, request, limit)
                                 : Arith::usedFits(v, request, limit);
    };
    T v = amountOf(cur);
    if (cur == last) {
        if (admits(v)) return true;
        failedSpace = last;
        return false;
    }
    if (!admits(v)) {
        failedSpace = cur;
        return false;
    }
    for (int k = cur + 1; k <= last; ++k) {
        // The bound so far was admitted, so a failure here comes from space k itself.
        v = boundByAmountConnotation(v, amountOf(k));
        if (!admits(v)) {
            failedSpace = k;
            return false;
        }
    }
    return true;
}

template <class T>
T ResourceAmount<T>::getVirtual() const {
    const int cur = spaces->currentSpace;
    const int last = spaces->lastSpace;
    return cur == last ? getVirtual(cur) : getVirtual(cur, last);
}

template <class T>
T ResourceAmount<T>::getVirtual(const int& i) const {
    return amountOf(i);
}

// With j below i the answer is the amount of space i alone.
template <class T>
T ResourceAmount<T>::getVirtual(const int& i, const int& j) const {
    T v = amountOf(i);
    for (int k = i + 1; k <= j; ++k) v = boundByAmountConnotation(v, amountOf(k));
    return v;
}

template <class T>
T ResourceAmount<T>::getBoundedAmountRequirement() const {
    return Arith::boundedRequirement(requirement);
}

template <class T>
T ResourceAmount<T>::boundByAmountConnotation(const T& a, const T& b) const {
    if (countsAvailable()) return b < a ? b : a;
    return a < b ? b : a;
}

template <class T>
void ResourceAmount<T>::increaseReal(const T& a) {
    increaseReal(a, spaces->lastSpace);
}

// Each space moves from its own value, so bookings made in it survive: real 10 with spaces at 7
// and 4, increased by 2, becomes 12 with 9 and 6.
template <class T>
void ResourceAmount<T>::increaseReal(const T& a, const int& i) {
    real = Arith::add(real, a);
    noteChanges(0, i);
    for (int k = 0; k <= i; ++k) {
        T& v = slotRef(k);
        v = Arith::add(v, a);
    }
}

template <class T>
void ResourceAmount<T>::decreaseReal(const T& a) {
    decreaseReal(a, spaces->lastSpace);
}

// The real amount and each space reach their lower limit independently: unsigned, real 5 and a
// space at 2, less 3, become 2 and 0.
template <class T>
void ResourceAmount<T>::decreaseReal(const T& a, const int& i) {
    real = Arith::sub(real, a);
    noteChanges(0, i);
    for (int k = 0; k <= i; ++k) {
        T& v = slotRef(k);
        v = Arith::sub(v, a);
    }
}

template <class T>
void ResourceAmount<T>::setReal(const T& a) {
    setReal(a, spaces->lastSpace);
}

// Unlike the increase and decrease forms, this overwrites spaces 0 .. i, dropping what was booked
// in them; later spaces keep their values.
template <class T>
void ResourceAmount<T>::setReal(const T& a, const int& i) {
    real = a;
    noteChanges(0, i);
    for (int k = 0; k <= i; ++k) slotRef(k) = a;
}

template <class T>
void ResourceAmount<T>::increaseVirtual(const T& a) {
    increaseVirtual(a, spaces->currentSpace, spaces->lastSpace);
}

template <class T>
void ResourceAmount<T>::increaseVirtual(const T& a, const int& i, const int& j) {
    noteChanges(i, j);
    for (int k = i; k <= j; ++k) {
        T& v = slotRef(k);
        v = Arith::add(v, a);
    }
}

template <class T>
void ResourceAmount<T>::decreaseVirtual(const T& a) {
    decreaseVirtual(a, spaces->currentSpace, spaces->lastSpace);
}

template <class T>
void ResourceAmount<T>::decreaseVirtual(const T& a, const int& i, const int& j) {
    noteChanges(i, j);
    for (int k = i; k <= j; ++k) {
        T& v = slotRef(k);
        v = Arith::sub(v, a);
    }
}

// To reset several spaces, go upward from the lowest, since each copies what its predecessor holds
// at that moment.
template <class T>
void ResourceAmount<T>::resetVirtual(const int& i) {
    const T from = i == 0 ? real : getVirtual(i - 1);
    amountRef(i) = from;
}

template <class T>
void ResourceAmount<T>::increaseVirtualResourcesByRequirements() {
    const T b = getBoundedAmountRequirement();
    if (countsAvailable())
        increaseVirtual(b);
    else
        decreaseVirtual(b);
}

// Giving the requirement back restores the earlier amounts only if none was stopped at a limit and
// the range and requirement are unchanged.
template <class T>
void ResourceAmount<T>::decreaseVirtualResourcesByRequirements() {
    const T b = getBoundedAmountRequirement();
    if (countsAvailable())
        decreaseVirtual(b);
    else
        increaseVirtual(b);
}

// Reaches spaces 0 .. last, whereas the virtual form starts at the current space. For a used
// amount the call lands in decreaseReal, including a derived class's override.
template <class T>
void ResourceAmount<T>::increaseRealResourcesByRequirements() {
    const T b = getBoundedAmountRequirement();
    if (countsAvailable())
        increaseReal(b);
    else
        decreaseReal(b);
}

template <class T>
void ResourceAmount<T>::decreaseRealResourcesByRequirements() {
    const T b = getBoundedAmountRequirement();
    if (countsAvailable())
        decreaseReal(b);
    else
        increaseReal(b);
}

// The change count is not raised here, so it cannot tell that a requirement has changed.
template <class T>
void ResourceAmount<T>::increaseRequirement(const T& a) {
    requirement = Arith::addRequirement(requirement, a);
}

template <class T>
void ResourceAmount<T>::decreaseRequirement(const T& a) {
    requirement = Arith::subRequirement(requirement, a);
}

// With 64-bit T and S, a requirement of 2 decreased by 5 wraps to a value that reads as -3, and 0
// is booked instead of a huge amount.
template <class T, class S>
T ResourceAmountUnsigned<T, S>::getBoundedAmountRequirement() const {
    return static_cast<S>(this->requirement) < 0 ? T{0} : this->requirement;
}

template <class T, class S>
void ResourceAmountUnsigned<T, S>::decreaseReal(const T& a) {
    decreaseReal(a, this->spaces->lastSpace);
}

// The cut is fixed from the real amount before that changes, and the spaces lose the same cut, not
// the full a. Real 5 and a space at 9, less 8, become 0 and 4; a space holding less than the cut
// stops at 0.
template <class T, class S>
void ResourceAmountUnsigned<T, S>::decreaseReal(const T& a, const int& i) {
    const T d = a < this->real ? a : this->real;
    this->real = static_cast<T>(this->real - d);
    this->noteChanges(0, i);
    for (int k = 0; k <= i; ++k) {
        T& v = this->slotRef(k);
        v = ResourceAmount<T>::Arith::sub(v, d);
    }
}
