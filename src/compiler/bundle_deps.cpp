// The carried-dependency table of a bundle package and the loading of its
// dependencies as modules.
#include "compiler/bundle_deps.h"

#include <cstdlib>
#include <cstring>

#include "compiler/chunk.h"
#include "compiler/module_loader.h"
#include "compiler/module_versions.h"
#include "compiler/package_reader.h"
#include "compiler/trusted_keys.h"
#include "compiler/validator.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/options.h"
#include "vm/vm_hooks.h"

namespace kestro {

namespace {

// Carries a bundle's dependencies from its table of contents to running modules. ReadBundleToc
// copies each code region into a pending table, which CommitBundleToc makes current or
// DiscardBundleToc drops. RegisterBundledDeps then caches a module record for each usable entry
// without running its code. LoadBundledDep later validates and runs that code on demand, using the
// state to detect circular imports and giving up the bytes once it succeeds. The tables are
// file-wide and own their code buffers.
enum DepState : uint8_t { DEP_IDLE = 0, DEP_LOADING = 1, DEP_LOADED = 2 };

// code is a malloc'd copy owned by the entry. It is null when the region was refused and again
// after a successful load, so users must test it first.
struct BundledDep {
  char name[64];
  uint32_t version;
  uint8_t* code;
  uint32_t code_length;
  uint8_t fingerprint[32];
  uint8_t is_signed;
  uint8_t signer_key[32];
  uint8_t state;
};

struct DepTable {
  BundledDep* deps;
  int32_t count;
};

DepTable g_table = {nullptr, 0};
// Staged separately so that reading a new bundle leaves the current table in place until the
// commit.
DepTable g_pending = {nullptr, 0};
bool g_have_pending = false;

// Resetting the table makes a second call harmless: the count is 0 and free accepts null.
void FreeTable(DepTable* t) {
  for (int32_t i = 0; i < t->count; i++) std::free(t->deps[i].code);
  std::free(t->deps);
  *t = DepTable{nullptr, 0};
}

}  // namespace

void ReadBundleToc(const uint8_t* image, uint64_t size, BytecodeReader* cursor, int32_t count) {
  if (count < 1) return;
  if (count > MAX_BUNDLED_DEPS) {
    LogError("[Bundle] TOC declares %d deps, limit is %d\n", count, MAX_BUNDLED_DEPS);
    cursor->failed = 1;
    return;
  }
  DiscardBundleToc();
  // Zeroed memory gives every entry a null code and DEP_IDLE, so entries left unread after a
  // failure can still be freed.
  BundledDep* deps = static_cast<BundledDep*>(std::calloc(static_cast<size_t>(count), sizeof(BundledDep)));
  if (!deps) {
    cursor->failed = 1;
    return;
  }
  for (int32_t i = 0; i < count && !cursor->failed; i++) {
    BundledDep& d = deps[i];
    ReaderReadBytes(cursor, d.name, 64);
    d.name[63] = '\0';
    d.version = ReaderReadU32(cursor);
    const uint64_t offset = ReaderReadU64(cursor);
    const uint32_t length = ReaderReadU32(cursor);
    ReaderReadBytes(cursor, d.fingerprint, 32);
    d.is_signed = ReaderReadU8(cursor);
    ReaderReadBytes(cursor, d.signer_key, 32);
    // Brings the record to 152 bytes: 64 + 4 + 8 + 4 + 32 + 1 + 32 + 7.
    ReaderSkip(cursor, 7);
    if (cursor->failed) break;
    // Subtracting avoids the overflow that offset + length could have, and testing offset first
    // keeps the subtraction from wrapping. With size 100, offset 90 and length 20, 20 > 10 is
    // refused. A refused region does not fail the cursor; the entry just stays without code.
    if (offset > size || length > size - offset) {
      LogError("[Bundle] Dep '%s' region out of buffer bounds\n", d.name);
    } else if (length == 0) {
      LogError("[Bundle] Dep '%s' has an empty chunk region\n", d.name);
    } else if (!(d.code = static_cast<uint8_t*>(std::malloc(length)))) {
      LogError("[Bundle] Out of memory for dep '%s' (%u bytes)\n", d.name, length);
    } else {
      std::memcpy(d.code, image + offset, length);
      d.code_length = length;
    }
  }
  // Staged even when the cursor has failed, so the partial table is still freed by a discard.
  g_pending = DepTable{deps, count};
  g_have_pending = true;
}

void CommitBundleToc() {
  if (!g_have_pending) return;
  FreeTable(&g_table);
  // The buffers change owner here; clearing g_pending next prevents a double free.
  g_table = g_pending;
  g_pending = DepTable{nullptr, 0};
  g_have_pending = false;
}

void DiscardBundleToc() {
  FreeTable(&g_pending);
  g_have_pending = false;
}

int32_t BundledDepCount() { return g_table.count; }

void RegisterBundledDeps() {
  if (g_table.count == 0) return;
  LogDetail("[Bundle] Registering %d bundled dep(s)\n", g_table.count);
  const bool require_signed = (g_vm_options->word & VM_OPTION_REQUIRE_SIGNED) != 0;
  for (int32_t i = 0; i < g_table.count; i++) {
    BundledDep& d = g_table.deps[i];
    if (!d.code) continue;
    if (require_signed) {
      char label[64] = "";
      bool refused = false;
      if (!d.is_signed) {
        LogError("[Bundle] Dep '%s' was unsigned when bundled\n", d.name);
        refused = true;
      } else if (!IsTrustedSigner(d.signer_key, label)) {
        LogError("[Bundle] Dep '%s' signed by untrusted key %s\n", d.name, Sha256Hex(d.signer_key));
        refused = true;
      } else {
        LogDetail("[Bundle] Dep '%s' signer trusted: %s\n", d.name, label[0] ? label : "unnamed");
      }
      if (refused) {
        LogError("  Sign it with a trusted key, or drop --require-signed.\n");
        // Outside host mode an untrusted dependency ends the VM with status 4; an embedding host
        // only goes without that module.
        if (!HostMode) ExitVm(4);
        continue;
      }
    }
    ModuleRecord* record = NewModuleRecord(d.name, d.version);
    if (!record) continue;
    // 32 digest bytes make 64 hex digits, copied without a terminator, which the next line adds.
    std::memcpy(record->fingerprint, Sha256Hex(d.fingerprint), 64);
    record->fingerprint[64] = '\0';
    CacheModule(d.name, d.version, record, false);
    char version[32];
    LogDetail("[Bundle] Registered dep '%s' v%s (deferred)\n", d.name, FormatVersion(d.version, version, sizeof version));
  }
}

bool LoadBundledDep(ModuleRecord* record, const char* fingerprint) {
  BundledDep* d = nullptr;
  for (int32_t i = 0; i < g_table.count && !d; i++) {
    if (g_table.deps[i].version == record->version && std::strncmp(g_table.deps[i].name, record->name, 64) == 0)
      d = &g_table.deps[i];
  }
  if (!d || !d->code) return false;
  // Reached when running a module leads back to it, as when A imports B and B imports A.
  if (d->state == DEP_LOADING) {
    LogError("[Bundle] Circular import of bundled dep '%s'\n", d->name);
    return false;
  }
  // A pin speaks of the dependency's own bytes, not of what the bundle
  // claims about them.
  if (fingerprint && *fingerprint) {
    uint8_t digest[32];
    Sha256(d->code, d->code_length, digest);
    if (!CheckModuleFingerprint(d->name, fingerprint, Sha256Hex(digest))) return false;
  }
  // Must be set before the chunk runs, since its top level may import other bundled modules.
  d->state = DEP_LOADING;
  BytecodeReader r = {d->code, d->code_length, 0, 0};
  Chunk* chunk = ReadMainSection(&r);
  if (!chunk || r.failed || !ValidateAndLinkChunk(chunk)) {
    LogError("[Bundle] Invalid chunk for dep '%s'\n", d->name);
    FreeChunk(chunk);
    // Back to idle, so a later import tries again instead of being reported as circular.
    d->state = DEP_IDLE;
    return false;
  }
  Environment* env = RunModuleChunk(chunk, d->name);
  if (!env) {
    d->state = DEP_IDLE;
    return false;
  }
  // The record is filled in only after the run succeeded, so a failed load leaves it unchanged.
  record->environment = env;
  record->exports = env->exports;
  record->loaded = 1;
  std::free(d->code);
  // With the code gone, another call for this entry returns false at the null test above.
  d->code = nullptr;
  d->state = DEP_LOADED;
  char version[32];
  LogDetail("[Bundle] Loaded dep '%s' v%s\n", d->name, FormatVersion(d->version, version, sizeof version));
  return true;
}

void FreeBundledDeps() {
  FreeTable(&g_table);
  DiscardBundleToc();
}

// The VM's start-up and shutdown steps for carried dependencies.
void RegisterCarriedDependencies() { RegisterBundledDeps(); }
void FreeCarriedDependencies() { FreeBundledDeps(); }

}  // namespace kestro
