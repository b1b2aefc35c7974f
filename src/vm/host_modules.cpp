// The host-module registry: registration with its name, count, descriptor
// and hash-collision rules, the records built from the host's descriptors,
// lookups by name and by 32-bit name hash, freeing, and the exported
// KestroRegisterModule.
#include "vm/host_modules.h"

#include <cstdlib>
#include <cstring>

#include <cstdio>

#include "core/alloc.h"
#include "core/error.h"
#include "core/hash.h"
#include "vm/embedding.h"

namespace kestro {

// Host modules are checked, copied into records of their own and kept on one linked list that all
// lookups walk. RegisterHostModule finishes its checks before it allocates and links a module only
// when it is complete, so the lookups need not handle partial ones. Names and their 32-bit hashes
// are both kept unique, which lets a hash alone identify a module, or a function within one.
// KestroRegisterModule is the exported entry and turns the internal status into a public code.
// Records stay valid until FreeHostModules.
bool g_vm_initialised = false;

namespace {

// Newest module first; the count below changes together with this list.
HostModule* g_host_modules = nullptr;
uint32_t g_host_module_count = 0;

// Different names can share these 32 bits, which is why registration refuses a hash already in
// use.
inline uint32_t LowHash(const char* name) { return static_cast<uint32_t>(HashName(name)); }

// A type mask the host left at 0 accepts every type instead of none.
inline uint32_t AnyWhenZero(uint32_t mask) { return mask ? mask : TYPE_ANY; }

// Also used for a module whose allocations partly failed, so the name array is tested before it is
// indexed. The names go before the array that holds them.
void FreeHostModule(HostModule* m) {
  if (m->function_names) {
    for (uint32_t i = 0; i < m->count; i++) std::free(m->function_names[i]);
  }
  std::free(m->function_names);
  std::free(m->function_hashes);
  std::free(m->signatures);
  std::free(m->records);
  std::free(m->name);
  std::free(m);
}

// The checks of one descriptor against itself and the ones before it.
int CheckDescriptor(const KestroModuleFunction* fns, int i, const uint32_t* hashes) {
  // Needs hashes[i] filled in already. Equal names also have equal hashes, so the names are
  // compared first; a hash match after that means two different names, reported as a collision.
  const KestroModuleFunction& f = fns[i];
  if (!f.name || !f.name[0] || !f.function || f.required > MAX_HOST_FUNCTION_ARGS ||
      f.required + f.optional > MAX_HOST_FUNCTION_ARGS)
    return HOST_MODULE_INVALID;
  for (int j = 0; j < i; j++) {
    if (std::strcmp(fns[j].name, f.name) == 0) return HOST_MODULE_TAKEN;
    if (hashes[j] == hashes[i]) return HOST_MODULE_COLLISION;
  }
  return HOST_MODULE_OK;
}

}  // namespace

int RegisterHostModule(const char* name, const KestroModuleFunction* fns, int count) {
  // The upper bound on count also keeps the hashes array below within its size.
  if (!name || !name[0] || !fns || count < 1 || count > MAX_HOST_MODULE_FUNCTIONS) return HOST_MODULE_INVALID;
  if (FindHostModule(name) || FindModuleIndex(name) >= 0) return HOST_MODULE_TAKEN;
  const uint32_t name_hash = LowHash(name);
  if (FindHostModuleByHash(name_hash)) return HOST_MODULE_COLLISION;

  // The function hashes, checked as they are taken.
  uint32_t hashes[MAX_HOST_MODULE_FUNCTIONS];
  for (int i = 0; i < count; i++) {
    // A missing or empty name gets 0 without being hashed; CheckDescriptor then refuses it.
    hashes[i] = fns[i].name && fns[i].name[0] ? LowHash(fns[i].name) : 0;
    const int status = CheckDescriptor(fns, i, hashes);
    if (status != HOST_MODULE_OK) return status;
  }

  HostModule* m = static_cast<HostModule*>(AllocZeroed(sizeof(HostModule)));
  if (!m) return HOST_MODULE_INVALID;
  const uint64_t n = static_cast<uint64_t>(count);
  m->count = static_cast<uint32_t>(count);
  m->name_hash = name_hash;
  m->name = DupString(name);
  m->records = static_cast<BuiltinDef*>(AllocArray(sizeof(BuiltinDef), n));
  m->function_names = static_cast<char**>(AllocArray(sizeof(char*), n));
  m->function_hashes = static_cast<uint32_t*>(AllocArray(sizeof(uint32_t), n));
  m->signatures = static_cast<TypeSignature*>(AllocArray(sizeof(TypeSignature), n));
  // One failed allocation or name copy ends the filling, and the whole module is freed below.
  bool complete = m->name && m->records && m->function_names && m->function_hashes && m->signatures;
  for (uint32_t i = 0; complete && i < m->count; i++) {
    const KestroModuleFunction& f = fns[i];
    m->function_names[i] = DupString(f.name);
    if (!m->function_names[i]) complete = false;
    m->function_hashes[i] = hashes[i];
    TypeSignature& s = m->signatures[i];
    s.result = AnyWhenZero(f.result_type);
    for (int a = 0; a < SIGNATURE_ARGS; a++) s.args[a] = AnyWhenZero(f.arg_types[a]);
    s.method_flags = 0;
    // The host can set only the flag bits inside HOST_RECORD_FLAG_MASK. The record points into the
    // module's signatures array, so that array must neither move nor be freed before the records.
    m->records[i] = BuiltinDef{(f.flags & HOST_RECORD_FLAG_MASK) | HEAP_STATIC, 1, TYPE_BUILTIN, f.required,
                               f.optional, BuiltinFitWord(f.required, f.optional, &s), f.function, &s};
  }
  // Running out of memory gives the same status as a bad descriptor, so the host sees
  // KESTRO_EINVAL for both.
  if (!complete) {
    FreeHostModule(m);
    return HOST_MODULE_INVALID;
  }
  m->next = g_host_modules;
  g_host_modules = m;
  g_host_module_count++;
  return HOST_MODULE_OK;
}

HostModule* FirstHostModule() { return g_host_modules; }

uint32_t HostModuleCount() { return g_host_module_count; }

HostModule* FindHostModule(const char* name) {
  if (!name) return nullptr;
  for (HostModule* m = g_host_modules; m; m = m->next) {
    if (std::strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}

// At most one module can match, since registration refuses a second one with the same hash.
HostModule* FindHostModuleByHash(uint32_t hash) {
  for (HostModule* m = g_host_modules; m; m = m->next) {
    if (m->name_hash == hash) return m;
  }
  return nullptr;
}

// The index is good for the module's records, hashes and signatures too, as the arrays run in
// parallel.
int32_t FindHostFunctionIndex(const HostModule* module, const char* name) {
  if (!module || !name) return -1;
  for (uint32_t i = 0; i < module->count; i++) {
    if (std::strcmp(module->function_names[i], name) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

const BuiltinDef* FindHostFunctionByHash(const HostModule* module, uint32_t hash) {
  if (!module) return nullptr;
  for (uint32_t i = 0; i < module->count; i++) {
    if (module->function_hashes[i] == hash) return &module->records[i];
  }
  return nullptr;
}

// Finds the owner by address: a record that is records + 3 of a module is named by
// function_names[3]. A record outside every host module raises nothing.
void CheckHostResult(const BuiltinDef* record) {
  for (const HostModule* m = g_host_modules; m; m = m->next) {
    if (record < m->records || record >= m->records + m->count) continue;
    char text[192];
    // A long name is cut to fit, leaving at most 191 characters and the terminator.
    std::snprintf(text, sizeof text, "host function '%s.%s' returned no value", m->name,
                  m->function_names[record - m->records]);
    RaiseException(ERR_RUNTIME, text);
    return;
  }
}

// The list is emptied before anything is freed, so lookups no longer reach the modules; each next
// pointer is read before its module goes.
void FreeHostModules() {
  HostModule* m = g_host_modules;
  g_host_modules = nullptr;
  g_host_module_count = 0;
  while (m) {
    HostModule* next = m->next;
    FreeHostModule(m);
    m = next;
  }
}

}  // namespace kestro

extern "C" int KestroRegisterModule(const char* name, const KestroModuleFunction* fns, int count) {
  using namespace kestro;
  // Bad arguments are reported even without a VM, as this test comes first. An empty name or too
  // large a count passes here and is refused by RegisterHostModule.
  if (!name || !fns || count < 1) return KESTRO_EINVAL;
  if (!g_vm_initialised) return KESTRO_ENOVM;
  if (InterfaceLifecycleRunning()) return KESTRO_ERUNNING;
  switch (RegisterHostModule(name, fns, count)) {
    case HOST_MODULE_OK: return KESTRO_OK;
    case HOST_MODULE_TAKEN: return KESTRO_EMODULETAKEN;
    case HOST_MODULE_COLLISION: return KESTRO_EMODULEHASH;
    default: return KESTRO_EINVAL;
  }
}
