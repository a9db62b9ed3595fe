// Printers: where log lines go, which debug flags are on, and the message catalogue.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/Log.h"

class Catalog;

// A destination for finished log lines.
class PrinterObj {
public:
    explicit PrinterObj(const char* name) : name_(name ? name : "") {}
    virtual ~PrinterObj() = default;
    virtual void write(const char* text, size_t len) = 0;
    virtual void flush() {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

class PrinterToStdout : public PrinterObj {
public:
    explicit PrinterToStdout(const char* name = "stdout") : PrinterObj(name) {}
    void write(const char* text, size_t len) override;
    void flush() override;
};

class PrinterToStderr : public PrinterObj {
public:
    explicit PrinterToStderr(const char* name = "stderr") : PrinterObj(name) {}
    void write(const char* text, size_t len) override;
};

// Appends to a log file; lines are written whole with one write(2), so
// several processes may share a file without tearing lines.
class PrinterToFile : public PrinterObj {
public:
    PrinterToFile(const char* path, bool truncate);
    ~PrinterToFile() override;
    bool ok() const { return fd_ >= 0; }
    void write(const char* text, size_t len) override;

private:
    int fd_ = -1;
    bool at_line_start_ = true;
    // The stamp of the second last written: the calendar lookup for it takes
    // the time-zone lock, once a second instead of once a line.
    time_t stamp_second_ = -1;
    char stamp_[32] = {};
    size_t stamp_len_ = 0;
};

// Collects lines in memory; tests read them back.
class PrinterToBuffer : public PrinterObj {
public:
    PrinterToBuffer() : PrinterObj("buffer") {}
    void write(const char* text, size_t len) override;
    std::string text() const;
    void clear();

private:
    mutable std::mutex mu_;
    std::string buf_;
};

// A printer: debug flag words, a destination and an optional catalogue.
// The process has one default printer that dprintfx writes through.
//
// Swapping the default printer is safe while other threads print: every
// use of the default printer (dprintfx, PrinterHold) holds the use lock for
// read, and setDefPrinter, and the destructor of the printer that is the
// default, take it for write, so they return only once no thread uses the
// old one any more. The flag test of a line that is not written costs one
// atomic load of a copy of the default printer's flag words (the gate).
// Neither may be called by a thread that holds a PrinterHold.
class Printer {
public:
    Printer(std::unique_ptr<PrinterObj> out, unsigned flags, unsigned flags2 = 0);
    virtual ~Printer();

    // The default printer, or null. The pointer is safe to use only while
    // the caller keeps it from being swapped out (a PrinterHold does).
    static Printer* defPrinter();
    // Installs p (not owned; may be null) and returns the previous one,
    // which no other thread is using by then.
    static Printer* setDefPrinter(Printer* p);
    // Stops all printing through the default printer.
    static void disablePrint();
    static void enablePrint();
    // Makes a printer to a log file and installs it as the default printer.
    // Returns null (and sets *error) when the file cannot be opened; the
    // previous default printer then stays. The caller owns the result.
    static Printer* openLog(const char* path, unsigned flags, unsigned flags2, bool truncate,
                            std::string* error);
    // Pushes out whatever the destination still buffers (before an abnormal exit).
    static void dumpLogsToFile();

    unsigned flags() const { return flags_.load(); }
    unsigned flags2() const { return flags2_.load(); }
    // Any thread may change the flags; the gate follows when this is the
    // default printer.
    void set_debug_flags(unsigned flags, unsigned flags2);
    bool enabled(unsigned flags, unsigned flags2) const;

    // Opens a catalogue file; returns false (and keeps the texts it had)
    // when it cannot be read. `product` names the catalogue in messages.
    bool catalog(const char* file, const char* product);
    // The catalogue text of (set, number), or null. A catalogue opened later
    // replaces it, but its texts live as long as the printer.
    const char* catalog_text(int set, int number) const;

    void print(const char* text, size_t len);
    PrinterObj* output() { return out_.get(); }

private:
    std::unique_ptr<PrinterObj> out_;
    std::atomic<unsigned> flags_;
    std::atomic<unsigned> flags2_;
    std::atomic<const Catalog*> catalog_{nullptr};   // the newest of catalogs_
    std::vector<std::unique_ptr<Catalog>> catalogs_;  // guarded by mu_
    std::mutex mu_;   // one line at a time reaches the destination
};

// Keeps the default printer from being swapped out or destroyed while it
// lives (the use lock for read); get() is that printer or null. Hold it
// only briefly, and never call setDefPrinter or destroy the default
// printer while holding it.
class PrinterHold {
public:
    PrinterHold();
    ~PrinterHold();
    PrinterHold(const PrinterHold&) = delete;
    PrinterHold& operator=(const PrinterHold&) = delete;

    Printer* get() const { return p_; }
    Printer* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    Printer* p_;
};

// Routes the log into memory for the scope's lifetime (tests).
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(unsigned flags = ~0u, unsigned flags2 = ~0u);
    ~ScopedLogCapture();
    std::string text() const;
    void clear();

private:
    PrinterToBuffer* buf_;
    Printer printer_;
    Printer* previous_;
};

// Parses "D_ALWAYS D_LOCKING 0x20000 ..." style debug settings into the
// two flag words. Unknown words are ignored and reported through `bad`.
bool parse_debug_flags(const char* text, unsigned* flags, unsigned* flags2, std::string* bad);
