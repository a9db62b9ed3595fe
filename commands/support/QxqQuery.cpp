// The recorded job query of qxq.
#include "support/QxqQuery.h"

#include "job/step/Job.h"

namespace {
const char* const kLabel = "QxqRecordedQuery";
}

QxqRecordedQuery::QxqRecordedQuery(std::vector<Job*> jobs, int err) : jobs_(std::move(jobs)), err_(err) {
    for (Job* j : jobs_) j->get_ref(kLabel);
}

QxqRecordedQuery::~QxqRecordedQuery() {
    for (Job* j : jobs_) j->rel_ref(kLabel);
}

int QxqRecordedQuery::setRequest(int flags, char** list) {
    Selection s{flags, {}};
    for (char** p = list; p && *p; ++p) s.words.emplace_back(*p);
    selections.push_back(std::move(s));
    return 0;
}

Job* QxqRecordedQuery::getObjs(int d, const char* h, int* count, int* err) {
    daemon = d;
    host = h ? h : "";
    *count = static_cast<int>(jobs_.size());
    *err = jobs_.empty() ? err_ : 0;
    next_ = 1;
    return jobs_.empty() ? nullptr : jobs_[0];
}

Job* QxqRecordedQuery::nextObj() { return next_ < jobs_.size() ? jobs_[next_++] : nullptr; }
