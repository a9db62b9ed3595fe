// Run policies and run classes: field tables.
#include "job/machine/RunPolicy.h"

// Builds the field tables that tie each member of a run class and a run policy to its number and
// name, and looks up a policy's class by name.
model::Fields<QxRunclass> QxRunclass::fields() {
    using R = QxRunclass;
    static const model::Field<R> k[] = {
        model::value<&R::name>(kName, "Name"),
        model::value<&R::max>(kMax, "Max"),
        model::value<&R::flags>(kFlags, "Flags"),
        model::value<&R::used, 0>(kUsed, "Used"),
        model::value<&R::steps>(kSteps, "Steps"),
    };
    return k;
}

// The name must match exactly, case included, unlike the lookup in QxResourceList. The first match
// wins, and the pointer refers to an entry the policy still owns.
QxRunclass* QxRunpolicy::runclass(const char* n) const {
    UiLink<QxRunclass>* c = nullptr;
    for (QxRunclass* r = runclasses.next(c); r; r = runclasses.next(c))
        if (r->name == n) return r;
    return nullptr;
}

model::Fields<QxRunpolicy> QxRunpolicy::fields() {
    using P = QxRunpolicy;
    // The numbers count on from kMachineMode, 27101, to kRunclasses, 27110; a name put in the
    // middle of the enum would shift all later ones.
    static const model::Field<P> k[] = {
        model::value<&P::machine_mode>(kMachineMode, "MachineMode"),
        model::value<&P::start_expr>(kStart, "Start"),
        model::value<&P::suspend_expr>(kSuspend, "Suspend"),
        model::value<&P::continue_expr>(kContinue, "Continue"),
        model::value<&P::vacate_expr>(kVacate, "Vacate"),
        model::value<&P::kill_expr>(kKill, "Kill"),
        model::value<&P::max_starters>(kMaxStarters, "MaxStarters"),
        model::value<&P::prestarted_starters, 0>(kPrestartedStarters, "PrestartedStarters"),
        model::value<&P::max_dstg_starters>(kMaxDstgStarters, "MaxDstgStarters"),
        model::list<&P::runclasses>(kRunclasses, "Runclasses"),
    };
    return k;
}
