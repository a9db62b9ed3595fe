// Turns configuration files into a ClusterConfig, checked and inherited.
#pragma once

#include <memory>
#include <vector>

#include "config/ClusterConfig.h"
#include "config/ConfigError.h"
#include "util/String.h"

// One file to read: a path, or a text held in memory under a name. A file
// that cannot be read is reported where it was named (the master file's
// QuorxConfig line) when that is given, else under its own path.
struct ConfigSource {
    // A part of a file held in memory: the lines from `first_line` on.
    struct Piece {
        int first_line = 1;
        string text;
    };

    string path;
    bool in_memory = false;
    string text;
    // When not empty, the file held in memory is these parts in order (a
    // file with some stanzas left out) and `text` is not read.
    std::vector<Piece> pieces;
    string named_in;
    int named_line = 0;
    string named_keyword;

    static ConfigSource file(const string& path) {
        ConfigSource s;
        s.path = path;
        return s;
    }
    static ConfigSource memory(const string& name, const string& text) {
        ConfigSource s;
        s.path = name;
        s.in_memory = true;
        s.text = text;
        return s;
    }
};

struct BuildOptions {
    // The value of the built-in $(HOST) (a file may define HOST itself);
    // empty: this machine's name up to the first '.'.
    string host;
    // Which machine stanzas are built. A command needs only this host's:
    // Local builds "default", the machine groups and the machines that are
    // this host by name, short name, alias or loopback form, and every
    // machine when none is (the host is then told by a lookup). The other
    // machines' stanzas are neither built nor checked.
    enum class Machines { All, Local };
    Machines machines = Machines::All;
    // The loaded configuration carries the list of every configured machine
    // (ClusterConfig::machine_list()): taken from the configuration segment
    // when that is read, else made from every machine stanza, which are then
    // all built whatever `machines` says. The builder itself ignores it.
    bool machine_list = false;
};

// Inheritance, field by field:
// - a class, user, group, cluster or adapter stanza takes what it leaves
//   unset from the "default" stanza of its kind, which takes it from the
//   built-in defaults;
// - a machine takes it from its machine group, when a group lists it, else
//   from the "default" machine; a machine group from the "default" machine
//   group, which takes it from the "default" machine;
// - a user substanza of class C takes it from C's "default" user substanza,
//   which takes it from the "default" user substanza of the "default" class;
// - derived defaults: max_starters and max_dstg_starters that no stanza
//   sets are the machine's class initiators (apart from and of data_stage);
//   a class's max_top_dogs that no stanza sets is MAX_TOP_DOGS.
// A "default" stanza of every kind, and a "default" user substanza in every
// class stanza, is built in when the files give none.
class ConfigBuilder {
public:
    // Null, with every problem in `status`, when the files have errors: a
    // configuration is built whole or not at all.
    static std::unique_ptr<ClusterConfig> build(const std::vector<ConfigSource>& sources, const BuildOptions& options,
                                                ConfigStatus& status);

private:
    class Run;
};
