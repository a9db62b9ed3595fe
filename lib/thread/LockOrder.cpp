// The per-thread stack of held ranked locks behind the lock-order check.
#include "thread/LockOrder.h"

#ifdef QX_LOCK_ORDER_CHECK

#include <cstring>
#include <vector>

#include "log/QxExcept.h"

namespace lock_order {
namespace {

struct Held {
    const void* lock;
    int rank;
    const char* name;
    bool write;
    bool anywhere;   // neither checked nor counted: see out_of_place_under
    // The first of the highest-ranked checked locks from the bottom of the
    // stack up to this one, -1 when none: the check reads it from the top
    // entry instead of walking every held lock on each acquire.
    int top;
};

// The stack as a view the checks read without a thread_local guard: a
// thread_local vector is initialised on first use, so every access to it
// tested a guard and every walk of it tested it again per entry. The
// vector only owns the storage and is touched when the stack grows.
struct Stack {
    Held* data = nullptr;
    size_t size = 0;
    size_t cap = 0;
    Held* begin() const { return data; }
    Held* end() const { return data + size; }
};
thread_local Stack t_held;
thread_local std::vector<Held> t_storage;

// Out of the way of every push: the stack grows a few times a thread.
[[gnu::noinline]] void grow() {
    Stack& st = t_held;
    t_storage.resize(st.cap < 16 ? 16 : 2 * st.cap);
    st.data = t_storage.data();
    st.cap = t_storage.size();
}

void push(const void* lock, int rank, const char* name, bool write, bool anywhere) {
    Stack& st = t_held;
    if (st.size == st.cap) grow();
    int top = st.size == 0 ? -1 : st.data[st.size - 1].top;
    if (!anywhere && (top < 0 || rank > st.data[top].rank)) top = static_cast<int>(st.size);
    st.data[st.size++] = Held{lock, rank, name, write, anywhere, top};
}

// Drops entry i and sets the tops of the entries above it again.
void erase(size_t i) {
    Stack& st = t_held;
    for (size_t j = i; j + 1 < st.size; ++j) st.data[j] = st.data[j + 1];
    --st.size;
    for (size_t j = i; j < st.size; ++j) {
        Held& h = st.data[j];
        int top = j == 0 ? -1 : st.data[j - 1].top;
        if (!h.anywhere && (top < 0 || h.rank > st.data[top].rank)) top = static_cast<int>(j);
        h.top = top;
    }
}

bool holds_for_write(int rank) {
    for (const Held& h : t_held)
        if (h.rank == rank && h.write) return true;
    return false;
}

bool anywhere(const LockOrderEntry* e) { return e != nullptr && e->out_of_place_under == kRankAnywhere; }

}  // namespace

void acquire(const void* lock, int rank, const char* name, bool write) {
    if (rank <= kRankNone) {
        if (name != nullptr && *name != '\0')
            QX_EXCEPT("Unranked lock: \"%s\" has no rank in the lock-order table (thread/LockOrder.h)", name);
        return;
    }
    const LockOrderEntry* entry = lock_order_entry(rank);
    bool exempt = entry != nullptr && entry->out_of_place_under != kRankNone &&
                  (entry->out_of_place_under == kRankAnywhere || holds_for_write(entry->out_of_place_under));
    if (!exempt) {
        const Stack& st = t_held;
        const int at = st.size == 0 ? -1 : st.data[st.size - 1].top;
        const Held* top = at < 0 ? nullptr : &st.data[at];
        bool family = top != nullptr && top->rank == rank && entry != nullptr &&
                      entry->family_nests_under != kRankNone && holds_for_write(entry->family_nests_under);
        if (top != nullptr && top->rank >= rank && !family)
            QX_EXCEPT("Lock order violation: taking \"%s\" (rank %d) while holding \"%s\" (rank %d)",
                      name ? name : "", rank, top->name ? top->name : "", top->rank);
    }
    push(lock, rank, name, write, anywhere(entry));
}

void restore(const void* lock, int rank, const char* name, bool write) {
    if (rank <= kRankNone) return;
    push(lock, rank, name, write, anywhere(lock_order_entry(rank)));
}

void release(const void* lock) {
    // Releases need not be in reverse order: drop the latest entry for this lock.
    const Stack& st = t_held;
    for (size_t i = st.size; i-- > 0;) {
        if (st.data[i].lock == lock) {
            erase(i);
            return;
        }
    }
}

void set_write(const void* lock, bool write) {
    const Stack& st = t_held;
    for (size_t i = st.size; i-- > 0;) {
        if (st.data[i].lock == lock) {
            st.data[i].write = write;
            return;
        }
    }
}

void require(const void* lock, const char* name, bool write, const char* fn) {
    // The lock a caller must hold was mostly taken last.
    const Stack& st = t_held;
    for (size_t i = st.size; i-- > 0;)
        if (st.data[i].lock == lock && (st.data[i].write || !write)) return;
    QX_EXCEPT("Lock precondition violated: %s needs \"%s\" held for %s by the caller", fn ? fn : "",
              name ? name : "", write ? "write" : "read");
}

void require_none(int low, int high, const char* fn) {
    for (const Held& h : t_held) {
        if (h.rank < low || h.rank > high) continue;
        // A family member carries its own name: the row's name comes first.
        const LockOrderEntry* e = lock_order_entry(h.rank);
        const char* row = e ? e->name : "";
        const char* own = h.name ? h.name : "";
        if (std::strcmp(row, own) == 0)
            QX_EXCEPT("Lock precondition violated: %s must not hold \"%s\"", fn ? fn : "", row);
        QX_EXCEPT("Lock precondition violated: %s must not hold \"%s\" (\"%s\")", fn ? fn : "", row, own);
    }
}

int held_count() { return static_cast<int>(t_held.size); }

bool holds(const void* lock) {
    for (const Held& h : t_held)
        if (h.lock == lock) return true;
    return false;
}

}  // namespace lock_order

#endif
