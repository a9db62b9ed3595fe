// The windows the negotiator's steps hold on a machine's switch adapters, kept across a startd report.
#pragma once

#include <map>
#include <string>

class cmMachine;

// A startd report replaces the machine's adapter records and knows nothing
// of the windows the negotiator booked for its steps; the free count is the
// negotiator's own. take() notes, per switch adapter name, the windows taken
// before the report; put_back() takes them again on the reported adapter of
// that name (never more than it has). Caller holds the machine's lock.
class BookedWindows {
public:
    void take(cmMachine& m);
    void put_back(cmMachine& m) const;

private:
    std::map<std::string, int> taken_;
};
