// The model's context allocators: how decoders build jobs, steps, machines and their parts.
#pragma once

// Registers one allocator per model sub-type with the process's context
// factory, makes Machine::_allocFcn build a QxMachine and
// QxClusterConfig::_allocFcn a QxCluster (the process's cluster object)
// when no program hook is installed yet, and names the model's field
// numbers for messages. Call it before the first configuration is
// installed, or the cluster object made then is a plain QxClusterConfig.
// Idempotent and thread-safe; every program that decodes model objects
// calls it once at start-up. Step::_allocFcn and the other hooks are
// consulted at each allocation, so a program may install its own before or
// after this call.
void register_model_allocators();
