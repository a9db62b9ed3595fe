// qxclass: the job classes of a cluster with their slots and the limits that hold them down.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/CommandGlobals.h"
#include "api/QxClassQuery.h"
#include "api/QxGetOpt.h"
#include "api/QxQuery.h"
#include "job/model/ModelFactory.h"
#include "config/ClusterConfig.h"
#include "support/ArgLists.h"
#include "support/ClusterList.h"
#include "support/CommandChecks.h"
#include "support/CommandFrame.h"
#include "support/QxqText.h"
#include "support/TablePrint.h"

namespace {

constexpr CatalogMessage kUsage{7, 1,
                                "%1$s: Usage: qxclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
                                "classlist]\n"};
constexpr CatalogMessage kHelp{
    7, 2,
    "%1$s: Usage: qxclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n\n\t        "
    "Options:\n\n\t        -?  Provides a short usage message.\n\n\t        -H  Provides extended help "
    "information.\n\n\t        -v  Outputs the name of the command, release number, service level,\n\t        service "
    "level date, and operating system used to build the command.\n\n\t        -W  Specifies that the width of columns "
    "in tabular output will be\n\t        increased to fit widest entry.\n\n\t        -l  Specifies that a long listing "
    "be generated for each class for\n\t        which status is requested. If -l is not specified, then the "
    "standard\n\t        listing is generated.\n\n\t        -X  {cluster_list | all}\n\n\t        List of clusters (or "
    "all) where qxclass is to be executed.\n\n\t        -c  classlist | classlist\n\n\t        Is a blank-delimited "
    "list of classes for which you are requesting\n\t        status. If no classlist is specified, all classes are "
    "queried.\n\n\t        The -c classlist flag is used to distinguish a classlist when\n\t        specified in "
    "combination with the -X flag.\n\n"};
constexpr CatalogMessage kLine{7, 11, "%1$s\n"};
constexpr CatalogMessage kDash{7, 75, "-"};
// qxstatus's number for this banner: 1 135 holds qxq's.
constexpr CatalogMessage kClusterLine{15, 902, "=================== Cluster %1$s ====================================\n\n"};
constexpr CatalogMessage kNotAuthorized{1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n"};
constexpr CatalogMessage kCannotConnect{1, 33, "%1$s: 2512-041 Failed to connect to Quorix.\n"};
constexpr CatalogMessage kNoMulticluster{15, 137, "%1$s: No multicluster environment found.\n"};
constexpr CatalogMessage kNoteDashes{
    14, 366, "--------------------------------------------------------------------------------\n"};

// The wording of a note for one class and for several. print_notes chooses by the number of names
// it found: one name takes the first text, two or more the second.
struct Note {
    CatalogMessage one, several;
};
// Maximum by MAX_STARTERS, free by MAX_STARTERS, free by MAXJOBS.
const Note kNotes[3] = {
    {{7, 56, "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n"},
     {7, 55, "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n"}},
    {{7, 58, "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n"},
     {7, 57, "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n"}},
    {{7, 60, "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n"},
     {7, 59, "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n"}},
};

// Set by -l. Classes are then printed as they are fetched and no table is built.
int Verbose = 0;
// Set by -W. It turns off the shortening of names, descriptions and slot counts, and lets the rows
// resize the columns.
int W_option = 0;
int Cmd_Debug = 0;
// Null-terminated names from -c or from plain words, or null for all classes. main builds the
// request from it and print_notes filters with it, so the strings must live until the last pass is
// over.
char** Selected_Classes = nullptr;
// Bit 2, bit 1 and bit 4 of the constraint word, in the order of the notes.
std::vector<std::string> classes_with_maxvalue_limited_by_max_starters;
// Filled from the constraint bits while classes are fetched, read by print_notes, and emptied at
// the end of a pass.
std::vector<std::string> classes_with_freevalue_limited_by_max_starters;
std::vector<std::string> classes_with_freevalue_limited_by_max_jobs;

// Widths and first header line of the table. The seventh column has no heading and no counterpart
// in secondRecs, so the header loops stop at 6 while a row prints 7 cells.
DISPLAY_RECORD dispRecs[7];
DISPLAY_RECORD secondRecs[6];

void usage() { print_msg(kUsage, my_name()); }
void extended_usage() { print_msg(kHelp, my_name()); }

// main calls this once per pass, so widths changed for one cluster do not carry over to the next.
void init_default_disp_recs() {
    set_disp_rec(&dispRecs[0], "Name", 7, 64, 15);
    set_disp_rec(&dispRecs[1], "MaxJobCPU", 7, 65, 14);
    set_disp_rec(&dispRecs[2], "MaxProcCPU", 7, 67, 14);
    set_disp_rec(&dispRecs[3], "Free", 7, 69, 5);
    set_disp_rec(&dispRecs[4], "Max", 7, 71, 5);
    set_disp_rec(&dispRecs[5], "Description", 7, 73, -21);
    set_disp_rec(&dispRecs[6], "", 0, 0, 0);
    // Second header line, with units under the names above. These widths are starting values;
    // print_header replaces them with those of the first line.
    set_disp_rec(&secondRecs[0], " ", 7, 74, 15);
    set_disp_rec(&secondRecs[1], "d+hh:mm:ss", 7, 66, 14);
    set_disp_rec(&secondRecs[2], "d+hh:mm:ss", 7, 68, 14);
    set_disp_rec(&secondRecs[3], "Slots", 7, 70, 5);
    set_disp_rec(&secondRecs[4], "Slots", 7, 72, 5);
    set_disp_rec(&secondRecs[5], " ", 7, 74, -21);
}

// Seconds as "[d+]hh:mm:ss".
std::string AbbreviatedTimeFormat(long long s) {
    char buf[64];
    // Splits off whole days, then hours, minutes and seconds from what remains. 93784 is 1 day, 2
    // hours, 3 minutes and 4 seconds, shown as "1+02:03:04"; 3661 has no day part and shows as
    // "01:01:01".
    const long long d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60, sec = s % 60;
    if (d > 0)
        std::snprintf(buf, sizeof buf, "%lld+%02lld:%02lld:%02lld", d, h, m, sec);
    else
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", h, m, sec);
    return buf;
}

std::string cpu_text(int64_t v) {
    // Negative stands for a limit that is not set, and the largest signed 32-bit number or above
    // for no limit. The values between are seconds, so 0 is a real limit and shows as "00:00:00".
    if (v < 0) return "undefined";
    if (v >= 2147483647) return "unlimited";
    return AbbreviatedTimeFormat(v);
}

// One limit of the long listing: "undefined" when unset, else its amount.
std::string time_limit(int64_t v) { return cpu_text(v); }
// Unlike cpu_text there is no test for unlimited here; a large value goes to
// AbbreviatedByteFormat2 like any other.
std::string byte_limit(int64_t v) { return v < 0 ? "undefined" : AbbreviatedByteFormat2(v).c_str(); }
std::string unit_limit(int64_t v) { return v < 0 ? "undefined" : std::to_string(v); }

// A negative count shows as 0. From 10000 up the text is "9999+", which fits the starting width of
// 5; with -W a count of 12000 is shown in full.
std::string slot_text(int v) {
    if (v < 0) v = 0;
    if (!W_option && v >= 10000) return "9999+";
    return std::to_string(v);
}

// The comment without its enclosing double quotes.
std::string RemoveQuotes(const char* text) {
    std::string s = text ? text : "";
    // A closing quote is removed only if there was an opening one, so a text with just a trailing
    // quote stays as it is. The second empty test covers a text that is a single quote, where
    // nothing is left after the erase.
    if (!s.empty() && s.front() == '"') {
        s.erase(0, 1);
        if (!s.empty() && s.back() == '"') s.pop_back();
    }
    return s;
}

// One table row, already turned into text. It holds its own strings because the table is printed
// after the last class has been fetched, when the elements the values came from are no longer at
// hand.
struct CLASS_STD_RECORD {
    std::string name, job_cpu, proc_cpu, free, max, description, restart;
};

// Builds a row from raw values; null strings become empty ones. The shortening is done here,
// before widths are measured, so the columns are fitted to the text that is really printed.
CLASS_STD_RECORD make_row(const char* name, int64_t job_cpu, int64_t proc_cpu, int free, int max, const char* description,
                          const char* restart) {
    CLASS_STD_RECORD r;
    r.name = name ? name : "";
    // The star is added before the length test and so counts towards the 15 characters.
    if (r.name == "data_stage") r.name = "*" + r.name;
    r.description = RemoveQuotes(description);
    if (!W_option) {
        // A name of 20 characters becomes its first 14 and a hyphen, 15 in all, which is the
        // starting width of the column. A name of exactly 15 stays whole. Descriptions follow the
        // same rule with 256.
        if (r.name.size() > 15) r.name = r.name.substr(0, 14) + "-";
        if (r.description.size() > 256) r.description = r.description.substr(0, 255) + "-";
    }
    r.job_cpu = cpu_text(job_cpu);
    r.proc_cpu = cpu_text(proc_cpu);
    r.free = slot_text(free);
    r.max = slot_text(max);
    r.restart = restart ? restart : "";
    return r;
}

// Type 8 widens the columns to the row; type 4 gives the row's line.
std::string FormatClassShortRecord(int type, const CLASS_STD_RECORD& r) {
    if (type == 8) {
        // Records 1 and 2, the CPU columns, are not fitted to the row. The call is made for its
        // effect on the shared records, so the returned string is empty.
        resize_disp_rec(&dispRecs[0], r.name.c_str());
        resize_disp_rec(&dispRecs[3], r.free.c_str());
        resize_disp_rec(&dispRecs[4], r.max.c_str());
        resize_disp_rec(&dispRecs[5], r.description.c_str());
        resize_disp_rec(&dispRecs[6], r.restart.c_str());
        return std::string();
    }
    // Holds pointers into r, so no text is copied. The order must be that of dispRecs, and the
    // flag is 1 for columns 1 to 4, the same range print_header flags for the headings.
    const struct {
        const std::string* text;
        int right;
    } cells[7] = {{&r.name, 0}, {&r.job_cpu, 1}, {&r.proc_cpu, 1}, {&r.free, 1},
                  {&r.max, 1},  {&r.description, 0}, {&r.restart, 0}};
    std::string line;
    for (int i = 0; i < 7; ++i) {
        string cell;
        print_with_width(cell, &dispRecs[i], cells[i].text->c_str(), cells[i].right);
        if (i > 0) line += " ";
        line += cell.c_str();
    }
    return line;
}

// Must run after the rows have resized the columns and before the first row is printed, because
// headings, dashes and rows all take their widths from dispRecs.
void print_header() {
    for (int i = 0; i < 6; ++i) {
        resize_disp_rec(&dispRecs[i], disp_rec_header(&dispRecs[i]));
        // The lower heading line takes the final width of the upper one, so the two stay aligned.
        secondRecs[i].width = dispRecs[i].width;
    }
    for (DISPLAY_RECORD* recs : {dispRecs, secondRecs}) {
        std::string line;
        for (int i = 0; i < 6; ++i) {
            string cell;
            print_with_width(cell, &recs[i], disp_rec_header(&recs[i]), i >= 1 && i <= 4);
            if (i > 0) line += " ";
            line += cell.c_str();
        }
        print_msg(kLine, line.c_str());
    }
    std::string dashes;
    for (int i = 0; i < 6; ++i) {
        string cell;
        print_separator(cell, &dispRecs[i], kDash.text);
        if (i > 0) dashes += " ";
        dashes += cell.c_str();
    }
    print_msg(kLine, dashes.c_str());
}

// Quotes the names and separates them with commas: the names a and b give "a", "b". An empty
// vector gives an empty string.
std::string list_text(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "\"" : ", \"") + n + "\"";
    return s;
}

void print_notes() {
    // The order must match kNotes, since one index picks both the names and the wording.
    const std::vector<std::string>* vectors[3] = {&classes_with_maxvalue_limited_by_max_starters,
                                                  &classes_with_freevalue_limited_by_max_starters,
                                                  &classes_with_freevalue_limited_by_max_jobs};
    bool dashes = false;
    for (int k = 0; k < 3; ++k) {
        std::vector<std::string> named;
        // With a selection the names come out in the order they were asked for, and classes that
        // were not selected drop out. Without one they keep the order of the query.
        if (Selected_Classes) {
            for (char** c = Selected_Classes; *c; ++c)
                for (const std::string& v : *vectors[k])
                    if (v == *c) named.push_back(v);
        } else {
            named = *vectors[k];
        }
        if (named.empty()) continue;
        // The rule of dashes is printed once, ahead of the first note that has names, and not at
        // all when no class is limited.
        if (!dashes) print_msg(kNoteDashes);
        dashes = true;
        print_msg(named.size() == 1 ? kNotes[k].one : kNotes[k].several, list_text(named).c_str());
    }
}

// One pass: the query, the listing and the notes. False ends the command
// with `*status`.
bool DisplayClassInformation(QxQuery* query, int* status);

}  // namespace

// Declared here, outside the unnamed namespace, because the function is defined outside it too. A
// declaration inside would name a different function with no definition.
void print_long_block(Element* c);

namespace {

// T must be the type qx_get_data stores for the spec, because nothing but the address of v is
// passed on. The return code is dropped on purpose: v starts as the fallback, so a call that
// stores nothing yields the fallback.
template <class T>
T value_of(Element* c, int spec, T fallback) {
    T v = fallback;
    (void)qx_get_data(c, spec, &v);
    return v;
}

// Copies the string and frees the original, so callers have nothing to release. A failed call and
// a null both give an empty string, which means a missing value cannot be told from an empty one.
std::string text_of(Element* c, int spec) {
    char* t = nullptr;
    if (qx_get_data(c, spec, &t) != 0 || t == nullptr) return std::string();
    std::string s = t;
    std::free(t);
    return s;
}

bool DisplayClassInformation(QxQuery* query, int* status) {
    int obj_count = 0, err_code = 0;
    Element* a_class = qx_get_objs(query, QX_CM, nullptr, &obj_count, &err_code);
    // Tested ahead of the general error check, which would otherwise report the refusal as a
    // failed connection.
    if (err_code == QX_QUERY_NOT_AUTHORIZED) {
        print_msg(kNotAuthorized, my_name(), my_name());
        *status = 1;
        return false;
    }
    // Having no objects is not a connection failure, so that code is left to the count test
    // further down.
    if (err_code != 0 && err_code != QX_QUERY_NO_OBJECTS) {
        const char* route = std::getenv("QX_CLUSTER_LIST");
        // When QX_CLUSTER_LIST names a cluster, the failure is reported with that name and true is
        // returned, so the remaining clusters still get their pass and *status keeps its value.
        // Without a route there is nowhere else to ask, and the command ends with status 1.
        if (route && *route) {
            QxError* e = query->takeError();
            qx_error(&e, 1);
            dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s: Failed to connect to Quorix in %s.\n", "qxclass", route);
            qx_free_objs(query);
            return true;
        }
        QxError* e = query->takeError();
        qx_error(&e, 1);
        print_msg(kCannotConnect, my_name());
        *status = 1;
        return false;
    }
    if (obj_count < 1) {
        *status = 0;
        return false;
    }
    // Rows are collected first and printed after the loop, because with -W a later class can still
    // change the column widths.
    std::vector<CLASS_STD_RECORD> rows;
    for (; a_class; a_class = qx_next_obj(query)) {
        const std::string name = text_of(a_class, QX_CLASS_NAME);
        const int flags = value_of<int>(a_class, QX_CLASS_CONSTRAINTS, 0);
        // The bits are tested one by one, since a class can be held down by more than one limit: a
        // value of 5 puts the name into both free-slot vectors.
        if (flags & 0x1) classes_with_freevalue_limited_by_max_starters.push_back(name);
        if (flags & 0x2) classes_with_maxvalue_limited_by_max_starters.push_back(name);
        if (flags & 0x4) classes_with_freevalue_limited_by_max_jobs.push_back(name);
        // A missing CPU limit falls back to -1 and is shown as undefined, while a missing slot
        // count falls back to 0.
        const int64_t job_cpu = value_of<int64_t>(a_class, QX_CLASS_JOB_CPU_HARD, -1);
        const int64_t proc_cpu = value_of<int64_t>(a_class, QX_CLASS_CPU_HARD, -1);
        const int free = value_of<int>(a_class, QX_CLASS_FREE_SLOTS, 0);
        const int max = value_of<int>(a_class, QX_CLASS_MAX_SLOTS, 0);
        const std::string description = text_of(a_class, QX_CLASS_COMMENT);
        const std::string restart = text_of(a_class, QX_CLASS_RESTART);
        // The long listing prints the class now and skips the row, so rows stays empty and no
        // header follows. The constraint bits were recorded above, so the notes are still printed.
        if (Verbose) {
            print_long_block(a_class);
            continue;
        }
        rows.push_back(make_row(name.c_str(), job_cpu, proc_cpu, free, max, description.c_str(), restart.c_str()));
        if (W_option) FormatClassShortRecord(8, rows.back());
    }
    if (!rows.empty()) {
        print_header();
        for (const CLASS_STD_RECORD& r : rows) print_msg(kLine, FormatClassShortRecord(4, r).c_str());
    }
    print_notes();
    // These vectors outlive the pass. Left filled, they would repeat this cluster's classes in the
    // notes of the next one.
    classes_with_maxvalue_limited_by_max_starters.clear();
    classes_with_freevalue_limited_by_max_starters.clear();
    classes_with_freevalue_limited_by_max_jobs.clear();
    qx_free_objs(query);
    return true;
}

}  // namespace

// The long listing: one labelled block per class.
void print_long_block(Element* c) {
    // Lines whose value is text go through here. The priority and the per-user line take integers
    // and call print_msg themselves.
    auto line = [](int number, const char* fmt, const std::string& v) {
        print_msg(CatalogMessage{7, number, fmt}, v.c_str());
    };
    // Takes over the array from qx_get_data and frees the strings and then the array. A blank
    // follows each name, so root and adm give "root adm "; a failed call gives an empty string.
    auto list = [&](int spec) {
        char** l = nullptr;
        std::string s;
        if (qx_get_data(c, spec, &l) == 0 && l) {
            for (char** p = l; *p; ++p) {
                s += *p;
                s += " ";
                std::free(*p);
            }
            std::free(l);
        }
        return s;
    };
    // A number that cannot be read shows as -1, and in the same way a missing flag shows as False
    // in yes.
    auto num = [&](int spec) { return std::to_string(value_of<int>(c, spec, -1)); };
    auto yes = [&](int spec) { return std::string(value_of<int>(c, spec, 0) ? "True" : "False"); };
    // A pair of limits, "hard, soft", each in the form of `one`.
    auto pair = [&](int hard, int soft, std::string (*one)(int64_t)) {
        // With time_limit, 3600 and 1800 give "01:00:00, 00:30:00". A side that cannot be read
        // becomes -1 and shows as undefined without affecting the other.
        return one(value_of<int64_t>(c, hard, -1)) + ", " + one(value_of<int64_t>(c, soft, -1));
    };
    // "Name(amount) ..." of the resources from `first` on; memory amounts with a unit.
    auto resources = [&](int first, int next) {
        std::string s;
        Element* r = nullptr;
        // The first spec starts the walk and the next spec continues it. r is set back to null in
        // the body, so a call that succeeds but stores nothing ends the loop instead of showing
        // the previous resource again.
        for (int spec = first; qx_get_data(c, spec, &r) == 0 && r != nullptr; spec = next) {
            const std::string name = text_of(r, QX_RESOURCE_NAME);
            const int64_t amount = value_of<int64_t>(r, QX_RESOURCE_AMOUNT, 0);
            // The name alone decides whether an amount is memory, compared without regard to case.
            // Other resources show the bare number: ConsumableCpus with 4 gives "ConsumableCpus(4)
            // ".
            const bool memory = strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
                                strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
                                strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
            s += name + "(" + (memory ? AbbreviatedByteFormat3(amount).c_str() : std::to_string(amount)) + ") ";
            r = nullptr;
        }
        return s;
    };
    const std::string name = text_of(c, QX_CLASS_NAME);
    line(12, "=============== Class %1$s ===============\n", name);
    line(5, "                    Name: %1$s\n", name);
    print_msg(CatalogMessage{7, 6, "                Priority: %1$d\n"}, value_of<int>(c, QX_CLASS_PRIORITY, 0));
    line(7, "           Exclude_Users: %1$s\n", list(QX_CLASS_EXCLUDE_USERS));
    line(8, "           Include_Users: %1$s\n", list(QX_CLASS_INCLUDE_USERS));
    line(13, "          Exclude_Groups: %1$s\n", list(QX_CLASS_EXCLUDE_GROUPS));
    line(14, "          Include_Groups: %1$s\n", list(QX_CLASS_INCLUDE_GROUPS));
    line(82, "              Exclude_Zb: %1$s\n", list(QX_CLASS_EXCLUDE_ZB));
    line(83, "              Include_Zb: %1$s\n", list(QX_CLASS_INCLUDE_ZB));
    line(10, "                   Admin: %1$s\n", list(QX_CLASS_ADMIN));
    // Allow_Scale_Across is shown only where the local cluster schedules
    // across clusters, which this one never does.
    line(88, "                Max_node: %1$s\n", num(QX_CLASS_MAX_NODE));
    line(19, "                 Maxjobs: %1$s\n", num(QX_CLASS_MAXJOBS));
    line(35, "    Resource_requirement: %1$s\n", resources(QX_CLASS_FIRST_RESOURCE, QX_CLASS_NEXT_RESOURCE));
    line(76, "       Node Resource Req: %1$s\n", resources(QX_CLASS_FIRST_NODE_RESOURCE, QX_CLASS_NEXT_NODE_RESOURCE));
    line(85, "           Max Resources: %1$s\n", resources(QX_CLASS_FIRST_MAX_RESOURCE, QX_CLASS_NEXT_MAX_RESOURCE));
    line(86, "      Max Node Resources: %1$s\n",
         resources(QX_CLASS_FIRST_MAX_NODE_RESOURCE, QX_CLASS_NEXT_MAX_NODE_RESOURCE));
    line(20, "           Class_comment: %1$s\n", RemoveQuotes(text_of(c, QX_CLASS_COMMENT).c_str()));
    line(36, "          Class_ckpt_dir: %1$s\n", text_of(c, QX_CLASS_CKPT_DIR));
    line(53, "              Ckpt_limit: %1$s\n", pair(QX_CLASS_CKPT_HARD, QX_CLASS_CKPT_SOFT, time_limit));
    line(45, "        Wall_clock_limit: %1$s\n", pair(QX_CLASS_WALL_CLOCK_HARD, QX_CLASS_WALL_CLOCK_SOFT, time_limit));
    line(63, "Default_wall_clock_limit: %1$s\n",
         pair(QX_CLASS_DEFAULT_WALL_CLOCK_HARD, QX_CLASS_DEFAULT_WALL_CLOCK_SOFT, time_limit));
    line(46, "           Job_cpu_limit: %1$s\n", pair(QX_CLASS_JOB_CPU_HARD, QX_CLASS_JOB_CPU_SOFT, time_limit));
    line(47, "               Cpu_limit: %1$s\n", pair(QX_CLASS_CPU_HARD, QX_CLASS_CPU_SOFT, time_limit));
    line(48, "              Data_limit: %1$s\n", pair(QX_CLASS_DATA_HARD, QX_CLASS_DATA_SOFT, byte_limit));
    line(77, "                As_limit: %1$s\n", pair(QX_CLASS_AS_HARD, QX_CLASS_AS_SOFT, byte_limit));
    // Processes, locks and open files are counts, so they go through unit_limit and print as plain
    // numbers, while the size limits around them use byte_limit.
    line(78, "             Nproc_limit: %1$s\n", pair(QX_CLASS_NPROC_HARD, QX_CLASS_NPROC_SOFT, unit_limit));
    line(79, "           Memlock_limit: %1$s\n", pair(QX_CLASS_MEMLOCK_HARD, QX_CLASS_MEMLOCK_SOFT, byte_limit));
    line(80, "             Locks_limit: %1$s\n", pair(QX_CLASS_LOCKS_HARD, QX_CLASS_LOCKS_SOFT, unit_limit));
    line(81, "            Nofile_limit: %1$s\n", pair(QX_CLASS_NOFILE_HARD, QX_CLASS_NOFILE_SOFT, unit_limit));
    line(49, "              Core_limit: %1$s\n", pair(QX_CLASS_CORE_HARD, QX_CLASS_CORE_SOFT, byte_limit));
    line(50, "              File_limit: %1$s\n", pair(QX_CLASS_FILE_HARD, QX_CLASS_FILE_SOFT, byte_limit));
    line(51, "             Stack_limit: %1$s\n", pair(QX_CLASS_STACK_HARD, QX_CLASS_STACK_SOFT, byte_limit));
    line(52, "               Rss_limit: %1$s\n", pair(QX_CLASS_RSS_HARD, QX_CLASS_RSS_SOFT, byte_limit));
    line(29, "                    Nice: %1$s\n", num(QX_CLASS_NICE));
    line(30, "              Free_slots: %1$s\n", num(QX_CLASS_FREE_SLOTS));
    line(31, "           Maximum_slots: %1$s\n", num(QX_CLASS_MAX_SLOTS));
    line(39, "         Max_total_tasks: %1$s\n", num(QX_CLASS_MAX_TOTAL_TASKS));
    line(61, "     Max_proto_instances: %1$s\n", num(QX_CLASS_MAX_PROTO_INSTANCES));
    line(87, "     Stripe_min_networks: %1$s\n", yes(QX_CLASS_STRIPE_MIN_NETWORKS));
    line(89, "       Provision_job: %1$s\n", yes(QX_CLASS_PROVISION));
    line(40, "           Preempt_class: %1$s\n", text_of(c, QX_CLASS_PREEMPT_CLASS));
    line(41, "             Start_class: %1$s\n", text_of(c, QX_CLASS_START_CLASS));
    Element* u = nullptr;
    // Walks the per-user entries the way resources walks its list, including the reset of u at the
    // end of the body.
    for (int spec = QX_CLASS_FIRST_USER; qx_get_data(c, spec, &u) == 0 && u != nullptr; spec = QX_CLASS_NEXT_USER) {
        const std::string user = text_of(u, QX_CLASS_USER_NAME);
        // An entry without a name prints nothing, but the walk goes on to the next one.
        if (!user.empty()) {
            // "User NAME" right-justified in 24 columns, or its first 24 characters.
            std::string label = "User " + user;
            // "User alice" has 10 characters and gets 14 blanks in front, which puts its colon
            // below those of the lines above.
            label = label.size() >= 24 ? label.substr(0, 24) : std::string(24 - label.size(), ' ') + label;
            print_msg(CatalogMessage{7, 62, "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n"},
                      label.c_str(), value_of<int>(u, QX_CLASS_USER_MAXIDLE, -1),
                      value_of<int>(u, QX_CLASS_USER_MAXQUEUED, -1), value_of<int>(u, QX_CLASS_USER_MAXJOBS, -1),
                      value_of<int>(u, QX_CLASS_USER_MAX_TOTAL_TASKS, -1));
        }
        u = nullptr;
    }
    line(39, "         Restart: %1$s\n", text_of(c, QX_CLASS_RESTART));
}

// Reads the options completely before the first query, then makes one pass per cluster, or a
// single pass without -X. A pass sets the route, builds and runs the query, prints the result and
// releases the query.
int main(int argc, char** argv) {
    CommandFrame frame("qxclass");
    frame.check_arguments(argc, argv);
    frame.early_options(argc, argv, usage, extended_usage);
    // The process's cluster object is the model's (read by -X).
    register_model_allocators();
    // Stays null unless -X had to create the process during option parsing to read its
    // configuration. The test after the loop then avoids creating it a second time.
    ApiProcess* process = nullptr;
    SimpleVector<string> clusters(0, 5);
    bool X = false;
    {
        QxGetOpt opt(argc, argv, "?HvlDc^X^W");
        bool plain_seen = false, c_seen = false;
        int letter;
        while (opt.next(&letter) != -1) {
            switch (letter) {
            case 'l': Verbose = 1; break;
            case 'W': W_option = 1; break;
            case 'D': Cmd_Debug = 1; break;
            case 'c':
            case '@': {
                // Plain words arrive under the letter @. After -c they are ignored, and a second
                // group of them is a usage error. In the other order -c replaces the plain words,
                // because both tests apply to @ alone.
                if (letter == '@' && c_seen) break;
                if (letter == '@' && plain_seen) {
                    usage();
                    frame.finish(1);
                }
                char** words = opt.list();
                // GetStrings receives the address of cursor and may move it. words keeps the start
                // of the array, which freelist needs.
                char** cursor = words;
                Selected_Classes = GetStrings(&cursor);
                QxGetOpt::freelist(&words);
                if (letter == 'c') c_seen = true;
                else plain_seen = true;
                break;
            }
            case 'X': {
                process = frame.create_process(true);
                (void)frame.have_config();
                ConfigMulticluster local(process ? process->theConfig() : nullptr);
                char** words = opt.list();
                char** cursor = words;
                GetClusters(&cursor, &local, clusters);
                QxGetOpt::freelist(&words);
                // Without a multicluster setup there is no cluster to route to, so -X ends here
                // with status 0 before a query is made.
                if (!local.multicluster()) {
                    print_msg(kNoMulticluster, my_name());
                    frame.finish(0);
                }
                // A name no cluster stanza holds could only fail to connect: refused before any pass, as in qxq.
                if (!clusters_configured(clusters, process ? process->theConfig() : nullptr)) frame.finish(1);
                X = true;
                break;
            }
            default:
                usage();
                frame.finish(1);
            }
        }
    }
    if (process == nullptr) {
        process = frame.create_process(true);
        (void)frame.have_config();
    }
    frame.use_stdout();
    int status = 0;
    int pass = 0;
    // -X without names still makes one pass. Its banner then shows an empty name and no route is
    // set.
    const int passes = X ? (clusters.size() > 0 ? clusters.size() : 1) : 1;
    for (; pass < passes; ++pass) {
        if (X) {
            // Clears the route of the previous pass first, so a pass with an empty name is not
            // sent to the cluster before it.
            set_cluster_route(nullptr);
            const char* name = clusters.size() > 0 ? clusters[pass].c_str() : "";
            if (*name) set_cluster_route(name);
            print_msg(kClusterLine, name);
        }
        QxQuery* query = qx_query(QX_QUERY_CLASSES);
        if (query == nullptr) InternalErrors();
        // Selected classes go along as the filter list; otherwise the request asks for all classes
        // and carries no list.
        const int rc = Selected_Classes ? qx_set_request(query, QX_QUERY_CLASSES_SEL, Selected_Classes, 0)
                                        : qx_set_request(query, QX_QUERY_ALL, nullptr, 0);
        if (rc != 0) {
            QxError* e = nullptr;
            qx_error(&e, 1);
            InternalErrors();
        }
        init_default_disp_recs();
        const bool go_on = DisplayClassInformation(query, &status);
        // Released before go_on is looked at, so the query is freed on the pass that ends the loop
        // as well.
        qx_deallocate(query);
        if (!go_on) break;
        // The gap goes between passes and not after the last one: with three clusters it is
        // printed twice at most.
        if (pass + 1 < passes) dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    }
    if (X) set_cluster_route(nullptr);
    frame.finish(status);
}
