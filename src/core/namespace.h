// The current namespace: the environment that global lookups start from,
// switched by the interpreter with the running frame.
#pragma once

namespace kestro {

struct Environment;

// Null while no namespace is current (lookups then use the global
// environment).
extern Environment* g_current_namespace;

}  // namespace kestro
