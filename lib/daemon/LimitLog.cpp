// Rate-bounded lines of connection limits reached.
#include "daemon/LimitLog.h"

#include "log/Log.h"

void LimitLog::reached(const std::string& limit, const std::string& what) {
    long more = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Limit& l = limits_[limit];
        const Clock::time_point now = Clock::now();
        if (l.ever && now - l.logged < interval_) {
            ++l.since;
            return;
        }
        more = l.since;
        l = Limit{now, 0, true};
    }
    if (more > 0)
        dprintfx(D_ALWAYS, 0, "%s: %s (reached %ld more times in the last %ld seconds)\n", dprintf_command(),
                 what.c_str(), more, static_cast<long>(interval_.count()));
    else
        dprintfx(D_ALWAYS, 0, "%s: %s\n", dprintf_command(), what.c_str());
}
