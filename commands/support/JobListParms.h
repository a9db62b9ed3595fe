// The wire form of the job-list requests (38 Prio, 39 Remove, 40 Hold, 41 OrderUser, 42 OrderJob).
#pragma once

#include <string>
#include <vector>

#include "job/cluster/CmdParms.h"

// A job-list request travels as one QueryParms element after the
// connection's opening:
//   query_kind    the transaction number the record was made for
//   command_type  the request's type code: hold 0 user, 1 system, 2 release,
//                 3 release of bit 0x2; priority 0 absolute, 1 relative;
//                 favour 0 favour, 1 unfavour; cancel 0, or kForceCancel
//                 for qxcancel -f (the steps placed on the machines of
//                 `hosts`, an administrator's clean-up)
//   int1          the priority value (signed)
//   int2          the hold request's originator code
//   user_name     the requester as the command names it (the central
//                 manager acts for the connection's user)
//   name          a cancel's message text
//   users, hosts, steps ("host.jobid.stepid"), jobs ("host.jobid")
// The answer is one int: 0 accepted, -1 refused.
struct JobListParms {
    static constexpr int kForceCancel = 1;
    int number = 0;
    int type = 0;
    int value = 0;
    int originator = 0;
    std::string requester;
    std::string message;
    std::vector<std::string> users, hosts, steps, jobs;

    // A new record with one reference for the caller.
    QueryParms* to_record() const {
        auto* p = new QueryParms(type);
        p->get_ref("JobListParms::to_record");
        p->query_kind = number;
        p->int1 = value;
        p->int2 = originator;
        p->user_name = requester.c_str();
        p->name = message.c_str();
        auto fill = [](Vector<string>& to, const std::vector<std::string>& from) {
            for (const std::string& s : from) to.insert(string(s.c_str()));
        };
        fill(p->users, users);
        fill(p->hosts, hosts);
        fill(p->steps, steps);
        fill(p->jobs, jobs);
        return p;
    }

    // Reads a decoded record; false when it was made for another transaction.
    bool from_record(const QueryParms& p, int expected_number) {
        if (p.query_kind != expected_number) return false;
        number = p.query_kind;
        type = p.command_type;
        value = p.int1;
        originator = p.int2;
        requester = p.user_name.c_str();
        message = p.name.c_str();
        auto take = [](std::vector<std::string>& to, const Vector<string>& from) {
            to.clear();
            for (int i = 0; i < from.size(); ++i) to.emplace_back(from[i].c_str());
        };
        take(users, p.users);
        take(hosts, p.hosts);
        take(steps, p.steps);
        take(jobs, p.jobs);
        return true;
    }
};
