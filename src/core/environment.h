// Variable environments: the global variables of one scope (the VM's root
// scope, a context namespace, a module's globals, a closure's captures),
// keyed by NameHash in chained buckets, linked to their enclosing scope.
// A context namespace is counted: the functions made in it and its child
// environments hold a reference on it, so they may outlive the context.
//
// Each variable is one EnvironmentEntry node at the head of its bucket's
// singly linked list; an entry owns one reference to its value. A new
// environment has 8 buckets inside the record itself and doubles them when
// an insertion finds count x 4 above bucket_count x 3. A lookup walks the
// parent chain to the root; a miss at the root gives nil. Children of an
// environment marked captured hold a reference on it, so a closure made
// inside a closure keeps the outer one's variables alive.
//
// A hit allocates nothing; the bucket search is inline here for callers
// that walk scopes themselves. VM thread only.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

struct PropertyMap;

inline constexpr uint32_t ENVIRONMENT_INLINE_BUCKETS = 8;

struct EnvironmentEntry {
  uint64_t hash;  // the variable's NameHash
  Value value;    // owned
  EnvironmentEntry* next;
};
static_assert(sizeof(EnvironmentEntry) == 24);

struct Environment {
  EnvironmentEntry** buckets;  // inline_buckets until the first growth
  uint32_t bucket_count;       // a power of two
  uint32_t count;
  Environment* parent;         // enclosing scope; null for a root
  PropertyMap* exports;        // a module's export map; null until the first export
  int32_t ref_count;
  uint8_t captured;            // closures capture it: children hold a reference on it
  uint8_t holds_parent;        // this environment holds a reference on its parent
  uint8_t counted;             // a context namespace: functions and children made in it hold a reference
  EnvironmentEntry* inline_buckets[ENVIRONMENT_INLINE_BUCKETS];
};

// The VM's root scope (built-in globals); set by VM start-up, null before.
extern Environment* GlobalEnvironment;

// A root environment with ref_count 1, or null when the accounted
// allocation fails (its error pending).
Environment* NewEnvironment();
// A new environment whose parent is `parent` (may be null). When the
// parent is marked captured or counted the child takes a reference on it
// and sets holds_parent.
Environment* NewChildEnvironment(Environment* parent);
// Drops one reference. At 0 the entries (releasing their values), the
// bucket array and the record are freed, the export map freed with MapFree
// (its keys and values belong to the module value and are released there),
// and a parent the environment held is released in turn.
void ReleaseEnvironment(Environment* env);
// Releases every variable of env (the lists are unlinked first, so code a
// release runs finds the environment empty); the record stays.
void ClearEnvironment(Environment* env);
// True when b is a or one of a's ancestors; false when either is null.
bool IsEnvironmentAncestor(const Environment* a, const Environment* b);

// The value of the hash (borrowed) in env or its ancestors; nil when
// absent. A null env means the GlobalEnvironment; nil when there is none.
// A hit in env itself is the inline probe; the ancestors are searched out
// of line.
inline Value LookupVariable(Environment* env, uint64_t hash);
// LookupVariable's search of env's ancestors, env itself not holding it.
Value LookupOuterVariable(const Environment* env, uint64_t hash);
// Defines or replaces the variable in this environment only, taking over
// the caller's reference. Storing the value already stored keeps it (the
// extra reference is dropped). At MAX_ITEMS variables SizeLimit (10) is
// raised; when the node cannot be allocated OutOfMemory is pending; the
// value is released and nothing stored in both cases.
void DefineVariable(Environment* env, uint64_t hash, Value value);
// Replaces a variable found in env or its ancestors (where it was found)
// and returns 1. Otherwise logs the warning "Attempt to set undefined
// variable with hash %llX", releases the value and returns 0; a null env
// finds nothing. Takes over the caller's reference either way.
int AssignVariable(Environment* env, uint64_t hash, Value value);
// Stores a retained copy of value in the export map (made on first use)
// under a string key, whose reference the map takes over; a replaced
// export's old value and key are released. A key that is missing or an
// immediate raises InvalidArguments (3); a heap key of another type is
// released first, then the same error is raised. The caller keeps its own
// reference to value.
void SetModuleExport(Environment* env, Value key, Value value);

// ---- Inline -----------------------------------------------------------------
// The entry of a hash in this environment only, or null.
inline EnvironmentEntry* FindEnvironmentEntry(const Environment* env, uint64_t hash) {
  EnvironmentEntry* e = env->buckets[hash & (env->bucket_count - 1)];
  while (e && e->hash != hash) e = e->next;
  return e;
}

inline Value LookupVariable(Environment* env, uint64_t hash) {
  if (!env) env = GlobalEnvironment;
  if (!env) return NilValue();
  if (EnvironmentEntry* e = FindEnvironmentEntry(env, hash)) return e->value;
  return LookupOuterVariable(env, hash);
}

// The value of the hash (borrowed) in env alone; the zero word when absent
// or for a null env.
inline Value LookupLocalVariable(const Environment* env, uint64_t hash) {
  if (!env) return VALUE_NONE;
  EnvironmentEntry* e = FindEnvironmentEntry(env, hash);
  return e ? e->value : VALUE_NONE;
}

}  // namespace kestro
