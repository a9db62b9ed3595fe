// The schedd's spool directory: a write-ahead log of the job changes, checkpointed into one file per job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class HistoryFile;
class Job;
class Reservation;

// What a negotiator made of a distributed copy (its job map and credential
// map), kept in the copy's own record so that it comes and goes with it.
struct JobMaps {
    std::string job_map;
    std::string credential_map;
};

// Changes are committed in groups: stage() encodes the job at once and
// queues it; the one committer thread appends every change pending when it
// wakes (the latest version of each job) to the log "log.<n>" as one framed,
// checksummed record, syncs it once, and settles all their tickets
// together. wait() returns when a ticket is settled; nobody holds a lock
// while the committer syncs. A save that returned true survives a power cut
// or a SIGKILL. The history records staged with a group's changes are
// appended and synced before the group's record (HistoryFile).
//
// The checkpoint thread writes the jobs the log changed into their files,
// "job.<number>" (one XDR record holding the format mark, the format version
// and the job's element form), each through "job.<number>.tmp", synced and
// renamed, removes the files of jobs that left, syncs the directory and
// only then deletes the log it replaces; meanwhile the committer goes on in
// the next log. A job that comes and goes between two checkpoints never has
// a file. At start, load() reads the files, replays the logs over them in
// order, cuts a torn last record, and checkpoints what it replayed.
//
// Reservations ride in the same groups, by id, checkpointed into
// "res.<id in hex>"; a log record may hold both kinds. So do the files of
// state kept beside the jobs (the fair-share table): a group logs such a
// file's whole text, taken as the group is written, and the checkpoint
// writes it into "<name>".
//
// Job numbers come from "next_job", which holds the first number not yet
// handed out, saved (synced and renamed) before a block of numbers is
// handed out; a clean close writes back the exact next one. A number is
// never used twice, not even after the job has gone and the schedd was
// killed.
//
// Locks: mu_ guards the pending changes and the tickets, checkpoint_mu_ the
// checkpoint's hand-over, number_mu_ the job numbers; all are leaves. The
// committer alone touches the open log and what it changed since the last
// hand-over. Loads are for start-up, before any stage.
class SpoolStore {
public:
    static constexpr int kFormatMark = 0x51585350;   // "QXSP"
    static constexpr int kFormatVersion = 1;
    // A job's record with its maps after the element form (a distributed copy).
    static constexpr int kWithMapsVersion = 2;

    static constexpr int kNumberBlock = 1000;
    using Ticket = uint64_t;   // 0: nothing was staged

    // A log this long, or this old with a change in it, is checkpointed.
    static constexpr int64_t kCheckpointBytes = int64_t{64} << 20;
    static constexpr int kCheckpointSeconds = 30;

    // `checkpoint_bytes`: the log's length that calls for a checkpoint.
    explicit SpoolStore(std::string dir, int64_t checkpoint_bytes = kCheckpointBytes);
    // Commits what is pending, checkpoints it and writes the exact next job
    // number back.
    ~SpoolStore();
    SpoolStore(const SpoolStore&) = delete;
    SpoolStore& operator=(const SpoolStore&) = delete;

    const std::string& dir() const { return dir_; }

    // Makes the directory when it is missing and removes temporary files a
    // crash left behind. False with the reason.
    bool open(std::string& error);

    // Every spooled job, each with one reference for the caller, in job
    // number order: the files with the logs replayed over them, then
    // checkpointed. A file that cannot be read as a job of its name is
    // renamed "<name>.bad" (kept for the administrator) and described in
    // `problems`, as is a logged version that cannot be read; the others
    // load all the same. Also settles the next job number from "next_job"
    // and the jobs seen. Before the first stage.
    std::vector<Job*> load(std::vector<std::string>& problems);
    // The numbers of the jobs spooled in `dir`, files and logs, read and
    // left as they are (for a look from outside the schedd).
    static std::set<int> spooled_numbers(const std::string& dir);

    // Logs the job under its number and waits until it is durable; false
    // with the reason, and the previous version (if any) stays.
    bool save(Job& job, std::string& error);
    // Logs the job's removal; a job that was never spooled is no error.
    bool remove(int number, std::string& error);

    // The job as it is now, for the next group; 0 with the reason when it
    // cannot be encoded. The caller keeps the job from changing meanwhile.
    // `history` (whole history records) is appended to the history file
    // and synced before the group is logged; when it cannot be, the change
    // is not made and its ticket fails. `maps`, when given, ride in the
    // job's record; a version staged without them drops them.
    Ticket stage(Job& job, std::string& error, std::string history = {}, const JobMaps* maps = nullptr);
    Ticket stage_remove(int number, std::string history = {});
    // A reservation's version, or its removal, for the next group (by
    // id); 0 with the reason when it cannot be encoded. The caller keeps it
    // from changing meanwhile.
    Ticket stage_reservation(Reservation& r, std::string& error);
    Ticket stage_reservation_remove(const std::string& id);
    // The reservations load() found, each with one reference for the
    // caller, in id order; a file that is not the reservation of its name
    // is set aside as a job file is. Handed out once.
    std::vector<Reservation*> take_reservations();
    // The maps of the jobs load() found, by job number. Handed out once.
    std::map<int, JobMaps> take_job_maps();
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
    // Runs `first` for each group before it is logged. For state the jobs'
    // changes rely on; set before the first stage. When `needed` is given
    // and answers false as a group begins, that group goes without `first`.
    void before_each_group(std::function<void()> first, std::function<bool()> needed = {}) {
        before_group_ = std::move(first);
        before_group_needed_ = std::move(needed);
    }

    // A file of state beside the jobs, "<dir>/<name>": once stage_state()
    // asks, the next group logs `text()` as it is when that group is
    // written, and a checkpoint writes it into the file; load() leaves the
    // file with the last logged text. `text` runs on the committer with no
    // lock of the store held. Set before the first stage.
    void keep_state(const std::string& name, std::function<std::string()> text) { states_[name] = std::move(text); }
    // The state's text for the next group; 0 when `name` is not kept. When
    // that group cannot be logged, the state rides with the one after.
    Ticket stage_state(const std::string& name);
    // A field a state file can hold: not empty, and no blank or control
    // character, which would split it or the line it stands on.
    static bool plain_field(const std::string& s);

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
    // The latest logged version of each job a log changed (empty: removed).
    using Versions = std::map<int, std::shared_ptr<const std::vector<unsigned char>>>;
    using IdVersions = std::map<std::string, std::shared_ptr<const std::vector<unsigned char>>>;
    struct Checkpoint {
        Versions versions;
        IdVersions reservations;
        IdVersions states;
        uint64_t upto = 0;   // the logs up to this one are replaced by it
    };

    // Written and synced to "<path>.tmp", then renamed; the directory is
    // synced by the caller.
    bool write_synced(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error);
    bool write_atomically(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error);
    bool sync_dir(std::string& error);
    int read_next_number();
    bool save_next_number(int n, std::string& error);
    Ticket enqueue(int number, Change c);
    Ticket enqueue_reservation(const std::string& id, Change c);
    // Caller holds mu_: `c` takes the place of what `slot` has pending.
    Ticket settle_into(Change& slot, Change c);
    std::string reservation_path(const std::string& id) const;
    void commit_loop();
    // Appends one record and syncs it; on failure the log is cut back.
    bool append_log(const std::vector<unsigned char>& record, std::string& error);
    // Makes and syncs "log.<n>"; -1 with the reason.
    int create_log(uint64_t n, std::string& error);
    std::string log_path(uint64_t n) const;
    // On the committer: hands what the log changed to the checkpoint thread
    // and goes on in the next log, when that is due and possible.
    void maybe_hand_over(bool force);
    void checkpoint_loop();
    // Writes the files, syncs the directory, then deletes the logs from
    // `from` to `upto`; on failure the logs stay.
    bool write_checkpoint(const Versions& versions, const IdVersions& reservations, const IdVersions& states,
                          uint64_t from, uint64_t upto, std::string& error);
    // load()'s part for the reservations: the files, then the logged versions over them.
    void load_reservations(IdVersions& logged, std::vector<std::string>& problems);

    std::string dir_;
    const int64_t checkpoint_bytes_;

    std::mutex mu_;
    std::condition_variable work_cv_;      // the committer waits for changes
    std::condition_variable settled_cv_;   // waiters wait for their group
    std::map<int, Change> pending_;        // by job number
    std::map<std::string, Change> pending_reservations_;   // by reservation id
    std::map<std::string, std::vector<Ticket>> pending_states_;   // by name
    std::map<std::string, std::function<std::string()>> states_;
    Ticket next_ticket_ = 1;
    Ticket settled_ = 0;                   // every ticket up to it is settled
    std::map<Ticket, std::string> failed_;
    std::vector<std::pair<Ticket, std::function<void(bool)>>> actions_;
    bool stop_ = false;
    std::function<void()> before_group_;
    std::function<bool()> before_group_needed_;
    HistoryFile* history_ = nullptr;
    std::thread committer_;                // started by the first stage

    // The committer's own.
    int log_fd_ = -1;
    uint64_t log_number_ = 0;              // of the open log
    int64_t log_size_ = 0;
    Versions changed_;                     // since the last hand-over
    IdVersions changed_reservations_;
    IdVersions changed_states_;
    std::set<std::string> unlogged_states_;   // their group failed: they ride with the next
    int64_t handed_at_ = 0;                // monotonic seconds

    std::mutex checkpoint_mu_;
    std::condition_variable checkpoint_cv_;
    bool checkpoint_due_ = false;          // `due_` waits for the checkpoint thread
    bool checkpoint_busy_ = false;
    bool checkpoint_stop_ = false;
    Checkpoint due_;
    Checkpoint retry_;                     // a failed checkpoint, written again with the next
    int spare_fd_ = -1;                    // the next log, made ahead
    uint64_t spare_number_ = 0;
    uint64_t first_log_ = 0;               // the first log this store makes
    uint64_t retire_from_ = 0;             // its checkpoints delete the logs from it up
    std::thread checkpointer_;

    std::vector<Reservation*> loaded_reservations_;   // until taken
    std::map<int, JobMaps> loaded_maps_;               // until taken

    std::mutex number_mu_;
    int next_number_ = 1;
    int reserved_ = 1;   // the first number not covered by "next_job"
    bool numbers_taken_ = false;
};
