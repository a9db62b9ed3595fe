// ShmSegment: one System V shared-memory segment and the semaphore of its key.
#include "config/ShmSegment.h"

#include <sys/sem.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

string errno_text(const char* what) { return string::format("%s: %s", what, strerror(errno)); }

}  // namespace

key_t ShmSegment::generate_key(const char* master_path, int n) {
    // FNV-1a over the path, then the attempt mixed in.
    uint32_t h = 2166136261u;
    for (const char* p = master_path ? master_path : ""; *p; ++p) {
        h ^= static_cast<unsigned char>(*p);
        h *= 16777619u;
    }
    // The attempt number is mixed in after the path, so successive attempts for one file start
    // from the same path hash and part only here.
    h ^= static_cast<uint32_t>(n) * 0x9E3779B1u;
    h *= 16777619u;
    // Clearing the top bit keeps the key non-negative, which rules out -1. The next line replaces
    // a 0, since IPC_PRIVATE would make shmget create a new segment instead of finding one.
    key_t k = static_cast<key_t>(h & 0x7fffffffu);
    if (k == 0) k = 0x51580001;
    return k;
}

bool ShmSegment::attach_existing(key_t key, string& why) {
    detach();
    why = string();
    // Size 0 and no flags make this a pure lookup: it never creates a segment.
    const int id = ::shmget(key, 0, 0);
    if (id < 0) {
        if (errno != ENOENT) why = errno_text("shmget");
        return false;
    }
    if (::shmctl(id, IPC_STAT, &status_) != 0) {
        why = errno_text("shmctl");
        return false;
    }
    void* a = ::shmat(id, nullptr, SHM_RDONLY);
    // shmat reports failure as the address -1, not as null.
    if (a == reinterpret_cast<void*>(-1)) {
        why = errno_text("shmat");
        return false;
    }
    // The members are set only after every call has succeeded, so a failure leaves the object
    // detached.
    addr_ = a;
    size_ = status_.shm_segsz;
    id_ = id;
    key_ = key;
    writable_ = false;
    return true;
}

bool ShmSegment::create(key_t key, size_t bytes, string& why) {
    detach();
    // IPC_EXCL makes an existing segment an error, so a segment already in use is never attached
    // here as if it were new.
    const int id = ::shmget(key, bytes, IPC_CREAT | IPC_EXCL | 0700);
    if (id < 0) {
        why = errno_text("shmget");
        return false;
    }
    void* a = ::shmat(id, nullptr, 0);
    if (a == reinterpret_cast<void*>(-1)) {
        // The text is taken before the new segment is removed, as that call may change errno.
        why = errno_text("shmat");
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    addr_ = a;
    size_ = bytes;
    id_ = id;
    key_ = key;
    writable_ = true;
    if (::shmctl(id, IPC_STAT, &status_) != 0) std::memset(&status_, 0, sizeof status_);
    return true;
}

// May be called repeatedly, since a null address skips shmdt. `id_` and `key_` keep their values.
void ShmSegment::detach() {
    if (addr_) ::shmdt(addr_);
    addr_ = nullptr;
    size_ = 0;
    writable_ = false;
}

bool ShmSegment::set_mode(unsigned mode, string& why) {
    struct shmid_ds ds;
    // IPC_SET also writes the owner and group, so the current values are read first and go back
    // unchanged.
    if (::shmctl(id_, IPC_STAT, &ds) != 0) {
        why = errno_text("shmctl");
        return false;
    }
    // Only the nine permission bits are replaced: 01700 with mode 0744 becomes 01744.
    ds.shm_perm.mode = static_cast<unsigned short>((ds.shm_perm.mode & ~0777u) | (mode & 0777u));
    if (::shmctl(id_, IPC_SET, &ds) != 0) {
        why = errno_text("shmctl");
        return false;
    }
    status_.shm_perm.mode = ds.shm_perm.mode;
    return true;
}

bool ShmSegment::remove(string& why) {
    if (id_ < 0) return false;
    if (::shmctl(id_, IPC_RMID, nullptr) != 0) {
        why = errno_text("shmctl");
        return false;
    }
    return true;
}

std::vector<ShmSegment::Listed> ShmSegment::list_all() {
    std::vector<Listed> out;
    struct shm_info info;
    // SHM_INFO returns the highest used index of the kernel's table. On failure it returns -1 and
    // the loop does not run.
    const int top = ::shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    for (int index = 0; index <= top; ++index) {
        struct shmid_ds ds;
        // SHM_STAT takes a table index, not an identifier, and returns the identifier of the
        // segment in that slot.
        const int id = ::shmctl(index, SHM_STAT, &ds);
        if (id < 0) continue;   // a free slot, or one the caller may not read
        if (ds.shm_perm.__key == IPC_PRIVATE || ds.shm_perm.__key == static_cast<key_t>(-1)) continue;
        out.push_back(Listed{id, ds.shm_perm.__key});
    }
    return out;
}

ShmKeyLock::ShmKeyLock(key_t key) {
    id_ = ::semget(key, 1, IPC_CREAT | 0600);
    if (id_ < 0) {
        why_ = errno_text("semget");
        return;
    }
    // semop applies both operations as one step, so two waiters cannot both see 0 and raise it. A
    // new semaphore starts at 0 on Linux and is therefore free.
    struct sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};   // wait for 0, then raise it
    for (;;) {
        if (::semop(id_, take, 2) == 0) {
            held_ = true;
            return;
        }
        // A signal only restarts the wait. Any other error, such as the semaphore being removed
        // meanwhile, ends it with `held_` still false.
        if (errno != EINTR) break;
    }
    why_ = errno_text("semop");
}

ShmKeyLock::~ShmKeyLock() {
    if (!held_) return;
    // SEM_UNDO here cancels the adjustment recorded when the semaphore was taken; without it the
    // kernel would lower the value again at process exit.
    struct sembuf give = {0, -1, SEM_UNDO};
    // A semaphore removed while held (the delete job) has nothing to give back.
    (void)::semop(id_, &give, 1);
}

int ShmKeyLock::find(key_t key) { return ::semget(key, 0, 0); }

bool ShmKeyLock::remove(key_t key) {
    const int id = find(key);
    return id >= 0 && ::semctl(id, 0, IPC_RMID) == 0;
}
