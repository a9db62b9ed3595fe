// Factory hooks: a decode builds the subclasses that a program registers.
#include <gtest/gtest.h>

#include <functional>

#include "ModelSamples.h"
#include "ModelTest.h"

namespace {

struct MyStep : Step {};
struct MyJob : Job {};
struct MyMachine : QxMachine {};
struct MyCpuManager : CpuManager {};
struct MyMcmManager : McmManager {};
struct MyPCoreManager : PCoreManager {};
struct MyMcm : QxMcm {};
struct MyPCore : QxPCore {};

struct HookCase {
    const char* name;
    std::function<void()> install;
    std::function<void()> remove;
    std::function<Context*()> sample;
    std::function<bool(Context*)> built_by_hook;
};

template <class T, class U>
bool is(U* p) {
    return dynamic_cast<T*>(p) != nullptr;
}

Step* first_step(Context* c) {
    UiLink<Step>* cur = nullptr;
    return static_cast<Job*>(c)->getFirstStep(cur);
}

// The hook a test replaces, put back afterwards (the model installs one).
Machine* (*g_saved_machine_hook)() = nullptr;

const HookCase kHooks[] = {
    {"step", [] { Step::_allocFcn = [] { return static_cast<Step*>(new MyStep); }; },
     [] { Step::_allocFcn = nullptr; }, [] { return sample_job(); },
     [](Context* c) { return is<MyStep>(first_step(c)); }},
    {"job", [] { Job::_allocFcn = [] { return static_cast<Job*>(new MyJob); }; }, [] { Job::_allocFcn = nullptr; },
     [] { return sample_job(); }, [](Context* c) { return is<MyJob>(c); }},
    {"machine",
     [] {
         g_saved_machine_hook = Machine::_allocFcn;
         Machine::_allocFcn = [] { return static_cast<Machine*>(new MyMachine); };
     },
     [] { Machine::_allocFcn = g_saved_machine_hook; }, [] { return sample_machine(); },
     [](Context* c) { return is<MyMachine>(c); }},
    {"CPU manager", [] { CpuManager::registerAlloc([] { return static_cast<CpuManager*>(new MyCpuManager); }); },
     [] { CpuManager::registerAlloc(nullptr); }, [] { return sample_machine(); },
     [](Context* c) { return is<MyCpuManager>(static_cast<QxMachine*>(c)->cpuManager()); }},
    {"MCM manager", [] { McmManager::registerAlloc([] { return static_cast<McmManager*>(new MyMcmManager); }); },
     [] { McmManager::registerAlloc(nullptr); }, [] { return sample_machine(); },
     [](Context* c) { return is<MyMcmManager>(static_cast<QxMachine*>(c)->mcmManager()); }},
    {"core manager",
     [] { PCoreManager::registerAlloc([] { return static_cast<PCoreManager*>(new MyPCoreManager); }); },
     [] { PCoreManager::registerAlloc(nullptr); }, [] { return sample_machine(); },
     [](Context* c) { return is<MyPCoreManager>(static_cast<QxMachine*>(c)->pcoreManager()); }},
    {"MCM", [] { QxMcm::registerAlloc([] { return static_cast<QxMcm*>(new MyMcm); }); },
     [] { QxMcm::registerAlloc(nullptr); }, [] { return sample_machine(); },
     [](Context* c) {
         McmManager* m = static_cast<QxMachine*>(c)->mcmManager();
         return m->mcms.size() == 2 && is<MyMcm>(m->mcms.at(0)) && is<MyMcm>(m->mcms.at(1));
     }},
    {"processor core", [] { QxPCore::registerAlloc([] { return static_cast<QxPCore*>(new MyPCore); }); },
     [] { QxPCore::registerAlloc(nullptr); }, [] { return sample_machine(); },
     [](Context* c) { return is<MyPCore>(static_cast<QxMachine*>(c)->pcoreManager()->cores.at(0)); }},
};

TEST(FactoryHooks, ADecodeBuildsTheRegisteredSubclass) {
    for (const HookCase& c : kHooks) {
        SCOPED_TRACE(c.name);
        Owned<Context> sample(c.sample());
        Bytes payload = wire_of(*sample);
        Owned<Context> plain(dynamic_cast<Context*>(decode_payload(payload)));
        ASSERT_TRUE(plain);
        EXPECT_FALSE(c.built_by_hook(plain.get()));
        c.install();
        Owned<Context> hooked(dynamic_cast<Context*>(decode_payload(payload)));
        c.remove();
        ASSERT_TRUE(hooked);
        EXPECT_TRUE(c.built_by_hook(hooked.get()));
        EXPECT_EQ(hex(wire_of(*hooked)), hex(payload));
    }
}

TEST(FactoryHooks, TheRegistryBuildsModelMachinesAndAForeignHookIsNotTrusted) {
    Machine* fresh = Machine::allocate();
    EXPECT_TRUE(dynamic_cast<QxMachine*>(fresh));
    delete fresh;
    Machine* (*saved)() = Machine::_allocFcn;
    Machine::_allocFcn = [] { return new Machine; };
    QxMachine* m = QxMachine::allocate();
    Machine::_allocFcn = saved;
    ASSERT_TRUE(m);
    EXPECT_EQ(typeid(*m), typeid(QxMachine));
    delete m;
}

}  // namespace
