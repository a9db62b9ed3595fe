// The binding messages of steps and the bind updates to their schedds.
#pragma once

#include "util/String.h"

class cmReservation;
class cmStep;

// Tells the step's schedd its reservation id and binding method (126).
void sendJobBindInfo(cmStep* step);
// The message of a bound or binding step whose reservation (or occurrence)
// is not active yet; none for an active one.
void setStepBindMessage(string id, cmStep* step, cmReservation* reservation);
