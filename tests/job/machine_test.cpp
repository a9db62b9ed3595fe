// Machines: change marks, heartbeat traces, the step list and configured values.
#include <gtest/gtest.h>

#include <functional>

#include "ModelSamples.h"
#include "ModelTest.h"
#include "config/ConfigStore.h"
#include "config/Expression.h"
#include "job/model/ModelVariables.h"
#include "job/machine/QxMachine.h"
#include "log/Printer.h"
#include "stream/ArrayElement.h"
#include "stream/ValueElement.h"

namespace {

// One row of the change-mark table. The setter is wrapped in a callable taking a plain int, so one
// test body can drive setters of text, integer and floating types alike.
struct SetterCase {
    const char* name;
    // Change number the setter must mark. It is not a bit index: the test subtracts kChangeBase
    // and 1 to get the bit.
    int change;
    std::function<void(QxMachine&, int)> set;   // value n: the same n stores the same value
};

// For each row n = 1 and n = 2 must store different values, or the second half of the test sees no
// change. Load average gives 0.25 and 0.5, startd state gives "Idle" and "Busy", and disk gives
// 2^40 + 1 and 2^40 + 2, which differ only in the low bits of a number wider than 32 bits.
const SetterCase kSetters[] = {
    {"architecture", 25006, [](QxMachine& m, int n) { m.set_architecture(string::format("arch%d", n)); }},
    {"custom metric", 25012, [](QxMachine& m, int n) { m.set_custom_metric(n); }},
    {"disk", 25014, [](QxMachine& m, int n) { m.set_disk((1LL << 40) + n); }},
    {"keyboard idle", 25029, [](QxMachine& m, int n) { m.set_keyboard_idle(n); }},
    {"load average", 25031, [](QxMachine& m, int n) { m.set_load_average(n / 4.0); }},
    {"tmp", 25037, [](QxMachine& m, int n) { m.set_tmp((1LL << 33) * n); }},
    {"master node exclusive", 25041, [](QxMachine& m, int n) { m.set_master_node_exclusive(n); }},
    {"operating system", 25054, [](QxMachine& m, int n) { m.set_opsys(string::format("os%d", n)); }},
    {"startd configuration time", 25083, [](QxMachine& m, int n) { m.set_startd_configtime(n); }},
    {"startd running", 25086, [](QxMachine& m, int n) { m.set_startd_running(n); }},
    {"startd entered state", 25090, [](QxMachine& m, int n) { m.set_startd_enteredstate(n); }},
    {"startd state", 25091, [](QxMachine& m, int n) { m.set_startd_state(n % 2 ? "Idle" : "Busy"); }},
    {"pages paged in", 25116, [](QxMachine& m, int n) { m.set_pages_paged_in(n); }},
    {"pages paged out", 25117, [](QxMachine& m, int n) { m.set_pages_paged_out(n); }},
    {"pages freed", 25118, [](QxMachine& m, int n) { m.set_pages_freed(n); }},
    {"pages scanned", 25119, [](QxMachine& m, int n) { m.set_pages_scanned(n); }},
    {"free real memory", 25120, [](QxMachine& m, int n) { m.set_free_real_memory(n); }},
    {"hierarchical level delay", 25132, [](QxMachine& m, int n) { m.set_hierarchical_level_delay(n * 0.5); }},
    {"free large pages", 25136, [](QxMachine& m, int n) { m.set_large_page_free(n); }},
    {"startd microsecond time", 25149, [](QxMachine& m, int n) { m.set_startd_microsec_time(n); }},
};

TEST(MachineChangeMarks, OnlyADifferentValueSetsExactlyItsBit) {
    for (const SetterCase& c : kSetters) {
        SCOPED_TRACE(c.name);
        QxMachine m("m1");
        c.set(m, 1);
        // The first call stored a new value and so left a mark. Clearing it here means the next
        // count comes from the repeated call alone.
        m.changes().clear_all();
        c.set(m, 1);
        EXPECT_EQ(m.changes().count(), 0);
        c.set(m, 2);
        EXPECT_EQ(m.changes().count(), 1);
        // Bits start at the change number after the base, so kChangeBase + 1 is bit 0. With the
        // count of 1 above, this shows that the right bit is set and no other.
        EXPECT_TRUE(m.changes().bits().test(c.change - QxMachine::kChangeBase - 1));
    }
}

TEST(MachineChangeMarks, ABitOutsideTheVectorIsNotSet) {
    struct Base {
        const char* name;
        int base_minus_change;   // B - S
    };
    // The bit index is S - B - 1, where S is the change number and B the base. B = S gives -1,
    // just below the first bit. B = S - kChangeBits - 1 gives kChangeBits, just past the last one.
    const Base kBases[] = {{"S - B - 1 is -1", 0}, {"S - B - 1 is the vector's size", -(QxMachine::kChangeBits + 1)}};
    for (const Base& b : kBases) {
        SCOPED_TRACE(b.name);
        QxMachine m("m1");
        // 25031 is the load average's change number from the table above. Moving this machine's
        // base pushes that number out of the vector while the setter stays the same.
        m.changes().set_base(25031 + b.base_minus_change);
        m.set_load_average(3.0);
        // The value must be stored even though its change has no bit to go to.
        EXPECT_EQ(m.load_average(), 3.0);
        EXPECT_EQ(m.changes().count(), 0);
    }
}

TEST(MachineChangeMarks, ANegativeHierarchicalDelayCountsAsZero) {
    QxMachine m("m1");
    m.set_hierarchical_level_delay(-5);
    EXPECT_EQ(m.hierarchical_level_delay(), 0.0);
    // The delay is raised to 0 before it is compared with the stored one. A new machine already
    // holds 0, so -5 changes nothing. Comparing the raw -5 would set a mark here.
    EXPECT_EQ(m.changes().count(), 0);
    m.set_hierarchical_level_delay(2);
    m.changes().clear_all();
    m.set_hierarchical_level_delay(-5);
    EXPECT_EQ(m.hierarchical_level_delay(), 0.0);
    // Going from 2 to -5 stores 0, a real change, so this time the mark is set.
    EXPECT_TRUE(m.changes().is_marked(25132));
}

TEST(MachineChangeMarks, AnUpdateDecodedIntoAMachineMarksWhatChanged) {
    Owned<QxMachine> report(sample_machine("m1"));
    Owned<QxMachine> known(sample_machine("m1"));
    report->set_load_average(7.5);
    // Building the sample goes through marking setters too. Without this the count below would
    // include more than what the decode changed.
    known->changes().clear_all();
    MemReader r(wire_of(*report));
    // A non-null element makes route_decode fill that object instead of building a new one, which
    // is how a report updates a machine already known.
    Element* e = known.get();
    ASSERT_TRUE(Element::route_decode(r.s, e));
    EXPECT_EQ(known->load_average(), 7.5);
    // Both samples are built alike and differ only in the load average, so the other decoded
    // fields compare equal and must leave no mark.
    EXPECT_EQ(known->changes().count(), 1);
    EXPECT_TRUE(known->changes().is_marked(QxMachine::kLoadAverage));
}

TEST(MachineWire, AMachineKeepsItsName) {
    Owned<QxMachine> other(sample_machine("m2"));
    Owned<QxMachine> known(sample_machine("m1"));
    MemReader r(wire_of(*other));
    Element* e = known.get();
    // A report for m2 cannot be decoded into m1: the decode fails and the name stays as it was.
    EXPECT_FALSE(Element::route_decode(r.s, e));
    EXPECT_EQ(known->name(), "m1");
}

TEST(MachineHeartbeat, TracesFollowTheDebugFlags) {
    struct Case {
        const char* name;
        unsigned flags;
        // Which lines are expected. Setting the state needs 0x20000; reading it needs 0x2000000 as
        // well, and that flag alone gives neither line.
        bool set_line, read_line;
    };
    const Case kCases[] = {
        {"0x20000", 0x20000, true, false},
        {"0x20000 and 0x2000000", 0x2020000, true, true},
        {"0x2000000 alone", 0x2000000, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        QxMachine m("m1");
        ScopedLogCapture cap(c.flags, 0);
        m.setMachineHeartbeatStatusValue(HB_DEAD);
        // This read is also the call that writes the second trace line, so it has to stay between
        // the capture and the text comparison.
        EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_DEAD);
        std::string want;
        if (c.set_line)
            want += "void QxMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t): m1 heartbeat state is set to  2\n";
        if (c.read_line) want += "HB: HeartbeatStatus_t QxMachine::machineHeartbeatStatusValue(): m1 heartbeat state is 2\n";
        // The whole captured text is compared, so an extra line fails as surely as a missing one.
        // The two spaces before the 2 in the set line are part of the expected text.
        EXPECT_EQ(cap.text(), want);
    }
}

TEST(MachineSteps, StepListTakesTextsFromElements) {
    QxMachine m("m1");
    m.append_step("a");
    // The elements live on the stack and this one is used again below, so the machine must take
    // their texts and leave the elements themselves to the test.
    StringElement one("b");
    m.append_step_list(&one);
    ArrayElement many(QX_STRING);
    many.strings = texts({"c", "d"});
    m.append_step_list(&many);
    // An integer element holds no text and adds nothing, which is why the size below is 4: a, b, c
    // and d in the order of the calls.
    IntElement bad(3);
    m.append_step_list(&bad);
    ASSERT_EQ(m.step_list().size(), 4);
    EXPECT_EQ(m.step_list()[3], "d");
    // Setting replaces the four entries where appending would have made five. A null element then
    // empties the list.
    m.set_step_list(&one);
    ASSERT_EQ(m.step_list().size(), 1);
    EXPECT_EQ(m.step_list()[0], "b");
    m.set_step_list(nullptr);
    EXPECT_EQ(m.step_list().size(), 0);
}

const char* kMachineConfig =
    "m1: type = machine\n"
    "    feature = gpu fast\n"
    "    pool_list = 1 5\n"
    "    class = small(2) large(1)\n"
    "    speed = 2.5\n"
    "    max_starters = 3\n"
    "    machine_mode = batch\n"
    "    start = (LoadAvg < 4.0)\n"
    "    resources = ConsumableCpus(4)\n";

TEST(MachineConfiguration, ReInitReadsTheMachineStanzaOnceAConfigurationIsLoaded) {
    QxMachine m("m1");
    // The hook is static and applies to machines in general, so it is taken out again before the
    // ordinary reads below.
    QxMachine::setHybridTest([](int sub) { return sub == QX_MACHINE; });
    EXPECT_TRUE(m.reInit());   // a hybrid machine keeps its values
    QxMachine::setHybridTest(nullptr);
    // The store belongs to the process, so the failing reInit can be checked only while no
    // configuration has been loaded yet.
    if (!ConfigStore::process().current()) {
        EXPECT_FALSE(m.reInit());
        ASSERT_TRUE(ConfigStore::process().load({ConfigSource::memory("machines", kMachineConfig)}).ok());
    }
    EXPECT_TRUE(m.reInit());
    EXPECT_EQ(m.features.size(), 2);
    EXPECT_EQ(m.pools[1], 5);
    EXPECT_EQ(m.speed, 2.5);
    ASSERT_TRUE(m.runpolicy);
    EXPECT_EQ(m.runpolicy->max_starters, 3);
    EXPECT_STREQ(m.runpolicy->machine_mode.c_str(), "batch");
    // The outer parentheses of the stanza's start expression are not part of the stored text.
    EXPECT_STREQ(m.runpolicy->start_expr.c_str(), "LoadAvg < 4.0");
    ASSERT_EQ(m.runpolicy->runclasses.size(), 2);
    EXPECT_EQ(m.runpolicy->runclass("large")->max, 1);
    // Found in lower case here and in the stanza's spelling on the next line: resource names are
    // matched without regard to case.
    ASSERT_TRUE(m.resources.find("consumablecpus"));
    EXPECT_EQ(m.resources.find("ConsumableCpus")->total, 4);
    // A re-read keeps what is in use of a class.
    m.runpolicy->runclass("small")->used = 2;
    EXPECT_TRUE(m.reInit());
    EXPECT_EQ(m.runpolicy->runclass("small")->used, 2);
}

// A daemon's machines follow the configuration its configuration object
// installed, and are current with its generation until the next one.
TEST(MachineConfiguration, InitReadsTheInstalledConfiguration) {
    ASSERT_EQ(QxConfig::this_cluster, nullptr);
    QxConfig process;
    ASSERT_EQ(process.read_sources({ConfigSource::memory("m", "m7: type = machine\n    feature = bigmem\n")}), 1);
    QxMachine m;
    // init and reInit are called through the base pointer, while the results are read from m
    // itself.
    QxConfig* as_config = &m;
    EXPECT_EQ(as_config->init("m7"), 1);
    EXPECT_EQ(m.name(), "m7");
    ASSERT_EQ(m.features.size(), 1);
    EXPECT_EQ(m.features[0], "bigmem");
    EXPECT_TRUE(m.isCurrent());
    ASSERT_EQ(process.read_sources({ConfigSource::memory("m", "m7: type = machine\n    feature = gpu\n")}), 1);
    // Reading new sources moves the generation on, so the machine is out of date at once, although
    // nothing has touched it. reInit brings in the new feature and makes it current again.
    EXPECT_FALSE(m.isCurrent());
    EXPECT_EQ(as_config->reInit(), 1);
    EXPECT_EQ(m.features[0], "gpu");
    EXPECT_TRUE(m.isCurrent());
}

}  // namespace

namespace {

TEST(ModelVariables, ExpressionsReadMachineAndStepFields) {
    struct Case {
        const char* name;
        const char* statement;
        // Since -1 marks a failure, no row can expect an expression to give -1 as its value.
        int result;   // -1: cannot be evaluated
    };
    // The sysprio row works out as (-3 * 10) + 2 = -28 from the two values set on the step below.
    const Case kCases[] = {
        {"texts, numbers and lists", "START = (Arch == \"x86_64\") && (Memory >= 4096) && Feature == \"gpu\"", 1},
        {"a float field", "START = LoadAvg < 1.0", 0},
        {"a step's sysprio variables", "SYSPRIO = (UserSysprio * 10) + ClassSysprio", -28},
        {"an unknown name", "START = NoSuchField > 0", -1},
        {"a nested object answers nothing", "START = CpuManager > 0", -1},
    };
    Owned<QxMachine> m(sample_machine());
    Owned<Step> s(new Step);
    s->user_sysprio = -3;
    s->class_sysprio = 2;
    ModelVariables mv(*m);
    ModelVariables sv(*s);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Expr* e = scan(c.statement);
        ASSERT_TRUE(e);
        int r = 0;
        // Machine names and step names are answered by separate variable sets, both passed to the
        // one evaluation. A negative return code means failure, and r is then not looked at.
        int rc = evaluate_int(e, &r, &mv, &sv);
        if (c.result == -1) {
            EXPECT_LT(rc, 0);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(r, c.result);
        }
        // The scanned expression belongs to the test and has to be freed on both outcomes.
        free_expr(e);
    }
}

}  // namespace
