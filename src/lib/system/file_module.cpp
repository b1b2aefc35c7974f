// The File module's synchronous entries and its table. They open files
// through the tracked-file table (files a failing script leaves open are
// closed at shutdown; the 1001st open raises error 5) and close what they
// open on every path. Failures of the operating system give nil or false,
// never an error. A directory given to a reader reads as nothing (nil).
#include "lib/system/file_module.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/class.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/object.h"
#include "core/string.h"
#include "core/tracked_files.h"
#include "core/value_stack.h"
#include "lib/data/string_text.h"
#include "lib/system/path_utils.h"
#include "vm/call.h"

namespace kestro {

// Finds the size by seeking to the end, then goes back and reads everything in one call. The
// outputs are cleared first, so a failure leaves null and 0 and the caller may free the pointer
// either way. On success the caller owns the buffer.
bool ReadWholeFile(FILE* file, uint64_t limit, char** data, uint64_t* size) {
  *data = nullptr;
  *size = 0;
  if (!file || IsDirectoryStream(file)) return false;
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(file);
  // The limit is inclusive: a file of exactly `limit` bytes is read, one byte more is refused. The
  // seek back to the start is needed because measuring left the position at the end, where fread
  // would find nothing.
  if (end < 0 || static_cast<uint64_t>(end) > limit || fseeko(file, 0, SEEK_SET) != 0) return false;
  const uint64_t n = static_cast<uint64_t>(end);
  // The extra byte holds the NUL that lets the text readers use strlen. It also means an empty
  // file gets a real one-byte buffer, so success comes with a non-null pointer.
  char* buffer = static_cast<char*>(std::malloc(n + 1));
  if (!buffer) return false;
  // A file that shrank after it was measured reads short and fails as a whole. Bytes added since
  // then are not read.
  if (n > 0 && std::fread(buffer, 1, n, file) != n) {
    std::free(buffer);
    return false;
  }
  buffer[n] = '\0';
  *data = buffer;
  *size = n;
  return true;
}

Value BlockOfBytes(const uint8_t* bytes, uint64_t n) {
  // The limit keeps n within 32 bits, so the cast for NewBlock below cannot cut it.
  if (n > MAX_FILE_BYTES) return NilValue();
  if (n == 0) {
    // One allocated byte, no elements.
    Value block = NewBlock(1, 1);
    if (IsBlock(block)) AsObject(block)->length = 0;
    return IsBlock(block) ? block : NilValue();
  }
  Value block = NewBlock(static_cast<uint32_t>(n), 1);
  if (!IsBlock(block)) return NilValue();
  // The bytes are copied, so the caller still owns its buffer and must free it, whether or not a
  // block was made.
  std::memcpy(BlockData(AsObject(block)), bytes, n);
  return block;
}

Value DigestValue(const uint8_t digest[32], bool raw) {
  if (raw) return BlockOfBytes(digest, 32);
  return MakeStringCopy(Sha256Hex(digest));
}

namespace {

// Null stands for an argument that StringBytes refuses. The entries test for it before they touch
// the file system, which is how a bad path becomes nil or false.
const char* PathArg(Value v) {
  TextArg t;
  return StringBytes(v, &t) ? t.bytes : nullptr;
}

// The bytes of a "string or block" argument.
bool DataArg(Value v, const uint8_t** bytes, uint64_t* n) {
  // A string is taken at its full length, so NUL bytes inside it are written by FileWriteAllBytes
  // and FileWriteAtomic, while FileWriteText stops at the first one.
  if (IsString(v)) {
    TextArg t;
    StringBytes(v, &t);
    *bytes = reinterpret_cast<const uint8_t*>(t.bytes);
    *n = t.length;
    return true;
  }
  if (IsBlock(v)) {
    *bytes = BlockData(AsObject(v));
    *n = BlockByteSize(AsObject(v));
    return true;
  }
  return false;
}

Value TrueOrNil(bool ok) { return ok ? MakeBool(true) : NilValue(); }

// A line piece cut at its first CR or LF.
uint64_t PieceLength(const char* piece) { return std::strcspn(piece, "\r\n"); }

// Calls fn(piece, length) for every line piece of the open file (at most
// FILE_COPY_PIECE - 1 bytes each); fn returns false to stop.
template <class Fn>
void ForEachLinePiece(FILE* file, Fn fn) {
  char* buffer = static_cast<char*>(std::malloc(FILE_COPY_PIECE));
  if (!buffer) return;
  // fgets stops after a newline or when the buffer is full, so a line longer than the buffer
  // reaches fn as several pieces. A blank line still gives a call, with length 0; "ab\r\n" gives
  // length 2.
  while (std::fgets(buffer, FILE_COPY_PIECE, file)) {
    if (!fn(buffer, PieceLength(buffer))) break;
  }
  std::free(buffer);
}

Value FileReadLines(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  FILE* f = path ? OpenTrackedFile(path, "r") : nullptr;
  if (!f) return NilValue();
  // On Linux, opening a directory for reading succeeds, so the null test above does not catch it.
  if (IsDirectoryStream(f)) {
    CloseTrackedFile(f);
    return NilValue();
  }
  Value lines = NewArray(0);
  if (!IsArray(lines)) {
    CloseTrackedFile(f);
    return NilValue();
  }
  ForEachLinePiece(f, [&](const char* piece, uint64_t n) {
    Value s = StringFromBytes(piece, n);
    if (!IsString(s)) return false;
    ArrayAppend(lines, s, 0);
    return true;
  });
  CloseTrackedFile(f);
  return lines;
}

Value WriteLinesWithMode(Value* args, const char* mode) {
  const char* path = PathArg(args[0]);
  // All argument checks come before the open, because mode "w" empties an existing file as soon as
  // it is opened.
  if (!path || !IsArray(args[1]) || ArrayHasRawItems(AsObject(args[1]))) return NilValue();
  FILE* f = OpenTrackedFile(path, mode);
  if (!f) return NilValue();
  bool ok = true;
  const HeapObject* array = AsObject(args[1]);
  for (uint32_t i = 0; i < array->length && ok; i++) {
    Value item = ArrayValues(array)[i];
    TextArg t;
    // An item that StringBytes refuses is left out entirely; no empty line marks its place.
    if (!StringBytes(item, &t)) continue;
    if (std::fprintf(f, "%s\n", t.bytes) < 0) ok = false;
  }
  // fprintf may only have filled the stdio buffer. The flush forces the data out, so that an error
  // such as a full disk shows in the result.
  if (std::fflush(f) != 0) ok = false;
  CloseTrackedFile(f);
  return TrueOrNil(ok);
}

Value FileWriteLines(Value* args, int32_t) { return WriteLinesWithMode(args, "w"); }
Value FileAppendLines(Value* args, int32_t) { return WriteLinesWithMode(args, "a"); }

Value FileReadText(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  FILE* f = path ? OpenTrackedFile(path, "rb") : nullptr;
  if (!f) return NilValue();
  char* data = nullptr;
  uint64_t size = 0;
  const bool ok = ReadWholeFile(f, MAX_FILE_TEXT, &data, &size);
  // The file is closed before the result is looked at, so the failing and the successful path
  // share one close.
  CloseTrackedFile(f);
  if (!ok) return NilValue();
  // The text ends at the first NUL: a file holding "ab", a NUL and "cd" gives "ab".
  // FileReadAllBytes passes the measured size instead and keeps all five bytes.
  Value text = StringFromBytes(data, std::strlen(data));
  std::free(data);
  return text;
}

// Writes n bytes (a text stops at its first NUL), flushes and closes.
bool WriteBytes(const char* path, const char* mode, const uint8_t* bytes, uint64_t n) {
  FILE* f = OpenTrackedFile(path, mode);
  if (!f) return false;
  // With n = 0 nothing is written, but the open has already done its work: "wb" leaves an empty
  // file and "ab" creates a missing one.
  bool ok = n == 0 || std::fwrite(bytes, 1, n, f) == n;
  if (std::fflush(f) != 0) ok = false;
  CloseTrackedFile(f);
  return ok;
}

Value WriteTextWithMode(Value* args, const char* mode) {
  const char* path = PathArg(args[0]);
  TextArg t;
  // Both arguments are checked before WriteBytes opens the file, so a bad text cannot empty an
  // existing one.
  if (!path || !StringBytes(args[1], &t)) return NilValue();
  return TrueOrNil(WriteBytes(path, mode, reinterpret_cast<const uint8_t*>(t.bytes), strnlen(t.bytes, t.length)));
}

// A failed write gives nil here, while the background variant's finished job gives false.
Value FileWriteText(Value* args, int32_t) { return WriteTextWithMode(args, "wb"); }
Value FileAppendText(Value* args, int32_t) { return WriteTextWithMode(args, "ab"); }

Value FileExists(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  struct stat st;
  // stat follows links, so a link to a regular file counts as existing. A directory, a device or a
  // dangling link gives false.
  return MakeBool(path && stat(path, &st) == 0 && S_ISREG(st.st_mode));
}

Value FileDelete(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  // remove also deletes an empty directory. Given a symbolic link, it deletes the link and not its
  // target.
  return MakeBool(path && std::remove(path) == 0);
}

Value FileCopy(Value* args, int32_t) {
  const char* source = PathArg(args[0]);
  const char* target = PathArg(args[1]);
  if (!source || !target) return NilValue();
  return TrueOrNil(CopyFileContents(source, target, false, true));
}

Value FileMove(Value* args, int32_t) {
  const char* source = PathArg(args[0]);
  const char* target = PathArg(args[1]);
  // rename replaces an existing target file in one step. It cannot cross file systems, and there
  // is no fallback to copying, so such a move gives false.
  return MakeBool(source && target && std::rename(source, target) == 0);
}

Value FileSize(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  FILE* f = path ? OpenTrackedFile(path, "rb") : nullptr;
  if (!f) return NilValue();
  // Starting at -1 makes a failed seek look like a failed ftello, so both end as nil.
  off_t end = -1;
  if (fseeko(f, 0, SEEK_END) == 0) end = ftello(f);
  CloseTrackedFile(f);
  return end < 0 ? NilValue() : MakeInt(end);
}

Value FileGetModifiedTime(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  struct stat st;
  if (!path || stat(path, &st) != 0) return NilValue();
  // Whole seconds since the Unix epoch; the nanosecond part is dropped. For a link this is the
  // target's time.
  return MakeInt(st.st_mtim.tv_sec);
}

Value FileTouch(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  // Append mode creates a missing file and keeps the content of an existing one. Opening alone
  // does not renew the times of an existing file, hence the utimensat call, where null times mean
  // now.
  FILE* f = path ? OpenTrackedFile(path, "a") : nullptr;
  if (!f) return NilValue();
  CloseTrackedFile(f);
  return TrueOrNil(utimensat(AT_FDCWD, path, nullptr, 0) == 0);
}

Value FileWriteAllBytes(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  const uint8_t* bytes = nullptr;
  uint64_t n = 0;
  if (!path || !DataArg(args[1], &bytes, &n)) return MakeBool(false);
  return MakeBool(WriteBytes(path, "wb", bytes, n));
}

Value FileReadAllBytes(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  FILE* f = path ? OpenTrackedFile(path, "rb") : nullptr;
  if (!f) return NilValue();
  char* data = nullptr;
  uint64_t size = 0;
  const bool ok = ReadWholeFile(f, MAX_FILE_BYTES, &data, &size);
  CloseTrackedFile(f);
  if (!ok) return NilValue();
  Value block = BlockOfBytes(reinterpret_cast<const uint8_t*>(data), size);
  std::free(data);
  return block;
}

Value FileSha256(Value* args, int32_t argc) {
  const char* path = PathArg(args[0]);
  // The flag is optional, so argc must be tested before args[1] is read.
  const bool raw = argc > 1 && IsBool(args[1]) && args[1] == MakeBool(true);
  FILE* f = path ? OpenTrackedFile(path, "rb") : nullptr;
  if (!f) return NilValue();
  uint8_t digest[32];
  // A file that shrinks while it is hashed fails the entry (nil).
  const bool ok = !IsDirectoryStream(f) && HashFileRegion(f, 0, static_cast<uint64_t>(GetFileSize(f)), digest);
  CloseTrackedFile(f);
  return ok ? DigestValue(digest, raw) : NilValue();
}

// Sets key -> value in the object (the value handed over).
void Put(Value object, const char* key, Value value) { MemberSetByValueKey(object, MakeStringCopy(key), value); }

Value FileStat(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  if (!path) return NilValue();
  struct stat link_st;
  struct stat st;
  // Both calls are needed: lstat tells whether the path itself is a link, stat describes what it
  // leads to. A link to a directory therefore reports IsSymlink and IsDir both true.
  const bool have_link = lstat(path, &link_st) == 0;
  const bool followed = stat(path, &st) == 0;
  if (!followed) {
    if (!have_link) return NilValue();
    st = link_st;  // a dangling link: its own data
  }
  // The birth time where the file system records one, else the
  // modification time.
  int64_t created = st.st_mtim.tv_sec;
  struct statx sx;
  // The flag repeats the choice made above, so that Created describes the same file as the other
  // fields. statx can succeed without supplying a birth time, so the mask has to be checked as
  // well.
  if (statx(AT_FDCWD, path, followed ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME))
    created = sx.stx_btime.tv_sec;
  Value object = NewObject();
  if (!IsObject(object)) return NilValue();
  Put(object, "Size", MakeInt(st.st_size));
  Put(object, "Modified", MakeInt(st.st_mtim.tv_sec));
  Put(object, "Accessed", MakeInt(st.st_atim.tv_sec));
  Put(object, "Created", MakeInt(created));
  Put(object, "IsDir", MakeBool(S_ISDIR(st.st_mode)));
  Put(object, "IsFile", MakeBool(S_ISREG(st.st_mode)));
  Put(object, "IsSymlink", MakeBool(have_link && S_ISLNK(link_st.st_mode)));
  // The mask drops the file type and keeps the permission, set-id and sticky bits: octal 100644
  // becomes 0644, which the script sees as 420.
  Put(object, "Mode", MakeInt(st.st_mode & 07777));
  return object;
}

Value FileSetModifiedTime(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  if (!path) return NilValue();
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; the tv_sec beside it is then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ValueToInt(args[1]));
  times[1].tv_nsec = 0;
  return TrueOrNil(utimensat(AT_FDCWD, path, times, 0) == 0);
}

Value FileSetMode(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  if (!path) return NilValue();
  // The mode is a plain integer in the form FileStat reports. Octal 0644 is passed as 420; decimal
  // 644 would mean octal 1204.
  return TrueOrNil(chmod(path, static_cast<mode_t>(ValueToInt(args[1]) & 07777)) == 0);
}

// Writes a temporary file, syncs it and renames it over the target, so anyone opening the path
// finds either the old content or the new, not a mixture. The temporary file sits in the target's
// directory because rename works only within one file system.
Value FileWriteAtomic(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  const uint8_t* bytes = nullptr;
  uint64_t n = 0;
  if (!path || !DataArg(args[1], &bytes, &n)) return MakeBool(false);
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  if (back && (!slash || back > slash)) slash = back;
  // The length includes the separator: "/tmp/a.txt" gives 5 and the template
  // "/tmp/.kestrotmp_XXXXXX". Without a separator it is 0, and the file goes into the working
  // directory.
  const int dir_length = slash ? static_cast<int>(slash - path + 1) : 0;
  // 4077 bytes of directory, 17 of template name and the NUL make 4095, which fits in temp. A cut
  // template would lose the six X's that mkstemp needs at its end.
  if (dir_length > 4077) return MakeBool(false);
  char temp[4096 + 32];
  std::snprintf(temp, sizeof temp, "%.*s.kestrotmp_XXXXXX", dir_length, path);
  // mkstemp replaces the X's in temp with the name it created, so the later unlink and rename act
  // on the real file.
  const int fd = mkstemp(temp);
  if (fd < 0) return MakeBool(false);
  uint64_t done = 0;
  while (done < n) {
    // write may take fewer bytes than asked, so each round goes on from `done`. An interrupted
    // call is repeated; a result of 0 counts as failure, which keeps the loop from running
    // forever.
    const ssize_t w = write(fd, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      close(fd);
      unlink(temp);
      return MakeBool(false);
    }
    done += static_cast<uint64_t>(w);
  }
  // A failed sync or close means the data may not be there: no rename.
  const bool synced = fsync(fd) == 0;
  // The close has its own statement so that the descriptor is released even when the sync failed.
  const bool closed = close(fd) == 0;
  if (!synced || !closed || std::rename(temp, path) != 0) {
    unlink(temp);
    return MakeBool(false);
  }
  return MakeBool(true);
}

Value FileCreateSymlink(Value* args, int32_t) {
  const char* target = PathArg(args[0]);
  const char* link_path = PathArg(args[1]);
  // The target text is stored as given and need not exist. A relative target is resolved from the
  // link's directory, not from the working directory. An existing link_path makes the call fail.
  return MakeBool(target && link_path && symlink(target, link_path) == 0);
}

Value FileCreateHardLink(Value* args, int32_t) {
  const char* existing = PathArg(args[0]);
  const char* new_path = PathArg(args[1]);
  // Both names must be on the same file system, and new_path must not exist yet.
  return MakeBool(existing && new_path && link(existing, new_path) == 0);
}

Value FileReadLink(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  if (!path) return NilValue();
  char buffer[4096];
  // readlink adds no NUL, so the string is built from the returned count. A path that is not a
  // link fails and gives nil.
  const ssize_t n = readlink(path, buffer, sizeof buffer - 1);
  if (n < 0) return NilValue();
  return StringFromBytes(buffer, static_cast<uint64_t>(n));
}

Value FileTruncate(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  const int64_t length = ValueToInt(args[1]);
  // Shortens or lengthens an existing file: a 10-byte file set to 4 keeps its first 4 bytes, set
  // to 20 it gains ten zero bytes. A missing file is not created.
  return MakeBool(path && length >= 0 && truncate(path, static_cast<off_t>(length)) == 0);
}

// Calls the callback while the file is being read, so the file stays open across the calls. The
// result counts the calls made, including one that stops the walk: a callback that returns false
// on the second line gives 2.
Value FileLines(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  const Value callback = args[1];
  FILE* f = path ? OpenTrackedFile(path, "r") : nullptr;
  if (!f) return NilValue();
  if (IsDirectoryStream(f)) {
    CloseTrackedFile(f);
    return NilValue();
  }
  int64_t count = 0;
  bool raised = false;
  ForEachLinePiece(f, [&](const char* piece, uint64_t n) {
    Value line = StringFromBytes(piece, n);
    if (!IsString(line)) {
      raised = true;
      return false;
    }
    // The argument goes on the stack before the function; the 1 passed to CallFromStack is the
    // number of arguments.
    StackPushOwned(line);
    StackPush(callback);
    Value result = CallFromStack(1);
    count++;
    // A zero result is treated as a raised error. The walk ends and the entry gives nil instead of
    // the count, but only after the file is closed below.
    if (!result) {
      raised = true;
      return false;
    }
    // Only the value false stops the walk. The comparison comes before the release, while the
    // result is still held.
    const bool stop = result == MakeBool(false);
    ReleaseValue(result);
    return !stop;
  });
  CloseTrackedFile(f);
  return raised ? NilValue() : MakeInt(count);
}

constexpr uint32_t S = TYPE_STRING;
constexpr uint32_t I = TYPE_INT;
constexpr uint32_t B = TYPE_BOOL;
// The same two kinds that DataArg accepts; the two must change together.
constexpr uint32_t DATA = TYPE_STRING | TYPE_BLOCK;
constexpr uint32_t ANY = TYPE_ANY;
// Signature names give the result first, then the parameters, with X for any value: kX_SA takes a
// string and an array and may return anything.
constexpr TypeSignature kA_S = {TYPE_ARRAY, {S}, 0};
constexpr TypeSignature kX_SA = {ANY, {S, TYPE_ARRAY}, 0};
constexpr TypeSignature kS_S = {S, {S}, 0};
constexpr TypeSignature kX_SS = {ANY, {S, S}, 0};
constexpr TypeSignature kB_S = {B, {S}, 0};
constexpr TypeSignature kB_SS = {B, {S, S}, 0};
constexpr TypeSignature kI_S = {I, {S}, 0};
constexpr TypeSignature kX_S = {ANY, {S}, 0};
constexpr TypeSignature kB_SData = {B, {S, DATA}, 0};
constexpr TypeSignature kBlock_S = {TYPE_BLOCK, {S}, 0};
constexpr TypeSignature kX_SB = {ANY, {S, B}, 0};
constexpr TypeSignature kFiber_S = {TYPE_FIBER, {S}, 0};
constexpr TypeSignature kFiber_SS = {TYPE_FIBER, {S, S}, 0};
constexpr TypeSignature kFiber_SB = {TYPE_FIBER, {S, B}, 0};
constexpr TypeSignature kO_S = {TYPE_OBJECT, {S}, 0};
constexpr TypeSignature kX_SI = {ANY, {S, I}, 0};
constexpr TypeSignature kB_SI = {B, {S, I}, 0};
constexpr TypeSignature kI_SF = {I, {S, TYPE_FUNCTION}, 0};

// An entry and its name share a position: FileSha256 at 15 goes with "Sha256" at 15. Its two
// leading counts are one required and one optional argument, matching the argc test in the
// function.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(FileReadLines, 1, 0, 0, &kA_S),                // 0
    BuiltinFunctionEntry(FileWriteLines, 2, 0, 0, &kX_SA),              // 1
    BuiltinFunctionEntry(FileAppendLines, 2, 0, 0, &kX_SA),             // 2
    BuiltinFunctionEntry(FileReadText, 1, 0, 0, &kS_S),                 // 3
    BuiltinFunctionEntry(FileWriteText, 2, 0, 0, &kX_SS),               // 4
    BuiltinFunctionEntry(FileAppendText, 2, 0, 0, &kX_SS),              // 5
    BuiltinFunctionEntry(FileExists, 1, 0, 0, &kB_S),                   // 6
    BuiltinFunctionEntry(FileDelete, 1, 0, 0, &kB_S),                   // 7
    BuiltinFunctionEntry(FileCopy, 2, 0, 0, &kX_SS),                    // 8
    BuiltinFunctionEntry(FileMove, 2, 0, 0, &kB_SS),                    // 9
    BuiltinFunctionEntry(FileSize, 1, 0, 0, &kI_S),                     // 10
    BuiltinFunctionEntry(FileGetModifiedTime, 1, 0, 0, &kI_S),          // 11
    BuiltinFunctionEntry(FileTouch, 1, 0, 0, &kX_S),                    // 12
    BuiltinFunctionEntry(FileWriteAllBytes, 2, 0, 0, &kB_SData),        // 13
    BuiltinFunctionEntry(FileReadAllBytes, 1, 0, 0, &kBlock_S),         // 14
    BuiltinFunctionEntry(FileSha256, 1, 1, 0, &kX_SB),                  // 15
    BuiltinFunctionEntry(FileReadTextAsync, 1, 0, 0, &kFiber_S),        // 16
    BuiltinFunctionEntry(FileReadAllBytesAsync, 1, 0, 0, &kFiber_S),    // 17
    BuiltinFunctionEntry(FileWriteTextAsync, 2, 0, 0, &kFiber_SS),      // 18
    BuiltinFunctionEntry(FileCopyAsync, 2, 0, 0, &kFiber_SS),           // 19
    BuiltinFunctionEntry(FileSha256Async, 1, 1, 0, &kFiber_SB),         // 20
    BuiltinFunctionEntry(FileStat, 1, 0, 0, &kO_S),                     // 21
    BuiltinFunctionEntry(FileSetModifiedTime, 2, 0, 0, &kX_SI),         // 22
    BuiltinFunctionEntry(FileSetMode, 2, 0, 0, &kX_SI),                 // 23
    BuiltinFunctionEntry(FileWriteAtomic, 2, 0, 0, &kB_SData),          // 24
    BuiltinFunctionEntry(FileCreateSymlink, 2, 0, 0, &kB_SS),           // 25
    BuiltinFunctionEntry(FileCreateHardLink, 2, 0, 0, &kB_SS),          // 26
    BuiltinFunctionEntry(FileReadLink, 1, 0, 0, &kS_S),                 // 27
    BuiltinFunctionEntry(FileTruncate, 2, 0, 0, &kB_SI),                // 28
    BuiltinFunctionEntry(FileLines, 2, 0, 0, &kI_SF),                   // 29
};

constexpr const char* kNames[] = {
    "ReadLines",      "WriteLines",       "AppendLines",    "ReadText",      "WriteText",
    "AppendText",     "Exists",           "Delete",         "Copy",          "Move",
    "Size",           "GetModifiedTime",  "Touch",          "WriteAllBytes", "ReadAllBytes",
    "Sha256",         "ReadTextAsync",    "ReadAllBytesAsync", "WriteTextAsync", "CopyAsync",
    "Sha256Async",    "Stat",             "SetModifiedTime", "SetMode",      "WriteAtomic",
    "CreateSymlink",  "CreateHardLink",   "ReadLink",       "Truncate",      "Lines",
};
// These checks catch a missing entry or name, but not two in the wrong order. A new function needs
// an entry, a name at the same position, and the count raised here and in FileModule.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 30);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 30);

}  // namespace

const BuiltinModule FileModule = {"File", kEntries, kNames, 30};

}  // namespace kestro
