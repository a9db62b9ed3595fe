// Readable names of C++ types, for the signature labels of template members.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

// "TaskAllocation" for TaskAllocation; computed once per type.
template <class T>
const std::string& qx_type_label() {
    static const std::string name = [] {
        int status = 0;
        char* d = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
        std::string s = (status == 0 && d) ? d : typeid(T).name();
        std::free(d);
        return s;
    }();
    return name;
}
