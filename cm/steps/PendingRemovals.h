// The cancels the negotiator accepted whose orders no schedd has taken yet, kept across its restarts.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

// The negotiator holds its steps in memory only: a cancel answered but not
// yet ordered to the schedd would die with the process, and the schedd
// would hand the step back as it was. Each accepted removal is written to
// an append-only file in the spool before the answer and marked done once
// the schedd has acknowledged its order; a restarted negotiator orders the
// rest again when the schedd sends its steps.
//
// File lines: "remove <step> <schedd> <requester>" and "done <step>". A
// removal is synced before note() returns; a done line is not (a lost one
// only sends an order the schedd already holds). A torn last line or a line
// not understood is logged and skipped. The file goes when nothing is
// pending. All members are guarded by mu_, a leaf lock held across the
// file's writes.
class PendingRemovals {
public:
    struct Entry {
        std::string step_id;
        std::string schedd;      // the host whose schedd holds the step
        std::string requester;
        bool ordered_here = false;   // this process queued its order
    };

    // `path` empty: nothing is kept (no spool directory).
    explicit PendingRemovals(std::string path);
    ~PendingRemovals();
    PendingRemovals(const PendingRemovals&) = delete;
    PendingRemovals& operator=(const PendingRemovals&) = delete;

    // The process's own; it keeps nothing until keep_in names its file.
    static PendingRemovals& process();
    // The negotiator's file, read now; called once at start-up, before
    // any request is taken.
    static void keep_in(const std::string& path);

    // Keeps the removals not yet pending (ordered here) and syncs them;
    // false when they could not be written (logged; they stay in memory).
    // An entry whose fields are empty or hold blanks is logged and skipped.
    bool note(const std::vector<Entry>& removals);
    // The schedd took the order, or the step needs none.
    void forget(const std::string& step_id);
    // This process queued the entry's order again.
    void ordered(const std::string& step_id);
    std::vector<Entry> of_schedd(const std::string& schedd);
    std::vector<Entry> all();

private:
    void load();
    bool append(const std::string& text, bool sync);
    void compact();

    std::mutex mu_;
    std::string path_;
    bool loaded_ = false;
    int fd_ = -1;
    int lines_ = 0;   // lines in the file, read or written since its last rewrite
    std::map<std::string, Entry> pending_;   // by step id
};
