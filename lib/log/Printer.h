// Printers: where log lines go, which debug flags are on, and the message catalogue.
#pragma once

#include <memory>
#include <mutex>
#include <string>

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
class Printer {
public:
    Printer(std::unique_ptr<PrinterObj> out, unsigned flags, unsigned flags2 = 0);
    virtual ~Printer();

    static Printer* defPrinter();
    // Installs p (not owned; may be null) and returns the previous one.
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

    unsigned flags() const { return flags_; }
    unsigned flags2() const { return flags2_; }
    void set_debug_flags(unsigned flags, unsigned flags2) { flags_ = flags; flags2_ = flags2; }
    bool enabled(unsigned flags, unsigned flags2) const;

    // Opens a catalogue file; returns false (and keeps the default texts)
    // when it cannot be read. `product` names the catalogue in messages.
    bool catalog(const char* file, const char* product);
    // The catalogue text of (set, number), or null.
    const char* catalog_text(int set, int number) const;

    void print(const char* text, size_t len);
    PrinterObj* output() { return out_.get(); }

private:
    std::unique_ptr<PrinterObj> out_;
    unsigned flags_;
    unsigned flags2_;
    std::unique_ptr<Catalog> catalog_;
    std::mutex mu_;   // one line at a time reaches the destination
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
