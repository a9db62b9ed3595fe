// The schedd's spool directory: one file per job in the model's wire form, written atomically.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HistoryFile;
class Job;

// Each job lives in "job.<number>": one XDR record holding the format mark,
// the format version and the job's element form (the job with its steps).
// A save writes "job.<number>.tmp", syncs it, renames it over the old file
// and syncs the directory, so that after a crash at any point the directory
// holds either the old or the new version, never a mixture: a save that
// returned true survives a power cut or a SIGKILL.
//
// Changes are committed in groups: stage() encodes the job at once and
// queues it; the committer thread writes every change pending when it wakes
// (the latest version of each job), syncs each file and then the directory
// once, and settles all their tickets together. wait() returns when a
// ticket is settled; nobody holds a lock while the committer syncs. The
// history records staged with a group's changes are appended and synced
// before any of its files is renamed or removed (HistoryFile).
//
// Job numbers come from "next_job", which holds the first number not yet
// handed out, saved the same way before a block of numbers is handed out;
// a clean close writes back the exact next one. A number is never used
// twice, not even after the job has gone and the schedd was killed.
//
// Locks: mu_ guards the pending changes and the tickets, number_mu_ the job
// numbers; both are leaves. Loads are for start-up, before any save.
class SpoolStore {
public:
    static constexpr int kFormatMark = 0x51585350;   // "QXSP"
    static constexpr int kFormatVersion = 1;

    static constexpr int kNumberBlock = 1000;
    using Ticket = uint64_t;   // 0: nothing was staged

    explicit SpoolStore(std::string dir);
    // Commits what is pending and writes the exact next job number back.
    ~SpoolStore();
    SpoolStore(const SpoolStore&) = delete;
    SpoolStore& operator=(const SpoolStore&) = delete;

    const std::string& dir() const { return dir_; }

    // Makes the directory when it is missing and removes temporary files a
    // crash left behind. False with the reason.
    bool open(std::string& error);

    // Every spooled job, each with one reference for the caller, in job
    // number order. A file that cannot be read as a job of its name is
    // renamed "<name>.bad" (kept for the administrator) and described in
    // `problems`; the others load all the same. Also settles the next job
    // number from "next_job" and the loaded jobs.
    std::vector<Job*> load(std::vector<std::string>& problems);

    // Writes the job under its number and waits until it is durable; false
    // with the reason, and the previous version (if any) stays.
    bool save(Job& job, std::string& error);
    // Removes the job's file; a job that has none is no error.
    bool remove(int number, std::string& error);

    // The job as it is now, for the next group; 0 with the reason when it
    // cannot be encoded. The caller keeps the job from changing meanwhile.
    // `history` (whole history records) is appended to the history file
    // and synced before the group's job files change; when it cannot be,
    // the change is not made and its ticket fails.
    Ticket stage(Job& job, std::string& error, std::string history = {});
    Ticket stage_remove(int number, std::string history = {});
    // Where staged history records go; set before the first stage.
    void set_history(HistoryFile* history) { history_ = history; }
    // Waits until the ticket's group is committed; false with the reason
    // when its change could not be made durable. Never on the committer
    // thread (a when_durable action).
    bool wait(Ticket t, std::string& error);
    // Waits until everything staged so far is settled.
    void wait_all();
    // Runs `action` (true: durable) on the committer thread once the ticket
    // is settled, at once when it already is. The action must not wait.
    void when_durable(Ticket t, std::function<void(bool durable)> action);
    // Runs `first` for each group while its files are written; none of them
    // takes its place before `first` returns. For state the jobs' files rely
    // on; set before the first stage. When `needed` is given and answers
    // false as a group begins, that group goes without `first` (and without
    // the thread it runs on).
    void before_each_group(std::function<void()> first, std::function<bool()> needed = {}) {
        before_group_ = std::move(first);
        before_group_needed_ = std::move(needed);
    }

    // The next job number (from 1), never handed out before; -1 with the
    // reason when its block cannot be saved.
    int take_job_number(std::string& error);

    std::string job_path(int number) const;

private:
    struct Change {
        bool remove = false;
        std::vector<unsigned char> bytes;
        std::string history;           // of this version and those it replaced
        std::vector<Ticket> tickets;   // every stage this version settles
    };

    // The file, synced, and renamed into place once `gate` (if any) is
    // ready, unless `refused` then holds a reason; the directory is synced
    // by the caller.
    bool write_synced(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error,
                      const std::shared_future<void>* gate = nullptr, const std::string* refused = nullptr);
    bool write_atomically(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error);
    bool sync_dir(std::string& error);
    int read_next_number();
    bool save_next_number(int n, std::string& error);
    Ticket enqueue(int number, Change c);
    void commit_loop();

    std::string dir_;

    std::mutex mu_;
    std::condition_variable work_cv_;      // the committer waits for changes
    std::condition_variable settled_cv_;   // waiters wait for their group
    std::map<int, Change> pending_;        // by job number
    Ticket next_ticket_ = 1;
    Ticket settled_ = 0;                   // every ticket up to it is settled
    std::map<Ticket, std::string> failed_;
    std::vector<std::pair<Ticket, std::function<void(bool)>>> actions_;
    bool stop_ = false;
    std::function<void()> before_group_;
    std::function<bool()> before_group_needed_;
    HistoryFile* history_ = nullptr;
    std::thread committer_;                // started by the first stage

    std::mutex number_mu_;
    int next_number_ = 1;
    int reserved_ = 1;   // the first number not covered by "next_job"
    bool numbers_taken_ = false;
};
