// Steps and jobs: reference traces, the step lock, the messages lock, defaults and the job's steps.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ModelSamples.h"
#include "ModelTest.h"
#include "job/cluster/FairShareData.h"
#include "job/step/JobQueue.h"
#include "job/step/StepUsage.h"
#include "job/machine/QxMachine.h"
#include "job/torrix/ZbPartition.h"
#include "log/Printer.h"

namespace {

struct CountedStep : Step {
    // Shared by the whole test process, so a step leaked by one test would upset the absolute
    // counts that later tests expect. The destructor is virtual, which lets a deletion through a
    // Context pointer be counted as well.
    static inline int live = 0;
    CountedStep() { ++live; }
    ~CountedStep() override { --live; }
};

// ---- reference traces ------------------------------------------------------------

TEST(ReferenceTraces, IncrementAndDecrementLinesNameTheObjectEvenAfterDeletion) {
    struct Case {
        const char* name;
        const char* kind;
        // Builds an object that nobody references yet and stores in label the name its trace lines
        // should show.
        std::function<Context*(std::string& label)> make;
    };
    const Case kCases[] = {
        {"step", "STEP",
         [](std::string& label) {
             auto* s = new CountedStep;
             s->id = "h.1.0";
             label = "h.1.0";
             return s;
         }},
        {"job", "JOB",
         [](std::string& label) {
             Job* j = new Job;
             j->id = "h.1";
             // A job's label contains its address, so it can only be put together once the object
             // exists.
             label = string::format("h.1(%p)", static_cast<void*>(j)).c_str();
             return j;
         }},
        {"fair-share entry", "FAIRSHARE",
         [](std::string& label) {
             label = "alice";
             return new FairShareData("USER_alice", "alice");
         }},
        {"Torrix partition", "ZbPartition",
         [](std::string& label) {
             auto* p = new ZbPartition;
             p->name = "QX-1";
             label = "QX-1";
             return p;
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string label;
        Context* obj = c.make(label);
        // Opened after make has run, so the text holds just the lines of the four calls below and
        // can be compared as a whole.
        ScopedLogCapture cap(0, D2_REFCOUNT);
        EXPECT_EQ(obj->get_ref("first"), 1);
        EXPECT_EQ(obj->get_ref("second"), 2);
        EXPECT_EQ(obj->rel_ref("second"), 1);
        // Read before the last release, since obj must not be touched afterwards; the drop by one
        // in the live count is what proves the deletion.
        int before = CountedStep::live;
        EXPECT_EQ(obj->rel_ref(nullptr), 0);   // deletes the object
        if (std::string(c.kind) == "STEP") {
            EXPECT_EQ(CountedStep::live, before - 1);
        }
        std::string k = c.kind;
        // The last line still names the object although its count is 0, so the name has to be
        // fetched before the deletion. A null label is printed as NULL.
        EXPECT_EQ(cap.text(), "+REF(" + k + "): " + label + ": count incremented to 1, label first.\n" +
                                  "+REF(" + k + "): " + label + ": count incremented to 2, label second.\n" +
                                  "-REF(" + k + "): " + label + ": count decremented to 1, label second.\n" +
                                  "-REF(" + k + "): " + label + ": count decremented to 0, label NULL.\n");
    }
}

TEST(ReferenceTraces, MachineLinesNeedFlag0x10000AsWell) {
    struct Case {
        const char* name;
        unsigned flags, flags2;
        bool traced;
    };
    // Each flag word is tried alone first: the machine lines appear only when 0x10000 in the first
    // word and D2_REFCOUNT in the second are both set.
    const Case kCases[] = {
        {"reference tracing alone", 0, D2_REFCOUNT, false},
        {"flag 0x10000 alone", 0x10000, 0, false},
        {"both", 0x10000, D2_REFCOUNT, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The name is set before the capture starts, and the release of the only reference gives
        // the machine back, so each row begins with a new one.
        QxMachine* m = QxMachine::allocate();
        m->set_name("m1.example");
        ScopedLogCapture cap(c.flags, c.flags2);
        m->get_ref("t");
        m->rel_ref("t");
        EXPECT_EQ(cap.text(), c.traced ? "+REF(MACHINE): m1.example: count incremented to 1, label t.\n"
                                         "-REF(MACHINE): m1.example: count decremented to 0, label t.\n"
                                       : "");
    }
}

TEST(ReferenceTracesDeathTest, ReleaseBelowZeroEndsTheProcess) {
    // A new Step has a count of 0, so this first release would take it to -1. It happens in a
    // child process, which is why the step left behind does not matter to the tests that follow.
    EXPECT_DEATH(
        {
            auto* t = new Step;
            t->rel_ref("extra");
        },
        "reference count below zero");
}

// ---- the step lock -----------------------------------------------------------------

struct LockCase {
    const char* name;
    // Runs against a fresh Step called h.1.0. The line numbers passed in, such as 10 and 11, come
    // back in the expected text as "fn-10" and "fn-11", which ties each line to its call.
    std::function<void(Step*)> ops;
    const char* expected;
};

TEST(StepLock, TracesOfEveryMode) {
    // The value in these lines is 1 while no writer holds the lock and 0 while one does; readers
    // leave it at 1 and are counted separately. A promotable read therefore goes 1, then 0 once
    // promoted, then 1 again after the demotion. A null step yields one line for each call, and no
    // lock is touched.
    const LockCase kCases[] = {
        {"write",
         [](Step* s) {
             Step::writeLock(s, "fn", 10);
             Step::unlock(s, "fn", 11);
         },
         "fn-10: Attempting to lock Step h.1.0 for write, value = 1\n"
         "fn: Got Step write lock, value = 0\n"
         "fn-11: Releasing lock on Step h.1.0 , value = 0\n"},
        {"read",
         [](Step* s) {
             Step::readLock(s, "fn", 20);
             Step::unlock(s, "fn", 21);
         },
         "fn-20: Attempting to lock Step h.1.0 for read, value = 1\n"
         "fn: Got Step read lock, value = 1\n"
         "fn-21: Releasing lock on Step h.1.0 , value = 1\n"},
        {"promotable read, promoted, demoted",
         [](Step* s) {
             Step::promotableLock(s, "fn", 30);
             Step::promote(s, "fn", 31);
             Step::demote(s, "fn", 32);
             Step::unlock(s, "fn", 33);
         },
         "fn-30: Attempting to lock Step h.1.0 for read_to_promote, value = 1\n"
         "fn: Got promotable Step read lock, value = 1\n"
         "fn-31: Attempting to promote lock on Step h.1.0 to write, value = 1\n"
         "fn: Promoted to Step write lock, value = 0\n"
         "fn-32: Demoting lock on Step h.1.0 to read, value = 0\n"
         "fn-33: Releasing lock on Step h.1.0 , value = 1\n"},
        {"demotable write",
         [](Step* s) {
             Step::writeLockDemotable(s, "fn", 40);
             Step::unlock(s, "fn", 41);
         },
         "fn-40: Attempting to lock Step h.1.0 for write_to_demote, value = 1\n"
         "fn: Got demotable step write lock, value = 0\n"
         "fn-41: Releasing lock on Step h.1.0 , value = 0\n"},
        {"no step",
         [](Step*) {
             Step::writeLock(nullptr, "fn", 50);
             Step::readLock(nullptr, "fn", 51);
             Step::unlock(nullptr, "fn", 52);
         },
         "fn: Attempt to lock null Step exclusive at line 50\n"
         "fn: Attempt to lock null Step shared at line 51\n"
         "fn: Attempt to release lock on null Step at line 52\n"},
    };
    for (const LockCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Step s;
        s.id = "h.1.0";
        ScopedLogCapture cap(D_LOCKING, 0);
        c.ops(&s);
        EXPECT_EQ(cap.text(), c.expected);
        // Whatever the mode, the lock must end up as it began: value 1 and no readers left. A
        // promotion or demotion that lost count of its reader would show here even if the traces
        // were right.
        EXPECT_EQ(s.stepLock().value(), 1);
        EXPECT_EQ(s.stepLock().shared_count(), 0);
    }
}

TEST(StepLock, WithoutLockTracingOnlyTheNullStepLinesAreHandedOn) {
    Step s;
    // D_LOCKING is off in this capture, so neither the real lock and unlock nor the call with a
    // null step leaves any text in it.
    ScopedLogCapture cap(D_ALWAYS, 0);
    Step::writeLock(&s, "fn", 1);
    Step::unlock(&s, "fn", 2);
    Step::writeLock(nullptr, "fn", 3);
    EXPECT_EQ(cap.text(), "");
}

TEST(StepLock, RoutingUnderTheUnlockedRouteFlagTakesNoLock) {
    struct Case {
        const char* name;
        int route_flag;
        bool locked;
    };
    // The second row is the contrast: with an ordinary route flag contextLock takes the write
    // lock, so the value falls to 0 until contextUnLock.
    const Case kCases[] = {{"unlocked route flag", Step::kUnlockedRouteFlag, false},
                           {"job query route flag", 0x3100001f, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Step s;
        MemoryFileDesc fd;
        QxStream st(&fd);
        st.route_flag = c.route_flag;
        ScopedLogCapture cap(D_LOCKING, 0);
        s.contextLock(&st);
        EXPECT_EQ(s.stepLock().value(), c.locked ? 0 : 1);
        // Has to be given the same stream with the same flag as contextLock, since the flag
        // decides whether there is a lock to release. In both rows the value is 1 afterwards.
        s.contextUnLock(&st);
        EXPECT_EQ(s.stepLock().value(), 1);
        EXPECT_EQ(cap.text().find("virtual void Step::contextLock(QxStream*)-") == 0, c.locked) << cap.text();
    }
}

// ---- messages and times ---------------------------------------------------------

std::string write_lines(const std::string& fn) {
    // A writer takes the value from 1 to 0 and still holds it when the release is traced, so the
    // last two lines show 0.
    return fn + ": Attempting to get messages lock, value = 1\n" + fn + ": Got messages lock, value = 0\n" + fn +
           ": Releasing messages lock, value = 0\n";
}

std::string read_lines(const std::string& fn) {
    // Readers leave the value at 1 throughout, so these lines also tell a shared lock from an
    // exclusive one: an operation using the wrong mode fails on the numbers as well as on the
    // wording.
    return fn + ": Getting read lock of messages lock, value = 1\n" + fn +
           ": Got messages lock for read, value = 1\n" + fn + ": Releasing messages lock, value = 1\n";
}

TEST(StepMessages, EachOperationTakesTheMessagesLockWithItsTraces) {
    struct Case {
        const char* name;
        std::function<void(Step&)> op;
        std::string lines;
    };
    // Captured by reference in the "read" row, so it has to be declared before the table and
    // outlive it.
    string out;
    const Case kCases[] = {
        {"set", [](Step& s) { s.setMessages("a"); }, write_lines("void Step::setMessages(const string&)")},
        {"append", [](Step& s) { s.messages("b"); }, write_lines("void Step::messages(const string&)")},
        {"read", [&](Step& s) { s.getMessages(out); }, read_lines("string& Step::getMessages(string&)")},
        {"clear", [](Step& s) { s.clearMessages(); }, write_lines("void Step::clearMessages()")},
        {"set considered", [](Step& s) { s.consideredAt(17); }, write_lines("void Step::consideredAt(time_t)")},
        {"read considered", [](Step& s) { (void)s.consideredAt(); }, read_lines("time_t Step::consideredAt()")},
        {"set estimated", [](Step& s) { s.estimatedStartTime(18); },
         write_lines("void Step::estimatedStartTime(time_t)")},
        {"read estimated", [](Step& s) { (void)s.estimatedStartTime(); },
         read_lines("time_t Step::estimatedStartTime()")},
    };
    // One step serves every row, in order: the times 17 and 18 set by their rows are still there
    // for the checks after the loop, while the "clear" row empties the messages.
    Step s;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap(D_LOCKING, 0);
        c.op(s);
        // Compares the full text, so an operation that took the lock twice, or called another
        // locking method on the way, would fail through its extra lines.
        EXPECT_EQ(cap.text(), c.lines);
    }
    // setMessages replaces what is there and messages adds to the end, giving "ab". getMessages
    // copies into the caller's string and returns that same string, so no reference to the guarded
    // text leaves the lock.
    s.setMessages("a");
    s.messages("b");
    EXPECT_STREQ(s.getMessages(out).c_str(), "ab");
    EXPECT_EQ(s.consideredAt(), 17);
    EXPECT_EQ(s.estimatedStartTime(), 18);
}

// ---- defaults and the job step walk ------------------------------------------------

TEST(StepVars, DefaultsAfterConstruction) {
    StepVars v;
    EXPECT_EQ(v.flags, 0x10);
    EXPECT_EQ(v.checkpoint, 2);
    EXPECT_EQ(v.blocking_kind, 0);
    EXPECT_EQ(v.blocking_factor, 0);
    EXPECT_TRUE(v.job_class.empty());
    EXPECT_TRUE(v.group.empty());
    EXPECT_EQ(v.user_priority, 50);
    EXPECT_EQ(v.notification, 3);
    EXPECT_EQ(v.env_copy_mode, 2);
    EXPECT_EQ(v.env_ref.index(), -1);
    EXPECT_EQ(v.env_ref.texts(), nullptr);
    EXPECT_EQ(v.zb_shape, Size3D(0, 0, 0));
    EXPECT_EQ(v.zb_user_list.size(), 0);
    EXPECT_EQ(v.zb_user_list.getIncrement(), 5);
    // Runs parallel to the resources array below: entry i of one belongs to entry i of the other.
    // A limit added to StepVars needs a place in both, and the loop bound of 15 has to grow with
    // them.
    const QxLimit* limits[] = {&v.core_limit,    &v.cpu_limit,      &v.data_limit,      &v.as_limit,
                               &v.nproc_limit,   &v.memlock_limit,  &v.locks_limit,     &v.nofile_limit,
                               &v.file_limit,    &v.rss_limit,      &v.stack_limit,     &v.step_cpu_limit,
                               &v.ckpt_time_limit, &v.wall_clock_limit, &v.wall_clock_limit_submitted};
    // The last two entries are both 18 because the wall clock limit and its submitted copy are the
    // same kind of limit.
    const int resources[] = {4, 0, 2, 6, 10, 11, 12, 13, 1, 5, 3, 19, 17, 18, 18};
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(limits[i]->resource, resources[i]);
        // -1 in both hard and soft is how a limit that was not given looks, and specified() must
        // then be false.
        EXPECT_EQ(limits[i]->hard, -1);
        EXPECT_EQ(limits[i]->soft, -1);
        EXPECT_FALSE(limits[i]->specified());
    }
}

// ---- resource requirements of nodes and of data staging ----------------------

TEST(ResourceRequirements, NodeAndStagingListsTravelInTheirOwnFields) {
    Owned<Step> sent(sample_step("h.1", 0));
    // The received step is a separate object built from the bytes alone, so the values checked
    // below can only have come over the channel.
    Owned<Step> got(send_and_receive<Step>(*all_channels()[0], *sent));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->nodes.size(), 2);
    Node* n = got->nodes.at(1);
    ASSERT_EQ(n->resource_reqs.size(), 1);
    EXPECT_STREQ(n->resource_reqs.at(0)->name.c_str(), "scratch");
    EXPECT_EQ(n->resource_reqs.at(0)->amount, 210);
    // The node has one requirement and its first task two: if the decoder put entries into the
    // wrong owner's list, these sizes would change.
    EXPECT_EQ(n->tasks.at(0)->resource_reqs.size(), 2);   // the tasks keep their own
    ASSERT_EQ(got->dstg_resource_reqs.size(), 2);
    EXPECT_STREQ(got->dstg_resource_reqs.at(1)->name.c_str(), "Licenses");
    EXPECT_EQ(got->dstg_resource_reqs.at(0)->amount, 256);
}

// A copied node record is the same request on the wire: the staging
// binding makes a step's records from copies. Without its machines it
// differs only in them.
TEST(NodeCopy, IsTheSameRequestOnTheWire) {
    Owned<Node> n(sample_node(3));
    Task* t = n->tasks.at(1);
    // This and the loop below fill fields that would otherwise be left unset, so that a copy that
    // forgot one of them would give different bytes.
    t->dstg_node = 2;
    for (string* f : {&t->task_vars.exec_base, &t->task_vars.exec_path, &t->task_vars.task_exec,
                      &t->task_vars.task_exec_args, &t->task_vars.task_exec_base, &t->task_vars.task_exec_path})
        *f = "x";
    // Both copies are made while n still has its machines. The complete one is compared first;
    // only then is n emptied, so that it can be compared with the copy made without machines.
    Owned<Node> whole(n->copy(true)), bare(n->copy(false));
    EXPECT_EQ(wire_of(*whole), wire_of(*n));
    EXPECT_EQ(bare->machines.size(), 0);
    n->machines.clear();
    EXPECT_EQ(wire_of(*bare), wire_of(*n));
}

Bytes step_record(const std::function<void(Xdr&)>& fields) {
    // Wraps the fields in a step record, so a row has to write only the part it is about. The
    // callback must write whole fields, each key followed by its value, because ctx_close ends the
    // record right after them.
    Xdr x;
    ctx_open(x, QX_STEP);
    fields(x);
    return ctx_close(x);
}

// One requirement "r" of `amount` in a list of one.
void one_req(Xdr& x, int amount) {
    // The list begins with its length, 1, followed by the entry as a record of its own with a name
    // and an amount.
    x.i(1);
    ctx_open(x, QX_RESOURCE_REQ).i(QxResourceReq::kName).str_elem("r").i(QxResourceReq::kAmount).int_elem(amount);
    ctx_close(x);
}

TEST(ResourceRequirements, DecodeRefusesNegativeAmountsAndForeignEntries) {
    struct Case {
        const char* name;
        Bytes payload;
        bool decodes;
    };
    // The amounts lie on both sides of the limit: 0 and 5 decode, -1 and -5 do not. The last row
    // is a well-formed task in a list that takes only requirements, so it is the entry's type that
    // gets it refused. One bad entry makes the whole step fail, not just the list.
    const Case kCases[] = {
        {"a node requirement",
         step_record([](Xdr& x) {
             x.i(Step::kNodes).i(1);
             ctx_open(x, QX_NODE).i(Node::kResourceReqs);
             one_req(x, 5);
             ctx_close(x);
         }),
         true},
        {"a negative node requirement",
         step_record([](Xdr& x) {
             x.i(Step::kNodes).i(1);
             ctx_open(x, QX_NODE).i(Node::kResourceReqs);
             one_req(x, -5);
             ctx_close(x);
         }),
         false},
        {"a staging requirement", step_record([](Xdr& x) { one_req(x.i(Step::kDstgResourceReqs), 0); }), true},
        {"a negative staging requirement",
         step_record([](Xdr& x) { one_req(x.i(Step::kDstgResourceReqs), -1); }), false},
        {"a task among the staging requirements",
         step_record([](Xdr& x) { ctx_close(ctx_open(x.i(Step::kDstgResourceReqs).i(1), QX_TASK)); }), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Null when the payload is refused, so dispose below is also called with null.
        Element* got = decode_payload(c.payload);
        EXPECT_EQ(got != nullptr, c.decodes);
        Element::dispose(got);
    }
}

TEST(Step, IsItsOwnAndOnlyJobStep) {
    Step s;
    // An address that cannot be read: a walk that used the cursor instead of ignoring it would
    // crash here.
    UiLink<Step>* c = reinterpret_cast<UiLink<Step>*>(0x1);   // ignored
    EXPECT_EQ(s.size(), 1);
    EXPECT_EQ(s.getFirstJobStep(c), &s);
    EXPECT_EQ(s.getNextJobStep(c), nullptr);
}

TEST(Job, StepListHoldsOneReferencePerStepAndPointsStepsAtTheJob) {
    auto* job = new Job;
    job->get_ref("t");
    auto* a = new CountedStep;
    auto* b = new CountedStep;
    // This reference stands for another holder of b. With the job's own it makes 2, so b survives
    // the job, whereas a, added with a count of 0, belongs to the job alone.
    b->get_ref("kept elsewhere");
    job->addStep(a);
    job->addStep(b);
    EXPECT_EQ(a->job(), job);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(job->stepList()->size(), 2);
    // Takes a from 1 to 0 and so deletes it, leaving b as the only live step. From here on the
    // pointer a is no more than a value to look for in the list, and the second call does not find
    // it.
    EXPECT_TRUE(job->removeStep(a));   // the job's reference was the last one
    EXPECT_EQ(CountedStep::live, 1);
    EXPECT_FALSE(job->removeStep(a));
    // Deletes the job, which drops b from 2 to 1 and clears its pointer to the job; without that,
    // b->job() would return the address of a deleted object.
    job->rel_ref("t");                  // gives b's reference back; b lives on
    EXPECT_EQ(CountedStep::live, 1);
    EXPECT_EQ(b->job(), nullptr);
    b->rel_ref("kept elsewhere");
    EXPECT_EQ(CountedStep::live, 0);
}

TEST(Job, SuccessorListNeverOwnsItsSteps) {
    Step a;
    auto* b = new CountedStep;
    // The same step may be listed more than once: two adds give 2 entries, and each removeSucc
    // takes out one of them.
    a.addSucc(b);
    a.addSucc(b);
    a.removeSucc(b);
    EXPECT_EQ(a.successors.count, 1);
    a.removeSucc(b);
    EXPECT_EQ(a.successors.count, 0);
    // No reference was ever taken on b, so leaving the list does not delete it and the test has to
    // do so itself.
    EXPECT_EQ(CountedStep::live, 1);
    delete b;
}

TEST(JobQueue, AStepStoredIsReadBackIntoAnotherOfTheSameId) {
    JobQueue q;
    Owned<Step> s(sample_step("h.1", 2));
    s->addToQueue(q);
    EXPECT_TRUE(q.contains("h.1.2"));
    // Only the id is set, because that is the key getFromQueue looks up; the stored record
    // supplies the rest. It returns 1 when the id was found and 0 when not, as for h.1.9 below.
    Step back;
    back.id = "h.1.2";
    EXPECT_EQ(back.getFromQueue(q), 1);
    // Comparing the encoded bytes covers every field that travels, and hex makes a difference
    // readable in the failure message.
    EXPECT_EQ(hex(wire_of(back)), hex(wire_of(*s)));
    Step other;
    other.id = "h.1.9";
    EXPECT_EQ(other.getFromQueue(q), 0);
}

}  // namespace

// The usage of a step's tasks: times carry their microseconds, maxrss is
// the largest of the tasks, the other counters add up; the field keeps 18
// numbers (none for no usage) and travels with the step.
TEST(StepUsageRecord, SumsAndTravelsWithTheStep) {
    struct rusage a {}, b {};
    // Chosen so that the microseconds overflow: 1.7 s + 2.6 s = 4.3 s, where 700000 + 600000 =
    // 1300000 carries one second and leaves 300000. The system time does the same from zero
    // seconds: 0.4 s + 0.7 s = 1.1 s.
    a.ru_utime = {1, 700000};
    a.ru_stime = {0, 400000};
    a.ru_maxrss = 2000;
    a.ru_minflt = 10;
    b.ru_utime = {2, 600000};
    b.ru_stime = {0, 700000};
    b.ru_maxrss = 3000;
    b.ru_minflt = 5;
    StepUsage u = StepUsage::of(a);
    u.add(StepUsage::of(b));
    EXPECT_EQ(u.v[StepUsage::kUtimeSec], 4);
    EXPECT_EQ(u.v[StepUsage::kUtimeUsec], 300000);
    EXPECT_EQ(u.v[StepUsage::kStimeSec], 1);
    EXPECT_EQ(u.v[StepUsage::kStimeUsec], 100000);
    // The larger of 2000 and 3000, not their sum, unlike the page fault counter below, which is 10
    // + 5 = 15.
    EXPECT_EQ(u.v[StepUsage::kMaxrss], 3000);
    EXPECT_EQ(u.v[StepUsage::kFirstCounter + 4], 15);   // minflt

    Owned<Step> sent(sample_step("h.1", 0));
    StepUsage().store(sent->step_rusage);
    EXPECT_EQ(sent->step_rusage.size(), 0) << "no usage, no numbers";
    u.store(sent->step_rusage);
    Owned<Step> got(send_and_receive<Step>(*all_channels()[0], *sent));
    ASSERT_TRUE(got);
    StepUsage back = StepUsage::from(got->step_rusage);
    for (int i = 0; i < StepUsage::kValues; ++i) EXPECT_EQ(back.v[i], u.v[i]) << i;
    // A list of one number is too short to be a usage record, so from gives back an empty usage
    // and does not read past the end.
    Vector<unsigned long long> short_form(0, 5);
    short_form.insert(1);
    EXPECT_TRUE(StepUsage::from(short_form).empty());
}

namespace {

void place(Step& s, int node, std::initializer_list<const char*> machines) {
    Node* n = s.nodes.at(node);
    // Replaces the node's machines and does not add to them, so each call states the node's full
    // placement. The step's status list stays as it was until refreshMachineList is called.
    n->machines.clear();
    for (const char* m : machines) n->machines.append(new NodeMachineUsage(m, 1));
}

std::string shares(const Step& s) {
    std::string out;
    // Each machine is followed by a blank, the last one too, which is why the expected texts end
    // in one. The text keeps list order, so comparing it checks the order as well as the states.
    for (auto* c = s.machine_status.associations().first_link(); c; c = c->next)
        out += std::string(c->elem->object->name.c_str()) + "=" + c->elem->attribute->stateName() + " ";
    return out;
}

}  // namespace

// The machine-status list follows the nodes' machines in node order, once
// each; a machine that stays keeps its state, one that goes leaves, and
// the list travels with the step.
TEST(StepMachineStatus, FollowsTheNodesMachinesAndTravelsWithTheStep) {
    Owned<Step> sent(sample_step("h.1", 0));
    // Machine b is on both nodes and must still be listed only once, at its first place.
    place(*sent, 0, {"a", "b"});
    place(*sent, 1, {"b", "c"});
    sent->refreshMachineList(Status::PENDING);
    EXPECT_EQ(shares(*sent), "a=PENDING b=PENDING c=PENDING ");
    // Gives b a state that no refresh passes in, so that if b were rebuilt instead of kept, it
    // would show up as STARTING.
    sent->machine_status.status_of("b")->state = Status::RUNNING;
    place(*sent, 0, {"b"});
    place(*sent, 1, {"c", "d"});
    // The state passed in goes to newcomers only: d gets STARTING, b and c keep RUNNING and
    // PENDING, and a is dropped.
    sent->refreshMachineList(Status::STARTING);
    EXPECT_EQ(shares(*sent), "b=RUNNING c=PENDING d=STARTING ");
    EXPECT_EQ(sent->machine_status.status_of("a"), nullptr);

    for (auto& ch : all_channels()) {
        SCOPED_TRACE(ch->name());
        Owned<Step> got(send_and_receive<Step>(*ch, *sent));
        ASSERT_TRUE(got);
        EXPECT_EQ(shares(*got), "b=RUNNING c=PENDING d=STARTING ");
    }
    // The same machines leave the list as it is; one fewer at the end, or
    // the same ones in another order, make it again.
    sent->refreshMachineList(Status::IDLE);
    EXPECT_EQ(shares(*sent), "b=RUNNING c=PENDING d=STARTING ");
    place(*sent, 1, {"c"});
    sent->refreshMachineList(Status::IDLE);
    EXPECT_EQ(shares(*sent), "b=RUNNING c=PENDING ");
    // The same two machines with their nodes swapped: the list takes the new order, and each state
    // moves with its machine's name, not with its position.
    place(*sent, 0, {"c"});
    place(*sent, 1, {"b"});
    sent->refreshMachineList(Status::IDLE);
    EXPECT_EQ(shares(*sent), "c=PENDING b=RUNNING ");
    sent->machine_status.clear_pairs();
    EXPECT_EQ(sent->machine_status.count(), 0);
}

// A peer's machine list with the reference flag set had each machine the
// decoder built freed as soon as it was listed, and then read into: the
// schedd died at the next use of the step.
TEST(StepMachineStatus, AListSentWithTheReferenceFlagKeepsItsMachines) {
    Owned<Step> sent(sample_step("h.1", 0));
    place(*sent, 0, {"a", "b"});
    sent->refreshMachineList(Status::RUNNING);
    // Set on the sender, so it travels within the list and the receiving side has to decode it.
    sent->machine_status.referenceFlag = 1;
    for (auto& ch : all_channels()) {
        SCOPED_TRACE(ch->name());
        Owned<Step> got(send_and_receive<Step>(*ch, *sent));
        ASSERT_TRUE(got);
        EXPECT_EQ(shares(*got), shares(*sent));
        // One reference each, the list's own: with none the machine would be freed while still
        // listed, and with a second it would never be freed.
        for (auto* c = got->machine_status.associations().first_link(); c; c = c->next)
            EXPECT_EQ(c->elem->object->display_ref(), 1) << c->elem->object->name.c_str();
    }
}

TEST(StepMachineStatus, EachStepStateGivesItsMachinesTheirShare) {
    struct Case {
        int step_state;
        const char* share;
    } cases[] = {
        {Step::IDLE, "IDLE"},          {Step::PENDING, "PENDING"},      {Step::STARTING, "STARTING"},
        {Step::RUNNING, "RUNNING"},    {Step::REMOVE_PENDING, "RUNNING"}, {Step::COMPLETED, "COMPLETED"},
        {Step::REJECTED, "REJECTED"},  {Step::CANCELED, "REMOVED"},     {Step::PREEMPTED, "VACATED"},
        {Step::HOLD, "IDLE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Step::stateName(c.step_state));
        EXPECT_STREQ(Status::stateName(Status::forStepState(c.step_state)), c.share);
    }
    // A number that is no state still gets a printable name, not null.
    EXPECT_STREQ(Status::stateName(99), "UNKNOWN");
}
