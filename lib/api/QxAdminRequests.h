// The administrators' requests to the central manager: a scheduling cycle now, a step started.
#pragma once

class QxError;
class StartParms;

// Transaction 134: asks the central manager for a dispatch cycle. 0 when
// the request was sent and accepted; otherwise the negotiator's refusal
// (-4 its cycle timer runs, -7 the requester is no administrator) or a
// negative QxQueryError code when it could not be sent, with *error set
// (the caller explains and deletes it) when `error` is given.
int qx_run_scheduler(int version, QxError** error);

// Transaction 84: asks the central manager, run by the API scheduler, to
// start the step of `parms` on the machines it names. 0 when started;
// otherwise the negotiator's refusal code (-7 the requester is no
// administrator, -14 another scheduler runs, ...) or a negative
// QxQueryError code when it could not be sent, with *error set as above.
int qx_start_step(int version, StartParms& parms, QxError** error);
