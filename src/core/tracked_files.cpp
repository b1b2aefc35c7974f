// The tracked-file table, the size of an open file and the SHA-256 of a
// file region.
#include "core/tracked_files.h"

#include <sys/types.h>

#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"

namespace kestro {

TrackedFileTable g_tracked_files = {};

namespace {

// A slot for a new file: the hinted one when free (the hint then moves on),
// else the first free one from slot 0 (the hint stays). -1 when none.
int32_t TakeFreeSlot(TrackedFileTable* table) {
  const uint32_t hint = table->next_free;
  if (hint < TRACKED_FILE_SLOTS && !table->slots[hint].in_use) {
    table->next_free = (hint + 1) % TRACKED_FILE_SLOTS;
    return static_cast<int32_t>(hint);
  }
  for (uint32_t i = 0; i < TRACKED_FILE_SLOTS; i++) {
    if (!table->slots[i].in_use) return static_cast<int32_t>(i);
  }
  return -1;
}

// Reports a failed region hash; the caller fails its operation.
int FailRegionHash(const char* message, uint8_t out[32]) {
  LogError("%s", message);
  std::memset(out, 0, 32);
  return 0;
}

}  // namespace

FILE* OpenTrackedFile(const char* path, const char* mode) {
  TrackedFileTable* table = &g_tracked_files;
  if (table->open_count >= static_cast<int32_t>(TRACKED_FILE_SLOTS)) {
    RaiseError(ERR_IO);
    return nullptr;
  }
  // Close-on-exec: no file the runtime opens leaks into a child process.
  char cloexec_mode[16];
  std::snprintf(cloexec_mode, sizeof cloexec_mode, "%.12se", mode ? mode : "r");
  FILE* file = std::fopen(path, cloexec_mode);
  if (!file) return nullptr;
  int32_t slot = TakeFreeSlot(table);
  if (slot < 0) {
    std::fclose(file);
    RaiseError(ERR_IO);
    return nullptr;
  }
  table->slots[slot].file = file;
  table->slots[slot].in_use = 1;
  table->open_count++;
  return file;
}

void CloseTrackedFile(FILE* file) {
  if (!file) return;
  TrackedFileTable* table = &g_tracked_files;
  for (uint32_t i = 0; i < TRACKED_FILE_SLOTS; i++) {
    TrackedFileSlot* s = &table->slots[i];
    if (s->in_use && s->file == file) {
      std::fclose(file);
      s->file = nullptr;
      s->in_use = 0;
      table->open_count--;
      table->next_free = i;
      return;
    }
  }
  // Not ours: possibly closed already, so closing it again could free the
  // stream twice.
  LogWarning("Closing untracked file pointer\n");
}

void CloseLeakedFiles() {
  TrackedFileTable* table = &g_tracked_files;
  table->next_free = 0;
  // Every open file holds a slot: with none open there is nothing to walk.
  if (table->open_count == 0) return;
  int closed = 0;
  for (uint32_t i = 0; i < TRACKED_FILE_SLOTS; i++) {
    TrackedFileSlot* s = &table->slots[i];
    if (!s->in_use) continue;
    if (s->file) std::fclose(s->file);
    s->file = nullptr;
    s->in_use = 0;
    closed++;
  }
  if (closed > 0) LogWarning("Force-closed %d leaked file(s)\n", closed);
  table->open_count = 0;
}

int64_t GetFileSize(FILE* file) {
  if (!file) return 0;
  const off_t here = ftello(file);
  if (here < 0) return 0;
  if (fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(file);
  if (fseeko(file, here, SEEK_SET) != 0 || end < 0) return 0;
  return static_cast<int64_t>(end);
}

int HashFileRegion(FILE* file, int64_t offset, uint64_t length, uint8_t out[32]) {
  if (!file || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
    return FailRegionHash("Failed to seek to code region for SHA256 calculation\n", out);
  }
  uint8_t block[HASH_READ_BLOCK];  // on the stack: the I/O workers hash files too
  Sha256Context ctx;
  Sha256Init(&ctx);
  uint64_t left = length;
  while (left > 0) {
    const size_t want = left < HASH_READ_BLOCK ? static_cast<size_t>(left) : HASH_READ_BLOCK;
    const size_t got = std::fread(block, 1, want, file);
    if (got != want) return FailRegionHash("Unexpected EOF while reading for SHA256 calculation\n", out);
    Sha256Update(&ctx, block, got);
    left -= got;
  }
  Sha256Final(&ctx, out);
  return 1;
}

int HashFileRegionOrExit(FILE* file, int64_t offset, uint64_t length, uint8_t out[32]) {
  const int ok = HashFileRegion(file, offset, length, out);
  if (!ok && !HostMode) ExitVm(4);
  return ok;
}

}  // namespace kestro
