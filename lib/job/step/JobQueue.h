// JobQueue: the store of routed steps that a step saves itself to and reads itself back from.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "util/String.h"

class Step;

// Keeps the tagged form of each stored step by step id. Thread-safe.
class JobQueue {
public:
    // Replaces the stored form of the step; false when it cannot be encoded.
    bool store(Step* step);
    // Decodes the stored form of the step's id into the step; 0 when none
    // is stored or it does not decode (the step then keeps what was read).
    int fetch(Step* step);
    bool contains(const string& id) const;
    void remove(const string& id);
    int size() const;

private:
    mutable std::mutex lock_;
    std::map<string, std::vector<uint8_t>> records_;
};
