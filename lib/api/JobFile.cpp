// The job command file entry points: options from the process, reading the file, error texts.
#include "api/JobFile.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/JobFileParser.h"

// Fills the submit options from the calling process and turns a job command file, or text already
// in memory, into a JobFileResult. Both parse functions end in JobFileParser::parse().
// parse_job_file() first resolves the path and reads the file, and returns a single error if that
// fails. The options are passed in, so a caller may fill them by hand instead of using
// from_process().
extern char** environ;

JobFileOptions JobFileOptions::from_process() {
    JobFileOptions o;
    o.uid = getuid();
    o.gid = getgid();
    // With no passwd entry the user name stays empty; the shell stays /bin/sh then, and also when
    // the entry's shell is empty.
    if (const passwd* pw = getpwuid(o.uid)) {
        o.user = pw->pw_name;
        if (pw->pw_shell && *pw->pw_shell) o.shell = pw->pw_shell;
    }
    if (const struct group* gr = getgrgid(o.gid)) o.group = gr->gr_name;
    char buf[PATH_MAX + 1];
    if (gethostname(buf, sizeof buf) == 0) {
        buf[sizeof buf - 1] = '\0';
        o.submit_host = buf;
    }
    if (getcwd(buf, sizeof buf)) o.cwd = buf;
    for (char** e = environ; e && *e; ++e) o.environment.emplace_back(*e);
    // Read by setting it; put back at once.
    mode_t mask = ::umask(022);
    ::umask(mask);
    o.umask = mask & 0777;
    return o;
}

string JobFileError::text() const {
    string t = file;
    if (line > 0) t += string::format(":%d", line);
    t += ": ";
    if (!keyword.empty()) t += keyword + ": ";
    return t + reason;
}

string JobFileResult::error_text() const {
    string t;
    for (const JobFileError& e : errors) t += e.text() + "\n";
    return t;
}

JobFileResult parse_job_text(const char* path, std::string_view text, const JobFileOptions& options) {
    return JobFileParser(options).parse(path ? path : "", text);
}

JobFileResult parse_job_file(const char* path, const JobFileOptions& options) {
    JobFileResult result;
    auto refuse = [&](const string& why) {
        JobFileError e;
        e.file = path ? path : "";
        e.reason = why;
        result.errors.push_back(e);
        return std::move(result);
    };
    if (!path || !*path) return refuse("no job command file is named");
    string full = path;
    // Only the file to open uses the joined path; messages and the parser get the path as the
    // caller gave it.
    if (path[0] != '/' && !options.cwd.empty()) full = options.cwd + "/" + path;
    FILE* f = fopen(full.c_str(), "r");
    if (!f) return refuse(string::format("cannot read: %s", strerror(errno)));
    std::string text;
    char buf[65536];
    size_t n;
    // One byte past the limit is enough to refuse the file.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && static_cast<int64_t>(text.size()) <= JobFileParser::kMaxFileBytes)
        text.append(buf, n);
    // errno is saved before fclose(), which may change it.
    int err = ferror(f) ? errno : 0;
    fclose(f);
    if (err) return refuse(string::format("cannot read: %s", strerror(err)));
    return JobFileParser(options).parse(path, text);
}
