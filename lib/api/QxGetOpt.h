// The commands' option parser: flags, one-value options, word lists and operands.
#pragma once

// Option string: a letter alone is a flag; "x:" takes one value; "x^" and
// "x#" take a list of words; "x!" takes a list too, and "x!%" a list of
// words that begin with "%" (the field lists of -f and -r).
//
// Words of the command line, from argv[1] on:
// - An option word is "-" followed by at least one character; the character
//   after "-" is the option letter. A word that does not begin with "-",
//   and "-" alone, is a plain word: an operand.
// - A flag may be grouped with further letters in one word ("-lW").
// - A value or list option takes the rest of its word when there is one
//   ("-ubob"), else the next word unless that is an option word. A list
//   goes on over the following words up to the next option word; "!%"
//   lists stop at the first word that does not begin with "%". A "#" list
//   takes its first word even when it begins with "+" or "-" ("-d -30").
// - A letter the string does not declare is handed over as a flag letter,
//   without a value, and the rest of its word is passed over, so that a
//   first pass over a few letters does not mistake a value for an option.
// - An operand is handed over as '@' with its words: it and the plain words
//   after it up to the next option word.
//
// Ownership: list() hands out a new array of new texts that the caller
// frees with freelist(); value() points into argv.
class QxGetOpt {
public:
    QxGetOpt(int argc, char** argv, const char* optstring);
    QxGetOpt(const QxGetOpt&) = delete;
    QxGetOpt& operator=(const QxGetOpt&) = delete;

    // 0 when the option string is well formed (every letter declared once,
    // marks only after a letter); -1 otherwise.
    int check_valid_optlist() const;

    // The next option: its letter in *letter ('@' for an operand) and as the
    // result; -1 after the last word.
    int next(int* letter);

    // The first word of the current option's value or list, or of the
    // operand; null when there is none.
    const char* value() const;
    // The number of words that list() would hand out.
    int listsize() const { return count_; }
    // A new NULL-terminated array of copies of the current words (empty
    // when there are none); null only when memory runs out.
    char** list() const;
    // Frees an array from list() and its texts, and sets *list to null.
    static void freelist(char*** list);

private:
    enum Kind { kUndeclared, kFlag, kValue, kList, kSignedList, kPercentList };
    Kind kind_of(char letter) const;
    bool is_option_word(int i) const;

    int argc_;
    char** argv_;
    const char* optstring_;
    int index_ = 1;        // next word of argv
    const char* group_ = nullptr;   // rest of a word of grouped flags
    // Current option's words: argv_[first_ .. first_+count_-1], except that
    // the first may be the rest of the option word (attached_).
    const char* attached_ = nullptr;
    int first_ = 0;
    int count_ = 0;
};
