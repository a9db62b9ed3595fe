// The stand-in daemons' argument walk, configuration and its re-reading, and report interval.
#include "daemon/StandinStart.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "config/ClusterConfig.h"
#include "daemon/DaemonSettings.h"
#include "daemon/QxNetProcess.h"
#include "log/Log.h"

bool read_standin_arguments(int argc, char** argv, const char* program, const char* usage,
                            std::initializer_list<const char*> flags, std::string& name, const StandinOption& own) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        bool more = i + 1 < argc && argv[i + 1] != nullptr;
        if (a == "-n" && more) {
            name = argv[++i];
        } else if (more && own(a, argv[i + 1])) {
            ++i;
        } else if ((a == "-c" || a == "-C") && more) {
            ++i;
        } else if (std::none_of(flags.begin(), flags.end(), [&](const char* f) { return a == f; })) {
            std::fprintf(stderr, "%s: unknown argument %s\n%s\n", program, a.c_str(), usage);
            return false;
        }
    }
    return true;
}

std::shared_ptr<const ClusterConfig> load_standin_configuration(QxNetProcess& process, const char* log_keyword,
                                                                const char* debug_keyword, std::string& name,
                                                                std::string& comm_dir) {
    std::shared_ptr<const ClusterConfig> cfg = process.loadConfiguration();
    if (!cfg) return nullptr;
    process.openConfiguredLog(*cfg, log_keyword, debug_keyword);
    if (name.empty()) name = DaemonSettings::current()->local_machine.c_str();
    comm_dir = process.commDirectory().c_str();
    return cfg;
}

void reread_standin_configuration(QxNetProcess& process) {
    if (process.loadConfiguration())
        dprintfx(D_ALWAYS, 0, "%s: configuration read again.\n", process.myName());
    else
        dprintfx(D_ALWAYS, 0, "%s: the configuration does not load; the one in use stays.\n", process.myName());
}

int report_interval_seconds(const ClusterConfig& cfg) {
    const int64_t every = int64_t{cfg.get_int("POLLING_FREQUENCY")} * cfg.get_int("POLLS_PER_UPDATE");
    return static_cast<int>(std::clamp<int64_t>(every, 1, 86400));
}
