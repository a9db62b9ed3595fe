// What the backfill cycle tests share: one cycle, a step's messages, and machines that take one task at a time.
#pragma once

#include <string>

#include "cm/BackfillFixture.h"
#include "cm/MachineHeld.h"
#include "cm/limits/RunClassRec.h"
#include "cm/steps/cmStep.h"

namespace backfill_fixture {

inline std::string messagesOf(cmStep* s) {
    string m;
    s->getMessages(m);
    return m.c_str();
}

inline int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

inline void cycle(BackfillCluster& c) { c.process().scheduler->do_dispatching(); }

// Each of m1..m4 runs one task of the class at a time.
inline void oneTaskEach(BackfillCluster& c, ClassRec* cls) {
    for (const char* n : {"m1", "m2", "m3", "m4"}) {
        cmMachine* m = c.machine(n);
        m->max_starters = 1;
        if (RunClassRec* r = machine_held::runclass(m, cls)) r->max_initiators = 1;
    }
}

}  // namespace backfill_fixture
