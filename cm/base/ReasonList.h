// ReasonList: the texts a placement gives for not placing a step, whose frozen front is shared; the scheduler's one list.
#pragma once

#include <deque>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "util/String.h"
#include "util/TextPieces.h"

// A walk over a thousand machines gives a thousand texts, and a walk given
// again gives the same ones: a frozen list is shared whole (texts, index and
// joined text) instead of being copied and joined again for every step.
class ReasonList {
public:
    // Texts in a deque so that the index's views stay put as texts are added.
    struct Block {
        std::deque<string> texts;
        std::unordered_set<std::string_view> index;
        TextPieces::Piece joined;
    };

    int size() const { return front_size() + static_cast<int>(texts_.size()); }
    const string& operator[](int i) const;
    // Appends the text as it is (equal texts too); returns its position.
    int insert(const string& text);
    // 1 when an equal text is in the list.
    int find(const string& text) const;
    void clear();

    // The list as one shared block; the list goes on from it.
    std::shared_ptr<const Block> freeze();
    // The list becomes the block's texts.
    void putBack(std::shared_ptr<const Block> block);
    // All texts one after the other: the block's joined text, then the rest.
    TextPieces joined() const;

private:
    int front_size() const { return block_ ? static_cast<int>(block_->texts.size()) : 0; }

    std::shared_ptr<const Block> block_;
    std::deque<string> texts_;   // after the block
    std::unordered_set<std::string_view> index_;
};

// Reasons that the scheduler keeps for the step queries.
struct SchedulingReasons {
    static ReasonList reasons;
    // While set, refusals add no text: a walk whose texts are thrown away
    // whatever it finds. Dispatch thread only.
    static inline bool muted = false;
    class Mute {
    public:
        explicit Mute(bool on) : was_(muted) { muted = muted || on; }
        ~Mute() { muted = was_; }
        Mute(const Mute&) = delete;
        Mute& operator=(const Mute&) = delete;

    private:
        bool was_;
    };
};
