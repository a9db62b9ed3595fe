// A NULL-terminated word array for the list readers, with words the test can inspect afterwards.
#pragma once

#include <string>
#include <vector>

class ListArgv {
public:
    explicit ListArgv(const std::vector<std::string>& words) : store_(words) {
        for (std::string& w : store_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    ListArgv(const ListArgv&) = delete;
    ListArgv& operator=(const ListArgv&) = delete;

    char** begin() { return ptrs_.data(); }
    // The index of `cursor` in the array.
    int at(char** cursor) const { return static_cast<int>(cursor - ptrs_.data()); }
    const char* word(int i) const { return ptrs_[static_cast<size_t>(i)]; }

private:
    std::vector<std::string> store_;
    std::vector<char*> ptrs_;
};
