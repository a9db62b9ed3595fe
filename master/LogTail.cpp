// Reading the tail of a log file backwards in blocks.
#include "master/LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool log_tail(const char* path, int lines, std::vector<std::string>& out, size_t piece) {
    out.clear();
    // Not blocking on a FIFO put where the log should be; only a regular
    // file is read.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    if (lines <= 0) {
        ::close(fd);
        return true;
    }
    // Read blocks from the end until the text holds `lines` complete lines
    // (one more line break than that, or the start of the file), and never
    // more than kMaxTail bytes: a log without line breaks is not read whole.
    const off_t kBlock = 65536;
    const off_t kMaxTail = 1 << 20;
    const off_t lowest = st.st_size > kMaxTail ? st.st_size - kMaxTail : 0;
    off_t pos = st.st_size;
    std::string text;
    auto breaks = [&] {
        size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        if (!text.empty() && text.back() == '\n') --n;   // the last line's own break
        return n;
    };
    while (pos > lowest && breaks() < static_cast<size_t>(lines)) {
        off_t len = std::min(kBlock, pos - lowest);
        pos -= len;
        std::string block(static_cast<size_t>(len), '\0');
        off_t got = 0;
        while (got < len) {
            ssize_t n = ::pread(fd, block.data() + got, static_cast<size_t>(len - got), pos + got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        block.resize(static_cast<size_t>(got));
        text.insert(0, block);
        if (got < len) break;
    }
    ::close(fd);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::vector<std::string> all;
    if (!text.empty() || st.st_size > 0) {
        size_t start = 0;
        for (;;) {
            size_t nl = text.find('\n', start);
            all.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    // With more text read than needed the first line may be partial: drop it.
    size_t first = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
    for (size_t i = first; i < all.size(); ++i) {
        const std::string& l = all[i];
        if (piece == 0 || l.size() <= piece) {
            out.push_back(l);
            continue;
        }
        for (size_t at = 0; at < l.size(); at += piece) out.push_back(l.substr(at, piece));
    }
    return true;
}
