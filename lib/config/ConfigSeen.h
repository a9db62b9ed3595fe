// ConfigSeen: whether the cluster's configuration is still the one a kept value was read from.
#pragma once

#include <memory>

#include "config/ClusterConfig.h"

// Values read from the configuration on a hot path are kept until it is
// replaced. Held weakly: a replaced configuration goes when its readers let
// it go, and its address cannot name a newer one while it is remembered.
class ConfigSeen {
public:
    // True when `now` is another configuration than the one last seen (or
    // none was seen yet); `now` is the one seen from then on.
    bool changed(const std::shared_ptr<const ClusterConfig>& now) {
        if (seen_any_ && !seen_.owner_before(now) && !now.owner_before(seen_)) return false;
        seen_any_ = true;
        seen_ = now;
        return true;
    }

private:
    std::weak_ptr<const ClusterConfig> seen_;
    bool seen_any_ = false;
};
