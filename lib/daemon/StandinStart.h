// What the stand-in daemons share: the argument walk, the configuration and its re-reading, the report interval.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

class ClusterConfig;
class QxNetProcess;

// Takes one of a daemon's own options that has a value; false for an
// option it does not know.
using StandinOption = std::function<bool(const std::string& option, const char* value)>;

// Walks the arguments after the program's name: "-n <name>" sets `name`,
// "-c" and "-C" pass over their value (QxNetProcess::initialize reads it),
// the `flags` stand alone and `own` takes the rest that have a value. At
// anything else "<program>: unknown argument <a>\n<usage>\n" goes to
// standard error and the result is false.
bool read_standin_arguments(int argc, char** argv, const char* program, const char* usage,
                            std::initializer_list<const char*> flags, std::string& name, const StandinOption& own);

// Loads the configuration (QxNetProcess::loadConfiguration) and opens the
// daemon's log with `log_keyword` and `debug_keyword`; `name` becomes this
// host's name when no argument gave one, `comm_dir` the comm directory.
// Null when the configuration does not load.
std::shared_ptr<const ClusterConfig> load_standin_configuration(QxNetProcess& process, const char* log_keyword,
                                                                const char* debug_keyword, std::string& name,
                                                                std::string& comm_dir);

// SIGHUP: the configuration read again, so that what the daemon looks up
// as it goes (classes, limits, users) follows a reconfiguration; what it
// took at its start (ports, spool, name, log) stays. A configuration that
// does not load leaves the one in use; either way the log says so.
void reread_standin_configuration(QxNetProcess& process);

// Seconds between a daemon's reports: POLLING_FREQUENCY times
// POLLS_PER_UPDATE (the product may pass an int), within 1 .. 86400.
int report_interval_seconds(const ClusterConfig& cfg);
