// What the negotiator's log says of a step's states, for the end-to-end tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterPrograms.h"

namespace road {

// Where `log`, from byte `from` on, first shows a state change of `step`
// containing `change` (say "Running(cur)->Completed(new)" or "->Hold(new)");
// npos when it does not.
inline size_t state_change_at(const std::string& log, const std::string& step, const std::string& change,
                              size_t from = 0) {
    const std::string head = "QX: Step " + step + ": state change ";
    for (size_t p = log.find(head, from); p != std::string::npos; p = log.find(head, p + 1)) {
        const size_t eol = log.find('\n', p);
        if (log.substr(p, eol == std::string::npos ? std::string::npos : eol - p).find(change) != std::string::npos)
            return p;
    }
    return std::string::npos;
}

// The lines of a file (the order the test jobs wrote themselves into, say).
inline std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> v;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

}  // namespace road
