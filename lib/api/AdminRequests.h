// The commands' modify and fair-share calls: transaction 35 with its reply arrays, 154 and 155.
#pragma once

#include <string>
#include <vector>

class QxError;
class QxFairShareParms;
class QxModifyParms;

// What the central manager answered a modify request: 0 accepted, or -1
// with one refusal code per entry and the step (or user or group) each is
// about, and the catalogue texts that explain them.
struct ModifyReply {
    int answer = 0;
    std::vector<int> codes;
    std::vector<std::string> steps;
    std::vector<std::string> messages;
};

// Sends the record as transaction 35 to the central manager on `host` (null:
// the first configured) and reads the reply. 0 when the request was sent
// and answered (the answer in `reply`); otherwise a negative QxQueryError
// code with *error set (the caller explains and deletes it) when `error` is given.
int qx_modify_request(QxModifyParms& parms, const char* host, ModifyReply& reply, QxError** error);

// A fair-share order (155): the same result, its one-int answer in *answer.
int qx_fair_share_request(QxFairShareParms& parms, int* answer, QxError** error);

// The fair-share table as the central manager shows it (154).
struct FairShareTable {
    int result = 0;   // entries, or the negative code of a refusal
    int current_time = 0;
    int total_shares = 0;
    int interval = 0;   // hours
    std::vector<std::string> names;
    std::vector<int> types;   // 0 user, 1 group
    std::vector<int> allocated, used, used_zb;
};

// Asks for every entry (`users` and `groups` empty) or for the named users
// and groups; 0 with `table` filled (its result may be a refusal), else a
// negative QxQueryError code with *error as above.
int qx_fair_share_query(const std::vector<std::string>& users, const std::vector<std::string>& groups,
                        FairShareTable& table, QxError** error);
