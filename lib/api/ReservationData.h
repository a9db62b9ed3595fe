// The values of a returned reservation that the reservation listings read by number (qx_get_data 3800-3831).
#pragma once

class Element;

// The numbers; times are int64_t seconds since the epoch, texts malloc'd
// copies, text lists malloc'd NULL-terminated arrays, int lists malloc'd
// arrays (3829 ended by -1; 3821 and 3830 as long as their counts).
enum QxReservationData : int {
    QX_RES_ID = 3800, QX_RES_START_TIME, QX_RES_DURATION, QX_RES_MACHINES, QX_RES_STEPS, QX_RES_SHARED,
    QX_RES_REMOVE_ON_IDLE, QX_RES_STATUS, QX_RES_OWNER, QX_RES_GROUP, QX_RES_CREATION_TIME, QX_RES_MODIFIED_BY,
    QX_RES_MODIFY_TIME, QX_RES_USERS, QX_RES_GROUPS, QX_RES_ZB_CNODES, QX_RES_ZB_CONNECTION, QX_RES_ZB_SHAPE,
    QX_RES_ZB_BPS, QX_RES_ZB_PARTITION, QX_RES_EXPIRATION, QX_RES_CANCELED_OIDS, QX_RES_CANCELED_COUNT,
    QX_RES_RECURRENCE, QX_RES_TYPE, QX_RES_BINDING_METHOD, QX_RES_STEP_OIDS = 3829, QX_RES_STEP_OCCURRENCES,
    QX_RES_PROVISION,
};

// 0 with *value set; 1 when `object` is no reservation or `spec` none of
// these numbers; -1 when the value cannot be given (no memory).
int reservation_data(Element* object, int spec, void* value);
