// ShmSegment: one System V shared-memory segment and the semaphore of its key, as the configuration uses them.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "util/String.h"

// A segment attached for reading or writing, detached by the destructor.
// Nothing here decides what a segment holds; QxShmConfig does.
class ShmSegment {
public:
    ShmSegment() = default;
    ~ShmSegment() { detach(); }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    // The key of attempt n (1 to 254) for the master configuration file at
    // `master_path`: the same file and n give the same key on one machine,
    // and different clusters on one machine get different keys. Never 0
    // (IPC_PRIVATE) or -1.
    static key_t generate_key(const char* master_path, int n);

    // Attaches the existing segment of `key` read-only. False with errno's
    // text in `why` when there is none (ENOENT leaves `why` empty) or it
    // cannot be attached; `status` holds its owner, mode and size.
    bool attach_existing(key_t key, string& why);
    // Makes a new segment of `bytes` for `key` with mode 0700 and attaches
    // it for writing. False when the key has a segment or the kernel refuses.
    bool create(key_t key, size_t bytes, string& why);
    void detach();

    // Sets the permission bits of the attached segment.
    bool set_mode(unsigned mode, string& why);
    // Marks the attached segment for removal: processes that have it
    // attached keep it until they detach; the key is free at once.
    bool remove(string& why);

    bool attached() const { return addr_ != nullptr; }
    const unsigned char* data() const { return static_cast<const unsigned char*>(addr_); }
    unsigned char* writable() { return writable_ ? static_cast<unsigned char*>(addr_) : nullptr; }
    size_t size() const { return size_; }
    int id() const { return id_; }
    key_t key() const { return key_; }
    const struct shmid_ds& status() const { return status_; }

    // Every segment of the machine the caller may read, from the kernel's
    // table (no listing program is run): id and key.
    struct Listed {
        int id;
        key_t key;
    };
    static std::vector<Listed> list_all();

private:
    void* addr_ = nullptr;
    size_t size_ = 0;
    int id_ = -1;
    key_t key_ = 0;
    bool writable_ = false;
    struct shmid_ds status_ {};
};

// The semaphore of a segment's key: one configurator at a time builds or
// removes the segment of that key. Taken with SEM_UNDO, so a configurator
// that dies gives it back. Readers never take it.
class ShmKeyLock {
public:
    // Creates the semaphore (mode 0600) when the key has none, then waits
    // for it. held() tells whether it was taken.
    explicit ShmKeyLock(key_t key);
    ~ShmKeyLock();
    ShmKeyLock(const ShmKeyLock&) = delete;
    ShmKeyLock& operator=(const ShmKeyLock&) = delete;

    bool held() const { return held_; }
    const string& why() const { return why_; }

    // The semaphore of `key`, -1 when it has none.
    static int find(key_t key);
    // Removes the semaphore of `key` (held or not); false when it has none
    // or the kernel refuses.
    static bool remove(key_t key);

private:
    int id_ = -1;
    bool held_ = false;
    string why_;
};
