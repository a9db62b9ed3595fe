// The commands' printers.
#include "api/QxPrinter.h"

#include "log/QxExcept.h"

// Writes the commands' output to stdio streams or the null file, and shares each printer by a
// locked count. A new printer carries one reference, which belongs to the caller of toStdout(),
// toStderr() or toNull(); each get_ref() needs its own rel_ref(), and the last release deletes the
// printer.
void StreamPrinterObj::write(const char* text, size_t len) {
    if (!fp_ || len == 0) return;
    fwrite(text, 1, len, fp_);
    fflush(fp_);
}

void StreamPrinterObj::flush() {
    if (fp_) fflush(fp_);
}

QxPrinter::QxPrinter(std::unique_ptr<PrinterObj> out, unsigned flags, unsigned flags2)
    : Printer(std::move(out), flags, flags2) {
    std::lock_guard<std::mutex> g(ref_mu_);
    refs_ = 1;
}

QxPrinter* QxPrinter::toStdout(unsigned flags, unsigned flags2) {
    return new QxPrinter(std::make_unique<StreamPrinterObj>(stdout, "stdout"), flags, flags2);
}

QxPrinter* QxPrinter::toStderr(unsigned flags, unsigned flags2) {
    return new QxPrinter(std::make_unique<StreamPrinterObj>(stderr, "stderr"), flags, flags2);
}

QxPrinter* QxPrinter::toNull(unsigned flags, unsigned flags2) {
    return new QxPrinter(std::make_unique<PrinterToFile>("/dev/null", false), flags, flags2);
}

int QxPrinter::get_ref() {
    std::lock_guard<std::mutex> g(ref_mu_);
    return ++refs_;
}

int QxPrinter::rel_ref() {
    int left;
    {
        std::lock_guard<std::mutex> g(ref_mu_);
        // The tests below use this copy after the lock has ended, because deleting the printer
        // destroys ref_mu_ with it.
        left = --refs_;
    }
    if (left < 0) QX_EXCEPT("QxPrinter %s released below a count of 0", output() ? output()->name().c_str() : "");
    if (left == 0) delete this;
    return left;
}

int QxPrinter::ref_count() const {
    std::lock_guard<std::mutex> g(ref_mu_);
    return refs_;
}
