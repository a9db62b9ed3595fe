/*
 * Turns the numbers of the wiring enumerations into fixed texts. Each public function passes its
 * static table to one shared template, which takes the length from the array type and answers
 * UNKNOWN outside it.
 */
#include "job/torrix/ZbTexts.h"

namespace zbtext {
namespace {
template <int N>
const char* pick(const char* const (&names)[N], int v) {
    return v >= 0 && v < N ? names[v] : "UNKNOWN";
}
}  // namespace

const char* dimension(int v) {
    static const char* const k[] = {"X", "Y", "Z"};
    return pick(k, v);
}
const char* port(int v) {
    static const char* const k[] = {"P0", "P1", "P2", "P3", "P4", "P5"};
    return pick(k, v);
}
// 2 gives NAV, a value that ZbPartition::Connection does not name, and 4 gives UNKNOWN.
const char* connection(int v) {
    static const char* const k[] = {"MESH", "TORUS", "NAV", "PREFER_TORUS"};
    return pick(k, v);
}
const char* quarter(int v) {
    static const char* const k[] = {"Q1", "Q2", "Q3", "Q4", "NONE"};
    return pick(k, v);
}

}  // namespace zbtext
