// The shared file-system utilities: temporary directory, lexical
// resolution, joins, the one-segment wildcard matcher and the file copies.
#include "lib/system/path_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/alloc.h"
#include "core/array.h"
#include "core/string.h"
#include "core/tracked_files.h"

namespace kestro {

const char* GetTempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

char* CopyWithForwardSlashes(const char* text, uint64_t n) {
  char* copy = DupStringN(text, n);
  if (!copy) return nullptr;
  for (uint64_t i = 0; i < n; i++)
    if (copy[i] == '\\') copy[i] = '/';
  return copy;
}

char* ResolveAbsolutePath(const char* text) {
  const uint64_t n = std::strlen(text);
  char* path = CopyWithForwardSlashes(text, n);
  if (!path) return nullptr;
  char* absolute = path;
  if (path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) {
      std::free(path);
      return nullptr;
    }
    absolute = JoinPathParts(cwd, path);
    std::free(path);
    if (!absolute) return nullptr;
  }
  // Segments are written over the text itself: the result is never longer.
  const uint64_t length = std::strlen(absolute);
  char* out = absolute;
  uint64_t w = 0;  // bytes written: "/seg/seg"
  uint64_t i = 1;
  while (i <= length) {
    uint64_t end = i;
    while (end < length && absolute[end] != '/') end++;
    const uint64_t seg = end - i;
    if (seg == 0 || (seg == 1 && absolute[i] == '.')) {
      // dropped
    } else if (seg == 2 && absolute[i] == '.' && absolute[i + 1] == '.') {
      while (w > 0 && out[w - 1] != '/') w--;
      if (w > 0) w--;  // the '/' before the removed segment
    } else {
      out[w++] = '/';
      std::memmove(out + w, absolute + i, seg);
      w += seg;
    }
    i = end + 1;
  }
  if (w == 0) out[w++] = '/';
  out[w] = '\0';
  return out;
}

char* JoinPathParts(const char* directory, const char* name) {
  const uint64_t a = std::strlen(directory);
  const uint64_t b = std::strlen(name);
  if (a + b + 2 > MAX_PATH_TEXT) return nullptr;
  const bool bare = a == 0 || directory[a - 1] == '/' || directory[a - 1] == '\\';
  char* out = static_cast<char*>(AllocArray(1, a + b + 2));
  if (!out) return nullptr;
  std::memcpy(out, directory, a);
  uint64_t w = a;
  if (!bare) out[w++] = '/';
  std::memcpy(out + w, name, b);
  out[w + b] = '\0';
  return out;
}

namespace {

inline int Fold(int c, bool fold_case) { return fold_case ? std::tolower(static_cast<unsigned char>(c)) : c; }

// Matches one byte against the class at p ('[' already passed); sets *end to
// the byte after the closing ']'. False with *end null when the class does
// not close.
bool MatchClass(const char* p, char c, bool fold_case, const char** end) {
  bool negate = false;
  if (*p == '^' || *p == '!') {
    negate = true;
    p++;
  }
  const char* start = p;
  bool matched = false;
  const auto key = [fold_case](char x) { return static_cast<signed char>(Fold(x, fold_case)); };
  const signed char want = key(c);
  while (*p && (*p != ']' || p == start)) {
    if (p[1] == '-' && p[2] != '\0' && p[2] != ']') {
      if (key(p[0]) <= want && want <= key(p[2])) matched = true;
      p += 3;
    } else {
      if (key(*p) == want) matched = true;
      p++;
    }
  }
  if (*p != ']') {
    *end = nullptr;
    return false;
  }
  *end = p + 1;
  return matched != negate;
}

}  // namespace

bool MatchGlobSegment(const char* pattern, const char* name, bool fold_case) {
  const char* p = pattern;
  const char* n = name;
  const char* star = nullptr;  // the pattern after the last '*'
  const char* star_name = nullptr;
  while (*n) {
    if (*p == '*') {
      star = ++p;
      star_name = n;
      continue;
    }
    bool ok = false;
    const char* next = p + 1;
    if (*p == '?') {
      ok = true;
    } else if (*p == '[') {
      const char* end = nullptr;
      const bool in = MatchClass(p + 1, *n, fold_case, &end);
      if (end) {
        ok = in;
        next = end;
      } else {
        ok = *n == '[';  // an unclosed class: '[' is an ordinary byte
      }
    } else if (*p) {
      ok = Fold(*p, fold_case) == Fold(*n, fold_case);
    }
    if (ok) {
      p = next;
      n++;
      continue;
    }
    if (!star) return false;
    p = star;
    n = ++star_name;
  }
  while (*p == '*') p++;
  return *p == '\0';
}

bool IsSameFile(const char* a, const char* b) {
  struct stat sa;
  struct stat sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsDirectoryStream(FILE* file) {
  struct stat st;
  return file && fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The stdio of the copies: plain on workers and for the shared utility,
// tracked for the File module's own entries on the VM thread.
FILE* OpenFile(const char* path, const char* mode, bool tracked) {
  if (tracked) return OpenTrackedFile(path, mode);
  char cloexec_mode[8];
  std::snprintf(cloexec_mode, sizeof cloexec_mode, "%.4se", mode);
  return std::fopen(path, cloexec_mode);
}
int CloseFile(FILE* file, bool tracked) {
  if (!tracked) return std::fclose(file);
  CloseTrackedFile(file);
  return 0;
}

}  // namespace

bool CopyFileContents(const char* source, const char* target, bool keep_mode, bool tracked) {
  if (IsSameFile(source, target)) return false;
  FILE* in = OpenFile(source, "rb", tracked);
  if (!in) return false;
  if (IsDirectoryStream(in)) {
    CloseFile(in, tracked);
    return false;
  }
  FILE* out = OpenFile(target, "wb", tracked);
  if (!out) {
    CloseFile(in, tracked);
    return false;
  }
  char* buffer = static_cast<char*>(std::malloc(FILE_COPY_PIECE));
  bool ok = buffer != nullptr;
  while (ok) {
    const size_t got = std::fread(buffer, 1, FILE_COPY_PIECE, in);
    if (got > 0 && std::fwrite(buffer, 1, got, out) != got) ok = false;
    if (got < FILE_COPY_PIECE) break;
  }
  if (std::ferror(in)) ok = false;
  if (std::fflush(out) != 0) ok = false;
  std::free(buffer);
  CloseFile(in, tracked);
  if (CloseFile(out, tracked) != 0) ok = false;
  if (ok && keep_mode) {
    struct stat st;
    if (stat(source, &st) == 0) chmod(target, st.st_mode & 07777);
  }
  return ok;
}

bool CopyFileWithMode(const char* source, const char* target) {
  return CopyFileContents(source, target, true, false);
}

bool IsDirectoryEntry(const char* directory, const char* name, bool follow_links) {
  char* path = JoinPathParts(directory, name);
  if (!path) return false;
  struct stat st;
  const int rc = follow_links ? stat(path, &st) : lstat(path, &st);
  std::free(path);
  return rc == 0 && S_ISDIR(st.st_mode);
}

void AppendJoinedName(Value array, const char* prefix, const char* name) {
  const uint64_t a = std::strlen(prefix);
  const uint64_t b = std::strlen(name);
  Value s = MakeStringConcat(prefix, a, name, b);
  if (!IsString(s)) {
    ReleaseValue(s);
    return;
  }
  ArrayAppend(array, s, 0);
}

}  // namespace kestro
