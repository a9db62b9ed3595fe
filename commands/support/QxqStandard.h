// qxq's column table, step-state names, step identifiers and the one-line-per-step listings.
#pragma once

#include <memory>
#include <vector>

#include "api/CatalogMessage.h"
#include "support/QxqRecords.h"
#include "support/TablePrint.h"

// Display modes of the table listings.
enum QxqMode : int { QXQ_HEADER = 1, QXQ_SEPARATOR = 2, QXQ_ROW = 4, QXQ_MEASURE = 8 };

// The 60 columns of every qxq listing: 0-6 standard, 7-11 preemption
// history, 12-19 extended, 20-27 Torrix, 28-59 the -f/-r fields (slot 35
// unused). Widths widen during a pass and are reset by init_default_disp_recs.
// (qxq's own table: qxstatus keeps one of the same names in the library.)
inline constexpr int kQxqColumns = 60;
namespace qxq {
extern DISPLAY_RECORD dispRecs[kQxqColumns];
void init_default_disp_recs();
}  // namespace qxq

// One collected row of the standard and Torrix listings.
struct QXQ_STATUS_LINE {
    int rank;
    int q_sysprio;
    int queue_date;
    string id_host;
    int job_number;
    int step_number;
    string text;
};
extern std::vector<std::unique_ptr<QXQ_STATUS_LINE>> query_status_lines;

// The header line (mode 1: each column widened to its header) or the
// separator line (mode 2: `separator` repeated to each column's width) of
// the columns `cols` of the table.
void qxq_print_heading(int mode, const int* cols, int count, const CatalogMessage& separator);

// The state name: form 1 the long name, any other the short code. *active
// is set for Pending, Starting and Running, *idle for states 0 and 15.
string GetStepStatus(int state, int flags, int form, int* active, int* idle, const string& preempt_text);
// The step identifier host.jobid.stepid fitted to `width` (unless -W).
string CreateIdString(const QXQ_STEP* step, int width, int host_keep, int id_keep);
// The state rank that orders the collected rows.
int qxq_state_rank(int state);

// mode 1 header, 2 separator, 4 row, 8 measure. submode 2 selects the
// extended columns, 128 the Torrix ones; rows are collected for the sorted
// flush unless bit 2 is set in submode.
void DisplayStepStandard(int mode, const QXQ_STEP* step, int submode);
// Prints the collected rows: higher rank first, then higher q_sysprio,
// then earlier queue date.
void DisplayQueryStatusLines();
// "Running On" of a step: the first machine without its domain when the
// step is active, "(alloc)" when it is idle.
string running_on(const QXQ_STEP* step, bool with_scale_across);
