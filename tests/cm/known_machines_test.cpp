// A start's known machines: lookups by name give what the registry would give, whatever changed in it.
#include <gtest/gtest.h>

#include <string>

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
    // A start on many machines finds them by hash: the same answers.
    for (int placed_count : {1, 24}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(placed_count);
            cmMachine* a = registered("kA");
            cmMachine* b = registered("kB");
            SimpleVector<cmMachine*> placed(0, 5);
            placed[0] = a;
            for (int i = 1; i < placed_count; ++i) placed[i] = registered(("kW" + std::to_string(i)).c_str());
            const KnownMachines known(placed, placed_count);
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
            if (placed_count > 1) {
                Ref<Machine> other = cmMachine::find(string("kW7"), "test");
                EXPECT_EQ(other.get(), placed[7]);
            }
            for (cmMachine* m : held_) m->rel_ref("test");
            held_.clear();
            Machine::clear_registry();
        }
    }
}

}  // namespace
