// Administrator mail: one file per mail in the cluster's mail spool directory, written atomically.
#pragma once

#include <string>

#include "util/String.h"

// With no mail transfer agent configured the spool directory is the
// delivery: each sent mail becomes one file "mail.<time>.<pid>.<n>" holding
// the headers "To:", "From:" (when given) and "Subject:", a blank line and
// the body. The file appears whole or not at all (written to a temporary
// name, synced, renamed). A mailer is used by one thread.
class LocalMailer {
public:
    // `spool_dir` empty: the process's default spool directory.
    explicit LocalMailer(const string& spool_dir = string());

    // Recipients separated by blanks; a subject's trailing line break is
    // dropped (catalogue subjects end in one).
    void initialize(const string& recipients, const string& from, const string& subject);
    // Appends printf-formatted text to the body as it is (no line break added).
    void append_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // 0 when the mail file is in place; -1 (logged, nothing left behind)
    // when there are no recipients or the spool cannot be written (a spool
    // that is a symbolic link is refused).
    int send();

    const std::string& body() const { return body_; }
    const std::string& recipients() const { return to_; }
    // The file written by the last successful send.
    const std::string& sent_path() const { return sent_path_; }

    // The directory a mailer built without one uses; set by the daemon from
    // its configuration. Empty until set: send() then fails.
    static void set_default_spool(const string& dir);
    static string default_spool();

private:
    std::string spool_;
    std::string to_;
    std::string from_;
    std::string subject_;
    std::string body_;
    std::string sent_path_;
};
