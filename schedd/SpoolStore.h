// The schedd's spool directory: one file per job in the model's wire form, written atomically.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class Job;

// Each job lives in "job.<number>": one XDR record holding the format mark,
// the format version and the job's element form (the job with its steps).
// A save writes "job.<number>.tmp", syncs it, renames it over the old file
// and syncs the directory, so that after a crash at any point the directory
// holds either the old or the new version, never a mixture: a save that
// returned true survives a power cut or a SIGKILL.
//
// Job numbers come from "next_job", saved the same way before a number is
// handed out, so a number is never used twice, not even after the job has
// gone and the schedd restarted.
//
// Lock: mu_ serialises saves, removals and the job-number file; loads are
// for start-up, before any save.
class SpoolStore {
public:
    static constexpr int kFormatMark = 0x51585350;   // "QXSP"
    static constexpr int kFormatVersion = 1;

    explicit SpoolStore(std::string dir);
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

    // Writes the job under its number; false with the reason, and the
    // previous version (if any) stays.
    bool save(Job& job, std::string& error);
    // Removes the job's file; a job that has none is no error.
    bool remove(int number, std::string& error);

    // The next job number (from 1), saved before it is returned; -1 with
    // the reason when it cannot be saved.
    int take_job_number(std::string& error);

    std::string job_path(int number) const;

private:
    // Caller holds mu_ (or is alone, at start-up).
    bool write_atomically(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error);
    bool sync_dir(std::string& error);
    int read_next_number();

    std::string dir_;
    std::mutex mu_;
    int next_number_ = 1;
};
