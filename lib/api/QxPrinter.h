// The commands' printers: standard output, standard error and the null printer.
#pragma once

#include <cstdio>
#include <mutex>

#include "log/Printer.h"

// A sink on an open stdio stream that it does not own: each text goes out
// whole and is flushed at once, so a command's lines keep their order across
// standard output and standard error, and nothing waits in a buffer when a
// command ends through exit paths of its own. Destroying it leaves the
// stream open.
class StreamPrinterObj : public PrinterObj {
public:
    StreamPrinterObj(FILE* fp, const char* name) : PrinterObj(name), fp_(fp) {}
    void write(const char* text, size_t len) override;
    void flush() override;
    FILE* get_fp() const { return fp_; }

private:
    FILE* fp_;
};

// A command's printer, shared by reference count. Creation sets the count to
// 1; rel_ref() deletes the printer when the count reaches 0, and a release
// below 0 is an internal error that ends the process. Both take the
// printer's own count lock. A printer that is the default printer when it
// is deleted stops being the default.
class QxPrinter : public Printer {
public:
    // A printer on standard output ("stdout") or standard error ("stderr").
    static QxPrinter* toStdout(unsigned flags = 1, unsigned flags2 = 0);
    static QxPrinter* toStderr(unsigned flags = 1, unsigned flags2 = 0);
    // A printer that swallows everything: a file printer on "/dev/null"
    // opened for appending.
    static QxPrinter* toNull(unsigned flags = 1, unsigned flags2 = 0);

    int get_ref();
    // The count after the release; 0 means the printer is gone.
    int rel_ref();
    int ref_count() const;

private:
    QxPrinter(std::unique_ptr<PrinterObj> out, unsigned flags, unsigned flags2);
    ~QxPrinter() override = default;

    mutable std::mutex ref_mu_;
    int refs_ = 0;   // guarded by ref_mu_
};
