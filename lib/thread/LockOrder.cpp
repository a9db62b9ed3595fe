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
};

thread_local std::vector<Held> t_held;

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
        const Held* top = nullptr;
        for (const Held& h : t_held)
            if ((top == nullptr || h.rank > top->rank) && !h.anywhere) top = &h;
        bool family = top != nullptr && top->rank == rank && entry != nullptr &&
                      entry->family_nests_under != kRankNone && holds_for_write(entry->family_nests_under);
        if (top != nullptr && top->rank >= rank && !family)
            QX_EXCEPT("Lock order violation: taking \"%s\" (rank %d) while holding \"%s\" (rank %d)",
                      name ? name : "", rank, top->name ? top->name : "", top->rank);
    }
    t_held.push_back(Held{lock, rank, name, write, anywhere(entry)});
}

void restore(const void* lock, int rank, const char* name, bool write) {
    if (rank <= kRankNone) return;
    t_held.push_back(Held{lock, rank, name, write, anywhere(lock_order_entry(rank))});
}

void release(const void* lock) {
    // Releases need not be in reverse order: drop the latest entry for this lock.
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
        if (it->lock == lock) {
            t_held.erase(std::next(it).base());
            return;
        }
    }
}

void set_write(const void* lock, bool write) {
    for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
        if (it->lock == lock) {
            it->write = write;
            return;
        }
    }
}

void require(const void* lock, const char* name, bool write, const char* fn) {
    for (const Held& h : t_held)
        if (h.lock == lock && (h.write || !write)) return;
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

int held_count() { return static_cast<int>(t_held.size()); }

bool holds(const void* lock) {
    for (const Held& h : t_held)
        if (h.lock == lock) return true;
    return false;
}

}  // namespace lock_order

#endif
