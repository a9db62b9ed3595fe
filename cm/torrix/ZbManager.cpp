// Loading the Torrix control system's library and reading its fields.
#include "cm/torrix/ZbManager.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "log/Log.h"

namespace {
// Binds the control system's shared library at run time and offers the process one table of its
// functions. initializeZb opens the library, looks up each name into a local table, and copies
// that table here only when no name was missing, so a failed load leaves the previous contents in
// place. The zbread helpers call through rm_get_data_p without testing it, so a load must have
// succeeded before any of them is used.
ZbApi theApi;
}

const ZbApi& zbApi() { return theApi; }

namespace zbread {
int integer(rm_record* r, int code, int& v) { return theApi.rm_get_data_p(r, code, &v); }

// The field is read as a single char and turned into 0 or 1, so a stored 7 gives 1. On a non-zero
// return code v keeps the value it had.
int byte(rm_record* r, int code, int& v) {
    char c = 0;
    int rc = theApi.rm_get_data_p(r, code, &c);
    if (rc == 0) v = c ? 1 : 0;
    return rc;
}

int triple(rm_record* r, int code, int v[3]) { return theApi.rm_get_data_p(r, code, v); }

int text(rm_record* r, int code, std::string& v) {
    char* t = nullptr;
    int rc = theApi.rm_get_data_p(r, code, &t);
    v = (rc == 0 && t) ? t : "";
    // The text arrives in heap memory that this function must release after copying it. Freeing a
    // null pointer does nothing, so the failure path needs no branch.
    std::free(t);
    return rc;
}

int record(rm_record* r, int code, rm_record*& v) {
    // Cleared first, so a call that fails without writing leaves null and not a stale pointer.
    v = nullptr;
    return theApi.rm_get_data_p(r, code, &v);
}
}  // namespace zbread

ZbManager::ZbManager(bool supported, std::string library) : supported_(supported), library_(std::move(library)) {}

ZbManager::~ZbManager() = default;   // the library stays loaded: the table may still be read

int ZbManager::initializeZb(cmZbMachine*) {
    if (library_.empty()) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - no Torrix control-system library is configured (TORRIX_LIBRARY)\n");
        return INIT_FAILED;
    }
    // The handle outlives a failed binding, so a later call skips dlopen and only looks the names
    // up again.
    if (handle_ == nullptr) {
        handle_ = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = ::dlerror();
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - cannot load the Torrix library %s: %s\n", library_.c_str(),
                     why ? why : "?");
            return INIT_FAILED;
        }
    }
    ZbApi api;
    bool missing = false;
    auto bind = [&](auto& slot, const char* name) {
        void* f = ::dlsym(handle_, name);
        if (f == nullptr) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - the Torrix library %s lacks %s\n", library_.c_str(), name);
            missing = true;
        }
        // The address is copied as bytes because dlsym returns an object pointer, and C++ does not
        // guarantee a cast from that to a function pointer.
        std::memcpy(&slot, &f, sizeof f);
    };
#define QX_ZB_BIND(name) bind(api.name##_p, #name)
    QX_ZB_BIND(rm_get_ZB); QX_ZB_BIND(rm_free_ZB); QX_ZB_BIND(rm_get_data); QX_ZB_BIND(rm_set_data);
    QX_ZB_BIND(rm_get_nodecards); QX_ZB_BIND(rm_free_nodecard_list); QX_ZB_BIND(rm_get_jobs);
    QX_ZB_BIND(rm_free_job_list); QX_ZB_BIND(rm_get_partitions); QX_ZB_BIND(rm_get_partition);
    QX_ZB_BIND(rm_new_partition); QX_ZB_BIND(rm_add_partition); QX_ZB_BIND(rm_modify_partition);
    QX_ZB_BIND(rm_remove_partition); QX_ZB_BIND(rm_add_part_user); QX_ZB_BIND(rm_remove_part_user);
    QX_ZB_BIND(rm_free_partition); QX_ZB_BIND(rm_free_partition_list); QX_ZB_BIND(rm_new_BP);
    QX_ZB_BIND(rm_free_BP); QX_ZB_BIND(rm_new_nodecard); QX_ZB_BIND(rm_free_nodecard); QX_ZB_BIND(rm_new_ionode);
    QX_ZB_BIND(rm_free_ionode); QX_ZB_BIND(rm_new_switch); QX_ZB_BIND(rm_free_switch);
    QX_ZB_BIND(pm_create_partition); QX_ZB_BIND(pm_destroy_partition); QX_ZB_BIND(setSayMessageParams);
#undef QX_ZB_BIND
    // Tested after all the lookups, so one attempt logs every name the library lacks.
    if (missing) return INIT_FAILED;
    theApi = api;
    active_ = true;
    dprintfx(D_ALWAYS, 0, "ZB: loaded the Torrix control-system library %s\n", library_.c_str());
    return OK;
}
