// qxq's job query on the runtime's QxQueryJobs.
#include "support/QxqCmQuery.h"

#include "api/QxQuery.h"
#include "api/QxError.h"

namespace {

// Adapts the runtime's QxQueryJobs to the QxqJobQuery interface by forwarding calls to the one
// query object it owns, clearing the count and error outputs before a fetch and handing the stored
// error to qx_error when the caller wants it explained.
class CmQuery : public QxqJobQuery {
public:
    int setRequest(int flags, char** list) override { return q_.setRequest(flags, list, 0, 0); }
    void wantField(int spec) override { q_.parms().numbers.insert(spec); }
    Job* getObjs(int daemon, const char* host, int* count, int* err) override {
        *count = 0;
        *err = 0;
        return q_.getObjs(daemon, host, count, err);
    }
    Job* nextObj() override { return q_.nextObj(); }
    void freeObjs() override { q_.freeObjs(); }
    void explainError() override {
        QxError* e = q_.takeError();
        qx_error(&e, 1);
    }

private:
    QxQueryJobs q_;
};

}  // namespace

std::unique_ptr<QxqJobQuery> qxq_cm_query() { return std::make_unique<CmQuery>(); }
