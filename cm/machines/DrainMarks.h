// DrainMarks: the drain states of a machine that are the negotiator's own, kept across a startd report.
#pragma once

#include "stream/Vector.h"
#include "util/String.h"

class QxRunclass;
class cmMachine;

// A flag-word bit of the machine: its Drain state is the negotiator's own (a
// drain request), not the startd's report, and outlasts the startd's
// reports until a resume.
constexpr unsigned kDrainRequested = 0x10000;

// Sets or clears a run class's drained mark.
void set_class_flag(QxRunclass* c, bool drain);

// Startd states the negotiator keeps across the startd's own reports: a
// drain is the negotiator's mark, as are the drained classes.
struct DrainMarks {
    bool drained = false;
    Vector<string> classes{0, 5};
    // Caller holds the machine's lock (both).
    void take(const cmMachine& m);
    void put_back(cmMachine& m) const;
};
