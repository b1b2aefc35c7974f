// Variable environments: creation, definition with bucket growth,
// assignment through the parent chain, module exports and release up the
// chain of held parents.
#include "core/environment.h"

#include <cstdlib>

#include "core/alloc.h"
#include "core/error.h"
#include "core/log.h"
#include "core/namespace.h"
#include "core/object.h"
#include "core/property_map.h"

namespace kestro {

Environment* GlobalEnvironment = nullptr;
Environment* g_current_namespace = nullptr;

namespace {

// Stores value in an existing entry, taking over the caller's reference.
// The old value is released after the new one is in place.
inline void ReplaceEntryValue(EnvironmentEntry* e, Value value) {
  Value old = e->value;
  if (old == value) {
    ReleaseValue(value);  // the entry already owns one
    return;
  }
  e->value = value;
  ReleaseValue(old);
}

// Doubles the bucket array, moving every node to its new bucket. When the
// bigger array cannot be allocated the environment keeps its buckets (the
// allocator has raised).
void GrowBuckets(Environment* env) {
  const uint32_t old_count = env->bucket_count;
  const uint32_t new_count = old_count * 2;
  auto** fresh = static_cast<EnvironmentEntry**>(AllocArray(sizeof(EnvironmentEntry*), new_count));
  if (!fresh) return;
  const uint32_t mask = new_count - 1;
  EnvironmentEntry** old = env->buckets;
  for (uint32_t i = 0; i < old_count; i++) {
    EnvironmentEntry* e = old[i];
    while (e) {
      EnvironmentEntry* next = e->next;
      EnvironmentEntry** head = &fresh[e->hash & mask];
      e->next = *head;
      *head = e;
      e = next;
    }
  }
  if (old != env->inline_buckets) std::free(old);
  env->buckets = fresh;
  env->bucket_count = new_count;
}

}  // namespace

Environment* NewEnvironment() {
  auto* env = static_cast<Environment*>(AllocZeroed(sizeof(Environment)));
  if (!env) return nullptr;
  env->buckets = env->inline_buckets;
  env->bucket_count = ENVIRONMENT_INLINE_BUCKETS;
  env->ref_count = 1;
  return env;
}

Environment* NewChildEnvironment(Environment* parent) {
  Environment* env = NewEnvironment();
  if (!env) return nullptr;
  env->parent = parent;
  if (parent && (parent->captured || parent->counted)) {
    parent->ref_count++;
    env->holds_parent = 1;
  }
  return env;
}

void ClearEnvironment(Environment* env) {
  if (!env) return;
  for (uint32_t i = 0; i < env->bucket_count; i++) {
    // Unlink the list before releasing: a release may reach code that
    // reads this environment.
    EnvironmentEntry* e = env->buckets[i];
    env->buckets[i] = nullptr;
    while (e) {
      EnvironmentEntry* next = e->next;
      env->count--;
      ReleaseValue(e->value);
      std::free(e);
      e = next;
    }
  }
}

void ReleaseEnvironment(Environment* env) {
  while (env) {
    if (--env->ref_count > 0) return;
    Environment* parent = env->holds_parent ? env->parent : nullptr;
    ClearEnvironment(env);
    MapFree(env->exports);
    env->exports = nullptr;
    if (env->buckets != env->inline_buckets) std::free(env->buckets);
    std::free(env);
    env = parent;
  }
}

Value LookupOuterVariable(const Environment* env, uint64_t hash) {
  for (env = env->parent; env; env = env->parent) {
    EnvironmentEntry* e = FindEnvironmentEntry(env, hash);
    if (e) return e->value;
  }
  return NilValue();
}

bool IsEnvironmentAncestor(const Environment* a, const Environment* b) {
  if (!a || !b) return false;
  for (; a; a = a->parent) {
    if (a == b) return true;
  }
  return false;
}

void DefineVariable(Environment* env, uint64_t hash, Value value) {
  if (!env) {
    ReleaseValue(value);
    return;
  }
  EnvironmentEntry* found = FindEnvironmentEntry(env, hash);
  if (found) {
    ReplaceEntryValue(found, value);
    return;
  }
  if (env->count >= MAX_ITEMS) {
    ReleaseValue(value);
    RaiseError(ERR_SIZE_LIMIT);
    return;
  }
  // The check uses the count before this insertion.
  if (uint64_t(env->bucket_count) * 3 < uint64_t(env->count) * 4) GrowBuckets(env);
  auto* node = static_cast<EnvironmentEntry*>(AllocZeroed(sizeof(EnvironmentEntry)));
  if (!node) {
    ReleaseValue(value);
    return;
  }
  node->hash = hash;
  node->value = value;
  EnvironmentEntry** head = &env->buckets[hash & (env->bucket_count - 1)];
  node->next = *head;
  *head = node;
  env->count++;
}

int AssignVariable(Environment* env, uint64_t hash, Value value) {
  for (Environment* e = env; e; e = e->parent) {
    EnvironmentEntry* found = FindEnvironmentEntry(e, hash);
    if (found) {
      ReplaceEntryValue(found, value);
      return 1;
    }
  }
  LogWarning("Attempt to set undefined variable with hash %llX\n", static_cast<unsigned long long>(hash));
  ReleaseValue(value);
  return 0;
}

void SetModuleExport(Environment* env, Value key, Value value) {
  if (!IsHeapValue(key)) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return;
  }
  if (!IsString(key) || !env) {
    ReleaseValue(key);
    RaiseError(ERR_INVALID_ARGUMENTS);
    return;
  }
  if (!env->exports) {
    env->exports = MapNew();
    if (!env->exports) {  // OutOfMemory pending
      ReleaseValue(key);
      return;
    }
  }
  const uint64_t hash = ValueKey(key);
  const bool existed = MapFindEntry(env->exports, hash) != nullptr;
  RetainValue(value);
  MapSet(env->exports, key, hash, value, 1);
  if (!existed && !MapFindEntry(env->exports, hash)) {
    // Refused (the entry limit, or no memory to grow): the references
    // stayed with us.
    ReleaseValue(value);
    ReleaseValue(key);
  }
}

}  // namespace kestro
