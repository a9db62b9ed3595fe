// Sends one control request to the master of this machine, as an administrator's command would:
//   master_ctl_client CODE [MACHINE [CLASS...]]   (MACHINE "-": none named)
// Prints "answer N" and exits 0 when answered, 2 when nothing was answered.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/ApiProcess.h"
#include "api/QxError.h"
#include "api/QxRequest.h"
#include "job/cluster/CtlParms.h"
#include "job/model/ModelFactory.h"
#include "stream/TransactionNumbers.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    register_model_allocators();
    ApiProcess::create(1);
    CtlParms* p = new CtlParms(0);
    p->get_ref("ctl_client");
    p->command = std::atoi(argv[1]);
    if (argc > 2 && std::string(argv[2]) != "-") p->name = argv[2];
    for (int i = 3; i < argc; ++i) p->classes.insert(string(argv[i]));
    int answer = 0;
    QxError* error = nullptr;
    int rc = qx_daemon_request(kControl, *p, nullptr, DaemonKind::Master, &answer, &error);
    p->rel_ref("ctl_client");
    if (rc != 0) {
        std::printf("no answer: %s\n", error ? error->text().c_str() : "?");
        return 2;
    }
    std::printf("answer %d\n", answer);
    return 0;
}
