// Scoped guards: the only way locks are taken; the label feeds the lock traces.
#pragma once

#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"

// Each guard takes its lock in the constructor and releases it on every
// path out of the scope. `label` is the caller's full function name and must
// outlive the guard (a literal or __PRETTY_FUNCTION__).

class WriteGuard {
public:
    WriteGuard(Semaphore& s, const char* label) : s_(s), label_(label) { s_.write_lock(label_); }
    ~WriteGuard() { unlock(); }
    // Releases before the scope ends; the destructor then does nothing.
    void unlock() {
        if (held_) s_.release(label_);
        held_ = false;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

private:
    Semaphore& s_;
    const char* label_;
    bool held_ = true;
};

class ReadGuard {
public:
    ReadGuard(Semaphore& s, const char* label) : s_(s), label_(label) { s_.read_lock(label_); }
    ~ReadGuard() { unlock(); }
    void unlock() {
        if (held_) s_.release(label_);
        held_ = false;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

private:
    Semaphore& s_;
    const char* label_;
    bool held_ = true;
};

// A read lock that may become a write lock and back; released in either mode.
// With `for_write` the lock starts as a write lock that may be demoted.
class PromotableGuard {
public:
    PromotableGuard(Semaphore& s, const char* label, bool for_write = false) : s_(s), label_(label) {
        s_.promotable_lock(label_);
        if (for_write) promote();
    }
    ~PromotableGuard() { unlock(); }
    void promote() {
        if (held_ && !write_) s_.promote_lock(label_);
        write_ = held_;
    }
    void demote() {
        if (held_ && write_) s_.demote_lock(label_);
        write_ = false;
    }
    bool is_write() const { return write_; }
    void unlock() {
        if (held_) s_.release(label_);
        held_ = false;
        write_ = false;
    }
    PromotableGuard(const PromotableGuard&) = delete;
    PromotableGuard& operator=(const PromotableGuard&) = delete;

private:
    Semaphore& s_;
    const char* label_;
    bool held_ = true;
    bool write_ = false;
};

class ConfigReadGuard {
public:
    ConfigReadGuard(SemaphoreConfig& s, const char* label) : s_(s), label_(label) { s_.pr(label_); }
    ~ConfigReadGuard() { unlock(); }
    void unlock() {
        if (held_) s_.v(label_);
        held_ = false;
    }
    ConfigReadGuard(const ConfigReadGuard&) = delete;
    ConfigReadGuard& operator=(const ConfigReadGuard&) = delete;

private:
    SemaphoreConfig& s_;
    const char* label_;
    bool held_ = true;
};

class ConfigWriteGuard {
public:
    ConfigWriteGuard(SemaphoreConfig& s, const char* label) : s_(s), label_(label) { s_.p(label_); }
    ~ConfigWriteGuard() { unlock(); }
    void unlock() {
        if (held_) s_.v(label_);
        held_ = false;
    }
    ConfigWriteGuard(const ConfigWriteGuard&) = delete;
    ConfigWriteGuard& operator=(const ConfigWriteGuard&) = delete;

private:
    SemaphoreConfig& s_;
    const char* label_;
    bool held_ = true;
};
