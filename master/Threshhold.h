// The thresholds of a file-system monitor: hysteresis between a lower and an upper value, and the Notify, Suspend and Terminate actions.
#pragma once

#include <cstdint>

#include "util/String.h"

class Master;

// A reading that falls below the low value runs the low action once; after
// that the reading must rise above the high value to run the high action.
// Touched only by the passes of its own timer, so it needs no lock.
class Threshhold {
public:
    Threshhold(Master* master, const char* name, const char* unit, int64_t low, int64_t high)
        : name_(name), unit_(unit), low_(low), high_(high), master_(master), previous_(low + 1) {}
    virtual ~Threshhold() = default;

    virtual void setLogs(int) {}
    virtual void setSavelogs(int) {}
    virtual void setSchedd(int) {}
    virtual void setStartd(int) {}
    virtual void setHistory(int) {}
    virtual void setReservationHistory(int) {}
    virtual void lowAction(string&) {}
    virtual void highAction(string&) {}

    // The hysteresis test with this pass's reading.
    void check(int64_t reading, string& description);

    int state() const { return state_; }
    int64_t low() const { return low_; }
    int64_t high() const { return high_; }

protected:
    // The mail subject and body of an action.
    string body(const string& description, const char* phrase, int64_t value) const;
    void tellAdministrator(const string& subject, const string& body);

    string name_;
    string unit_;
    int64_t current_ = 0;
    int64_t low_;
    int64_t high_;
    Master* master_;

private:
    int64_t previous_;
    int state_ = 1;   // 1 above, 0 below
};

class NotifyThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& description) override;
    void highAction(string& description) override;
};

// Drains and resumes the local daemons and switches logs, save-logs and
// accounting off and on, each as the directories of its file system say.
class SuspendThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void setLogs(int on) override { set(0, on); }
    void setSavelogs(int on) override { set(1, on); }
    void setSchedd(int on) override { set(2, on); }
    void setStartd(int on) override { set(3, on); }
    void setHistory(int on) override { set(4, on); }
    void setReservationHistory(int on) override { set(5, on); }
    void lowAction(string& description) override;
    void highAction(string& description) override;

private:
    void set(int bit, int on) { roles_ = static_cast<unsigned char>((roles_ & ~(1u << bit)) | ((on & 1u) << bit)); }
    bool has(int bit) const { return (roles_ >> bit) & 1u; }
    void act(string& description, bool low);

    unsigned char roles_ = 0;
};

// Ends the master (its daemons first) when space runs out.
class TerminateThreshhold : public Threshhold {
public:
    using Threshhold::Threshhold;
    void lowAction(string& description) override;
};

// A number with a scale suffix and the unit label: "1.50 GB", "512 B", "12.3 K".
string scaled_number(int64_t value, const char* unit);
