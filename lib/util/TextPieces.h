// TextPieces: a text kept as shared, immutable pieces and joined only when read.
#pragma once

#include <memory>
#include <vector>

#include "util/String.h"

// A piece never changes once made, so a long text given to many holders is
// stored once; copies of a TextPieces share its pieces.
class TextPieces {
public:
    using Piece = std::shared_ptr<const string>;

    static Piece piece(const string& text) { return std::make_shared<const string>(text); }
    static Piece piece(string&& text) { return std::make_shared<const string>(std::move(text)); }

    TextPieces& append(const string& text);   // copied into a piece of its own
    TextPieces& append(string&& text);
    TextPieces& append(const Piece& p);
    TextPieces& append(const TextPieces& o);
    void clear();

    bool empty() const { return length_ == 0; }
    long long length() const { return length_; }
    // The pieces one after the other.
    string joined() const;
    // Whether the joined text begins with `head`, read without joining.
    bool startsWith(const char* head) const;

private:
    std::vector<Piece> pieces_;
    long long length_ = 0;
};
