// The schedd's forwarded modify request of a running step: new consumable amounts and longer wall-clock limits.
#include <algorithm>
#include <chrono>
#include <climits>

#include "job/cluster/ModifyParms.h"
#include "log/Log.h"
#include "startd/StartdDaemon.h"
#include "startd/StartdTransactions.h"
#include "stream/Element.h"
#include "util/CString.h"

namespace {

// The low byte of a request's first type word selects one of these orders; kHardMark and kSoftMark
// are flag bits above that byte, so a word of 0x10003 means kAddMinutes for the hard limit only.
enum : int { kCpus = 1, kMemory = 2, kAddMinutes = 3, kWallClock = 21 };
constexpr int kHardMark = 0x10000;
constexpr int kSoftMark = 0x100000;

// A product too large for 64 bits becomes INT64_MAX instead of wrapping, so a huge limit turned
// into seconds and then milliseconds stays huge and cannot become a deadline in the past.
int64_t saturated_product(int64_t a, int64_t b) {
    int64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? INT64_MAX : out;
}

// How far a limit moves: the delta in seconds, 0 for none.
struct Moves {
    int64_t hard_s = 0;
    int64_t soft_s = 0;
};

}  // namespace

// The request is decoded and checked before mu_ is taken, so a malformed one touches no run. All
// of runs_ is then walked rather than looked up by key, because one step can have a run on several
// machines and the order applies to each of them.
bool StartdDaemon::modifyRun(const QxModifyParms& p, const std::string& peer) {
    using Clock = std::chrono::steady_clock;
    if (p.types.size() == 0 || p.steps.size() == 0) return false;
    const int word = p.types[0];
    const int type = word & 0xff;
    // A wall-clock order may carry a second type word for the soft limit; without one, the first
    // word's soft bit decides.
    const int soft_word = type == kWallClock && p.types.size() > 1 ? p.types[1] : word;
    const std::string id = p.steps[0].c_str();
    // The second value is optional. Its default of -1 is never above a real soft limit, so a
    // wall-clock order with one value leaves the soft limit alone.
    int64_t v0 = 0, v1 = -1;
    if (p.value(0) == nullptr || !p.value(0)->to_int64(v0)) return false;
    if (p.value(1) != nullptr && !p.value(1)->to_int64(v1)) return false;
    if (type != kCpus && type != kMemory && type != kAddMinutes && type != kWallClock) return false;
    bool any = false;
    bool amounts = false;
    std::vector<std::pair<std::string, int64_t>> simulated;   // key, hard ms
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [k, r] : runs_) {
            if (r.step_id != id) continue;
            if (r.schedd_host != peer) {
                dprintfx(D_ALWAYS, 0, "ModifyJob for %s refused: %s is not the step's schedd\n", id.c_str(), peer.c_str());
                continue;
            }
            // A run already told to end gets no new limits, and by itself it does not make the
            // answer true.
            if (r.terminated) continue;
            any = true;
            if (type == kCpus || type == kMemory) {
                const char* name = type == kCpus ? "ConsumableCpus" : "ConsumableMemory";
                // A zero or negative amount per task leaves what the run holds as it is.
                if (v0 <= 0) continue;
                for (auto& [rname, amount] : r.resources) {
                    if (strcasecmpx(rname.c_str(), name) != 0) continue;
                    // The order gives an amount per task while resources holds the machine's
                    // total: 4 per task with 3 instances makes 12. If no task on the machine asks
                    // for the resource, the total stays.
                    for (const auto& [tname, instances] : r.task_instances)
                        if (strcasecmpx(tname.c_str(), name) == 0 && instances > 0)
                            amount = saturated_product(v0, instances);
                    amounts = true;
                    dprintfx(D_ALWAYS, 0, "Step %s on %s now holds %lld of %s\n", id.c_str(), r.machine.c_str(),
                             static_cast<long long>(amount), name);
                }
                continue;
            }
            Moves m;
            if (type == kAddMinutes) {
                // The same minutes apply to each limit whose mark is set: 5 minutes with both
                // marks moves both by 300 seconds.
                if (word & kHardMark) m.hard_s = saturated_product(v0, 60);
                if (word & kSoftMark) m.soft_s = saturated_product(v0, 60);
            } else {
                // New limits, each above the one the run started with.
                if ((word & kHardMark) && r.hard_limit_s > 0 && v0 > r.hard_limit_s) m.hard_s = v0 - r.hard_limit_s;
                if ((soft_word & kSoftMark) && r.soft_limit_s > 0 && v1 > r.soft_limit_s) m.soft_s = v1 - r.soft_limit_s;
            }
            // A deadline of 0 means the run has no hard limit, so there is nothing to move.
            if (m.hard_s > 0 && r.hard_deadline_ms > 0) {
                const int64_t ms = saturated_product(m.hard_s, 1000);
                // The test subtracts from INT64_MAX before adding, because the sum itself could
                // overflow.
                r.hard_deadline_ms = r.hard_deadline_ms > INT64_MAX - ms ? INT64_MAX : r.hard_deadline_ms + ms;
                if (r.hard_limit_s > 0) r.hard_limit_s = r.hard_limit_s > INT64_MAX - m.hard_s ? INT64_MAX : r.hard_limit_s + m.hard_s;
                for (int64_t h : r.handles) (void)runner_->extend(h, ms);
                // Simulated runs have their timer in sim_, which is called only after mu_ is
                // released, so the key and the distance are noted here.
                if (r.simulated) simulated.emplace_back(k, ms);
                dprintfx(D_ALWAYS, 0, "Step %s on %s: its hard wall-clock limit is %lld seconds later\n", id.c_str(),
                         r.machine.c_str(), static_cast<long long>(m.hard_s));
            }
            // A soft limit already acted on stays so.
            if (m.soft_s > 0 && !r.soft_sent && r.soft_deadline != Clock::time_point::max()) {
                const int64_t ms = saturated_product(m.soft_s, 1000);
                // The room left is compared in milliseconds before anything is added, since the
                // steady clock's finer ticks could overflow. A move that does not fit gives max(),
                // which stands for no soft deadline.
                const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - r.soft_deadline);
                r.soft_deadline = ms >= room.count() ? Clock::time_point::max() : r.soft_deadline + std::chrono::milliseconds(ms);
                // The wall-clock copy moves along with the steady one because only the wall-clock
                // value is written to the journal.
                if (r.soft_deadline_ms > 0) r.soft_deadline_ms = r.soft_deadline_ms > INT64_MAX - ms ? INT64_MAX : r.soft_deadline_ms + ms;
                if (r.soft_limit_s > 0) r.soft_limit_s = r.soft_limit_s > INT64_MAX - m.soft_s ? INT64_MAX : r.soft_limit_s + m.soft_s;
                dprintfx(D_ALWAYS, 0, "Step %s on %s: its soft wall-clock limit is %lld seconds later\n", id.c_str(),
                         r.machine.c_str(), static_cast<long long>(m.soft_s));
            }
        }
    }
    for (const auto& [k, ms] : simulated) (void)sim_->extend(k, ms);
    if (!any) return false;
    // The deadlines and amounts outlive a restart of this startd.
    save_journal();
    // Held amounts appear in the machine report as used, so they go out early; moved limits alone
    // do not cause a report.
    if (amounts) reportNow();
    return true;
}

void ModifyRunInbound::do_command() {
    Element* e = nullptr;
    // The record must be read to its end before an answer is written. If decoding or skipping
    // fails, the element is released if there is one, and status 0 is set without an answer.
    if (!Element::route_decode(*stream, e) || !stream->skiprecord()) {
        if (e) Element::dispose(e);
        status = 0;
        return;
    }
    auto* p = dynamic_cast<QxModifyParms*>(e);
    StartdDaemon* d = StartdDaemon::theStartd();
    const std::string peer = peer_ ? peer_->name().c_str() : "";
    // An element of another type, no startd object and a refusal by modifyRun are all answered
    // with 0.
    const int ok = p != nullptr && d != nullptr && d->modifyRun(*p, peer) ? 1 : 0;
    if (e) Element::dispose(e);
    status = write_int_answer(*stream, ok);
}
