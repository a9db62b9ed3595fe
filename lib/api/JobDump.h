// JobDump: the diagnostic listing of a parsed job that qxsubmit -P prints.
#pragma once

#include <ostream>

#include "job/step/Job.h"
#include "job/step/Step.h"

// One labelled line per field of the job and everything it holds, each line
// flushed as it is written. Reads the model only; a null record prints its
// header, a null address and the header again. Codes outside a name table
// print as "UNKNOWN(code)". Every operation returns 0.
class JobDump {
public:
    explicit JobDump(std::ostream& out) : out_(out) {}

    // Also opens the catalogue "quorx.cat" on the default printer under the
    // name "qxparse", as the listing's first act.
    int print_job(Job* job);
    int print_credential(Credential* c);
    int print_environment(Job* job);
    int print_steplist(StepList* list);
    int print_step(Step* step);
    int print_adapter_requirements(const AdapterReq* a);
    int print_stepvars(StepVars* v);
    int print_node(Node* n);
    int print_task(Task* t);
    int print_taskvars(TaskVars* v);

private:
    void line(const char* label, const char* value);
    void line(const char* label, const string& value) { line(label, value.c_str()); }
    void line(const char* label, long long value);
    void line(const char* label, const void* address);
    void yes_no(const char* label, bool value);
    void time_line(const char* label, int when);
    void limit(const char* label, const QxLimit& l);
    void print_envref(EnvRef* r);

    std::ostream& out_;
};

// The listing on standard output, one record per call.
int print_job(Job* job);
int print_credential(Credential* c);
int print_environment(Job* job);
int print_steplist(StepList* list);
int print_step(Step* step);
int print_adapter_requirements(const AdapterReq* a);
int print_stepvars(StepVars* v);
int print_node(Node* n);
int print_task(Task* t);
int print_taskvars(TaskVars* v);
