// Sending a job to a query client with only some of its steps.
#pragma once

#include "stream/Vector.h"
#include "util/String.h"

class Job;
class QxStream;

// Writes the job's element form as Element::route_encode would, except that
// its step list carries only the steps whose ids are in `selected` (null:
// every step), in job order. Each step is written under its read lock, as
// the model's list routing does. Caller holds the job's step-list lock for
// read. 1 when everything went out.
int route_job_steps(QxStream& s, Job* job, const Vector<string>* selected);
