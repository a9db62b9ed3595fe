// The administrators' requests to the central manager: a scheduling cycle now.
#pragma once

class QxError;

// Transaction 134: asks the central manager for a dispatch cycle. 0 when
// the request was sent and accepted; otherwise the negotiator's refusal
// (-4 its cycle timer runs, -7 the requester is no administrator) or a
// negative QxQueryError code when it could not be sent, with *error set
// (the caller explains and deletes it) when `error` is given.
int qx_run_scheduler(int version, QxError** error);
