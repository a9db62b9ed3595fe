// ConfigurationSource: where the configurator takes a machine's configuration from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigError.h"
#include "config/MasterConfig.h"
#include "config/QxShmConfig.h"
#include "util/String.h"

// Chosen by the master configuration file, first match wins: the
// configuration database (QuorxDB), the configuration files (QuorxConfig),
// the configuration hosts (QuorxConfigHosts). Each source gives the
// segment's image and, for -r, the files' texts; the database also keeps
// the machines registered with it.
class ConfigurationSource {
public:
    virtual ~ConfigurationSource() = default;

    // Null when the master file names no source.
    static std::unique_ptr<ConfigurationSource> of(const MasterConfig& master, const string& program, int attempts);

    // The image to write and, when `want_texts`, the files' texts. False
    // with every problem printed (the configuration's own in `status`).
    virtual bool obtain(bool want_texts, std::vector<unsigned char>& image, std::vector<QxShmConfig::FileText>& texts,
                        ConfigStatus& status) = 0;
    // A segment of this source can be current as it stands; one that is not
    // is obtained again at every run.
    virtual bool checks_segment() const = 0;
    // Records this machine (`host`) at the source as served by itself;
    // true when the source keeps no registrations. False with the reason.
    virtual bool register_local(const string& /*host*/, std::string& /*why*/) { return true; }
    // Removes this machine's registration at the source; false with the
    // reason when it could not be removed.
    virtual bool deregister(const string& /*host*/, std::string& /*why*/) { return true; }
};
