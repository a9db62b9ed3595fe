// qxsummary: the accounting summary of history files, by report and section, within date ranges.
#include <strings.h>
#include <unistd.h>

#include <string>

#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "api/HostName.h"
#include "api/QxSummary.h"
#include "api/SummaryDates.h"
#include "support/CommandFrame.h"
#include "support/SummaryMessages.h"

namespace {

const char* const kName = "qxsummary";

struct Word {
    const char* word;
    int bits;
};
constexpr Word kReports[] = {{"all", 31},          {"resource", 2},       {"throughput", 28}, {"avgthroughput", 4},
                             {"minthroughput", 16}, {"maxthroughput", 8}, {"numeric", 1}};
constexpr Word kSectionWords[] = {{"all", 2047},    {"user", 1},    {"group", 2},    {"class", 4},
                                  {"account", 8},   {"unixgroup", 16}, {"day", 32},  {"week", 64},
                                  {"month", 128},   {"jobid", 256}, {"jobname", 512}, {"allocated", 1024}};

// The bits of `word` in `table`; -1 when it is none of its words.
template <size_t N>
int bits_of(const Word (&table)[N], const char* word) {
    for (const Word& w : table)
        if (strcasecmp(w.word, word) == 0) return w.bits;
    return -1;
}

void usage() {
    print_msg(summarymsg::Usage, MyName);
    print_msg(summarymsg::DateForms);
}

void extended_usage() {
    print_msg(summarymsg::Usage, MyName);
    print_msg(summarymsg::Line, "");
    print_msg(summarymsg::Options);
    print_msg(summarymsg::DateForms);
}

[[noreturn]] void usage_exit(CommandFrame& f) {
    usage();
    f.finish(1);
}

// One bound of a date range from `value`, the work text preset to `preset`
// ("all" is no bound, 0); ends the command on a word that is no date.
int read_bound(CommandFrame& f, const char* value, const char* preset) {
    std::string work = preset;
    if (strcasecmp(value, "all") == 0) return 0;
    if (get_start_date(value, value, "date", &work, MyName) != 0) usage_exit(f);
    const long t = time_cvt(work, "date", MyName);
    if (t < 0) {
        print_msg(summarymsg::BadDate, MyName, "date", work.c_str());
        usage_exit(f);
    }
    return static_cast<int>(t);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame(kName, 0);
    frame.check_arguments(argc, argv);
    frame.scan_for_query(argc, argv, usage);

    int extended = 2, report = 0, sections = 0, long_listing = 0;
    std::string group, unix_group, user, job_class, job, allocated, allocated_long;
    bool have_group = false, have_unix_group = false, have_user = false, have_class = false, have_job = false,
         have_allocated = false;
    int dates[4] = {0, 0, 0, 0};

    int c;
    // "+": the operands follow the options, and the words of a range ("to"
    // and its date) are read here, in place.
    while ((c = ::getopt(argc, argv, "+H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1) {
        switch (c) {
            case 'H': extended_usage(); frame.finish(0);
            case 'v': frame.print_version(); frame.finish(0);
            case 'x': extended = 3; break;
            case 'l': long_listing = 1; break;
            case 'g': group = optarg; have_group = true; break;
            case 'G': unix_group = optarg; have_unix_group = true; break;
            case 'u': user = optarg; have_user = true; break;
            case 'c': job_class = optarg; have_class = true; break;
            case 'j': job = optarg; have_job = true; break;
            case 'a': {
                allocated = optarg;
                have_allocated = true;
                char domain[64];
                get_domain(domain, sizeof domain);
                allocated_long = allocated + "." + domain;
                break;
            }
            case 'r': {
                const int b = bits_of(kReports, optarg);
                if (b < 0) {
                    print_msg(summarymsg::BadReport, MyName, optarg);
                    frame.finish(1);
                }
                report |= b;
                break;
            }
            case 'd': {
                const int b = bits_of(kSectionWords, optarg);
                if (b < 0) {
                    print_msg(summarymsg::BadSection, MyName, optarg);
                    frame.finish(1);
                }
                sections |= b;
                break;
            }
            case 's':
            case 'e': {
                int* range = dates + (c == 's' ? 0 : 2);
                range[0] = read_bound(frame, optarg, "000000000000");
                if (optind < argc && std::string(argv[optind]) == "to") {
                    ++optind;
                    if (optind >= argc || argv[optind][0] == '\0') {
                        print_msg(summarymsg::MissingDate, MyName);
                        usage_exit(frame);
                    }
                    range[1] = read_bound(frame, argv[optind], "000000235959");
                    ++optind;
                    if (range[1] != 0 && range[1] < range[0]) {
                        print_msg(summarymsg::BadRange, MyName);
                        usage_exit(frame);
                    }
                }
                break;
            }
            default: usage_exit(frame);
        }
    }
    if (report == 0) report = 2;
    if (sections == 0) sections = 15;

    const auto text = [](bool have, const std::string& s) { return have ? s.c_str() : nullptr; };
    auto one = [&](const char* file) {
        return qxsummary(file, format, extended, text(have_group, group), text(have_unix_group, unix_group),
                         text(have_user, user), text(have_class, job_class), text(have_allocated, allocated),
                         allocated_long.c_str(), text(have_job, job), report, sections, dates, summary::kInterface,
                         long_listing);
    };
    if (optind >= argc) {
        if (one("") < 0) frame.finish(1);
    } else {
        for (int i = optind; i < argc; ++i)
            if (one(argv[i]) < 0) frame.finish(1);
    }
    if (!long_listing) display_lists();
    frame.finish(0);
}
