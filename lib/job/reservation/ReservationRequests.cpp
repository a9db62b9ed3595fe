// The reservation requests of the commands: field tables.
#include "job/reservation/ReservationRequests.h"

#include "stream/QxTypes.h"

// Gives the four reservation requests their type numbers and their field tables. Each sub_type()
// returns the constant from QxTypes.h that tells one request from another, and each fields() ties
// a member to a numeric id from the class's Spec enum and to a text name. The tables hold no
// request data, so all objects of a class share one. A member missing from its table is not part
// of what fields() describes.
int QxMakeReservationParms::sub_type() const { return QX_MAKE_RESERVATION_PARMS; }
int QxChangeReservationParms::sub_type() const { return QX_CHANGE_RESERVATION_PARMS; }
int QxRemoveReservationParms::sub_type() const { return QX_REMOVE_RESERVATION_PARMS; }
int QxBindParms::sub_type() const { return QX_BIND_PARMS; }

// The ids count up from kStartTime = 102001 in Spec order, so kMode is 102008 and kMachineType
// 102020. An enumerator inserted before kMode would make it 102009 and shift all later ids too; a
// new one belongs at the end.
model::Fields<QxMakeReservationParms> QxMakeReservationParms::fields() {
    using P = QxMakeReservationParms;
    // Static, so the array is built once, on the first call, and outlives it; the returned Fields
    // can refer to it without dangling.
    static const model::Field<P> k[] = {
        model::value<&P::start_time>(kStartTime, "StartTime"),
        model::value<&P::duration>(kDuration, "Duration"),
        model::value<&P::data_type>(kDataType, "DataType"),
        model::value<&P::number_of_zb_cnodes>(kZbCnodes, "NumberOfZbCnodes"),
        model::value<&P::number_of_nodes>(kNodes, "NumberOfNodes"),
        model::value<&P::node_list>(kNodeList, "NodeList"),
        model::value<&P::job_step>(kJobStep, "JobStep"),
        model::value<&P::mode>(kMode, "Mode"),
        model::value<&P::users>(kUsers, "Users"),
        model::value<&P::groups>(kGroups, "Groups"),
        model::value<&P::qx_group>(kQxGroup, "QxGroup"),
        model::value<&P::submit_host>(kSubmitHost, "SubmitHost"),
        model::value<&P::expiration>(kExpiration, "Expiration"),
        model::value<&P::recurrence>(kRecurrence, "Recurrence"),
        model::value<&P::reservation_number>(kReservationNumber, "ReservationNumber"),
        model::value<&P::schedd_host>(kScheddHost, "ScheddHost"),
        model::value<&P::isQXadmin>(kIsAdmin, "IsQXadmin"),
        model::value<&P::owner>(kOwner, "Owner"),
        model::value<&P::provision_flag>(kProvision, "ProvisionFlag"),
        model::value<&P::machine_type>(kMachineType, "MachineType"),
    };
    return k;
}

// Codes and their values are separate fields: users_code 12 with a user_list of two names asks to
// add those two, while -1 leaves the users as they are whatever the list holds. Expiration has no
// code; its own 0 means keep.
model::Fields<QxChangeReservationParms> QxChangeReservationParms::fields() {
    using P = QxChangeReservationParms;
    // Of the flags here only first_occurrence takes the pair 0, 1. Shared and remove_on_idle start
    // at -1 for "unchanged", a value outside that pair.
    static const model::Field<P> k[] = {
        model::value<&P::reservation_id>(kReservationId, "ReservationId"),
        model::value<&P::start_code>(kStartCode, "StartCode"),
        model::value<&P::start_value>(kStartValue, "StartValue"),
        model::value<&P::duration_code>(kDurationCode, "DurationCode"),
        model::value<&P::duration_value>(kDurationValue, "DurationValue"),
        model::value<&P::node_code>(kNodeCode, "NodeCode"),
        model::value<&P::number_of_nodes>(kNodes, "NumberOfNodes"),
        model::value<&P::number_of_zb_cnodes>(kZbCnodes, "NumberOfZbCnodes"),
        model::value<&P::node_list>(kNodeList, "NodeList"),
        model::value<&P::job_step>(kJobStep, "JobStep"),
        model::value<&P::shared>(kShared, "Shared"),
        model::value<&P::remove_on_idle>(kRemoveOnIdle, "RemoveOnIdle"),
        model::value<&P::users_code>(kUsersCode, "UsersCode"),
        model::value<&P::user_list>(kUsers, "UserList"),
        model::value<&P::groups_code>(kGroupsCode, "GroupsCode"),
        model::value<&P::group_list>(kGroups, "GroupList"),
        model::value<&P::group_code>(kGroupCode, "GroupCode"),
        model::value<&P::group>(kGroup, "Group"),
        model::value<&P::owner_code>(kOwnerCode, "OwnerCode"),
        model::value<&P::owner>(kOwner, "Owner"),
        model::value<&P::expiration>(kExpiration, "Expiration"),
        model::value<&P::binding_method>(kBindingMethod, "BindingMethod"),
        model::value<&P::first_occurrence, 0, 1>(kFirstOccurrence, "FirstOccurrence"),
        model::value<&P::recurrence>(kRecurrence, "Recurrence"),
        model::value<&P::job_command_file>(kJobCommandFile, "JobCommandFile"),
    };
    return k;
}

model::Fields<QxRemoveReservationParms> QxRemoveReservationParms::fields() {
    using P = QxRemoveReservationParms;
    // The ids run from 102201 to 102207, clear of the change request's 102101 to 102125.
    static const model::Field<P> k[] = {
        model::value<&P::reservation_ids>(kIds, "ReservationIds"),
        model::value<&P::users>(kUsers, "Users"),
        model::value<&P::groups>(kGroups, "Groups"),
        model::value<&P::hosts>(kHosts, "Hosts"),
        model::value<&P::base_partitions>(kBasePartitions, "BasePartitions"),
        model::value<&P::begin_time>(kBegin, "BeginTime"),
        model::value<&P::end_time>(kEnd, "EndTime"),
    };
    return k;
}

model::Fields<QxBindParms> QxBindParms::fields() {
    using P = QxBindParms;
    // The pair 0, 8 spans the binding methods 0, 4 and 8; a method numbered higher would need it
    // widened. Here 0 means the reservation's default, whereas a change request marks an untouched
    // method with -1.
    static const model::Field<P> k[] = {
        model::value<&P::jobs>(kJobs, "Jobs"),
        model::value<&P::steps>(kSteps, "Steps"),
        model::value<&P::reservation_id>(kReservationId, "ReservationId"),
        model::value<&P::unbind, 0, 1>(kUnbind, "Unbind"),
        model::value<&P::binding_method, 0, 8>(kBindingMethod, "BindingMethod"),
    };
    return k;
}
