// Machine tests shared by the two schedulers: image size against the machine's memory.
#pragma once

#include "util/String.h"

class cmMachine;
class cmStep;

namespace placement {

// Empty when the machine can hold the step's image, else the reason.
// `clamp_swap_alone`: whether a negative swap space counts as 0 when swap
// space alone is compared (the default scheduler's reading).
string image_refusal(cmStep* step, cmMachine* m, bool clamp_swap_alone);

}  // namespace placement
