// The frame every command's main follows, from its printers to its exit status.
#pragma once

#include <cstdlib>

#include "api/ApiProcess.h"
#include "api/QxError.h"
#include "api/QxPrinter.h"

// In order: the constructor builds the printers and binds them to the
// catalogue "quorx.cat" (step 1); check_arguments refuses non-ASCII words
// (2); early_options answers -?, -H and -v (3, 4); create_process or
// guarded makes the process object (5); have_config, startup_check and
// copy_host_name follow (6 to 8); the command's own option pass, request and
// report (9); finish releases the printers and exits (10).
//
// The default printer is the standard output printer from construction on;
// the null printer only while a command object is made quietly.
class CommandFrame {
public:
    enum : unsigned {
        kNullPrinter = 0x1,     // a printer on /dev/null for quiet construction
        kStderrPrinter = 0x2,   // a standard error printer
        kStderrHighMask = 0x4,  // ... with the debug mask of bit 31 alone (qxq, qxstatus, qxmovejob)
    };

    // Sets MyName (and the trace name) to `name`, which must stay valid.
    explicit CommandFrame(const char* name, unsigned printers = kNullPrinter);
    // Releases the printers that finish() has not released.
    ~CommandFrame();
    CommandFrame(const CommandFrame&) = delete;
    CommandFrame& operator=(const CommandFrame&) = delete;

    // A word with a byte outside ASCII prints 2512-297 and ends the command
    // with `status` (1; qxpreempt and qxckpt -1).
    void check_arguments(int argc, char** argv, int status = 1);

    // First pass over "?Hv", run to its end before anything else; the first
    // of -?, -H and -v met wins. -? prints the usage line and ends with
    // `query_status` (0; qxpreempt 1), -H the extended help and -v the
    // version line, both ending with 0. Returns when none was given.
    void early_options(int argc, char** argv, void (*usage)(), void (*extended_usage)(), int query_status = 0);
    // The argv-scan form: a word beginning "-?" prints the usage line and
    // ends with 0.
    void scan_for_query(int argc, char** argv, void (*usage)());
    // "<name padded to 16> <release>  <service level>  <date>  <OS>  <protocol>".
    void print_version() const;

    // ApiProcess::create(1) inside the QxError handler; quiet makes the null
    // printer the default while the object is made (nothing it prints
    // shows). A thrown QxError is explained and ends the command with 1.
    ApiProcess* create_process(bool quiet = false);
    // Runs make() (the construction of a command object) inside the same
    // handler; the standard output printer is the default afterwards.
    template <class F>
    auto guarded(F&& make, bool quiet = true) -> decltype(make());

    // False, after 2512-023, when the process object holds no configuration.
    bool have_config() const;
    // A negative result of the process's start-up check ends the command
    // with `status` and no message.
    void startup_check(int status = 1);
    // The process's host name into OfficialHostname.
    void copy_host_name() const;

    // Outcome messages of the request commands (catalogue set 1, 73 and 74);
    // quiet leaves out only the success message.
    static void request_sent(bool quiet);
    static void request_not_sent();

    // Clears the default printer, releases the printers and exits.
    [[noreturn]] void finish(int status);
    void release_printers();

    void use_stdout() const;
    void use_stderr() const;
    void use_null() const;
    QxPrinter* out_printer() const { return out_; }
    QxPrinter* err_printer() const { return err_; }
    QxPrinter* null_printer() const { return null_; }

    // The version line's fields.
    static constexpr const char* kRelease = "4.1.1.14";
    static constexpr const char* kServiceDate = "2013/02/04";
    static constexpr const char* kBuildOs = "RHEL  5.0";
    static const char* build_id();   // ten characters

private:
    [[noreturn]] void explain_and_exit(const QxError& e);

    const char* name_;
    QxPrinter* null_ = nullptr;
    QxPrinter* out_ = nullptr;
    QxPrinter* err_ = nullptr;
};

template <class F>
auto CommandFrame::guarded(F&& make, bool quiet) -> decltype(make()) {
    if (quiet && null_) use_null();
    try {
        auto made = make();
        use_stdout();
        return made;
    } catch (const QxError& e) {
        explain_and_exit(e);
    }
}
