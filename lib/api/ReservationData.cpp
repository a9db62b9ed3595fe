// The values of a returned reservation by number.
#include "api/ReservationData.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "job/reservation/Reservation.h"
#include "util/CString.h"

namespace {

int put_text(void* value, const string& text) {
    char* c = strdupx(text.c_str());
    if (c == nullptr) return -1;
    *static_cast<char**>(value) = c;
    return 0;
}

int put_texts(void* value, const std::vector<string>& texts) {
    auto** a = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (a == nullptr) return -1;
    for (size_t i = 0; i < texts.size(); ++i) a[i] = strdupx(texts[i].c_str());
    *static_cast<char***>(value) = a;
    return 0;
}

int put_ints(void* value, const std::vector<int>& ints) {
    auto* a = static_cast<int*>(std::calloc(ints.size() + 1, sizeof(int)));
    if (a == nullptr) return -1;
    for (size_t i = 0; i < ints.size(); ++i) a[i] = ints[i];
    *static_cast<int**>(value) = a;
    return 0;
}

std::vector<string> of(const Vector<string>& v) {
    std::vector<string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

int put_int(void* value, int v) {
    *static_cast<int*>(value) = v;
    return 0;
}

int put_time(void* value, int64_t v) {
    *static_cast<int64_t*>(value) = v;
    return 0;
}

}  // namespace

int reservation_data(Element* object, int spec, void* value) {
    auto* r = dynamic_cast<Reservation*>(object);
    if (r == nullptr || spec < QX_RES_ID || spec > QX_RES_PROVISION) return 1;
    switch (spec) {
    case QX_RES_ID: return put_text(value, r->reservation_id);
    case QX_RES_START_TIME: return put_time(value, r->start_time);
    case QX_RES_DURATION: return put_int(value, r->duration / 60);
    case QX_RES_MACHINES: return put_texts(value, of(r->reserved_nodes));
    case QX_RES_STEPS: {
        std::vector<string> steps;
        for (int i = 0; i < r->bound_steps.size(); ++i) steps.push_back(r->bound_steps[i].first);
        return put_texts(value, steps);
    }
    case QX_RES_SHARED: return put_int(value, (r->mode & Reservation::SHARED) != 0);
    case QX_RES_REMOVE_ON_IDLE: return put_int(value, (r->mode & Reservation::REMOVE_ON_IDLE) != 0);
    case QX_RES_STATUS: return put_int(value, r->state);
    case QX_RES_OWNER: return put_text(value, r->owner);
    case QX_RES_GROUP: return put_text(value, r->group);
    case QX_RES_CREATION_TIME: return put_time(value, r->creation_time);
    case QX_RES_MODIFIED_BY: return put_text(value, r->last_modified_by);
    case QX_RES_MODIFY_TIME: return put_time(value, r->modification_time);
    case QX_RES_USERS: return put_texts(value, of(r->users));
    case QX_RES_GROUPS: return put_texts(value, of(r->groups));
    // The Torrix partition stays with the negotiator (it is not routed):
    // a listing shows none.
    case QX_RES_ZB_CNODES: return put_int(value, 0);
    case QX_RES_ZB_CONNECTION: return put_int(value, 2);
    case QX_RES_ZB_SHAPE: return put_ints(value, {0, 0, 0});
    case QX_RES_ZB_BPS: return put_texts(value, {});
    case QX_RES_ZB_PARTITION: return put_text(value, "");
    case QX_RES_EXPIRATION: return put_time(value, r->expiration);
    case QX_RES_CANCELED_OIDS: {
        std::vector<int> v;
        for (int i = 0; i < r->interrupted_occurrences.size(); ++i) v.push_back(r->interrupted_occurrences[i]);
        return put_ints(value, v);
    }
    case QX_RES_CANCELED_COUNT: return put_int(value, r->interrupted_occurrences.size());
    case QX_RES_RECURRENCE: return put_text(value, r->schedule.text());
    case QX_RES_TYPE: return put_int(value, r->reservation_type);
    case QX_RES_BINDING_METHOD: return put_int(value, r->mode & (Reservation::FIRM_BINDING | Reservation::SOFT_BINDING));
    case QX_RES_STEP_OIDS:
    case QX_RES_STEP_OCCURRENCES: {
        std::vector<int> v;
        for (int i = 0; i < r->bound_steps.size(); ++i) v.push_back(r->bound_steps[i].second);
        if (spec == QX_RES_STEP_OIDS) v.push_back(-1);
        return put_ints(value, v);
    }
    case QX_RES_PROVISION: return put_int(value, r->provision ? 1 : 0);
    default: return 1;
    }
}
