// Helpers of the request tests: run one user request in process and read its answer as a client would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/TestCluster.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "job/cluster/CmdParms.h"
#include "job/machine/QxMachine.h"
#include "job/step/Job.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace request_test {

// The connection's user: a name (empty: no identity at all).
inline PeerIdentity identity_of(const char* user) {
    PeerIdentity id;
    id.user = user ? user : "";
    id.uid = 1000;
    id.address = "127.0.0.1";
    return id;
}

// Makes `admins` the administrators of the process's settings.
inline void set_admins(std::vector<const char*> admins) {
    DaemonSettings s = *DaemonSettings::current();
    s.administrators.clear();
    for (const char* a : admins) s.administrators.push_back(a);
    DaemonSettings::install(s);
}

// The request record a client sends: the parameters and the record end.
inline std::vector<uint8_t> encode_parms(QueryParms& p) {
    MemoryFileDesc out;
    QxStream s(&out);
    s.encode();
    EXPECT_TRUE(Element::route_encode(s, &p));
    EXPECT_TRUE(s.endofrecord(1));
    return out.output();
}

// What came back: the objects up to the ending integer.
struct Answer {
    std::vector<Element*> objects;
    int ending = -1;         // -1: no ending integer arrived
    bool empty = true;       // nothing at all was written
    int status = -1;         // the handler's status word

    ~Answer() {
        for (Element* e : objects) Element::dispose(e);
    }
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    std::vector<Job*> jobs() const {
        std::vector<Job*> v;
        for (Element* e : objects)
            if (auto* j = dynamic_cast<Job*>(e)) v.push_back(j);
        return v;
    }
    // "job:step,step job:step" in answer order.
    std::string shape() const {
        std::string out;
        for (Job* j : jobs()) {
            if (!out.empty()) out += " ";
            out += j->id.c_str();
            out += ":";
            UiLink<Step>* c = nullptr;
            bool first = true;
            for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c)) {
                std::string id = s->id.c_str();
                out += (first ? "" : ",") + id.substr(id.rfind('.') + 1);
                first = false;
            }
        }
        return out;
    }
    std::vector<std::string> machines() const {
        std::vector<std::string> v;
        for (Element* e : objects)
            if (auto* m = dynamic_cast<QxMachine*>(e)) v.push_back(m->name().c_str());
        return v;
    }
};

inline void read_answer(const std::vector<uint8_t>& bytes, Answer& a) {
    a.empty = bytes.empty();
    if (bytes.empty()) return;
    MemoryFileDesc in(bytes);
    QxStream s(&in);
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            ADD_FAILURE() << "the answer does not decode";
            return;
        }
        if (e == nullptr) continue;
        if (e->type() == QX_INTEGER) {
            e->to_int(a.ending);
            Element::dispose(e);
            return;
        }
        a.objects.push_back(e);
    }
}

// Runs handler H on `request` as transaction `number` for the connection
// identity `id` (null: none) and reads what it wrote into `a`.
template <class H>
void run(const std::vector<uint8_t>& request, int number, const PeerIdentity* id, Answer& a,
         Machine* peer = nullptr) {
    MemoryFileDesc conn(request);
    QxStream s(&conn);
    s.route_flag = number;
    H h(s, peer);
    h.argument = const_cast<PeerIdentity*>(id);
    h.do_command();
    a.status = h.status;
    read_answer(conn.output(), a);
}

}  // namespace request_test
