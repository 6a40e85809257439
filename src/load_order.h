// The order in which the library's load-time initialisers run. Each is a
// function marked __attribute__((constructor(N))): lower N run first, and
// all of them before the initialisers of namespace-scope objects (0 to 100
// are the compiler's own). Whatever they make exists before any thread of
// the library's user can call into the library, so no fork finds it half
// made.
#pragma once

// The lock registry and its fork handler.
#define QUORVEL_LOAD_LOCKS 102
// The compute pool, whose fork hooks go into the lock registry.
#define QUORVEL_LOAD_POOL 103
// The exit handler (registered first as the library loads) and its fork hook.
#define QUORVEL_LOAD_EXIT 104
