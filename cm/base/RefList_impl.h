// RefList: the one place the negotiator's reference lists take and give back their references; the folder of each listed type instantiates it.
#pragma once

#include <utility>

#include "cm/base/RefList.h"

template <class T>
RefList<T>::RefList() = default;

template <class T>
RefList<T>::~RefList() {
    clear();
}

template <class T>
RefList<T>::RefList(RefList&&) noexcept = default;

template <class T>
RefList<T>& RefList<T>::operator=(RefList&& o) noexcept {
    if (this != &o) {
        clear();
        refs_ = std::move(o.refs_);
    }
    return *this;
}

template <class T>
void RefList<T>::keep(T* obj, const char* label) {
    refs_.emplace_back(obj, label);
}

template <class T>
void RefList<T>::push(Ref<T>&& obj) {
    refs_.push_back(std::move(obj));
}

template <class T>
Ref<T> RefList<T>::take(int i) {
    return std::move(refs_[static_cast<std::size_t>(i)]);
}

template <class T>
void RefList<T>::give_back(int i, const char* label) {
    refs_[static_cast<std::size_t>(i)].reset(label);
}

template <class T>
void RefList<T>::drop_last(const char* label) {
    // Out of the list first: the release may delete the object.
    Ref<T> last = std::move(refs_.back());
    refs_.pop_back();
    last.reset(label);
}

template <class T>
void RefList<T>::give_back_all(const char* label) {
    for (Ref<T>& r : refs_) r.reset(label);
    refs_.clear();
}

template <class T>
void RefList<T>::hand_over(RefList& to) {
    for (Ref<T>& r : refs_)
        if (r) to.refs_.push_back(std::move(r));
    refs_.clear();
}

template <class T>
void RefList<T>::clear() {
    for (Ref<T>& r : refs_) r.reset();
    refs_.clear();
}
