// HeldMachines: the one place a walk's list of machines takes and gives back its references.
#include "cm/machines/HeldMachines.h"

#include <utility>

#include "cm/machines/cmMachine.h"

HeldMachines::HeldMachines() = default;
HeldMachines::~HeldMachines() { clear(); }
HeldMachines::HeldMachines(HeldMachines&&) noexcept = default;

HeldMachines& HeldMachines::operator=(HeldMachines&& o) noexcept {
    if (this != &o) {
        clear();
        refs_ = std::move(o.refs_);
    }
    return *this;
}

void HeldMachines::push(Ref<cmMachine>&& m) { refs_.push_back(std::move(m)); }

Ref<cmMachine> HeldMachines::take(std::size_t i) { return std::move(refs_[i]); }

void HeldMachines::clear() {
    for (Ref<cmMachine>& r : refs_) r.reset();
    refs_.clear();
}
