// Which groups an owner may name in a reservation.
#include "cm/requests/ReservationGroupRule.h"

#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "util/CString.h"

// Takes the default group from the owner's user stanza, with No_Group standing in for a missing
// stanza, field or value. A configured group passes for whichever owner asks; membership is not
// looked at.
bool owner_may_use_group(const string& owner, const string& group, const char* fn) {
    string own("No_Group");
    if (StanzaRef u = QxConfig::find_stanza(owner.c_str(), static_cast<int>(StanzaKind::User), fn))
        if (u->has_field("default_group") && !u->get_string("default_group").empty()) own = u->get_string("default_group");
    if (strcmpx(own.c_str(), group.c_str()) == 0) return true;
    return static_cast<bool>(QxConfig::find_stanza(group.c_str(), static_cast<int>(StanzaKind::Group), fn));
}
