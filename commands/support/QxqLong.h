// qxq's long listing of a step (-l), its node and host section, the preemption history and the host tree.
#pragma once

#include <memory>
#include <vector>

#include "support/QxqRecords.h"

class Job;
class QxResourceReq;

// The block of labelled lines of one step; mode is always 4. submode 2
// (-x) adds the environment and the usage detail. `job` is the runtime's
// job of the step.
void DisplayStepLong(int mode, const QXQ_STEP* step, int submode, Job* job);

// The step's adapter requirements joined by ","; a text past 1,019
// characters is cut there and ends in "...)".
string FormatAdapterReqList(const QXQ_STEP* step);
// The step's network usages, every entry after the first indented by 21 blanks.
void FormatNetworkUsage(const QXQ_STEP* step, string& text);
// ",cpu" for each CPU text.
void FormatCpuList(const std::vector<string>& cpus, string& text);
// "host:task id:" and the instance's CPU list; the host without its domain,
// cut to 47 characters and "-" when longer than 48, "null" without one. The
// text lives in one string per thread that each call overwrites; empty for
// no instance.
const string& FormatTaskInstance(const QXQ_TASK_INST* inst);
// Appends " name(amount)", memory amounts abbreviated.
string& format_resource_req(const QxResourceReq& req, string& out);

// The machines of the host tree and its fan-out, filled by the long listing.
extern std::vector<QXQ_MACH> step_all_machines;
extern int hic_fan_out;
// Prints the subtree at `index` of the complete fan-out tree laid out
// level by level; the top call is (0, 1, cluster or null).
void DisplayStepHTreePreorder(int index, int stride, const char* cluster);

// The preemption history table: mode 1 header, 2 separator, 4 the rows of
// the step followed by one empty line.
void DisplayStepPmpt(int mode, const QXQ_STEP* step, int submode);
