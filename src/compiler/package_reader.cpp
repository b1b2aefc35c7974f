// The package cursor, the 192-byte header and the loaders: the format and
// version checks, the signer policy, the main-section regions, and the
// validation and linking of what the record reader rebuilt.
#include "compiler/package_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/bundle_deps.h"
#include "compiler/chunk.h"
#include "compiler/package_signature.h"
#include "compiler/validator.h"
#include "core/log.h"
#include "core/tracked_files.h"

namespace kestro {
namespace {

// Marks the cursor failed, reporting the first shortfall only.
void ReportShortRead(BytecodeReader* r) {
  if (!r->failed)
    LogError("Unexpected end of buffer while reading bytecode (%zu/%zu)\n", static_cast<size_t>(r->position),
             static_cast<size_t>(r->size));
  // The flag is sticky: no cursor function here clears it, so a caller can make a run of reads and
  // test failed once at the end.
  r->failed = 1;
}

inline bool HasBytes(const BytecodeReader* r, uint64_t n) {
  // Testing position against size first keeps the subtraction from wrapping, and comparing n with
  // the remainder avoids position + n, which a huge n could overflow. With size 16 and position
  // 10, 6 bytes remain, so n = 6 passes and n = 8 fails.
  return !r->failed && r->position <= r->size && n <= r->size - r->position;
}

// A little-endian field of n bytes (at most 8).
inline uint64_t ReadLittle(BytecodeReader* r, uint32_t n) {
  if (!HasBytes(r, n)) {
    ReportShortRead(r);
    // A failed read yields 0 and leaves the position where it was, so a zero result alone does not
    // tell a caller that the field was present.
    return 0;
  }
  // Starting from zero matters because the copy fills only the low n bytes; a 2-byte field would
  // otherwise carry garbage above bit 15.
  uint64_t v = 0;
  std::memcpy(&v, r->data + r->position, n);  // both targets are little-endian
  r->position += n;
  return v;
}

// "a.b.c.d" components of a packed version, for the format messages.
inline int VersionPart(uint32_t v, int index) { return static_cast<int>((v >> (24 - 8 * index)) & 0xFF); }

// The region checks of a main section; a message and false on refusal.
bool CheckRegions(const BytecodeHeader* h, uint64_t size) {
  const uint32_t* r = h->regions;
  if (r[0] < BYTECODE_HEADER_SIZE) {
    LogError("Main section starts inside the header\n");
    return false;
  }
  for (int i = 0; i < 5; i++) {
    // Equal neighbours are allowed, so a single region may be empty. Once this order holds,
    // checking only the first and last offsets bounds all six.
    if (r[i] > r[i + 1]) {
      LogError("Main section regions are out of order\n");
      return false;
    }
  }
  if (r[5] > size) {
    LogError("Main section extends past end of file\n");
    return false;
  }
  // In a bundle the dependency table sits between the header and the main section, so only there
  // may the first region start later.
  if (!(h->flags & BYTECODE_FLAG_BUNDLE) && r[0] != BYTECODE_HEADER_SIZE) {
    LogError("Non-bundle main section must start at the header end\n");
    return false;
  }
  // The order check above guarantees that r[5] - r[0] cannot wrap. A section whose regions are all
  // empty is refused here.
  if (r[5] == r[0] || r[5] - r[0] > PACKAGE_MAX_SECTION_BYTES) {
    LogError("Invalid main section length\n");
    return false;
  }
  return true;
}

}  // namespace

void ReaderReadBytes(BytecodeReader* r, void* out, uint64_t n) {
  if (n == 0) return;
  if (!HasBytes(r, n)) {
    ReportShortRead(r);
    // The output is zeroed on failure so that callers which test failed later never work on
    // uninitialised bytes.
    std::memset(out, 0, n);
    return;
  }
  std::memcpy(out, r->data + r->position, n);
  r->position += n;
}

// Returns a pointer into the image instead of a copy, so it is valid only while the image is. A
// null result means either n == 0 or a failure; the failed flag tells them apart.
const uint8_t* ReaderTake(BytecodeReader* r, uint64_t n) {
  if (n == 0) return nullptr;
  if (!HasBytes(r, n)) {
    ReportShortRead(r);
    return nullptr;
  }
  const uint8_t* p = r->data + r->position;
  r->position += n;
  return p;
}

uint8_t ReaderReadU8(BytecodeReader* r) { return static_cast<uint8_t>(ReadLittle(r, 1)); }
uint16_t ReaderReadU16(BytecodeReader* r) { return static_cast<uint16_t>(ReadLittle(r, 2)); }
uint32_t ReaderReadU32(BytecodeReader* r) { return static_cast<uint32_t>(ReadLittle(r, 4)); }
uint64_t ReaderReadU64(BytecodeReader* r) { return ReadLittle(r, 8); }
int64_t ReaderReadI64(BytecodeReader* r) { return static_cast<int64_t>(ReadLittle(r, 8)); }

double ReaderReadF64(BytecodeReader* r) {
  const uint64_t bits = ReadLittle(r, 8);
  double d;
  // Copying the bit pattern reinterprets it as a double without breaking the aliasing rules.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void ReaderSkip(BytecodeReader* r, uint64_t n) {
  if (r->failed || n == 0) return;
  if (!HasBytes(r, n)) {
    LogError("Skip out of bounds in bytecode buffer (%zu+%zu > %zu)\n", static_cast<size_t>(r->position),
             static_cast<size_t>(n), static_cast<size_t>(r->size));
    r->failed = 1;
    return;
  }
  r->position += n;
}

void ReaderSeek(BytecodeReader* r, uint64_t target) {
  if (r->failed) return;
  // A target equal to size is accepted; the next non-empty read then fails. Seeking backwards is
  // allowed.
  if (target > r->size) {
    LogError("Seek out of bounds in bytecode buffer (%zu > %zu)\n", static_cast<size_t>(target),
             static_cast<size_t>(r->size));
    r->failed = 1;
    return;
  }
  r->position = target;
}

// Fields are read strictly in file order, so the skips are needed to keep later fields at their
// offsets. Success means only that the header fitted; the magic, version and regions are left for
// the caller to judge.
int ReadBytecodeHeader(const uint8_t* image, uint64_t size, BytecodeHeader* header) {
  if (!image || !header || size < BYTECODE_HEADER_SIZE) return 0;
  std::memset(header, 0, sizeof *header);
  BytecodeReader r = {image, size, 0, 0};
  header->magic = ReaderReadU32(&r);
  header->module_version = ReaderReadU32(&r);
  header->format_version = ReaderReadU32(&r);
  ReaderReadBytes(&r, header->module_name, sizeof header->module_name);
  // The stored name may fill the whole array, so the last byte is forced to zero to make it a
  // usable C string.
  header->module_name[sizeof header->module_name - 1] = '\0';
  header->flags = ReaderReadU32(&r);
  header->reserved = ReaderReadU64(&r);
  for (uint32_t& region : header->regions) region = ReaderReadU32(&r);
  ReaderSkip(&r, 2);
  header->sig_alg = ReaderReadU8(&r);
  ReaderSkip(&r, 1);
  ReaderReadBytes(&r, header->signer_key, sizeof header->signer_key);
  ReaderReadBytes(&r, header->signature, sizeof header->signature);
  ReaderSkip(&r, 12);
  return r.failed ? 0 : 1;
}

// Checks run from cheapest to deepest, and nothing past the header is parsed until the signer and
// region checks pass. The caller owns the returned chunk. A supplied header may be filled in even
// when the load is refused.
Chunk* LoadBytecodeBuffer(const uint8_t* image, uint64_t size, BytecodeHeader* header) {
  BytecodeHeader local;
  if (!header) header = &local;
  if (!image || size < BYTECODE_HEADER_SIZE) {
    LogError("Invalid bytecode file (too small)\n");
    return nullptr;
  }
  if (!ReadBytecodeHeader(image, size, header)) {
    LogError("Invalid bytecode header\n");
    return nullptr;
  }
  if (header->magic != BYTECODE_MAGIC) {
    LogError("Invalid bytecode signature\n");
    return nullptr;
  }
  const uint32_t v = header->format_version;
  const uint32_t want = BYTECODE_FORMAT_VERSION;
  if (v > want) {
    LogError("File was compiled for a newer system! %d.%d.%d.%d < %d.%d.%d.%d\n", VersionPart(want, 0),
             VersionPart(want, 1), VersionPart(want, 2), VersionPart(want, 3), VersionPart(v, 0), VersionPart(v, 1),
             VersionPart(v, 2), VersionPart(v, 3));
    return nullptr;
  }
  if (v < want) {
    LogError("File was compiled by %d.%d.%d.%d, older than the minimum supported %d.%d.%d.%d - recompile the "
             "source\n",
             VersionPart(v, 0), VersionPart(v, 1), VersionPart(v, 2), VersionPart(v, 3), VersionPart(want, 0),
             VersionPart(want, 1), VersionPart(want, 2), VersionPart(want, 3));
    return nullptr;
  }
  if (!CheckPackageSigner(image, size, header)) return nullptr;
  if (!CheckRegions(header, size)) return nullptr;
  BytecodeReader r = {image, size, 0, 0};
  if (header->flags & BYTECODE_FLAG_BUNDLE) {
    // The carried dependencies are held aside until the whole package has
    // loaded: a refused bundle leaves the previous table as it was.
    ReaderSeek(&r, BYTECODE_HEADER_SIZE);
    const uint16_t count = ReaderReadU16(&r);
    ReadBundleToc(image, size, &r, count);
    // The table reader's outcome is taken from the cursor's failed flag.
    if (r.failed) {
      DiscardBundleToc();
      return nullptr;
    }
  }
  // The seek is absolute, so the main section is found wherever reading the dependency table left
  // the cursor.
  ReaderSeek(&r, header->regions[0]);
  Chunk* chunk = ReadMainSection(&r);
  if (!chunk) {
    LogError("Failed to read chunk\n");
    DiscardBundleToc();
    return nullptr;
  }
  // A chunk can come back even though the cursor ran short, in which case some of its fields may
  // be the zeros of failed reads, so it is freed.
  if (r.failed) {
    FreeChunk(chunk);
    DiscardBundleToc();
    return nullptr;
  }
  if (!ValidateAndLinkChunk(chunk)) {
    LogError("Bytecode validation failed\n");
    FreeChunk(chunk);
    DiscardBundleToc();
    return nullptr;
  }
  CommitBundleToc();
  return chunk;
}

Chunk* LoadBytecodeFile(const char* path, BytecodeHeader* header) {
  FILE* file = path ? OpenTrackedFile(path, "rb") : nullptr;
  if (!file) {
    LogError("Failed to open file: %s\n", path ? path : "(null)");
    return nullptr;
  }
  const int64_t size = GetFileSize(file);
  // The comparison is signed so that a negative size is refused here instead of becoming a huge
  // allocation.
  if (size < static_cast<int64_t>(BYTECODE_HEADER_SIZE)) {
    CloseTrackedFile(file);
    LogError("Invalid bytecode file (too small)\n");
    return nullptr;
  }
  uint8_t* image = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  // A failed allocation short-circuits the read, and a short read counts as failure.
  const bool read = image && std::fread(image, 1, static_cast<size_t>(size), file) == static_cast<size_t>(size);
  CloseTrackedFile(file);
  if (!read) {
    std::free(image);
    LogError("Failed to read bytecode file\n");
    return nullptr;
  }
  Chunk* chunk = LoadBytecodeBuffer(image, static_cast<uint64_t>(size), header);
  // The image is released whether or not loading succeeded, so the chunk and the committed
  // dependency table must not keep pointers into it.
  std::free(image);
  return chunk;
}

}  // namespace kestro
