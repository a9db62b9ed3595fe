// The configuration database requests of the administrator's command: store the files, show and change keywords.
#pragma once

#include <string>
#include <vector>

class QxError;

// operation 0: `items` are configuration files, checked by building them,
// then stored in the database the master configuration file names
// (QuorxDB), replacing what it held; 1: `items` are "keyword=value" changes
// for each of `hosts` (null: "default"); 2: `items` are keywords, and each
// host's "host:keyword=value" goes into `results` (see
// ConfigDatabase::lookup for the value's forms).
// 0 when done; -11 the master file names no database, -10 the ODBC library
// cannot be loaded, -2 no connection, -4 a database operation failed, -3
// the configuration has errors, -1 a bad request; *error then explains
// (the caller explains and deletes it).
int qx_config(int version, int operation, const std::vector<std::string>& items, std::vector<std::string>* results,
              const std::vector<std::string>* hosts, QxError** error);
