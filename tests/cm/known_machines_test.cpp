// A start's known machines: lookups by name give what the registry would give, whatever changed in it.
#include <gtest/gtest.h>

#include "StepFixture.h"
#include "cm/machines/KnownMachines.h"
#include "cm/machines/cmMachine.h"

namespace {

class Known : public step_fixture::Negotiator {
protected:
    cmMachine* registered(const char* name) {
        cmMachine* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        held_.push_back(m);
        return m;
    }
    void TearDown() override {
        for (cmMachine* m : held_) m->rel_ref("test");
        held_.clear();
        Negotiator::TearDown();
    }
    std::vector<cmMachine*> held_;
};

// The registry may drop a known machine or give its name to another
// between the start's lookups: the known one must not be given then.
TEST_F(Known, LookupsGiveTheMachineTheRegistryHoldsUnderTheName) {
    enum Change { kNone, kRemoved, kReplaced };
    struct Case {
        const char* what;
        Change change;
        const char* name;
        int expect;   // 0 the known machine, 1 the other, 2 the replacement, -1 none
    };
    const Case cases[] = {
        {"known and registered", kNone, "kA", 0},
        {"registered, not known", kNone, "kB", 1},
        {"not registered at all", kNone, "kC", -1},
        {"known, then taken out", kRemoved, "kA", -1},
        {"known, then its name given to another", kReplaced, "kA", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmMachine* a = registered("kA");
        cmMachine* b = registered("kB");
        SimpleVector<cmMachine*> placed(0, 5);
        placed[0] = a;
        const KnownMachines known(placed, 1);
        cmMachine* replacement = nullptr;
        if (c.change != kNone) Machine::remove_machine("kA");
        if (c.change == kReplaced) replacement = registered("kA");
        const int refs = a->display_ref();
        {
            Ref<Machine> found = cmMachine::find(string(c.name), "test");
            cmMachine* want = c.expect == 0 ? a : c.expect == 1 ? b : c.expect == 2 ? replacement : nullptr;
            EXPECT_EQ(found.get(), want);
            // The caller's reference, as the registry's lookup takes one.
            if (want == a) {
                EXPECT_EQ(a->display_ref(), refs + 1);
            }
        }
        EXPECT_EQ(a->display_ref(), refs);
        Machine::clear_registry();
    }
}

}  // namespace
