// Installs the negotiator's standard services with a test's changes for a scope, and the standard set again after it.
#pragma once

#include <utility>

#include "cm/base/Services.h"
#include "cm/process/cm.h"

class ServicesScope {
public:
    template <class Change>
    explicit ServicesScope(Change change) {
        Services s = Services::standard();
        change(s);
        Services::install(std::move(s));
    }
    ~ServicesScope() { Services::install(Services::standard()); }
    ServicesScope(const ServicesScope&) = delete;
    ServicesScope& operator=(const ServicesScope&) = delete;
};
