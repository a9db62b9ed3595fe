// The step store: one record of the step's tagged form per step id.
#include "job/step/JobQueue.h"

#include "job/step/Step.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

// Saves steps as encoded bytes in memory under their step id and decodes them back into a step
// given by the caller. Encoding and decoding run outside the mutex, which guards only the map.
// Both directions set the same route flag, so a record is read in the form it was written.
bool JobQueue::store(Step* step) {
    if (!step) return false;
    MemoryFileDesc fd;
    QxStream s(&fd);
    s.encode();
    s.route_flag = Step::kUnlockedRouteFlag;
    if (!Element::route_encode(s, step) || !s.endofrecord(TRUE)) return false;
    std::lock_guard<std::mutex> g(lock_);
    // Reached only after a complete encode, so a failed store leaves the earlier record in place.
    records_[step->id] = fd.output();
    return true;
}

int JobQueue::fetch(Step* step) {
    if (!step) return 0;
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = records_.find(step->id);
        if (it == records_.end()) return 0;
        // Copied so that the lock can be released before decoding; a store or remove meanwhile
        // does not touch these bytes.
        bytes = it->second;
    }
    MemoryFileDesc fd(std::move(bytes));
    QxStream s(&fd);
    s.decode();
    s.route_flag = Step::kUnlockedRouteFlag;
    Element* e = step;
    return Element::route_decode(s, e);
}

bool JobQueue::contains(const string& id) const {
    std::lock_guard<std::mutex> g(lock_);
    return records_.count(id) != 0;
}

void JobQueue::remove(const string& id) {
    std::lock_guard<std::mutex> g(lock_);
    records_.erase(id);
}

int JobQueue::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(records_.size());
}
