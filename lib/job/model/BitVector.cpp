// Bit sets and their wire form.
#include "job/model/BitVector.h"

#include "job/model/ModelFields.h"
#include "stream/QxStream.h"

size_t BitVector::wordsFor(int size) { return (static_cast<size_t>(size) + 63) / 64; }

void BitVector::resize(int size) {
    if (size < 0) size = 0;
    size_ = size;
    if (words_.empty()) return;
    words_.resize(wordsFor(size), 0);
    if (size % 64) words_.back() &= (uint64_t(1) << (size % 64)) - 1;
}

bool BitVector::test(int i) const {
    return i >= 0 && i < size_ && !words_.empty() && (words_[i / 64] >> (i % 64)) & 1;
}

void BitVector::set(int i) {
    if (i < 0 || i >= size_) return;
    if (words_.empty()) words_.assign(wordsFor(size_), 0);
    words_[i / 64] |= uint64_t(1) << (i % 64);
}

void BitVector::clear(int i) {
    if (i >= 0 && i < size_ && !words_.empty()) words_[i / 64] &= ~(uint64_t(1) << (i % 64));
}

void BitVector::set_all(bool on) {
    if (!on) {
        words_.clear();
        return;
    }
    words_.assign(wordsFor(size_), ~uint64_t(0));
    resize(size_);
}

bool BitVector::operator==(const BitVector& o) const {
    if (size_ != o.size_) return false;
    if (words_.size() == o.words_.size()) return words_ == o.words_;
    // One side holds no words: equal when the other has no bit set.
    return !any() && !o.any();
}

namespace {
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
    static const bool on = (__builtin_cpu_init(), __builtin_cpu_supports("popcnt") != 0);
    return on;
}
#endif
}  // namespace

int BitVector::count() const {
#if defined(__x86_64__) && !defined(__POPCNT__)
    if (havePopcnt()) return popcountWordsFast(words_.data(), words_.size());
#endif
    return popcountWords(words_.data(), words_.size());
}

bool BitVector::any() const {
    for (uint64_t w : words_)
        if (w != 0) return true;
    return false;
}

std::vector<int> BitVector::members() const {
    std::vector<int> out;
    for (size_t k = 0; k < words_.size(); ++k)
        for (uint64_t w = words_[k]; w != 0; w &= w - 1)
            out.push_back(static_cast<int>(k * 64) + __builtin_ctzll(w));
    return out;
}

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
    if (size < 0 || size > kMaxBits) return 0;
    int n = 0;
    if (!s.route(n) || n > size || !model::list_count_ok(s, n, 4)) return 0;
    BitVector fresh(size);
    for (int k = 0; k < n; ++k) {
        int i = 0;
        if (!s.route(i) || i < 0 || i >= size) return 0;
        fresh.set(i);
    }
    *this = fresh;
    return 1;
}
