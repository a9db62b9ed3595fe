// Limits: fields and labels.
#include "job/step/QxLimit.h"

namespace {

// Ties resource numbers to a name and a unit, and gives the field tables of both limit types. The
// labels are not fields of the table, so they are derived from the number by a search of kLabels,
// once on construction and again in verify_content.
struct Label {
    int resource;
    const char* name;
    const char* units;
};

const Label kLabels[] = {
    {QX_LIMIT_CPU, "cpu", "seconds"},           {QX_LIMIT_FILE, "file", "bytes"},
    {QX_LIMIT_DATA, "data", "bytes"},           {QX_LIMIT_STACK, "stack", "bytes"},
    {QX_LIMIT_CORE, "core", "bytes"},           {QX_LIMIT_RSS, "rss", "bytes"},
    {QX_LIMIT_AS, "as", "bytes"},               {QX_LIMIT_NPROC, "nproc", ""},
    {QX_LIMIT_MEMLOCK, "memlock", "bytes"},     {QX_LIMIT_LOCKS, "locks", ""},
    {QX_LIMIT_NOFILE, "nofile", ""},            {QX_LIMIT_CKPT_TIME, "ckpt_time", "seconds"},
    {QX_LIMIT_WALL_CLOCK, "wall_clock", "seconds"}, {QX_LIMIT_STEP_CPU, "job_cpu", "seconds"},
};

}  // namespace

QxLimit::QxLimit(int r) : resource(r) { setLabels(); }

void QxLimit::setLabels() {
    // Cleared first, so that a number without a row, such as 7 or -1, ends with empty labels
    // instead of those of an earlier number.
    name_label = "";
    units_label = "";
    for (const Label& l : kLabels)
        if (l.resource == resource) {
            name_label = l.name;
            units_label = l.units;
        }
}

int QxLimit::verify_content() {
    setLabels();
    // A number without a row is accepted as well; the bounds of -1 to 63 stand in the field table.
    return 1;
}

model::Fields<QxLimit> QxLimit::fields() {
    static const model::Field<QxLimit> k[] = {
        model::value<&QxLimit::resource, -1, kMaxResource>(kResource, "Resource"),
        model::value<&QxLimit::hard, -1>(kHard, "Hard"),
        model::value<&QxLimit::soft, -1>(kSoft, "Soft"),
    };
    return k;
}

model::Fields<ProcessLimit> ProcessLimit::fields() {
    static const model::Field<ProcessLimit> k[] = {
        model::value<&ProcessLimit::where>(kWhere, "Where"),
        model::value<&ProcessLimit::flags>(kFlags, "Flags"),
    };
    return k;
}
