// The steps' side of Torrix partitions: the references steps and
// placements hold, the end of a step's use, and the base-partition data
// of the requirements expression.
#pragma once

#include <memory>

#include "cm/base/Services.h"

std::unique_ptr<services::Partitions> torrix_partition_services();
