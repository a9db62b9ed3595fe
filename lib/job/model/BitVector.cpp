// Bit sets and their wire form.
#include "job/model/BitVector.h"

#include "job/model/ModelFields.h"
#include "stream/QxStream.h"

namespace {
// Holds a set of bits in one of two forms: up to six sorted indexes inside the object, or 64-bit
// words that copies share until one writes. set moves to words through spread when a seventh bit
// arrives; clearing single bits does not move back, but set_all(false) and a resize to zero do. In
// the word form, bits past size_ stay clear and ones_ equals the number of set bits, which count,
// operator== and members rely on.
int popcountWords(const uint64_t* w, size_t n) {
    int c = 0;
    for (size_t i = 0; i < n; ++i) c += __builtin_popcountll(w[i]);
    return c;
}

#if defined(__x86_64__) && !defined(__POPCNT__)
// Built without the instruction, the builtin is a call per word: a map of
// the cluster's machines is counted for every step placed.
__attribute__((target("popcnt"))) int popcountWordsFast(const uint64_t* w, size_t n) {
    int c = 0;
    for (size_t i = 0; i < n; ++i) c += __builtin_popcountll(w[i]);
    return c;
}

bool havePopcnt() {
    // The processor is asked once and the answer kept. The fast count may run only after this
    // test, since a processor without the instruction would fault on it.
    static const bool on = (__builtin_cpu_init(), __builtin_cpu_supports("popcnt") != 0);
    return on;
}
#endif

int popcount(const uint64_t* w, size_t n) {
#if defined(__x86_64__) && !defined(__POPCNT__)
    if (havePopcnt()) return popcountWordsFast(w, n);
#endif
    return popcountWords(w, n);
}
}  // namespace

size_t BitVector::wordsFor(int size) { return (static_cast<size_t>(size) + 63) / 64; }

// Call it only in the word form, and before each write to words that a copy may hold; otherwise
// the change would show in the other copies too.
BitVector::Words& BitVector::own() {
    if (words_.use_count() > 1) words_ = std::make_shared<Words>(*words_);
    return *words_;
}

void BitVector::resize(int size) {
    if (size < 0) size = 0;
    if (size == size_) return;
    const bool grows = size > size_;
    size_ = size;
    // The indexes are sorted, so those beyond the new size are all at the end.
    if (!dense()) {
        while (nfew_ > 0 && few_[nfew_ - 1] >= size) --nfew_;
        return;
    }
    const size_t n = wordsFor(size);
    if (n == 0) {
        words_.reset();
        ones_ = 0;
        return;
    }
    // The bits past the old end are clear: a growth within the last word changes nothing.
    if (grows && n == words_->size()) return;
    Words& w = own();
    w.resize(n, 0);
    // Clears the bits past the new end in the last word. For size 70 there are two words, 70 % 64
    // is 6, and the mask 0x3F keeps bits 64 to 69.
    if (size % 64) w.back() &= (uint64_t(1) << (size % 64)) - 1;
    // Only shrinking can drop set bits, so growth keeps the count as it is.
    if (!grows) ones_ = popcount(w.data(), w.size());
}

bool BitVector::test(int i) const {
    if (i < 0 || i >= size_) return false;
    if (dense()) return ((*words_)[i / 64] >> (i % 64)) & 1;
    for (int k = 0; k < nfew_ && few_[k] <= i; ++k)
        if (few_[k] == i) return true;
    return false;
}

void BitVector::spread() {
    words_ = std::make_shared<Words>(wordsFor(size_), 0);
    for (int k = 0; k < nfew_; ++k) (*words_)[few_[k] / 64] |= uint64_t(1) << (few_[k] % 64);
    // ones_ has to take the count before nfew_ is reset.
    ones_ = nfew_;
    nfew_ = 0;
}

void BitVector::set(int i) {
    if (i < 0 || i >= size_) return;
    if (!dense()) {
        int k = 0;
        while (k < nfew_ && few_[k] < i) ++k;
        if (k < nfew_ && few_[k] == i) return;
        if (nfew_ < kFew) {
            // Moves the higher indexes up from the end, so none is overwritten: 7 set into 2, 5, 9
            // gives 2, 5, 7, 9.
            for (int j = nfew_; j > k; --j) few_[j] = few_[j - 1];
            few_[k] = i;
            ++nfew_;
            return;
        }
        spread();
    }
    // A bit set already writes nothing, and so leaves shared words shared.
    if (test(i)) return;
    own()[i / 64] |= uint64_t(1) << (i % 64);
    ++ones_;
}

void BitVector::clear(int i) {
    if (i < 0 || i >= size_) return;
    if (!dense()) {
        int k = 0;
        while (k < nfew_ && few_[k] < i) ++k;
        if (k == nfew_ || few_[k] != i) return;
        // nfew_ drops first, so that few_[k + 1] stays within the old entries.
        for (--nfew_; k < nfew_; ++k) few_[k] = few_[k + 1];
        return;
    }
    // A bit already clear must not lower ones_, nor cause a copy of shared words.
    if (!test(i)) return;
    own()[i / 64] &= ~(uint64_t(1) << (i % 64));
    --ones_;
}

void BitVector::set_all(bool on) {
    nfew_ = 0;
    const size_t n = wordsFor(size_);
    if (!on || n == 0) {
        words_.reset();
        ones_ = 0;
        return;
    }
    // New words replace the old ones rather than being written over, so other copies keep theirs.
    words_ = std::make_shared<Words>(n, ~uint64_t(0));
    if (size_ % 64) words_->back() &= (uint64_t(1) << (size_ % 64)) - 1;
    ones_ = size_;
}

bool BitVector::operator==(const BitVector& o) const {
    if (size_ != o.size_) return false;
    if (dense() && o.dense()) return words_ == o.words_ || *words_ == *o.words_;
    // One side holds its few bits as indexes: the other holds the same few.
    const BitVector& few = dense() ? o : *this;
    const BitVector& other = dense() ? *this : o;
    // With equal counts, finding each of the few in the other set is enough to prove both equal.
    if (other.count() != few.nfew_) return false;
    for (int k = 0; k < few.nfew_; ++k)
        if (!other.test(few.few_[k])) return false;
    return true;
}

int BitVector::count() const { return dense() ? ones_ : nfew_; }

bool BitVector::any() const { return count() > 0; }

std::vector<int> BitVector::members() const {
    if (!dense()) return std::vector<int>(few_, few_ + nfew_);
    std::vector<int> out;
    const Words& words = *words_;
    // w &= w - 1 drops the lowest set bit, so the loop runs once per set bit: word 1 holding
    // binary 101 yields 64 and 66.
    for (size_t k = 0; k < words.size(); ++k)
        for (uint64_t w = words[k]; w != 0; w &= w - 1)
            out.push_back(static_cast<int>(k * 64) + __builtin_ctzll(w));
    return out;
}

// Joins runs of neighbouring indexes: 0, 1, 2, 3, 8 becomes "0-3,8", and an empty set gives an
// empty string.
string BitVector::to_string() const {
    string s;
    std::vector<int> m = members();
    for (size_t i = 0; i < m.size();) {
        size_t j = i;
        while (j + 1 < m.size() && m[j + 1] == m[j] + 1) ++j;
        if (!s.empty()) s += ",";
        s += string::format("%d", m[i]);
        if (j > i) s += string::format("-%d", m[j]);
        i = j + 1;
    }
    return s;
}

int BitVector::route(QxStream& s) {
    int size = size_;
    if (!s.route(size)) return 0;
    if (s.encoding()) {
        std::vector<int> m = members();
        int n = static_cast<int>(m.size());
        if (!s.route(n)) return 0;
        for (int i : m)
            if (!s.route(i)) return 0;
        return 1;
    }
    if (!s.decoding()) return 1;
    // The size is checked before fresh is built, which bounds what a decoded number can make it
    // allocate.
    if (size < 0 || size > kMaxBits) return 0;
    int n = 0;
    if (!s.route(n) || n > size || !model::list_count_ok(s, n, 4)) return 0;
    // Decoding fills a separate set, so a failure midway leaves this one unchanged. A repeated
    // index is set once.
    BitVector fresh(size);
    for (int k = 0; k < n; ++k) {
        int i = 0;
        if (!s.route(i) || i < 0 || i >= size) return 0;
        fresh.set(i);
    }
    *this = fresh;
    return 1;
}
