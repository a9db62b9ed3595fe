// One connection to a database by its data source name: statements with bound parameters, rows, transactions.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Needs DBLibrary::init() to hold while it lives. Every value a statement
// uses is a bound parameter ("?"), never part of its text. Not for use by
// two threads at once.
class DBConnection {
public:
    using Row = std::vector<std::string>;

    DBConnection() = default;
    ~DBConnection();
    DBConnection(const DBConnection&) = delete;
    DBConnection& operator=(const DBConnection&) = delete;

    // The data source is named as a whole argument: its text selects
    // nothing else of the connection.
    bool connect(const std::string& dsn);
    void close();
    bool connected() const { return dbc_ != nullptr; }

    bool exec(const std::string& sql, const std::vector<std::string>& params = {});
    // Calls `row` for every row of the result (SQL NULL as "").
    bool query(const std::string& sql, const std::vector<std::string>& params, const std::function<void(const Row&)>& row);

    // Automatic commit off until commit() or rollback().
    bool begin();
    bool commit();
    bool rollback();

    // The driver's account of the last failure.
    const std::string& error() const { return error_; }

    // Loads the driver manager, connects to `dsn` and runs `work` on the
    // connection, which closes after it; the library's hold is given back.
    // False with `why` when the library or the connection fails, else what
    // `work` answered.
    static bool with(const std::string& dsn, std::string& why, const std::function<bool(DBConnection&)>& work);

private:
    bool fail(short type, void* handle, const char* what);
    bool end(bool commit);

    void* env_ = nullptr;
    void* dbc_ = nullptr;
    std::string error_;
};
