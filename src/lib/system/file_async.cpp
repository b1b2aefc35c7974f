// The File module's background entries: each copies its arguments into a
// job (a relative path is made absolute now, so that a later change of the
// working directory does not redirect the worker), runs the file work on an
// I/O worker with plain stdio, and turns the result into the awaited value
// on the VM thread.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/string.h"
#include "core/tracked_files.h"
#include "lib/data/string_text.h"
#include "lib/system/file_module.h"
#include "lib/system/path_utils.h"
#include "vm/async_jobs.h"

namespace kestro {

namespace {

// One job: the paths or text it needs, and what the worker leaves.
struct FileJob {
  char* path;
  char* second;  // the target path or the text
  char* data;    // read results
  uint64_t size;
  bool raw;
  bool ok;
  uint8_t digest[32];
};

void FreeJob(FileJob* job) {
  std::free(job->path);
  std::free(job->second);
  std::free(job->data);
  std::free(job);
}

// The path as the worker must open it: absolute under today's working
// directory (no clean-up, so links and ".." mean what they meant).
char* AbsoluteCopy(const char* path) {
  if (path[0] == '/') return DupString(path);
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return DupString(path);
  return JoinPathParts(cwd, path);
}

// A job holding the absolute form of args[0] and a copy of `second`; null
// when an argument is missing or memory runs out.
FileJob* NewJob(Value path_arg, const char* second, bool second_is_path) {
  TextArg t;
  if (!StringBytes(path_arg, &t)) return nullptr;
  FileJob* job = static_cast<FileJob*>(AllocZeroed(sizeof(FileJob)));
  if (!job) return nullptr;
  job->path = AbsoluteCopy(t.bytes);
  if (second) job->second = second_is_path ? AbsoluteCopy(second) : DupString(second);
  if (!job->path || (second && !job->second)) {
    FreeJob(job);
    return nullptr;
  }
  return job;
}

FileJob* JobOf(uint64_t word) { return reinterpret_cast<FileJob*>(word); }

void ReadWork(FileJob* job, uint64_t limit) {
  FILE* f = std::fopen(job->path, "rbe");
  if (!f) return;
  job->ok = ReadWholeFile(f, limit, &job->data, &job->size);
  std::fclose(f);
}

void ReadTextWork(void* arg, uint64_t*) { ReadWork(static_cast<FileJob*>(arg), MAX_FILE_TEXT); }
void ReadBytesWork(void* arg, uint64_t*) { ReadWork(static_cast<FileJob*>(arg), MAX_FILE_BYTES); }

Value ReadTextDone(uint64_t word) {
  FileJob* job = JobOf(word);
  Value v = job->ok ? StringFromBytes(job->data, std::strlen(job->data)) : NilValue();
  FreeJob(job);
  return v;
}

Value ReadBytesDone(uint64_t word) {
  FileJob* job = JobOf(word);
  Value v = job->ok ? BlockOfBytes(reinterpret_cast<const uint8_t*>(job->data), job->size) : NilValue();
  FreeJob(job);
  return v;
}

void WriteTextWork(void* arg, uint64_t*) {
  FileJob* job = static_cast<FileJob*>(arg);
  FILE* f = std::fopen(job->path, "wbe");
  if (!f) return;
  // Success needs the write, the flush and the close.
  bool ok = std::fputs(job->second, f) >= 0;
  if (std::fflush(f) != 0) ok = false;
  if (std::fclose(f) != 0) ok = false;
  job->ok = ok;
}

Value WriteTextDone(uint64_t word) {
  FileJob* job = JobOf(word);
  Value v = MakeBool(job->ok);
  FreeJob(job);
  return v;
}

void CopyWork(void* arg, uint64_t*) {
  FileJob* job = static_cast<FileJob*>(arg);
  job->ok = CopyFileContents(job->path, job->second, false, false);
}

Value CopyDone(uint64_t word) {
  FileJob* job = JobOf(word);
  Value v = job->ok ? MakeBool(true) : NilValue();
  FreeJob(job);
  return v;
}

void HashWork(void* arg, uint64_t*) {
  FileJob* job = static_cast<FileJob*>(arg);
  FILE* f = std::fopen(job->path, "rbe");
  if (!f) return;
  if (!IsDirectoryStream(f) && fseeko(f, 0, SEEK_END) == 0) {
    const off_t size = ftello(f);
    if (size >= 0) job->ok = HashFileRegion(f, 0, static_cast<uint64_t>(size), job->digest) != 0;
  }
  std::fclose(f);
}

Value HashDone(uint64_t word) {
  FileJob* job = JobOf(word);
  Value v = job->ok ? DigestValue(job->digest, job->raw) : NilValue();
  FreeJob(job);
  return v;
}

Value Start(FileJob* job, IoWorkFn work, IoCompleteFn done) {
  if (!job) return NilValue();
  return StartAsyncJob(work, done, job);
}

const char* TextOf(Value v) {
  TextArg t;
  return StringBytes(v, &t) ? t.bytes : nullptr;
}

}  // namespace

Value FileReadTextAsync(Value* args, int32_t) {
  return Start(NewJob(args[0], nullptr, false), ReadTextWork, ReadTextDone);
}

Value FileReadAllBytesAsync(Value* args, int32_t) {
  return Start(NewJob(args[0], nullptr, false), ReadBytesWork, ReadBytesDone);
}

Value FileWriteTextAsync(Value* args, int32_t) {
  const char* text = TextOf(args[1]);
  if (!text) return NilValue();
  return Start(NewJob(args[0], text, false), WriteTextWork, WriteTextDone);
}

Value FileCopyAsync(Value* args, int32_t) {
  const char* target = TextOf(args[1]);
  if (!target) return NilValue();
  return Start(NewJob(args[0], target, true), CopyWork, CopyDone);
}

Value FileSha256Async(Value* args, int32_t argc) {
  FileJob* job = NewJob(args[0], nullptr, false);
  if (job) job->raw = argc > 1 && args[1] == MakeBool(true);
  return Start(job, HashWork, HashDone);
}

}  // namespace kestro
