// Context allocators by type number.
#include "stream/ContextFactory.h"

#include <map>
#include <mutex>

namespace {

// Keeps one process-wide table from type numbers to allocator functions, with each access under
// this mutex. Both are function-local statics, built on first use, so registration also works from
// another file's static initialisers.
std::mutex& table_lock() {
    static std::mutex m;
    return m;
}

std::map<int, ContextFactory::Allocator>& table() {
    static std::map<int, ContextFactory::Allocator> t;
    return t;
}

}  // namespace

ContextFactory::Allocator ContextFactory::add_context_allocator(int type, Allocator alloc) {
    std::lock_guard<std::mutex> g(table_lock());
    auto it = table().find(type);
    Allocator previous = it == table().end() ? nullptr : it->second;
    if (alloc)
        table()[type] = alloc;
    else if (it != table().end())
        table().erase(it);
    return previous;
}

Context* ContextFactory::allocate(int type) const {
    Allocator alloc = nullptr;
    {
        std::lock_guard<std::mutex> g(table_lock());
        auto it = table().find(type);
        if (it != table().end()) alloc = it->second;
    }
    // Runs after the lock is released: the mutex is not recursive, so an allocator that used the
    // registry would otherwise block on itself.
    return alloc ? alloc() : nullptr;
}

bool ContextFactory::has_allocator(int type) const {
    std::lock_guard<std::mutex> g(table_lock());
    return table().count(type) != 0;
}

ContextFactory& context_factory() {
    static ContextFactory f;
    return f;
}
