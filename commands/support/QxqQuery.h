// The job query qxq sends: its selections, wanted fields and the jobs that come back.
#pragma once

#include <vector>

#include "api/QxQuery.h"
#include "util/String.h"

class Job;

// One query object serves one pass; a pass that fails does not reuse it.
// The jobs returned belong to the query until freeObjs() or its end.
class QxqJobQuery {
public:
    virtual ~QxqJobQuery() = default;
    // Adds one selection (QxQueryFlag; the list is NULL-terminated, null for
    // "all"); 0 when accepted.
    virtual int setRequest(int flags, char** list) = 0;
    // Appends a field number to the request's wanted fields.
    virtual void wantField(int spec) = 0;
    // The first job (null when none) with the count and an error code
    // (QxQueryError), from a daemon of QxQueryDaemon.
    virtual Job* getObjs(int daemon, const char* host, int* count, int* err) = 0;
    virtual Job* nextObj() = 0;
    virtual void freeObjs() = 0;
    // Prints what the library has to report about the last failure.
    virtual void explainError() {}
    // The daemon refused the user's name, and the name it checked.
    virtual bool userValidationFailed() const { return false; }
    virtual string requestUser() const { return string(); }
};

// A query that records its request and answers with given jobs: the
// selections and fields as they were set, for tests and tools.
class QxqRecordedQuery : public QxqJobQuery {
public:
    struct Selection {
        int flags;
        std::vector<string> words;
    };
    // The jobs to answer with (one reference each is taken and given back)
    // and the error code of the answer.
    explicit QxqRecordedQuery(std::vector<Job*> jobs = {}, int err = 0);
    ~QxqRecordedQuery() override;

    int setRequest(int flags, char** list) override;
    void wantField(int spec) override { fields.push_back(spec); }
    Job* getObjs(int daemon, const char* host, int* count, int* err) override;
    Job* nextObj() override;
    void freeObjs() override {}

    std::vector<Selection> selections;
    std::vector<int> fields;
    int daemon = -1;
    string host;

private:
    std::vector<Job*> jobs_;
    int err_;
    size_t next_ = 0;
};
