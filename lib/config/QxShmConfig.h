// QxShmConfig: the configuration segment's contents, how a configurator writes them and how a process reads them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "config/ConfigBuilder.h"
#include "config/ConfigError.h"
#include "config/ConfiguredMachineList.h"
#include "config/MasterConfig.h"
#include "config/ShmSegment.h"
#include "util/String.h"

// The segment holds the configuration files a master configuration file
// names, as they stood when the configurator read them: each file's path
// and identity (device, inode, size, change times), its whole text, the
// list of every configured machine (what a command that lists them reads
// at its start), and,
// for this machine's own lean read, the same text without the stanzas of
// the machines that are not this host (each part with its first line
// number, so every line keeps its number). A process whose master file
// names the same files, unchanged, builds its configuration from these
// texts instead of reading the files, through the same builder: the same
// values, stanzas, aliases and defaults; only a configuration that builds
// without an error is ever written, and any doubt reads the files.
//
// The segment holds no secret: only what the configuration files hold, and
// it is readable by every user of the machine (mode 0744 once complete).
// A process uses a segment only when root or the cluster's administrator
// (QuorxUserid) owns and made it and no one else may write it.
//
// A segment is written once: a refresh removes the old segment (processes
// that attached it keep their copy) and makes a new one under the same key,
// complete before any reader may use it (the header's completion word is
// written last).
class QxShmConfig {
public:
    // The key of a cluster's segment: QuorxConfigShmKey when the master file
    // sets it to a number other than 0, else the first generated key. The
    // environment plays no part.
    static key_t key_for(const MasterConfig& master);

    // Replaces `sources` (the files `master` names) with their texts from
    // the segment when the segment is there, trusted and current: true, and
    // `machines`, when given, gets the segment's list of every configured
    // machine. Otherwise false, `sources` and `machines` untouched, and a
    // log line when a segment was there but refused (`why` says why; empty
    // for no segment).
    static bool sources_for(const MasterConfig& master, const BuildOptions& options,
                            std::vector<ConfigSource>& sources, string& why,
                            std::shared_ptr<const ConfiguredMachineList>* machines = nullptr);

    // What an attached segment is to the cluster of `master`.
    enum class Verdict {
        Current,     // this cluster's configuration as the files stand
        Stale,       // this cluster's, but the files changed (or another host's)
        OtherMaster, // a configuration segment of another master file
        Foreign,     // not a configuration segment (wrong magic, size or sum)
        Untrusted,   // made or owned by someone other than root or the administrator, or writable by others
    };
    static Verdict check(const ShmSegment& segment, const MasterConfig& master, string& why);
    // The segment is a complete configuration segment (whoever made it).
    static bool is_configuration(const ShmSegment& segment);
    // The master file a configuration segment was made for; "" when it is
    // not one.
    static string master_path_of(const ShmSegment& segment);

    // The image of the files `master` names, ready to copy into a segment.
    // False, with every problem in `status`, when a file cannot be read or
    // the configuration has errors.
    static bool make_image(const MasterConfig& master, std::vector<unsigned char>& image, ConfigStatus& status);
    // The same from texts already in hand (name and text of each file, in
    // order), for a machine that took them from a configuration host.
    struct FileText {
        string path;
        string text;
    };
    static bool make_image(const MasterConfig& master, const std::vector<FileText>& files,
                           std::vector<unsigned char>& image, ConfigStatus& status);
    // The files' texts held in a configuration segment, in order.
    static bool texts_of(const ShmSegment& segment, std::vector<FileText>& files);
    // Copies `image` into a segment created for it, the completion word last.
    static void write(ShmSegment& segment, const std::vector<unsigned char>& image);

    static constexpr unsigned kCompleteMode = 0744;
    static constexpr unsigned kBuildingMode = 0700;
};
