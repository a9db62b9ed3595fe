// The root of everything a thread can wait for and a timer can post.
#pragma once

class SynchronizationEvent {
public:
    SynchronizationEvent() = default;
    SynchronizationEvent(const SynchronizationEvent&) = delete;
    SynchronizationEvent& operator=(const SynchronizationEvent&) = delete;
    virtual ~SynchronizationEvent() = default;
    // What a post means for the subclass; a timer calls this when it expires.
    virtual void post_ready() = 0;
};
