// TextPieces: shared pieces of a text, joined on reading.
#include "util/TextPieces.h"

#include <algorithm>
#include <cstring>

// Collects non-empty pieces and keeps length_ as their sum, so length and emptiness are known
// without joining. The other append forms all end in the one taking a Piece, which shares the
// pointer and drops null or empty pieces.
TextPieces& TextPieces::append(const string& text) {
    if (!text.empty()) append(piece(text));
    return *this;
}

TextPieces& TextPieces::append(string&& text) {
    if (!text.empty()) append(piece(std::move(text)));
    return *this;
}

TextPieces& TextPieces::append(const Piece& p) {
    if (p && !p->empty()) {
        pieces_.push_back(p);
        length_ += p->length();
    }
    return *this;
}

TextPieces& TextPieces::append(const TextPieces& o) {
    if (&o == this) {
        // Appending to pieces_ while walking it would invalidate the loop's iterators.
        const std::vector<Piece> copy = pieces_;
        for (const Piece& p : copy) append(p);
        return *this;
    }
    pieces_.reserve(pieces_.size() + o.pieces_.size());
    for (const Piece& p : o.pieces_) append(p);
    return *this;
}

void TextPieces::clear() {
    pieces_.clear();
    length_ = 0;
}

string TextPieces::joined() const {
    if (pieces_.size() == 1) return *pieces_[0];
    string out;
    for (const Piece& p : pieces_) out += *p;
    return out;
}

// Compares piece by piece: "abcd" against "ab", "cde" matches 2 bytes, then 2 more. An empty head
// always matches; head must not be null.
bool TextPieces::startsWith(const char* head) const {
    size_t want = strlen(head);
    if (static_cast<long long>(want) > length_) return false;
    for (const Piece& p : pieces_) {
        if (want == 0) break;
        const size_t n = std::min(want, static_cast<size_t>(p->length()));
        if (memcmp(p->c_str(), head, n) != 0) return false;
        head += n;
        want -= n;
    }
    return want == 0;
}
