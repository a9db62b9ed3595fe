// The ODBC driver manager, loaded when first needed: the calls the configuration database makes.
#pragma once

#include <string>

// Loaded by name with dlopen, so that programs that never reach a database
// run where no ODBC package is installed. init() may be called again; once
// loaded the library stays for the process's life (release() unloads
// nothing: the driver manager and its drivers keep caches of their own).
class DBLibrary {
public:
    struct Api;   // db/OdbcApi.h

    // The driver manager under `name` ("libodbc.so"), else its run-time
    // soname; false, with the loader's reason, when neither loads.
    // Always false in a build made without the ODBC headers.
    static bool init(const char* name, std::string* why = nullptr);
    static void release();
    // Valid once init() has succeeded.
    static const Api& api();
};
