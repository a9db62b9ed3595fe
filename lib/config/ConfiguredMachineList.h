// ConfiguredMachineList: every machine the configuration names, as a command that lists them reads it.
#pragma once

#include <cstddef>
#include <vector>

#include "util/String.h"

class ClusterConfig;

// The machine stanzas' names ("default" left out) in the configuration's
// order, each with whether a schedd or a startd runs there. The
// configurator writes it into the configuration segment beside the files'
// texts, so a command that names every machine builds only this host's
// stanzas and takes the list as it is, at a cost that does not grow with
// the cluster.
class ConfiguredMachineList {
public:
    struct Entry {
        string name;
        bool schedd_runs_here = false;
        bool startd_runs_here = false;
        // Runs neither daemon: a machine that only submits.
        bool submit_only() const { return !schedd_runs_here && !startd_runs_here; }
        bool operator==(const Entry&) const = default;
    };

    // The list of `cfg`, which must hold every machine stanza (a build of
    // BuildOptions::Machines::All).
    static ConfiguredMachineList of(const ClusterConfig& cfg);

    const std::vector<Entry>& entries() const { return entries_; }
    size_t size() const { return entries_.size(); }
    bool operator==(const ConfiguredMachineList&) const = default;

    // The form kept in a segment.
    void encode(std::vector<unsigned char>& out) const;
    // False, `out` untouched, when the bytes are not a whole list.
    static bool decode(const unsigned char* p, size_t n, ConfiguredMachineList& out);

private:
    std::vector<Entry> entries_;
};
