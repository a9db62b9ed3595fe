// ReasonList: reasons with a shared frozen front.
#include "cm/base/ReasonList.h"

// The list starts with two equal entries, since insert() keeps duplicates, so the next insert
// returns position 2.
ReasonList SchedulingReasons::reasons = [] {
    ReasonList v;
    v.insert(string(""));
    v.insert(string(""));
    return v;
}();

// Positions run through the block first: with 3 texts there, i = 4 reads texts_[1]. The range is
// not checked.
const string& ReasonList::operator[](int i) const {
    const int front = front_size();
    return i < front ? block_->texts[static_cast<size_t>(i)] : texts_[static_cast<size_t>(i - front)];
}

int ReasonList::insert(const string& text) {
    const int at = size();
    texts_.push_back(text);
    // The view must point into the deque's own copy, because `text` may be gone before the index
    // is.
    index_.insert(texts_.back().view());
    return at;
}

int ReasonList::find(const string& text) const {
    const std::string_view v = text.view();
    return (block_ && block_->index.count(v) > 0) || index_.count(v) > 0 ? 1 : 0;
}

void ReasonList::clear() {
    block_.reset();
    texts_.clear();
    index_.clear();
}

std::shared_ptr<const ReasonList::Block> ReasonList::freeze() {
    // Nothing was added since the last freeze, so the same block is shared again.
    if (texts_.empty() && block_) return block_;
    std::shared_ptr<Block> b;
    if (block_) {
        // Other holders may share the old block, so front and tail are copied into a new one.
        b = std::make_shared<Block>();
        for (int i = 0; i < size(); ++i) {
            b->texts.push_back((*this)[i]);
            b->index.insert(b->texts.back().view());
        }
    } else {
        // A moved deque keeps its elements where they are, and so the views.
        b = std::make_shared<Block>(Block{std::move(texts_), std::move(index_), nullptr});
    }
    // Otherwise size() would count the copied tail twice.
    texts_.clear();
    index_.clear();
    string all;
    for (const string& t : b->texts) all += t;
    b->joined = TextPieces::piece(std::move(all));
    block_ = std::move(b);
    return block_;
}

void ReasonList::putBack(std::shared_ptr<const Block> block) {
    clear();
    block_ = std::move(block);
}

TextPieces ReasonList::joined() const {
    TextPieces out;
    // Only the tail is concatenated here; the block's text was joined in freeze().
    if (block_) out.append(block_->joined);
    string rest;
    for (const string& t : texts_) rest += t;
    out.append(std::move(rest));
    return out;
}
