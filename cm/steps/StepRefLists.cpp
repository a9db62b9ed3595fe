// The steps' and the jobs' reference lists.
#include "cm/base/RefList_impl.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"

template class RefList<cmStep>;
template class RefList<cmJob>;
