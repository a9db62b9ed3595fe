// ConfigSeen: whether the cluster's configuration is still the one a kept value was read from.
#pragma once

#include <cstdint>

#include "config/QxConfig.h"

// Values read from the configuration on a hot path are kept until it is
// replaced. Asked by the object's change number, which is another one for
// each configuration it is given and never one another object had: no copy
// of the configuration, and no lock, per question.
class ConfigSeen {
public:
    // True when `config` has been given another configuration since the
    // last question, or is another object (or none was seen yet).
    bool changed(const QxConfig* config) {
        const uint64_t now = config ? config->config_changes() : 0;
        if (seen_any_ && config == config_ && now == changes_) return false;
        seen_any_ = true;
        config_ = config;
        changes_ = now;
        return true;
    }

private:
    const QxConfig* config_ = nullptr;
    uint64_t changes_ = 0;
    bool seen_any_ = false;
};
