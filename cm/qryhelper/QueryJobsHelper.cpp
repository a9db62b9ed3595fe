// The query helper's job query: pass 0 takes the negotiator's hand-off, pass 1 answers the client on its own thread.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cm/machines/cmMachine.h"
#include "cm/requests/QueryJobs.h"
#include "daemon/CommandDriver.h"
#include "daemon/FdPassing.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "thread/Thread.h"

namespace {

const char* const kLabel = "virtual void QueryJobs::do_command()";
constexpr unsigned kAnswerFragment = 1u << 16;

// The answering thread: runs the transaction to its end, then gives up the
// thread's reference, which destroys it and closes the client.
void answer_thread(void* arg) {
    auto* t = static_cast<QueryJobs*>(arg);
    drive_execute(*t);
    t->rel_ref_traced(kLabel);
}

}  // namespace

void QueryJobs::do_command() {
    dprintfx(0, D2_TRANSACTION, "@@@ QueryJobs\n");
    dprintfx(D_ALWAYS, 0, "Enter QueryJobs::do_command for QRYHELPER, pass = %d.\n", pass);
    if (pass == 0) {
        receive_hand_off();
        return;
    }
    dprintfx(D_ALWAYS, 0, "QueryJobs on fd %d: answering for %s.\n", client_fd(),
             client_identity.user.empty() ? "(none)" : client_identity.user.c_str());
    answer_query();
    delete parms;
    parms = nullptr;
}

void QueryJobs::receive_hand_off() {
    // The parameters and the client machine's name share one record.
    receive_parms(false);
    string machine_name;
    if (stream == nullptr || !stream->route(machine_name) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "QueryJobs::do_command cannot receive remote machine name. errno = %d.\n", errno);
        delete parms;
        parms = nullptr;
        status = 0;
        return;
    }
    Ref<Machine> held = machine_name.empty() ? Ref<Machine>() : cmMachine::get(machine_name, kLabel);

    stream->encode();
    int one = 1;
    bool acked = stream->route(one) != 0;
    acked = acked && stream->endofrecord(1);
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    if (!acked) {
        dprintfx(D_ALWAYS, 0, "QueryJobs::do_command send ack failed. errno = %d.\n", errno);
        delete parms;
        parms = nullptr;
        status = 0;
        return;
    }

    int fd = -1;
    char check[2] = {'a', 'a'};
    if (FdPassing::receive(stream->get_fd(), &fd, check) != 0) {
        dprintfx(D_ALWAYS, 0, "QueryJobs: Can't receive open fd. errno = %d\n", errno);
        delete parms;
        parms = nullptr;
        status = 0;
        return;
    }
    if (check[0] != 0 || check[1] != 0) {
        dprintfx(D_ALWAYS, 0, "QueryJobs: error receiveing fd. Check data is invalid.\n");
        // The descriptor arrived all the same: this process owns it now.
        ::close(fd);
        delete parms;
        parms = nullptr;
        status = 0;
        return;
    }
    dprintfx(D_QUEUES, 0, "QueryJobs: Received fd %d\n", fd);

    // The answering transaction owns the descriptor, its stream, the
    // parameters and the machine reference from here on.
    auto* desc = new FileDesc(fd);
    // Answers of many jobs go out in large fragments: fewer writes.
    auto* cs = new QxStream(desc, kAnswerFragment);
    cs->route_flag = stream->route_flag;
    Machine* machine = held.release();
    auto* answer = new QueryJobs(*cs, machine);
    answer->pass = 1;
    answer->client_desc = desc;
    answer->client_stream = cs;
    answer->client_machine = Ref<Machine>::adopt(machine, "virtual QueryJobs::~QueryJobs()");
    answer->parms = parms;
    parms = nullptr;
    answer->client_identity.user = answer->parms->user_name;
    answer->client_identity.machine = machine;
    answer->client_identity.configured_machine = machine != nullptr && machine->configured();
    answer->argument = &answer->client_identity;
    answer->get_ref_traced(kLabel);

    string name = string::format("QueryJobs on fd %d", fd);
    int rc = Thread::start(Thread::default_attrs, answer_thread, answer, 0, name.c_str());
    if (rc < 0) {
        if (rc != -99)
            dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 111, "%1$s: 2539-481 Cannot start new TransAction thread. rc = %2$d\n",
                     dprintf_command(), rc);
        // No thread will answer: the client's connection is closed unanswered.
        answer->rel_ref_traced(kLabel);
        status = 0;
    }
}
