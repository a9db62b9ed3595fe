// CPU managers and CPU usages.
#include "job/machine/CpuManager.h"

#include <atomic>

#include "thread/LockGuard.h"
#include "log/QxExcept.h"
#include "stream/QxStream.h"

namespace {

// Creates CPU managers through a replaceable allocator, checks and counts their CPUs, and handles
// the reference count and stream form of CpuUsage. The allocator pointer is atomic, so registering
// and allocating need no lock.
std::atomic<CpuManager::Alloc> g_alloc{nullptr};

}  // namespace

// Returns the allocator registered before, null if none, so that a caller can put it back.
CpuManager::Alloc CpuManager::registerAlloc(Alloc a) { return g_alloc.exchange(a); }

CpuManager* CpuManager::allocate() {
    Alloc a = g_alloc.load();
    return a ? a() : new CpuManager;
}

int CpuManager::verify_content() {
    // The range check on cpu_count comes before the loop, which uses it as the limit for CPU
    // numbers: with 4 CPUs, 0 to 3 are valid.
    if (cpu_count < 0 || cpu_count > BitVector::kMaxBits || used_cpus.size() > cpu_count) return 0;
    for (int i = 0; i < used_cpus.size(); ++i)
        if (used_cpus[i] < 0 || used_cpus[i] >= cpu_count) return 0;
    return 1;
}

// Counts the entries of used_cpus: 8 CPUs with 3 entries leave 5, shown as "(5,8)".
int CpuManager::available() const { return cpu_count - used_cpus.size(); }

CpuManager::operator string() const { return string::format("(%d,%d)", available(), cpu_count); }

model::Fields<CpuManager> CpuManager::fields() {
    using M = CpuManager;
    static const model::Field<M> k[] = {
        model::value<&M::cpu_count, 0, BitVector::kMaxBits>(kCpuCount, "CpuCount"),
        model::value<&M::used_cpus>(kUsedCpus, "UsedCpus"),
    };
    return k;
}

int CpuUsage::get_ref(const char*) {
    int n;
    {
        WriteGuard g(count_lock_, "CpuUsage::get_ref");
        n = ++count_;
    }
    return n;
}

int CpuUsage::rel_ref(const char* label) {
    int n;
    {
        WriteGuard g(count_lock_, "CpuUsage::rel_ref");
        n = --count_;
    }
    if (n < 0)
        QX_EXCEPT("CpuUsage %p: reference count below zero (%d) at release by %s", static_cast<void*>(this), n,
                  label ? label : "NULL");
    // Deleted only after the guard's block has ended, because the lock is a member of the object;
    // n is a local copy for the same reason.
    if (n == 0) delete this;
    return n;
}

int CpuUsage::display_ref() {
    WriteGuard g(count_lock_, "CpuUsage::display_ref");
    return count_;
}

int CpuUsage::route(QxStream& s) {
    if (!cpus.route(s)) return 0;
    int n = static_cast<int>(numbers.size());
    if (!s.route(n)) return 0;
    if (s.decoding()) {
        // The decoded count is checked before it sizes the vector.
        if (!model::list_count_ok(s, n, 4)) return 0;
        numbers.assign(static_cast<size_t>(n), 0);
    }
    for (int& x : numbers)
        if (!s.route(x)) return 0;
    return 1;
}
