// ApiProcess: making the command's process object and reading its configuration.
#include "api/ApiProcess.h"

#include <pwd.h>
#include <unistd.h>

#include "api/HostName.h"
#include "config/ConfigStore.h"
#include "daemon/DaemonSettings.h"

// Holds the one process object of a command and fills in its details. create() runs the set-up
// hooks in order and then publishes the object; destroy() removes it, after which create() can
// make another. Host and machine names are worked out on first use and cached behind flags.
ApiProcess* ApiProcess::theApiProcess = nullptr;

ApiProcess* ApiProcess::create(int read_config) {
    if (theApiProcess) return theApiProcess;
    std::unique_ptr<ApiProcess> p(new ApiProcess);
    p->initialize();
    p->init_userid();
    if (read_config == 1 || read_config == kMachineList || read_config == kWholeConfiguration)
        p->config(read_config == kMachineList, read_config == kWholeConfiguration);
    // Published last: if a hook throws, the unique_ptr frees the object and the pointer stays
    // null. Once it is set, later calls ignore their read_config.
    theApiProcess = p.release();
    return theApiProcess;
}

void ApiProcess::destroy() {
    delete theApiProcess;
    theApiProcess = nullptr;
}

ApiProcess::~ApiProcess() {
    check_.reset();
    if (fd_ > 0) ::close(fd_);
    fd_ = -1;
}

void ApiProcess::initialize() {}

const string& ApiProcess::hostName() const {
    // The lookup may wait on the resolver; most commands never need it.
    if (!host_known_) {
        host_ = local_host_name();
        host_known_ = true;
    }
    return host_;
}

const string& ApiProcess::machineName() const {
    if (!machine_known_) {
        if (config_) machine_ = DaemonSettings::from_config(*config_).local_machine;
        // Covers both a missing configuration and one that gives this machine no name.
        if (machine_.empty()) machine_ = hostName();
        machine_known_ = true;
    }
    return machine_;
}

void ApiProcess::config(bool machine_list, bool whole) {
    ConfigStore& store = ConfigStore::process();
    BuildOptions options;
    options.machines = whole ? BuildOptions::Machines::All : BuildOptions::Machines::Local;
    options.machine_list = machine_list;
    ConfigStatus st = store.load_master(nullptr, options);
    // A failed load leaves the pointer null and reports nothing here; callers must test
    // theConfig().
    config_ = st.ok() ? store.current() : nullptr;
}

void ApiProcess::init_userid() {
    uid_ = static_cast<unsigned>(getuid());
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
        user_ = found->pw_name;
}
