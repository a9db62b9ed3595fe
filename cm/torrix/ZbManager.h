// The runtime side of the Torrix gateway: the control system's function
// table, filled by loading its library, and the return codes of every
// Torrix load.
#pragma once

#include <string>

#include "torrix/api/RmApi.h"

class cmZbMachine;

// The control system's calls; null until the library is loaded.
struct ZbApi {
    int (*rm_get_ZB_p)(rm_ZB**) = nullptr;
    int (*rm_free_ZB_p)(rm_ZB*) = nullptr;
    int (*rm_get_data_p)(rm_record*, int, void*) = nullptr;
    int (*rm_set_data_p)(rm_record*, int, void*) = nullptr;
    int (*rm_get_nodecards_p)(const char*, rm_nodecard_list**) = nullptr;
    int (*rm_free_nodecard_list_p)(rm_nodecard_list*) = nullptr;
    int (*rm_get_jobs_p)(int, rm_job_list**) = nullptr;
    int (*rm_free_job_list_p)(rm_job_list*) = nullptr;
    int (*rm_get_partitions_p)(int, rm_partition_list**) = nullptr;
    int (*rm_get_partition_p)(const char*, rm_partition**) = nullptr;
    int (*rm_new_partition_p)(rm_partition**) = nullptr;
    int (*rm_add_partition_p)(rm_partition*) = nullptr;
    int (*rm_modify_partition_p)(const char*, int, const void*) = nullptr;
    int (*rm_remove_partition_p)(const char*) = nullptr;
    int (*rm_add_part_user_p)(const char*, const char*) = nullptr;
    int (*rm_remove_part_user_p)(const char*, const char*) = nullptr;
    int (*rm_free_partition_p)(rm_partition*) = nullptr;
    int (*rm_free_partition_list_p)(rm_partition_list*) = nullptr;
    int (*rm_new_BP_p)(rm_BP**) = nullptr;
    int (*rm_free_BP_p)(rm_BP*) = nullptr;
    int (*rm_new_nodecard_p)(rm_nodecard**) = nullptr;
    int (*rm_free_nodecard_p)(rm_nodecard*) = nullptr;
    int (*rm_new_ionode_p)(rm_ionode**) = nullptr;
    int (*rm_free_ionode_p)(rm_ionode*) = nullptr;
    int (*rm_new_switch_p)(rm_switch**) = nullptr;
    int (*rm_free_switch_p)(rm_switch*) = nullptr;
    int (*pm_create_partition_p)(const char*) = nullptr;
    int (*pm_destroy_partition_p)(const char*) = nullptr;
    int (*setSayMessageParams_p)(void*, int) = nullptr;
};

// The loaded control system's table, shared by every Torrix element.
const ZbApi& zbApi();

// Reads of one field, each 0 on success; a text is copied and released
// at once (empty when the control system gave none).
namespace zbread {
int integer(rm_record* r, int code, int& v);
int byte(rm_record* r, int code, int& v);
int triple(rm_record* r, int code, int v[3]);
int text(rm_record* r, int code, std::string& v);
int record(rm_record* r, int code, rm_record*& v);
}  // namespace zbread

class ZbManager {
public:
    enum return_codes { OK = 0, ERROR = 1, NOT_SUPPORTED = 2, INIT_FAILED = 3, RESOURCES_CHANGED = 5 };

    // `library` is the control system's library as the configuration names it.
    ZbManager(bool supported, std::string library);
    virtual ~ZbManager();
    ZbManager(const ZbManager&) = delete;
    ZbManager& operator=(const ZbManager&) = delete;

    // Loads the library and fills the table; 0, or 3 when it cannot be
    // loaded or lacks a call. The machine is the one the load is for.
    int initializeZb(cmZbMachine* machine);
    bool zbSupported() const { return supported_; }
    bool zbActive() const { return active_; }
    void setZbActive(bool on) { active_ = on; }
    const std::string& library() const { return library_; }

private:
    bool supported_;
    bool active_ = false;
    std::string library_;
    void* handle_ = nullptr;
};
