// A simulated Torrix control system in a scratch state directory, the
// negotiator's manager that loads it, and one machine to load into.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cm/process/cm.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "support/TempDir.h"
#include "thread/LockGuard.h"

namespace qxtest {

class TorrixSim {
public:
    TorrixSim() : dir_("torrix") {
        ::setenv("QX_TORRIX_SIM_DIR", dir_.dir().c_str(), 1);
        ::unsetenv("QX_BP_DRAIN_FILE");
        lib_ = ::dlopen(QX_TORRIXSIM, RTLD_NOW | RTLD_LOCAL);
        if (lib_) {
            find(reset_, "torrixsim_reset");
            find(live_, "torrixsim_live_handles");
            find(bad_, "torrixsim_bad_uses");
            reset_();
        }
    }
    ~TorrixSim() {
        if (reset_) reset_();
        if (lib_) ::dlclose(lib_);
        ::unsetenv("QX_BP_DRAIN_FILE");
    }
    TorrixSim(const TorrixSim&) = delete;
    TorrixSim& operator=(const TorrixSim&) = delete;

    bool ready() const { return lib_ && reset_ && live_ && bad_; }
    void machineFile(const std::string& text) { dir_.write("machine", text); }
    void faults(const std::string& text) { dir_.write("faults", text); }
    std::string path(const char* name) const { return dir_.path(name); }
    const TempDir& dir() const { return dir_; }

    // The cluster keywords that load this simulator, Torrix on and active.
    static std::string keywords() {
        return std::string("TORRIX_ENABLED = true\nTORRIX_ACTIVE = true\nTORRIX_LIBRARY = ") + QX_TORRIXSIM + "\n";
    }
    // A negotiator made with keywords() takes the machine in, as a cycle does; 0 done.
    static int loadInto(cm& process) {
        if (!process.zbManager) return -1;
        process.zbManager->setZbActive(true);
        return process.zbManager->loadCycle(process.zbMachine, process.zbPartitionManager);
    }
    // One load of the machine, as the dispatch cycle makes it.
    int load(int use = 1) {
        WriteGuard g(machine.lock(), "TorrixSim::load");
        return manager.loadResources(&machine, use);
    }
    int liveHandles() const { return live_(); }
    int badUses() const { return bad_(); }

    cmZbManager manager{true, QX_TORRIXSIM};
    cmZbMachine machine;

private:
    template <class F>
    void find(F& f, const char* name) {
        void* p = ::dlsym(lib_, name);
        std::memcpy(&f, &p, sizeof p);
    }

    TempDir dir_;
    void* lib_ = nullptr;
    void (*reset_)() = nullptr;
    int (*live_)() = nullptr;
    int (*bad_)() = nullptr;
};

}  // namespace qxtest
