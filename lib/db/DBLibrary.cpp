// Loading the ODBC driver manager and finding its calls.
#include "db/DBLibrary.h"

#if QX_HAVE_ODBC

#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "db/OdbcApi.h"

namespace {

std::mutex g_mu;   // guards the handle and the table
void* g_handle = nullptr;
DBLibrary::Api g_api{};

template <class F>
bool find(void* h, const char* name, F& slot) {
    void* f = ::dlsym(h, name);
    std::memcpy(&slot, &f, sizeof f);
    return f != nullptr;
}

}  // namespace

bool DBLibrary::init(const char* name, std::string* why) {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_handle != nullptr) return true;
    void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) h = ::dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        if (why) *why = ::dlerror();
        return false;
    }
    Api a{};
    const bool all = find(h, "SQLAllocHandle", a.AllocHandle) && find(h, "SQLFreeHandle", a.FreeHandle) &&
                     find(h, "SQLSetEnvAttr", a.SetEnvAttr) && find(h, "SQLSetConnectAttr", a.SetConnectAttr) &&
                     find(h, "SQLConnect", a.Connect) && find(h, "SQLDisconnect", a.Disconnect) &&
                     find(h, "SQLPrepare", a.Prepare) && find(h, "SQLBindParameter", a.BindParameter) &&
                     find(h, "SQLExecute", a.Execute) && find(h, "SQLExecDirect", a.ExecDirect) &&
                     find(h, "SQLFetch", a.Fetch) && find(h, "SQLNumResultCols", a.NumResultCols) &&
                     find(h, "SQLGetData", a.GetData) && find(h, "SQLEndTran", a.EndTran) &&
                     find(h, "SQLGetDiagRec", a.GetDiagRec);
    if (!all) {
        if (why) *why = std::string(name) + " lacks an ODBC call";
        ::dlclose(h);
        return false;
    }
    g_handle = h;
    g_api = a;
    return true;
}

void DBLibrary::release() {
    // The library itself stays loaded: the driver manager and its drivers
    // keep caches of their own that an unload would strand.
}

const DBLibrary::Api& DBLibrary::api() { return g_api; }

#else   // built without the ODBC headers

bool DBLibrary::init(const char*, std::string* why) {
    if (why) *why = "this build has no ODBC support (the ODBC headers were not installed)";
    return false;
}

void DBLibrary::release() {}

#endif
