// The command frame: printers, early options, version line, process object and closing.
#include "support/CommandFrame.h"

#include <cstring>

#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "stream/PeerVersion.h"
#include "support/CommandChecks.h"
#include "support/SupportMessages.h"

#ifndef QX_BUILD_ID
#define QX_BUILD_ID "0000000000"
#endif

namespace {
constexpr const char* kCatalogue = "quorx.cat";

void bind(QxPrinter* p, const char* name) {
    if (p) (void)p->catalog(kCatalogue, name);
}
}  // namespace

const char* CommandFrame::build_id() { return QX_BUILD_ID; }

CommandFrame::CommandFrame(const char* name, unsigned printers) : name_(name ? name : "") {
    MyName = name_;
    set_dprintf_command(name_);
    if (printers & kNullPrinter) null_ = QxPrinter::toNull();
    out_ = QxPrinter::toStdout();
    Printer::setDefPrinter(out_);
    if (printers & (kStderrPrinter | kStderrHighMask))
        err_ = QxPrinter::toStderr(printers & kStderrHighMask ? 0x80000000u : 1u);
    // Without an installed catalogue every message keeps its default text.
    bind(null_, name_);
    bind(out_, name_);
    bind(err_, name_);
}

CommandFrame::~CommandFrame() { release_printers(); }

void CommandFrame::check_arguments(int argc, char** argv, int status) {
    if (NLS_CommandLineCheck(argc, argv, name_) != 0) {
        print_msg(cmdmsg::NotAscii, name_);
        finish(status);
    }
}

void CommandFrame::early_options(int argc, char** argv, void (*usage)(), void (*extended_usage)(),
                                 int query_status) {
    QxGetOpt opt(argc, argv, "?Hv");
    int letter;
    while (opt.next(&letter) != -1) {
        switch (letter) {
        case '?':
            use_stdout();
            if (usage) usage();
            finish(query_status);
        case 'H':
            use_stdout();
            if (extended_usage) extended_usage();
            finish(0);
        case 'v':
            use_stdout();
            print_version();
            finish(0);
        default:
            break;
        }
    }
}

void CommandFrame::scan_for_query(int argc, char** argv, void (*usage)()) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (strncmp(argv[i], "-?", 2) == 0) {
            use_stdout();
            if (usage) usage();
            finish(0);
        }
    }
}

void CommandFrame::print_version() const {
    print_msg(cmdmsg::Version, name_, kRelease, build_id(), kServiceDate, kBuildOs, kCurrentProtocolVersion);
}

ApiProcess* CommandFrame::create_process(bool quiet) {
    return guarded([] { return ApiProcess::create(1); }, quiet);
}

void CommandFrame::explain_and_exit(const QxError& e) {
    use_stdout();
    e.explain(1);
    finish(1);
}

bool CommandFrame::have_config() const {
    ApiProcess* p = ApiProcess::theApiProcess;
    if (p && p->theConfig()) return true;
    print_msg(cmdmsg::NoConfig, name_);
    return false;
}

void CommandFrame::startup_check(int status) {
    ApiProcess* p = ApiProcess::theApiProcess;
    if (p && p->startupCheck() && p->startupCheck()->check() < 0) finish(status);
}

void CommandFrame::copy_host_name() const {
    if (ApiProcess* p = ApiProcess::theApiProcess) OfficialHostname = p->machineName();
}

void CommandFrame::request_sent(bool quiet) {
    if (!quiet) print_msg(cmdmsg::RequestSent, my_name());
}

void CommandFrame::request_not_sent() { print_msg(cmdmsg::RequestNotSent, my_name()); }

void CommandFrame::finish(int status) {
    release_printers();
    exit(status);
}

void CommandFrame::release_printers() {
    Printer::setDefPrinter(nullptr);
    for (QxPrinter** p : {&null_, &out_, &err_}) {
        if (*p) (*p)->rel_ref();
        *p = nullptr;
    }
}

void CommandFrame::use_stdout() const {
    if (out_) Printer::setDefPrinter(out_);
}

void CommandFrame::use_stderr() const {
    if (err_) Printer::setDefPrinter(err_);
}

void CommandFrame::use_null() const {
    if (null_) Printer::setDefPrinter(null_);
}
