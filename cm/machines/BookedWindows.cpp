// The windows the negotiator's steps hold on a machine's switch adapters, kept across a startd report.
#include "cm/machines/BookedWindows.h"

#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "job/machine/Adapter.h"
#include "thread/LockGuard.h"

void BookedWindows::take(cmMachine& m) {
    QX_REQUIRE_READ(m.lock(), "void BookedWindows::take(cmMachine&)");
    taken_.clear();
    UiLink<QxAdapter>* c = nullptr;
    // An adapter with no windows taken gets no entry, so put_back() leaves its free count as
    // reported.
    for (QxAdapter* a = m.adapters.next(c); a; a = m.adapters.next(c))
        if (auto* s = dynamic_cast<QxSwitchAdapter*>(a))
            if (s->total_windows > s->free_windows) taken_[s->name.c_str()] = s->total_windows - s->free_windows;
}

void BookedWindows::put_back(cmMachine& m) const {
    QX_REQUIRE_READ(m.lock(), "void BookedWindows::put_back(cmMachine&) const");
    if (taken_.empty()) return;
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = m.adapters.next(c); a; a = m.adapters.next(c)) {
        auto* s = dynamic_cast<QxSwitchAdapter*>(a);
        if (!s) continue;
        auto t = taken_.find(s->name.c_str());
        // The reported free count is replaced, not reduced. With 16 total and 10 free before the
        // report, 6 are taken; a report of 8 total leaves 2 free, and one of 4 total leaves 0
        // instead of -2.
        if (t != taken_.end()) s->free_windows = std::max(0, s->total_windows - t->second);
    }
}
