// QxGetOpt: the commands' option parser.
#include "api/QxGetOpt.h"

#include <cstdlib>
#include <cstring>

#include "util/CString.h"

namespace {
// Walks argv one option or run of operands at a time, guided by the option string. Each next()
// clears the current words, takes a letter from a pending flag group or from the next word, and
// records the words that go with it. value(), listsize() and list() read that record, so they
// describe the latest next() only.
bool is_mark(char c) { return c == ':' || c == '^' || c == '#' || c == '!' || c == '%'; }
}  // namespace

QxGetOpt::QxGetOpt(int argc, char** argv, const char* optstring)
    : argc_(argv ? argc : 0), argv_(argv), optstring_(optstring ? optstring : "") {}

int QxGetOpt::check_valid_optlist() const {
    bool seen[256] = {};
    for (const char* p = optstring_; *p;) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A mark reaches this test only when it is misplaced: in "a::" the first colon is consumed
        // with "a", the second arrives here and gives -1.
        if (is_mark(static_cast<char>(c)) || c == '@' || c == '-' || c == ' ' || seen[c]) return -1;
        seen[c] = true;
        ++p;
        if (*p == ':' || *p == '^' || *p == '#') {
            ++p;
        } else if (*p == '!') {
            ++p;
            if (*p == '%') ++p;
        }
    }
    return 0;
}

QxGetOpt::Kind QxGetOpt::kind_of(char letter) const {
    if (letter == '\0' || is_mark(letter)) return kUndeclared;
    for (const char* p = optstring_; *p; ++p) {
        if (is_mark(*p)) continue;
        if (*p != letter) continue;
        switch (p[1]) {
        case ':': return kValue;
        case '^': return kList;
        case '#': return kSignedList;
        case '!': return p[2] == '%' ? kPercentList : kList;
        default: return kFlag;
        }
    }
    return kUndeclared;
}

bool QxGetOpt::is_option_word(int i) const {
    const char* w = argv_[i];
    return w && w[0] == '-' && w[1] != '\0';
}

int QxGetOpt::next(int* letter) {
    attached_ = nullptr;
    first_ = 0;
    count_ = 0;
    char c;
    const char* rest;
    // For "-lW" with two flags, the first call returns l and leaves group_ at "W"; the second
    // takes W here without moving index_, which already stands past the word.
    if (group_ && *group_) {
        c = *group_;
        rest = group_ + 1;
        group_ = nullptr;
    } else {
        group_ = nullptr;
        while (index_ < argc_ && !argv_[index_]) ++index_;
        if (index_ >= argc_) return -1;
        const char* w = argv_[index_];
        if (!is_option_word(index_)) {
            // An operand and the plain words after it.
            first_ = index_;
            while (index_ < argc_ && argv_[index_] && !is_option_word(index_)) {
                ++index_;
                ++count_;
            }
            if (letter) *letter = '@';
            return '@';
        }
        ++index_;
        c = w[1];
        rest = w + 2;
    }
    Kind k = kind_of(c);
    if (letter) *letter = static_cast<unsigned char>(c);
    switch (k) {
    case kUndeclared:
        break;
    case kFlag:
        if (*rest) group_ = rest;
        break;
    case kValue:
        if (*rest) {
            attached_ = rest;
            count_ = 1;
        } else if (index_ < argc_ && argv_[index_] && !is_option_word(index_)) {
            first_ = index_++;
            count_ = 1;
        }
        break;
    case kList:
    case kSignedList:
    case kPercentList: {
        bool percent = k == kPercentList;
        if (*rest) {
            if (percent && *rest != '%') break;
            attached_ = rest;
            count_ = 1;
        } else if (k == kSignedList && index_ < argc_ && argv_[index_]) {
            // The first word of a "#" list is taken without the option-word test, so "-d -30 5"
            // gives count_ 2; the loop below applies the test from the second word on.
            first_ = index_++;
            count_ = 1;
        }
        if (!first_) first_ = index_;
        while (index_ < argc_ && argv_[index_] && !is_option_word(index_) &&
               (!percent || argv_[index_][0] == '%')) {
            ++index_;
            ++count_;
        }
        break;
    }
    }
    return static_cast<unsigned char>(c);
}

const char* QxGetOpt::value() const {
    if (count_ == 0) return nullptr;
    return attached_ ? attached_ : argv_[first_];
}

char** QxGetOpt::list() const {
    // The extra zeroed slot ends the array, and the zeroed slots let freelist() stop at the first
    // copy that failed.
    char** out = static_cast<char**>(calloc(static_cast<size_t>(count_) + 1, sizeof(char*)));
    if (!out) return nullptr;
    int n = 0;
    if (attached_) {
        if (!(out[n++] = strdupx(attached_))) goto fail;
    }
    // With attached_ set, n is already 1 and first_ is the word after the option word: a list
    // "-ubob tom" copies "bob", then "tom".
    for (int i = first_; n < count_; ++i) {
        if (!(out[n++] = strdupx(argv_[i]))) goto fail;
    }
    return out;
fail:
    freelist(&out);
    return nullptr;
}

void QxGetOpt::freelist(char*** list) {
    if (!list || !*list) return;
    for (char** p = *list; *p; ++p) free(*p);
    free(*list);
    *list = nullptr;
}
