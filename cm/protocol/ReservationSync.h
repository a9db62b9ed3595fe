// The reservation exchange with a schedd (131 and 132): its list merged into the registry by the conflict rules, the negotiator's newer copies sent back.
#pragma once

#include <ctime>
#include <vector>

#include "stream/TransAction.h"
#include "util/String.h"

class Machine;
class QxStream;
class Reservation;
class cmReservation;

// On a stream past the transaction header: the schedd's reservations up to
// its ending integer and the end of its record, merged; then the answer
// list and the end marker -1, without ending the record. 1 when everything
// was received and sent; a receive failure merges nothing.
int syncReservations(QxStream& stream, string& scheddName);

// Takes "Update Queues" for write. Registers the received reservations it
// does not know unless they have ended or lose a conflict (those get a
// remove order), and cancels the registered ones they win against. On
// return `received` holds the answer list instead, each with a reference for
// the caller: the negotiator's copies that are newer, and those of this
// schedd that it did not send. The received references are released.
void process_reservations(std::vector<Reservation*>& received, string& scheddName);

// Whether `received`, which the negotiator does not know, may stay beside
// the registered `existing`: true when they do not conflict, or when
// `received` wins (then `existing` is appended to `conflicts` with a
// reference, for the caller to cancel); false when it must go.
bool recover_reservation(Reservation* received, cmReservation* existing, std::vector<cmReservation*>& conflicts);

// 1 when the resources of `a` at its start `ta` and of `b` at `tb` share a
// machine or a Torrix base partition, 0 when not, -1 when `a` reserves a
// partition but has none for the occurrence at `ta`.
int overlap_resource(Reservation* a, time_t ta, Reservation* b, time_t tb);

// 132 from a schedd of this cluster (a daemon credential from a machine
// whose stanza runs a schedd); from anybody else it is refused and logged
// before anything is read, and nothing changes.
class ReservationSyncInboundTransaction : public InboundTransAction {
public:
    ReservationSyncInboundTransaction(QxStream& s, Machine* peer);
    void do_command() override;
};
