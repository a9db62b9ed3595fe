// The argument-list readers of the commands.
#include "support/ArgLists.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/CommandGlobals.h"
#include "api/HostName.h"
#include "support/SupportMessages.h"
#include "util/String.h"

namespace {

void* system_realloc(void* old, size_t size) { return realloc(old, size); }

ListAllocator g_alloc = system_realloc;

constexpr int kFirstRoom = 128;   // entries, the terminator not counted
constexpr int kGrowBy = 32;

// A growable array ending in a zeroed entry. room is the number of entries
// it can hold besides the terminator.
template <class T>
struct Growing {
    T* data = nullptr;
    int count = 0;
    int room = 0;

    bool start() {
        data = static_cast<T*>(g_alloc(nullptr, (kFirstRoom + 1) * sizeof(T)));
        if (!data) return false;
        memset(static_cast<void*>(data), 0, (kFirstRoom + 1) * sizeof(T));
        room = kFirstRoom;
        return true;
    }
    // Makes room for one more entry: 32 more slots, the 33 from the current
    // position on zeroed, so the array still ends with a terminator.
    bool make_room() {
        if (count < room) return true;
        if (room > INT_MAX - 2 * kGrowBy) return false;
        size_t slots = static_cast<size_t>(room) + kGrowBy + 1;
        T* grown = static_cast<T*>(g_alloc(data, slots * sizeof(T)));
        if (!grown) return false;
        memset(static_cast<void*>(grown + count), 0, (kGrowBy + 1) * sizeof(T));
        data = grown;
        room += kGrowBy;
        return true;
    }
};

char* copy_text(const char* s) {
    size_t n = strlen(s) + 1;
    char* out = static_cast<char*>(g_alloc(nullptr, n));
    if (out) memcpy(out, s, n);
    return out;
}

void free_texts(Growing<char*>& a) {
    if (!a.data) return;
    for (int i = 0; i < a.count; ++i) free(a.data[i]);
    free(a.data);
    a.data = nullptr;
    a.count = 0;
}

bool at_end(char*** cursor) { return !cursor || !*cursor || !**cursor; }

bool dash(const char* w) { return w[0] == '-'; }

void out_of_memory() { print_msg(cmdmsg::OutOfMemory, my_name()); }

// GetStrings and GetHosts: adjust 1 completes each word as a host name.
char** copy_words(char*** cursor, int* count, int adjust) {
    if (count) *count = 0;
    if (at_end(cursor)) return nullptr;
    Growing<char*> a;
    if (!a.start()) {
        out_of_memory();
        return nullptr;
    }
    char** p = *cursor;
    for (; *p && !dash(*p); ++p) {
        char* copy;
        if (adjust == 1) {
            string host(*p);
            adjustHostName(host);
            copy = copy_text(host.c_str());
        } else {
            copy = copy_text(*p);
        }
        if (!copy || !a.make_room()) {
            free(copy);
            free_texts(a);
            out_of_memory();
            return nullptr;
        }
        a.data[a.count++] = copy;
    }
    *cursor = p;
    if (count) *count = a.count;
    return a.data;
}

// GetProcs (stop_at_dash 0) and GetProcs2 (1).
int read_procs(char*** cursor, PROC_ID** ids, int* count, bool stop_at_dash) {
    if (count) *count = 0;
    if (!ids) return 0;
    *ids = nullptr;
    Growing<PROC_ID> a;
    if (!a.start()) {
        out_of_memory();
        return 0;
    }
    if (at_end(cursor)) {
        *ids = a.data;
        return 1;
    }
    char** p = *cursor;
    for (; *p && !(stop_at_dash && dash(*p)); ++p) {
        if (stop_at_dash) {
            if (char* at = strchr(*p, '@')) *at = '\0';
        }
        PROC_ID* id = ConvertToProcId(*p);
        if (!id) {
            print_msg(cmdmsg::BadJobId, my_name(), *p);
            free(a.data);
            *cursor = p;
            return 0;
        }
        if (!a.make_room()) {
            free(a.data);
            out_of_memory();
            return 0;
        }
        a.data[a.count++] = *id;
    }
    *cursor = p;
    *ids = a.data;
    if (count) *count = a.count;
    return 1;
}

}  // namespace

ListAllocator set_list_allocator(ListAllocator allocator) {
    ListAllocator old = g_alloc;
    g_alloc = allocator ? allocator : system_realloc;
    return old;
}

void free_list(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) free(*p);
    free(list);
}

int GetProcs(char*** cursor, PROC_ID** ids) { return read_procs(cursor, ids, nullptr, false); }

int GetProcs2(char*** cursor, PROC_ID** ids, int* count) { return read_procs(cursor, ids, count, true); }

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
    return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* stepCount, int* jobCount) {
    if (steps) *steps = nullptr;
    if (jobs) *jobs = nullptr;
    if (stepCount) *stepCount = 0;
    if (jobCount) *jobCount = 0;
    if (!steps || !jobs || !ids || ids[0].jobid == 0) return 0;
    Growing<char*> s, j;
    bool ok = s.start() && j.start();
    for (PROC_ID* id = ids; ok && id->jobid != 0; ++id) {
        if (!s.make_room() || !j.make_room()) {
            ok = false;
            break;
        }
        if (id->jobid < 0 || !id->host || strlen(id->host) > 255) continue;
        char text[320];
        Growing<char*>* into;
        if (id->stepid == -1) {
            snprintf(text, sizeof text, "%s.%d", id->host, static_cast<int>(id->jobid));
            into = &j;
        } else if (id->stepid >= 0) {
            snprintf(text, sizeof text, "%s.%d.%d", id->host, static_cast<int>(id->jobid), static_cast<int>(id->stepid));
            into = &s;
        } else {
            continue;
        }
        char* copy = copy_text(text);
        if (!copy) {
            ok = false;
            break;
        }
        into->data[into->count++] = copy;
    }
    if (!ok) {
        free_texts(s);
        free_texts(j);
        out_of_memory();
        return 0;
    }
    *steps = s.data;
    *jobs = j.data;
    if (stepCount) *stepCount = s.count;
    if (jobCount) *jobCount = j.count;
    return 1;
}

char** GetStrings(char*** cursor) { return copy_words(cursor, nullptr, 0); }

char** GetStrings2(char*** cursor, int* count) { return copy_words(cursor, count, 0); }

char** GetHosts(char*** cursor, int adjust) { return copy_words(cursor, nullptr, adjust); }

char** GetHosts2(char*** cursor, int* count) { return copy_words(cursor, count, 1); }

int GetUserFormatList(char*** cursor, int* codes, int* count, int room, UserFormatLookup lookup) {
    if (count) *count = 0;
    if (at_end(cursor)) return -1;
    int rc = 0, stored = 0, taken = 0;
    bool bound_reported = false;
    char** p = *cursor;
    for (; *p && (*p)[0] == '%'; ++p, ++taken) {
        if (!codes || stored >= room) {
            // The caller's table is full: take the word, store nothing.
            if (!bound_reported) print_msg(cmdmsg::TooManyCategories, my_name(), room < 0 ? 0 : room);
            bound_reported = true;
            rc = -1;
            continue;
        }
        int code = lookup ? lookup(*p + 1) : -1;
        if (code < 0) {
            print_msg(cmdmsg::BadCategory, my_name());
            rc = -1;
        } else {
            for (int i = 0; i < stored; ++i) {
                if (codes[i] == code) {
                    print_msg(cmdmsg::DuplicateCategory, my_name());
                    rc = -1;
                    break;
                }
            }
        }
        codes[stored++] = code;
    }
    *cursor = p;
    if (count) *count = stored;
    return taken == 0 ? -1 : rc;
}
