// Running the job-list requests in process: a record in, the answer out, as the requester the test names.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestCluster.h"
#include "commands/support/JobListParms.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "log/Printer.h"
#include "stream/Element.h"
#include "stream/ArrayElement.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

// What a request answered: nothing (the connection just ends) or one int,
// for cancel, hold and preempt followed by the ids acted on nothing.
struct JobListReply {
    bool answered = false;
    int value = 0;
    std::vector<std::string> missed;
    int status = 0;
    std::string log;
};

// The administrator of these tests; everyone else is an ordinary user.
inline constexpr const char* kAdmin = "admin";

// A TestCluster whose configuration names kAdmin as its administrator.
class JobListCluster : public TestCluster {
public:
    explicit JobListCluster(const std::string& extra = "") : TestCluster(extra) {
        DaemonSettings s = *DaemonSettings::current();
        s.administrators = {kAdmin};
        DaemonSettings::install(s);
    }

    // Runs handler CMD over the record of `p` for the authenticated `user`.
    template <class CMD>
    static JobListReply run(const JobListParms& p, const char* user) {
        MemoryFileDesc encoded;
        {
            QueryParms* rec = p.to_record();
            QxStream s(&encoded);
            s.encode();
            EXPECT_TRUE(Element::route_encode(s, rec));
            EXPECT_TRUE(s.endofrecord(1));
            rec->rel_ref("JobListParms::to_record");
        }
        MemoryFileDesc io(encoded.output());
        QxStream s(&io);
        PeerIdentity id;
        id.user = user;
        JobListReply r;
        {
            ScopedLogCapture cap(D_ALWAYS | D_QUEUES | D_LOCKING, D2_TRANSACTION);
            CMD* t = new CMD(s, nullptr);
            t->get_ref(nullptr);
            t->argument = &id;
            t->do_command();
            r.status = t->status;
            t->rel_ref(nullptr);
            r.log = cap.text().c_str();
        }
        MemoryFileDesc back(io.output());
        QxStream in(&back);
        in.decode();
        int v = 0;
        if (!io.output().empty() && in.route(v)) {
            r.answered = true;
            r.value = v;
            Element* e = nullptr;
            if (Element::route_decode(in, e) && e != nullptr)
                if (auto* a = dynamic_cast<ArrayElement*>(e))
                    for (int i = 0; i < a->strings.size(); ++i) r.missed.emplace_back(a->strings[i].c_str());
            if (e) Element::dispose(e);
        }
        return r;
    }

    // A request record of transaction `number`.
    static JobListParms parms(int number, int type = 0) {
        JobListParms p;
        p.number = number;
        p.type = type;
        return p;
    }

    // How many of the recorded transactions numbered `number` are about `step`.
    static int sent_for(int number, const char* step) {
        int n = 0;
        for (const SentTransaction& t : sent()) {
            auto* st = dynamic_cast<OutboundStepTransAction*>(t.t);
            if (t.number == number && st && st->stepId() == step) ++n;
        }
        return n;
    }
};

inline bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }
