// The registry that makes an empty context of a type number, for decoders.
#pragma once

class Context;

// Allocators are registered at start-up and looked up by decoders on any
// thread; the registry's own short lock guards the table.
class ContextFactory {
public:
    using Allocator = Context* (*)();

    // Registers `alloc` for sub-type `type`; returns the allocator it replaces
    // (null when none). A null `alloc` removes the registration.
    Allocator add_context_allocator(int type, Allocator alloc);
    // A new, empty context of `type` (reference count 0), or null when no
    // allocator is registered or the allocator gives none.
    Context* allocate(int type) const;
    bool has_allocator(int type) const;
};

// The process's one factory.
ContextFactory& context_factory();
