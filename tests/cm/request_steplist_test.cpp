// The step walk of a request: which collected steps are processed, and what becomes of the list and its references.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cm/TestCluster.h"
#include "cm/process/cm.h"
#include "cm/steps/ScanSteps.h"
#include "cm/steps/cmStep.h"

namespace {

// Accepts every step but the refused ones and records what it is asked.
class Walker : public ScanSteps {
public:
    int check_step(cmStep* s) override {
        checked.push_back(s->id.c_str());
        return refuse.count(s->id.c_str()) ? 0 : 1;
    }
    void process_step(cmStep* s) override { processed.push_back(s->id.c_str()); }

    std::set<std::string> refuse;
    std::vector<std::string> checked;
    std::vector<std::string> processed;
};

class StepListTest : public ::testing::Test {
protected:
    ~StepListTest() override {
        for (cmStep* s : owned_) s->rel_ref("test");
    }
    // Lists the step `id` (a step of no job, made once, in `state`) with a
    // reference of its own, as a collector does.
    cmStep* listed(const char* id, int state, StepRefList& list) {
        cmStep* s = nullptr;
        for (cmStep* o : owned_)
            if (o->id == id) s = o;
        if (s == nullptr) {
            s = static_cast<cmStep*>(cm::allocStep());
            s->get_ref("test");
            s->id = id;
            owned_.push_back(s);
        }
        s->state = state;
        list.keep(s, nullptr);
        return s;
    }

    TestCluster tc;
    std::vector<cmStep*> owned_;
};

TEST_F(StepListTest, TerminatedAndRefusedStepsAreCheckedButNotProcessed) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, int>> steps;
        std::set<std::string> refuse;
        std::vector<std::string> processed;
    };
    const Case kCases[] = {
        {"terminated step skipped among live ones",
         {{"a.0", Step::IDLE}, {"a.1", Step::TERMINATED}, {"a.2", Step::RUNNING}},
         {},
         {"a.0", "a.2"}},
        {"refused step skipped", {{"b.0", Step::IDLE}, {"b.1", Step::HOLD}}, {"b.0"}, {"b.1"}},
        {"terminated and refused", {{"c.0", Step::TERMINATED}}, {"c.0"}, {}},
        {"a step listed twice is processed twice", {{"d.0", Step::IDLE}, {"d.0", Step::IDLE}}, {}, {"d.0", "d.0"}},
        {"empty list", {}, {}, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StepRefList list;
        std::vector<std::string> all;
        for (const auto& [id, state] : c.steps) {
            listed(id, state, list);
            all.push_back(id);
        }
        std::vector<cmStep*> steps;
        std::vector<int> before;
        for (int i = 0; i < list.size(); ++i) {
            steps.push_back(list[i]);
            before.push_back(list[i]->display_ref());
        }
        Walker w;
        w.refuse = c.refuse;
        EXPECT_EQ(w.process_step_list(&list), static_cast<int>(all.size()));
        EXPECT_EQ(w.checked, all);
        EXPECT_EQ(w.processed, c.processed);
        // The list keeps its entries, now empty; each gave its reference
        // back (a step listed twice gave two).
        ASSERT_EQ(list.size(), static_cast<int>(all.size()));
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(list[static_cast<int>(i)], nullptr);
            int times = 0;
            for (cmStep* o : steps) times += o == steps[i] ? 1 : 0;
            EXPECT_EQ(steps[i]->display_ref(), before[i] - times) << steps[i]->id.c_str();
        }
    }
}

TEST_F(StepListTest, NullListIsNoWork) {
    Walker w;
    EXPECT_EQ(w.process_step_list(nullptr), 0);
    EXPECT_TRUE(w.checked.empty());
}

}  // namespace
