// qxstatus's block listings: one label line per field of the long record, and the adapter texts.
#include "support/MachineStatusLong.h"

#include <cstdint>

#include "api/CatalogMessage.h"
#include "support/QxqText.h"
#include "support/QxstatusMessages.h"
#include "util/CString.h"

namespace {

// Prints one machine, or one machine's adapters, as a block of label lines. The caller makes two
// calls per machine: one with null, which prints the separator, and one with the filled record.
// Most lines go through print_msg with a catalogue label, and a few are written directly with
// dprintfx. The helpers in front turn raw fields into printable text, so that null strings,
// negative sizes and very large products do not reach the formats. The records are only read here;
// the caller fills and frees them.
const char* text(const char* t) { return t ? t : ""; }

// With clamp a negative value prints as zero: -1 gives "0 kb", and "-1 kb" without it. The cast
// makes the argument match %lld on platforms where int64_t is long.
string amount(int64_t v, const char* unit, bool clamp) {
    if (clamp && v < 0) v = 0;
    return string::format("%lld %s", static_cast<long long>(v), unit);
}

// Returns a string by value. Callers use c_str() inside the print_msg call itself, where the
// temporary lives until the call ends.
string time_text(int32_t t) { return NLS_Time_r(t); }

// Page count times page size, saturated: both come from the startd's report.
int64_t pages_bytes(int64_t pages, int64_t size) {
    if (pages <= 0 || size <= 0) return 0;
    // Dividing first avoids signed overflow, which is undefined. With 16777216-byte pages, 256
    // pages give 4294967296; the limit is 549755813887 pages, and one more returns INT64_MAX.
    return pages > INT64_MAX / size ? INT64_MAX : pages * size;
}

}  // namespace

void DisplayLongFormat(MACH_STATUS_LONG* r) {
    using namespace qxsmsg;
    if (!r) {
        print_msg(BlockSeparator);
        return;
    }
    // Negative reports become 0 here, so the three large page lines below work from the same
    // cleaned values.
    const int64_t page = r->large_page_size > 0 ? r->large_page_size : 0;
    const int64_t count = r->large_page_count > 0 ? r->large_page_count : 0;
    const int64_t free_pages = r->large_page_free > 0 ? r->large_page_free : 0;
    print_msg(LName, text(r->name));
    print_msg(LMachine, text(r->machine));
    print_msg(LArch, text(r->arch));
    print_msg(LOpSys, text(r->opsys));
    print_msg(LSysprio, text(r->sysprio));
    print_msg(LMachprio, text(r->machprio));
    print_msg(LVirtualMemory, amount(r->virtual_memory, "kb", true).c_str());
    print_msg(LDisk, amount(r->disk, "kb", false).c_str());
    print_msg(LKeyboardIdle, r->keyboard_idle);
    print_msg(LTmp, amount(r->tmp, "kb", false).c_str());
    print_msg(LLoadAvg, r->load_avg);
    print_msg(LConfiguredClasses, text(r->configured_classes));
    print_msg(LAvailableClasses, text(r->available_classes));
    print_msg(LDrainingClasses, text(r->draining_classes));
    print_msg(LDrainedClasses, text(r->drained_classes));
    print_msg(LPool, text(r->pool));
    print_msg(LFabric, text(r->fabric_connectivity));
    print_msg(LAdapter, text(r->adapter));
    print_msg(LFeature, text(r->feature));
    print_msg(LMaxStarters, r->max_starters);
    print_msg(LMaxDstgStarters, r->max_dstg_starters);
    print_msg(LPrestarted, r->prestarted_starters);
    print_msg(LTotalMemory, amount(r->total_memory, "mb", true).c_str());
    print_msg(LMemory, amount(r->real_memory, "mb", true).c_str());
    print_msg(LFreeRealMemory, amount(r->free_real_memory, "mb", false).c_str());
    // A page size of 0 prints "undefined", while the two memory lines that follow still print an
    // amount, that of 0 bytes.
    print_msg(LLargePageSize, page > 0 ? AbbreviatedByteFormat2(page).c_str() : "undefined");
    print_msg(LLargePageMemory, AbbreviatedByteFormat2(pages_bytes(count, page)).c_str());
    print_msg(LFreeLargePageMemory, AbbreviatedByteFormat2(pages_bytes(free_pages, page)).c_str());
    // The counters pass through variable arguments, where no conversion to the format's type takes
    // place, so the casts must match the catalogue text.
    print_msg(LPagesFreed, static_cast<long long>(r->pages_freed));
    print_msg(LPagesScanned, static_cast<long long>(r->pages_scanned));
    print_msg(LPagesPagedIn, static_cast<long long>(r->pages_paged_in));
    print_msg(LPagesPagedOut, static_cast<long long>(r->pages_paged_out));
    print_msg(LConsumable, text(r->consumable_resources));
    print_msg(LConfigTimeStamp, time_text(r->config_time_stamp).c_str());
    print_msg(LCpus, r->cpus);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "RSetSupportType     = %s\n", text(r->rset_support_type));
    // The Mcms line appears only for this support type, so the number of lines in a block is not
    // fixed.
    if (strcmpx(r->rset_support_type, "RSET_MCM_AFFINITY") == 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "Mcms                = ");
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s\n", text(r->mcms));
    }
    print_msg(LSpeed, r->speed);
    print_msg(LSubnet, text(r->subnet));
    print_msg(LMasterMachPriority, r->master_mach_priority);
    print_msg(LCustomMetric, r->custom_metric);
    print_msg(LStartdAvail, r->startd_avail);
    print_msg(LState, text(r->startd_state));
    print_msg(LEnteredCurrentState, time_text(r->entered_current_state).c_str());
    print_msg(LStart, text(r->start_expr));
    print_msg(LSuspend, text(r->suspend_expr));
    print_msg(LContinue, text(r->continue_expr));
    print_msg(LVacate, text(r->vacate_expr));
    print_msg(LKill, text(r->kill_expr));
    print_msg(LMachineMode, text(r->machine_mode));
    print_msg(LRunningTasks, r->running_tasks);
    print_msg(LScheddAvail, r->schedd_avail);
    print_msg(LScheddState, text(r->schedd_state));
    print_msg(LScheddRunning, r->schedd_running);
    print_msg(LPending, r->pending);
    print_msg(LStarting, r->starting);
    print_msg(LIdle, r->idle);
    print_msg(LUnexpanded, r->unexpanded);
    print_msg(LHeld, r->held);
    print_msg(LRemoved, r->removed);
    print_msg(LRemovedPending, r->removed_pending);
    print_msg(LCompleted, r->completed);
    print_msg(LTotalJobs, r->total_jobs);
    print_msg(LRunningSteps, text(r->running_steps));
    // The flag is printed as a letter, so any nonzero value shows as T.
    print_msg(LReservationPermitted, r->reservation_permitted ? "T" : "F");
    print_msg(LReservations, text(r->reservations));
    print_msg(LSmt, text(r->smt));
    print_msg(LProvisionNode, text(r->provision_node));
    print_msg(LTimeStamp, time_text(r->time_stamp).c_str());
}

void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* r) {
    if (!r) {
        print_msg(qxsmsg::BlockSeparator);
        return;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s\n", text(r->name));
    // Null and empty adapter text are treated alike, so a machine without adapters still gets a
    // line under its name.
    if (r->adapters && r->adapters[0])
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s\n", r->adapters);
    else
        print_msg(qxsmsg::NoAdapter);
}
