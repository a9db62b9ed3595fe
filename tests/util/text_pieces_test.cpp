// TextPieces: a head read across the pieces without joining them.
#include "util/TextPieces.h"

#include <gtest/gtest.h>

#include <vector>

TEST(TextPieces, StartsWithReadsAcrossPieces) {
    struct Case {
        std::vector<const char*> pieces;
        const char* head;
        bool starts;
    };
    const Case kCases[] = {
        {{}, "", true},
        {{}, "a", false},
        {{"Not enough resources.\n"}, "Not enough", true},
        {{"Not enough resources.\n"}, "Not enough resources.\n", true},
        {{"Not enough"}, "Not enough resources", false},          // longer than the text
        {{"Not ", "enough ", "resources"}, "Not enough res", true},  // spans three pieces
        {{"Not ", "enouGh"}, "Not enough", false},                 // differs in a later piece
        {{"Step held.\n", "Not enough"}, "Not enough", false},
    };
    for (const Case& c : kCases) {
        TextPieces t;
        for (const char* p : c.pieces) t.append(string(p));
        EXPECT_EQ(t.startsWith(c.head), c.starts) << "\"" << c.head << "\" in \"" << t.joined().c_str() << "\"";
    }
}
