// The tracked-file table: every stdio file that scripts open or the loaders
// read goes through its 1000 slots, which bound the open files and let
// shutdown close what scripts leave open. Beside it, the size of an open
// file and the SHA-256 of a region of one.
//
// The table is process-wide and belongs to the VM thread; it takes no lock.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kestro {

inline constexpr uint32_t TRACKED_FILE_SLOTS = 1000;
// Bytes read per step while hashing a file region.
inline constexpr uint32_t HASH_READ_BLOCK = 65536;

struct TrackedFileSlot {
  FILE* file;
  uint32_t in_use;
};

// The counters come first, on the page of the first slots: a run that opens
// a file or two touches one page of the table.
struct TrackedFileTable {
  int32_t open_count;
  uint32_t next_free;  // the slot to try first
  TrackedFileSlot slots[TRACKED_FILE_SLOTS];
};

extern TrackedFileTable g_tracked_files;

// fopen recorded in the table. With all slots in use, raises IOError (5)
// and returns null without opening anything. An fopen failure returns null
// with nothing raised (errno as the system left it).
FILE* OpenTrackedFile(const char* path, const char* mode);
// fclose of a tracked file, freeing its slot (the next open takes it). A
// null file does nothing. A file the table does not hold is left alone
// (it may already be closed) and the warning "Closing untracked file
// pointer" is logged.
void CloseTrackedFile(FILE* file);
// Closes every tracked file still open; when there were any, logs the
// warning "Force-closed %d leaked file(s)". Empties the table.
void CloseLeakedFiles();

// The size in bytes of an open file, by seeking to its end and back to
// where it was; 0 on any failure (and for a null file).
int64_t GetFileSize(FILE* file);

// Writes the SHA-256 of `length` bytes of the file from `offset` to out and
// returns 1. A failed seek logs "Failed to seek to code region for SHA256
// calculation", a short read "Unexpected EOF while reading for SHA256
// calculation"; then out is zeroed and 0 is returned, nothing raised: the
// caller fails its operation. Safe on the I/O workers.
[[nodiscard]] int HashFileRegion(FILE* file, int64_t offset, uint64_t length, uint8_t out[32]);
// HashFileRegion for the loaders of code regions: a failure outside host
// mode ends the process with status 4. VM thread only.
[[nodiscard]] int HashFileRegionOrExit(FILE* file, int64_t offset, uint64_t length, uint8_t out[32]);

}  // namespace kestro
