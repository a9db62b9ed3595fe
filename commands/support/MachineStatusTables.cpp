// qxstatus's table listings: column table, standard, -R, -M, -f and -r rows, state abbreviations and record order.
#include "support/MachineStatusTables.h"

#include <cmath>
#include <cstring>
#include <strings.h>

#include "api/CatalogMessage.h"
#include "log/Printer.h"
#include "support/QxstatusMessages.h"
#include "util/CString.h"

// Formats machine records as the column tables of the standard, -R and -f listings, and as the
// plain text of -M and -r. The tables share dispRecs, whose widths change as a listing proceeds.
// The Set_..._Flags functions scan the records and raise width flags in qxs,
// init_default_disp_recs turns these into column widths, measure calls fit the name columns, and
// then the header and the rows are printed. That order matters, because each step uses the widths
// left by the one before. For -f and -r, qxstatus_category turns keys into codes, which f_cell and
// r_cell turn into text.
DISPLAY_RECORD dispRecs[kDispRecCount];

namespace {

// The header message and starting width of one column. init_default_disp_recs copies both into
// dispRecs, so later resizing leaves these defaults untouched.
struct Default {
    const CatalogMessage* header;
    int width;
};

// Index order of dispRecs.
const Default kDefaults[kDispRecCount] = {
    {&qxsmsg::HName, 25},        {&qxsmsg::HSchedd, 6},       {&qxsmsg::HInQ, 4},
    {&qxsmsg::HAct, 3},          {&qxsmsg::HStartd, 6},       {&qxsmsg::HRun, 3},
    {&qxsmsg::HLdAvg, 5},        {&qxsmsg::HIdle, 4},         {&qxsmsg::HArch, 9},
    {&qxsmsg::HOpSys, 9},        {&qxsmsg::HName, 12},        {&qxsmsg::HBasePartitions, 13},
    {&qxsmsg::HCnodes, 10},      {&qxsmsg::HInQ, 3},          {&qxsmsg::HRun, 3},
    {&qxsmsg::HMachine, 30},     {&qxsmsg::HConsumable, -49}, {&qxsmsg::HFloating, 30},
    {&qxsmsg::HAvailable, 13},   {&qxsmsg::HTotal, 13},       {&qxsmsg::FName, 25},
    {&qxsmsg::FScA, 4},          {&qxsmsg::FStA, 4},          {&qxsmsg::FSchedd, 8},
    {&qxsmsg::FStartd, 8},       {&qxsmsg::FInQ, 7},          {&qxsmsg::FAct, 7},
    {&qxsmsg::FRun, 7},          {&qxsmsg::FLdAvg, 7},        {&qxsmsg::FIdle, 5},
    {&qxsmsg::FOpSys, 8},        {&qxsmsg::FArch, 8},         {&qxsmsg::FFreeVMemory, 12},
    {&qxsmsg::FMemory, 12},      {&qxsmsg::FFreeDisk, 12},    {&qxsmsg::FMaxT, 5},
    {&qxsmsg::FCpus, 5},         {&qxsmsg::FCustMetric, 12},  {&qxsmsg::FClusterName, 12},
};

// The -f and -r categories: key, code and column, in the table's order.
struct Category {
    const char* key;
    int code;
    int column;
};
// The codes are distinct powers of two but are compared whole, not combined as masks. 4096 is not
// assigned, so category_of returns null for it.
enum : int {
    kCName = 1, kCScA = 2, kCStA = 4, kCSchedd = 8, kCStartd = 16, kCInQ = 32, kCAct = 64, kCRun = 128,
    kCLdAvg = 256, kCIdle = 512, kCOpSys = 1024, kCArch = 2048, kCVMem = 8192, kCMem = 16384, kCDisk = 32768,
    kCMaxT = 65536, kCCpus = 131072, kCCustom = 262144, kCCluster = 524288
};
// The column numbers must agree with the row positions in kDefaults: "sca" names column 21, which
// is where the FScA header stands. A new category needs an entry in both tables and a case in both
// f_cell and r_cell.
const Category kCategories[] = {
    {"n", kCName, 20},      {"sca", kCScA, 21},    {"sta", kCStA, 22},      {"scs", kCSchedd, 23},
    {"sts", kCStartd, 24},  {"inq", kCInQ, 25},    {"act", kCAct, 26},      {"r", kCRun, 27},
    {"l", kCLdAvg, 28},     {"i", kCIdle, 29},     {"o", kCOpSys, 30},      {"a", kCArch, 31},
    {"v", kCVMem, 32},      {"m", kCMem, 33},      {"d", kCDisk, 34},       {"mt", kCMaxT, 35},
    {"cpu", kCCpus, 36},    {"cm", kCCustom, 37},  {"X", kCCluster, 38},
};

// Null means that the code has no column, as with the -1 that qxstatus_category returns for an
// unknown key; DisplayUser_F_Format then places an empty cell.
const Category* category_of(int code) {
    for (const Category& c : kCategories)
        if (c.code == code) return &c;
    return nullptr;
}

// Record texts may be null, so they pass through here before being formatted or put into a string.
const char* text_or_empty(const char* t) { return t ? t : ""; }

// Appends one cell to the line, a blank before every cell but the first.
void add_cell(string& line, bool& first, int column, const char* text, int right) {
    string cell;
    print_with_width(cell, &dispRecs[column], text, right);
    if (!first) line += " ";
    line += cell;
    first = false;
}

// The empty cell of a code without a column.
void add_empty(string& line, bool& first) {
    if (!first) line += " ";
    // An empty first cell leaves the line empty, so `first`, not the line's length, records that a
    // cell was placed. The next cell then still gets its separating blank.
    first = false;
}

void add_header(string& line, bool& first, int column) {
    const char* h = disp_rec_header(&dispRecs[column]);
    // The column is resized for its header before the header is laid out, and the change stays in
    // dispRecs. Rows printed afterwards therefore use the same width as the header.
    resize_disp_rec(&dispRecs[column], h);
    add_cell(line, first, column, h, 0);
}

string fmt_int(int v) { return string::format("%d", v); }

}  // namespace

// This resets the whole table, which also discards the widths set by measure calls. It must
// therefore run after the width flags are known and before anything is measured or printed.
void init_default_disp_recs() {
    for (int i = 0; i < kDispRecCount; ++i)
        set_disp_rec(&dispRecs[i], kDefaults[i].header->text, kDefaults[i].header->set, kDefaults[i].header->number,
                     kDefaults[i].width);
    // Six characters are enough for 999999, the limit that DisplayShortFormat passes for these
    // three counts.
    if (qxs.ShortFormat_wide)
        for (int i : {kColInQ, kColAct, kColRun}) dispRecs[i].width = 6;
    if (qxs.F_resource_larger) dispRecs[kColFAvailable].width = dispRecs[kColFTotal].width = 20;
    if (qxs.F_FORMAT_load_avg_large) dispRecs[28].width = 11;
    // Twenty characters hold any signed 64-bit value, since the longest, -9223372036854775808, has
    // 19 digits and a sign.
    if (qxs.F_FORMAT_virt_mem_64) dispRecs[32].width = 20;
    if (qxs.F_FORMAT_real_mem_64) dispRecs[33].width = 20;
    if (qxs.F_FORMAT_exe_disk_64) dispRecs[34].width = 20;
}

const char* ShortenState(const char* state) {
    // The whole word must match, ignoring case: "running" gives "Run", but "Run" itself is not a
    // key and gives the unknown text.
    static const struct {
        const char* state;
        const char* shown;
    } kShort[] = {
        {"Avail", "Avail"},   {"Running", "Run"},   {"Busy", "Busy"},        {"Suspend", "Suspnd"},
        {"Killed", "Kill"},   {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},   {"Down", "Down"},
        {"None", "None"},     {"Flush", "Flush"},   {"Drained", "Drned"},    {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (!state) return "(?\?\?)";
    for (const auto& s : kShort)
        if (strcasecmp(state, s.state) == 0) return s.shown;
    return "(?\?\?)";
}

int CmpNoCase(const string& a, const string& b) { return strcasecmpx(a.c_str(), b.c_str()); }

// Drops decimals as the value grows so that loads up to 99999 fit in five characters: 12.345 gives
// two decimals, 123.45 gives "123.5" or "123.4" after rounding, and 1234.5 is shown without
// decimals. The limits lie just below 100 and 1000 so that rounding up cannot add a sixth
// character.
const char* p_ndec(double v) {
    if (v < 99.99) return "%.2f";
    if (v < 999.9) return "%.1f";
    return "%.0f";
}

int64_t z_imax64(int64_t a, int64_t b) {
    if (a < 0) return -1;
    return b <= a ? b : a;
}

string marked_name(const MACH_STATUS_SHORT* r) {
    string name(text_or_empty(r->name));
    if (r->startd_avail) {
        // A name of 31 characters becomes its first 29 plus "-", so the result has 30 characters;
        // one of exactly 30 is left whole.
        if (!qxs.W_option && name.length() > 30) return name.substr(0, 29) + "-";
        return name;
    }
    // The limit is one lower than above because "#" takes a place: a name of 30 characters becomes
    // 28 plus "-#", again 30 in all.
    if (!qxs.W_option && name.length() > 29) return name.substr(0, 28) + "-#";
    return name + "#";
}

// qsort passes pointers to the array elements, which are themselves record pointers, hence the
// double indirection. A key that is null in either record is passed over and the next one decides.
int Name_Comp(const void* a, const void* b) {
    const MACH_STATUS_SHORT* x = *static_cast<MACH_STATUS_SHORT* const*>(a);
    const MACH_STATUS_SHORT* y = *static_cast<MACH_STATUS_SHORT* const*>(b);
    if (x->arch && y->arch)
        if (int c = strcmpx(x->arch, y->arch)) return c;
    if (x->opsys && y->opsys)
        if (int c = strcmpx(x->opsys, y->opsys)) return c;
    if (x->name && y->name) return strcmpx(x->name, y->name);
    return 0;
}

// The limits are the largest values that fit the default widths of 4 for the queue count and 3 for
// the other two. One larger value, such as 10000 queued jobs, widens all three columns. The scan
// stops at the first null pointer, and the flag is never cleared here.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count) {
    if (count < 1 || !records || !records[0]) return;
    for (int i = 0; i < count && records[i]; ++i)
        if (records[i]->total_jobs > 9999 || records[i]->active_jobs > 999 || records[i]->running_tasks > 999)
            qxs.ShortFormat_wide = 1;
}

void DisplayShortFormat(int mode, MACH_STATUS_SHORT* r) {
    string line;
    bool first = true;
    switch (mode) {
    case kModeMeasure:
        // Only the name column is fitted to the data; the other columns keep the widths they
        // already have.
        if (r) resize_disp_rec(&dispRecs[kColName], text_or_empty(r->name));
        return;
    case kModeHeader:
        // Relies on the ten standard columns being numbered without gaps from kColName to
        // kColOpSys, in the order in which the row cells are added below.
        for (int c = kColName; c <= kColOpSys; ++c) add_header(line, first, c);
        break;
    case kModeRow: {
        if (!r) return;
        const double load = p_dmax(r->load_avg, 99999.0);
        add_cell(line, first, kColName, text_or_empty(r->name), 0);
        add_cell(line, first, kColSchedd, ShortenState(r->schedd_state), 0);
        add_cell(line, first, kColInQ, fmt_int(p_imax(r->total_jobs, 999999)).c_str(), 1);
        add_cell(line, first, kColAct, fmt_int(p_imax(r->active_jobs, 999999)).c_str(), 1);
        add_cell(line, first, kColStartd, ShortenState(r->startd_state), 0);
        add_cell(line, first, kColRun, fmt_int(p_imax(r->running_tasks, 999999)).c_str(), 1);
        // The format is chosen from the unbounded load, while the printed number is the one p_dmax
        // returned.
        add_cell(line, first, kColLdAvg, string::format(p_ndec(r->load_avg), load).c_str(), 0);
        add_cell(line, first, kColIdle, fmt_int(p_imax(r->keyboard_idle, 9999)).c_str(), 1);
        add_cell(line, first, kColArch, text_or_empty(r->arch), 0);
        add_cell(line, first, kColOpSys, text_or_empty(r->opsys), 0);
        break;
    }
    default:
        return;
    }
    print_line(line.c_str());
}

void DisplayMachineResourceFormat(int mode, MACH_STATUS_SHORT* r) {
    string line;
    bool first = true;
    switch (mode) {
    case kModeMeasure:
        // Measures the marked name rather than the raw one, so that an added "#" or a cut is
        // already counted in the width.
        if (r) resize_disp_rec(&dispRecs[kColMachine], marked_name(r).c_str());
        return;
    case kModeHeader:
        add_header(line, first, kColMachine);
        add_header(line, first, kColConsumable);
        break;
    case kModeSecondHeader: {
        // The built-in piece is used unless a default printer exists and its catalog supplies a
        // text.
        const char* piece = qxsmsg::SeparatorPiece.text;
        if (Printer* p = Printer::defPrinter())
            if (const char* t = p->catalog_text(qxsmsg::SeparatorPiece.set, qxsmsg::SeparatorPiece.number)) piece = t;
        string a, b;
        print_separator(a, &dispRecs[kColMachine], piece);
        print_separator(b, &dispRecs[kColConsumable], piece);
        // The single blank matches the one add_cell puts between cells, which keeps the separators
        // under their headers.
        line = a + " " + b;
        break;
    }
    // Any mode not handled above prints a row here, whereas DisplayShortFormat prints nothing for
    // an unknown mode.
    default:
        if (!r) return;
        add_cell(line, first, kColMachine, marked_name(r).c_str(), 0);
        add_cell(line, first, kColConsumable, text_or_empty(r->consumable_resources), 0);
        break;
    }
    print_line(line.c_str());
}

// Writes fixed text without dispRecs, so neither measuring nor the width flags affect it. The
// marked name takes a line of its own and the MCM text follows beneath it.
void DisplayMCMFormat(MACH_STATUS_SHORT* r) {
    if (!r) {
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "Machine               MCM details \n");
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "--------------------- -------------------------------------------------\n");
        return;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s\n", marked_name(r).c_str());
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s\n", text_or_empty(r->mcms));
}

int qxstatus_category(const char* key) {
    for (const Category& c : kCategories)
        if (strcmpx(c.key, key) == 0) return c.code;
    return -1;
}

// Each flag later decides both the column's width and how its cells are formatted, so all records
// must be scanned before init_default_disp_recs and before the first row. A single amount above
// 2147483647, the largest 32-bit int, switches its whole column.
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count) {
    if (count < 1 || !records || !records[0]) return;
    for (int i = 0; i < count && records[i]; ++i) {
        const MACH_STATUS_SHORT* r = records[i];
        if (r->virtual_memory > 2147483647) qxs.F_FORMAT_virt_mem_64 = 1;
        if (r->real_memory > 2147483647) qxs.F_FORMAT_real_mem_64 = 1;
        if (r->disk > 2147483647) qxs.F_FORMAT_exe_disk_64 = 1;
        if (r->load_avg > 999.99 || r->load_avg < -999.99) qxs.F_FORMAT_load_avg_large = 1;
    }
}

namespace {

// The -f cell of one category; 64-bit amounts by the column's flag.
string amount_cell(int64_t v, int flag) {
    // With INT64_MAX as the limit, z_imax64 changes only negative amounts, which are shown as -1.
    if (flag) return string::format("%lld", static_cast<long long>(z_imax64(v, INT64_MAX)));
    // The narrowing to 32 bits depends on the flag having been set from these same records:
    // without it, 4294967301 would come out as 5.
    return fmt_int(z_imax(static_cast<int32_t>(v), 2147483647));
}

// Values are shaped for fixed columns here: states are shortened and most counts are passed
// through a limit. r_cell returns the same categories in full.
string f_cell(int code, const MACH_STATUS_SHORT* r) {
    switch (code) {
    case kCName: return text_or_empty(r->name);
    case kCScA: return fmt_int(r->schedd_avail);
    case kCStA: return fmt_int(r->startd_avail);
    case kCSchedd: return ShortenState(r->schedd_state);
    case kCStartd: return ShortenState(r->startd_state);
    case kCInQ: return fmt_int(p_imax(r->total_jobs, 999999));
    case kCAct: return fmt_int(p_imax(r->active_jobs, 999999));
    case kCRun: return fmt_int(p_imax(r->running_tasks, 999999));
    case kCLdAvg:
        // The exponent form needs both the flag and a load above 999.99, so 1234.5 shows as
        // 1.23e+03; a large negative load keeps two decimals.
        return string::format(qxs.F_FORMAT_load_avg_large && r->load_avg > 999.99 ? "%.2e" : "%.2f", r->load_avg);
    case kCIdle: return fmt_int(p_imax(r->keyboard_idle, 9999));
    case kCOpSys: return text_or_empty(r->opsys);
    case kCArch: return text_or_empty(r->arch);
    case kCVMem: return amount_cell(r->virtual_memory, qxs.F_FORMAT_virt_mem_64);
    case kCMem: return amount_cell(r->real_memory, qxs.F_FORMAT_real_mem_64);
    case kCDisk: return amount_cell(r->disk, qxs.F_FORMAT_exe_disk_64);
    case kCMaxT: return fmt_int(z_imax(r->max_starters, 9999));
    case kCCpus: return fmt_int(z_imax(r->cpus, 9999));
    case kCCustom: return fmt_int(r->custom_metric);
    case kCCluster: return text_or_empty(r->cluster_name);
    default: return "";
    }
}

// No widths apply to these fields, so states stay unshortened, counts have no limit and 64-bit
// amounts are printed whole, whatever the qxs flags say.
string r_cell(int code, const MACH_STATUS_SHORT* r) {
    switch (code) {
    case kCName: return text_or_empty(r->name);
    case kCSchedd: return text_or_empty(r->schedd_state);
    case kCStartd: return text_or_empty(r->startd_state);
    case kCOpSys: return text_or_empty(r->opsys);
    case kCArch: return text_or_empty(r->arch);
    case kCCluster: return text_or_empty(r->cluster_name);
    case kCScA: return fmt_int(r->schedd_avail);
    case kCStA: return fmt_int(r->startd_avail);
    case kCInQ: return fmt_int(r->total_jobs);
    case kCAct: return fmt_int(r->active_jobs);
    case kCRun: return fmt_int(r->running_tasks);
    case kCIdle: return fmt_int(r->keyboard_idle);
    case kCMaxT: return fmt_int(r->max_starters);
    case kCCpus: return fmt_int(r->cpus);
    case kCCustom: return fmt_int(r->custom_metric);
    case kCLdAvg: return string::format(r->load_avg > 999.99 ? "%.2e" : "%.2f", r->load_avg);
    case kCVMem: return string::format("%lld", static_cast<long long>(r->virtual_memory));
    case kCMem: return string::format("%lld", static_cast<long long>(r->real_memory));
    case kCDisk: return string::format("%lld", static_cast<long long>(r->disk));
    default: return "";
    }
}

}  // namespace

void DisplayUser_F_Format(int mode, int* codes, int count, MACH_STATUS_SHORT* r) {
    if (!codes) return;
    string line;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        const Category* c = category_of(codes[i]);
        switch (mode) {
        case kModeMeasure:
            if (!r) return;
            // c needs no null check in this mode, because it is used only for two codes that are
            // both in kCategories.
            if (codes[i] == kCName) resize_disp_rec(&dispRecs[c->column], text_or_empty(r->name));
            if (codes[i] == kCCluster) resize_disp_rec(&dispRecs[c->column], text_or_empty(r->cluster_name));
            break;
        case kModeHeader:
            if (c)
                add_header(line, first, c->column);
            else
                add_empty(line, first);
            break;
        case kModeRow:
            if (!r) return;
            if (c)
                add_cell(line, first, c->column, f_cell(codes[i], r).c_str(), 0);
            else
                add_empty(line, first);
            break;
        default:
            return;
        }
    }
    // A header or row call prints one line for all its codes, while a measure call only changes
    // dispRecs. With a count of 0 the line is empty.
    if (mode == kModeHeader || mode == kModeRow) print_line(line.c_str());
}

void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* r) {
    if (!codes || !r) return;
    string line;
    for (int i = 0; i < count; ++i) {
        // An empty text or unknown code still gets its separator, so later fields keep their
        // position, as in "node1!!3".
        line += r_cell(codes[i], r);
        line += "!";
    }
    // Removes the separator after the last field: "node1!3!" becomes "node1!3". The length check
    // keeps a count of 0 from asking for a length of -1.
    if (line.length() > 0) line = line.substr(0, line.length() - 1);
    print_line(line.c_str());
}
