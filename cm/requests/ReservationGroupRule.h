// Which groups an owner may name in a reservation.
#pragma once

#include "util/String.h"

// Whether `owner` may name `group` in a reservation: the owner's default
// group (No_Group when the owner's stanza gives none) or a configured
// group stanza. The make and change requests share it so a group one
// accepts is never refused by the other.
bool owner_may_use_group(const string& owner, const string& group, const char* fn);
