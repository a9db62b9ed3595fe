// ODBC statements with bound text parameters, read back as text.
#include "db/DBConnection.h"

#include "db/DBLibrary.h"

#if QX_HAVE_ODBC

#include "db/OdbcApi.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Runs SQL over ODBC through the table of calls that DBLibrary fills, so connect() needs the
// library loaded first. connect() builds an environment and then a connection handle, and query()
// makes one statement on that connection for each call, binds the parameters, executes, and hands
// each row to the callback as text. exec() is query() without a callback, and begin() and end()
// switch automatic commit around a transaction. Failures pass through fail(), which leaves the
// driver's message in error_. Built without the ODBC headers, connect() only reports that and the
// statements return false.
bool ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// The driver manager and the SQLite driver keep what they read of the data
// source's definition for good; the leak checker is not told of it.
class OutsideAllocations {
public:
    OutsideAllocations() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~OutsideAllocations() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    // A copy would call __lsan_enable() twice for one __lsan_disable(), and the two must balance.
    OutsideAllocations(const OutsideAllocations&) = delete;
    OutsideAllocations& operator=(const OutsideAllocations&) = delete;
};

// ODBC takes its input text through non-const pointers. The result points into `s`, so the string
// must stay alive and unchanged for as long as the driver may read it; for a bound parameter that
// is until Execute.
SQLCHAR* text(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// A statement handle, freed at the end of its scope.
struct Statement {
    SQLHSTMT h = SQL_NULL_HSTMT;
    ~Statement() {
        if (h != SQL_NULL_HSTMT) DBLibrary::api().FreeHandle(SQL_HANDLE_STMT, h);
    }
};

}  // namespace

DBConnection::~DBConnection() { close(); }

// Returns false so that callers can write `return fail(...)`. `handle` must be the one the failed
// call worked on and must not be freed yet, because the driver's message is read from it; with a
// null handle `what` stands alone. The state is five characters and a zero byte.
bool DBConnection::fail(short type, void* handle, const char* what) {
    error_ = what;
    SQLCHAR state[6] = {0}, message[512] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (handle && ok(DBLibrary::api().GetDiagRec(type, handle, 1, state, &native, message, sizeof message, &len)))
        error_ += std::string(": ") + reinterpret_cast<char*>(message) + " (" + reinterpret_cast<char*>(state) + ")";
    return false;
}

bool DBConnection::connect(const std::string& dsn) {
    const DBLibrary::Api& a = DBLibrary::api();
    if (a.AllocHandle == nullptr) {
        error_ = "the ODBC library is not loaded";
        return false;
    }
    close();
    SQLHENV env = SQL_NULL_HENV;
    if (!ok(a.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return fail(0, nullptr, "no ODBC environment");
    // Kept in the member at once: the failure returns below leave the environment for close() to
    // free.
    env_ = env;
    // ODBC wants the version declared before a connection handle is allocated from the
    // environment.
    a.SetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!ok(a.AllocHandle(SQL_HANDLE_DBC, env, &dbc))) return fail(SQL_HANDLE_ENV, env, "no ODBC connection handle");
    SQLRETURN connected;
    {
        OutsideAllocations outside;
        connected = a.Connect(dbc, text(dsn), SQL_NTS, nullptr, 0, nullptr, 0);
    }
    if (!ok(connected)) {
        // The diagnostic is read before the handle is freed, since it goes with the handle.
        fail(SQL_HANDLE_DBC, dbc, ("cannot connect to the data source " + dsn).c_str());
        a.FreeHandle(SQL_HANDLE_DBC, dbc);
        return false;
    }
    // Set only after a successful connect, because close() disconnects whatever dbc_ holds and
    // connected() tests nothing else.
    dbc_ = dbc;
    return true;
}

// Goes from the inside out, as ODBC requires: disconnect, free the connection, free the
// environment. Both members end null, so a second call does nothing.
void DBConnection::close() {
    const DBLibrary::Api& a = DBLibrary::api();
    if (dbc_ && a.Disconnect) {
        a.Disconnect(dbc_);
        a.FreeHandle(SQL_HANDLE_DBC, dbc_);
    }
    if (env_ && a.FreeHandle) a.FreeHandle(SQL_HANDLE_ENV, env_);
    dbc_ = env_ = nullptr;
}

bool DBConnection::query(const std::string& sql, const std::vector<std::string>& params,
                         const std::function<void(const Row&)>& row) {
    const DBLibrary::Api& a = DBLibrary::api();
    if (dbc_ == nullptr) {
        error_ = "not connected";
        return false;
    }
    Statement st;
    if (!ok(a.AllocHandle(SQL_HANDLE_STMT, dbc_, &st.h))) return fail(SQL_HANDLE_DBC, dbc_, "no statement handle");
    if (!ok(a.Prepare(st.h, text(sql), SQL_NTS))) return fail(SQL_HANDLE_STMT, st.h, "the statement does not prepare");
    // Sized once before the loop: the driver keeps the address of each element until Execute, and
    // a growing vector would move them.
    std::vector<SQLLEN> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        lengths[i] = static_cast<SQLLEN>(params[i].size());
        // An empty value is declared one character wide but bound with length 0, so it arrives as
        // an empty string; "abc" gets width 3 and length 3.
        const SQLULEN column = params[i].empty() ? 1 : params[i].size();
        if (!ok(a.BindParameter(st.h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                column, 0, text(params[i]), lengths[i], &lengths[i])))
            return fail(SQL_HANDLE_STMT, st.h, "a parameter does not bind");
    }
    const SQLRETURN r = a.Execute(st.h);
    // ODBC 3 answers SQL_NO_DATA when an update or delete touched no row, which counts as success
    // here.
    if (r == SQL_NO_DATA) return true;
    if (!ok(r)) return fail(SQL_HANDLE_STMT, st.h, "the statement failed");
    SQLSMALLINT columns = 0;
    a.NumResultCols(st.h, &columns);
    if (columns == 0 || !row) return true;
    for (SQLRETURN f; ok(f = a.Fetch(st.h));) {
        Row values(static_cast<size_t>(columns));
        for (SQLSMALLINT c = 1; c <= columns; ++c) {
            std::string& v = values[static_cast<size_t>(c - 1)];
            char buf[1024];
            SQLLEN got = 0;
            // Reads a long value in pieces. `got` is what remained before the call, so a value of
            // 2500 bytes gives 2500, 1477 and 454, of which 1023, 1023 and 454 are appended; the
            // last byte of a full buffer is the terminator. SQL_SUCCESS marks the final piece.
            for (SQLRETURN g; ok(g = a.GetData(st.h, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &got));) {
                if (got == SQL_NULL_DATA) break;
                const size_t n = got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof buf) ? sizeof buf - 1
                                                                                               : static_cast<size_t>(got);
                v.append(buf, n);
                if (g == SQL_SUCCESS) break;
            }
        }
        row(values);
    }
    return true;
}

bool DBConnection::exec(const std::string& sql, const std::vector<std::string>& params) {
    return query(sql, params, nullptr);
}

bool DBConnection::begin() {
    if (dbc_ == nullptr) return false;
    if (!ok(DBLibrary::api().SetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF),
                                            0)))
        return fail(SQL_HANDLE_DBC, dbc_, "a transaction cannot begin");
    return true;
}

// The failure is recorded before automatic commit is switched back on, because the next call on
// the handle replaces its diagnostics.
bool DBConnection::end(bool commit) {
    if (dbc_ == nullptr) return false;
    const DBLibrary::Api& a = DBLibrary::api();
    const bool done = ok(a.EndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK));
    if (!done) fail(SQL_HANDLE_DBC, dbc_, commit ? "the commit failed" : "the roll-back failed");
    a.SetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    return done;
}

bool DBConnection::commit() { return end(true); }
bool DBConnection::rollback() { return end(false); }

#else   // built without the ODBC headers: nothing connects

DBConnection::~DBConnection() = default;
bool DBConnection::connect(const std::string&) {
    error_ = "this build has no ODBC support";
    return false;
}
void DBConnection::close() {}
bool DBConnection::exec(const std::string&, const std::vector<std::string>&) { return false; }
bool DBConnection::query(const std::string&, const std::vector<std::string>&, const std::function<void(const Row&)>&) {
    return false;
}
bool DBConnection::begin() { return false; }
bool DBConnection::commit() { return false; }
bool DBConnection::rollback() { return false; }

#endif

// The inner scope destroys the connection before the library is released, and error() is copied
// into `why` while the connection still exists. When `work` itself returns false, `why` is left as
// it was.
bool DBConnection::with(const std::string& dsn, std::string& why, const std::function<bool(DBConnection&)>& work) {
    if (!DBLibrary::init("libodbc.so", &why)) {
        why = "the ODBC library cannot be loaded: " + why;
        return false;
    }
    bool ok = false;
    {
        DBConnection c;
        if (!c.connect(dsn))
            why = c.error();
        else
            ok = work(c);
    }
    DBLibrary::release();
    return ok;
}
