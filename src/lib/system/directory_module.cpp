// The Directory module's entries and table. Listings come in readdir
// order without "." and ".."; the tree walks are in directory_walk.cpp.
#include "lib/system/directory_module.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/array.h"
#include "core/string.h"
#include "lib/data/string_text.h"
#include "lib/system/directory_walk.h"
#include "lib/system/path_utils.h"

namespace kestro {
namespace {

// The text of a path argument (to its first NUL), or null.
const char* PathArg(Value v) {
  // Callers hand the bytes on as a C string, so anything after an embedded NUL is ignored. Null
  // stands for an argument that is not a string, and callers must allow for it.
  TextArg t;
  return StringBytes(v, &t) ? t.bytes : nullptr;
}

// stat follows links, so a link to a directory counts as one. A null path, a missing entry and a
// failed stat all give false.
bool IsDirectory(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends the names of the directory's entries that `keep` accepts (given
// the listing's descriptor and the name) to a new array; an empty array
// when the directory cannot be read.
template <class Keep>
Value ListEntries(const char* path, Keep keep) {
  Value names = NewArray(0);
  if (!IsArray(names) || !path) return names;
  DIR* dir = opendir(path);
  if (!dir) return names;
  // The descriptor belongs to the open listing and is closed with it, so `keep` may use it for
  // lookups relative to the directory but must not close it.
  const int fd = dirfd(dir);
  while (const struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    // Drops exactly "." and ".."; other names that start with a dot, such as ".git" or "..a", stay
    // in the listing.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (keep(fd, name)) AppendJoinedName(names, "", name);
  }
  closedir(dir);
  return names;
}

// The stat of directory entry `name` (links followed) says a directory.
bool StatsAsDirectory(int fd, const char* name, bool* directory) {
  // False means the entry could not be examined, for example a dangling link or a name removed
  // since it was read; `directory` is then left untouched. ListFiles and ListDirs both need a
  // successful stat, so such an entry appears in neither.
  struct stat st;
  if (fstatat(fd, name, &st, 0) != 0) return false;
  *directory = S_ISDIR(st.st_mode);
  return true;
}

Value DirectoryExists(Value* args, int32_t) { return MakeBool(IsDirectory(PathArg(args[0]))); }

Value DirectoryCreate(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  // The process umask takes bits away from 0777. Only the last component is made, so a missing
  // parent or an existing entry gives false; Ensure is the call that makes parents.
  return MakeBool(path && mkdir(path, 0777) == 0);
}

Value DirectoryDelete(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  // rmdir takes only an empty directory; DeleteAll is the one that removes contents too.
  return MakeBool(path && rmdir(path) == 0);
}

Value DirectoryList(Value* args, int32_t) {
  return ListEntries(PathArg(args[0]), [](int, const char*) { return true; });
}

// The wildcard patterns of a ListFiles filter: pieces between commas,
// trimmed of blanks, empty ones dropped; written NUL-separated into
// `text`, their starts into `patterns`.
uint32_t SplitPatterns(char* text, const char** patterns, uint32_t limit) {
  // For " *.txt , ,*.md" this stores "*.txt" and "*.md" and returns 2; the blank piece between the
  // commas is dropped. The stored pointers point into `text`, so that buffer must outlive them.
  uint32_t count = 0;
  char* p = text;
  while (*p) {
    char* end = std::strchr(p, ',');
    // The start of the next piece is fixed before the trimming below moves `p`; without a comma it
    // is the closing NUL, which ends the loop.
    char* next = end ? end + 1 : p + std::strlen(p);
    if (end) *end = '\0';
    while (*p == ' ') p++;
    char* stop = p + std::strlen(p);
    while (stop > p && stop[-1] == ' ') *--stop = '\0';
    if (*p && count < limit) patterns[count++] = p;
    p = next;
  }
  return count;
}

Value DirectoryListFiles(Value* args, int32_t argc) {
  TextArg filter;
  char* patterns_text = nullptr;
  const char** patterns = nullptr;
  uint32_t count = 0;
  if (argc >= 2 && StringBytes(args[1], &filter)) {
    const uint64_t n = strnlen(filter.bytes, filter.length);
    // SplitPatterns writes NULs into its text, so it works on a copy instead of the script's
    // string. The copy is freed only after the listing, as the patterns point into it.
    patterns_text = strndup(filter.bytes, n);
    // Kept patterns need at least one character each and a comma between them, so n characters
    // hold at most n / 2 + 1: "a,b,c" has n = 5 and 3 patterns.
    patterns = static_cast<const char**>(std::malloc(sizeof(char*) * (n / 2 + 1)));
    if (!patterns_text || !patterns) {
      std::free(patterns_text);
      std::free(patterns);
      return NewArray(0);
    }
    count = SplitPatterns(patterns_text, patterns, static_cast<uint32_t>(n / 2 + 1));
  }
  Value names = ListEntries(PathArg(args[0]), [&](int fd, const char* name) {
    // With no filter, or one made only of commas and blanks, count is 0 and every name matches.
    // Otherwise one matching pattern is enough.
    bool matched = count == 0;
    for (uint32_t i = 0; i < count && !matched; i++) matched = MatchGlobSegment(patterns[i], name, true);
    bool directory = false;
    // The name is tested first, so stat runs only for names that match.
    return matched && StatsAsDirectory(fd, name, &directory) && !directory;
  });
  std::free(patterns_text);
  std::free(patterns);
  return names;
}

Value DirectoryListDirs(Value* args, int32_t) {
  return ListEntries(PathArg(args[0]), [](int fd, const char* name) {
    bool directory = false;
    return StatsAsDirectory(fd, name, &directory) && directory;
  });
}

// Every missing directory along the path is made; true when the whole
// path is a directory at the end (a file in the way gives false).
Value DirectoryEnsure(Value* args, int32_t) {
  // For "a/b/c" the path is cut at each separator in turn, making "a", then "a/b", and finally the
  // whole path.
  TextArg t;
  if (!StringBytes(args[0], &t)) return MakeBool(false);
  const uint64_t n = strnlen(t.bytes, t.length);
  if (n == 0) return MakeBool(false);
  char* path = CopyWithForwardSlashes(t.bytes, n);
  if (!path) return MakeBool(false);
  // Starts at 1 so that the leading '/' of an absolute path is never cut to an empty path.
  for (uint64_t i = 1; i < n; i++) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    // The result is ignored on purpose: mkdir also fails for directories that already exist, and
    // the check at the end decides the outcome.
    mkdir(path, 0777);
    path[i] = '/';
  }
  mkdir(path, 0777);
  const bool ok = IsDirectory(path);
  std::free(path);
  return MakeBool(ok);
}

Value DirectoryGetModifiedTime(Value* args, int32_t) {
  const char* path = PathArg(args[0]);
  struct stat st;
  // Unlike the listings, which give an empty array, this gives nil for a missing path or one that
  // is not a directory.
  if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return NilValue();
  return MakeInt(st.st_mtim.tv_sec);
}

Value DirectoryGlob(Value* args, int32_t argc) {
  Value results = NewArray(0);
  TextArg t;
  if (!IsArray(results) || !StringBytes(args[0], &t)) return results;
  // Links are followed unless the second argument is the boolean false; a value of another type
  // counts as not given.
  const bool follow = argc >= 2 && IsBool(args[1]) ? args[1] == MakeBool(true) : true;
  char* pattern = CopyWithForwardSlashes(t.bytes, strnlen(t.bytes, t.length));
  if (!pattern) return results;
  const char* rest = pattern;
  char base[4] = ".";
  char prefix[4] = "";
  if (std::isalpha(static_cast<unsigned char>(pattern[0])) && pattern[1] == ':' && pattern[2] == '/') {
    std::memcpy(base, pattern, 3);
    std::memcpy(prefix, pattern, 3);
    rest = pattern + 3;
  } else if (pattern[0] == '/') {
    std::strcpy(base, "/");
    std::strcpy(prefix, "/");
    while (*rest == '/') rest++;
  }
  // A pattern of slashes alone leaves nothing to match and gives an empty array.
  if (*rest) GlobWalk(base, prefix, rest, results, follow);
  std::free(pattern);
  return results;
}

Value DirectoryDeleteAll(Value* args, int32_t) { return MakeBool(RemoveDirectoryTree(PathArg(args[0]))); }

Value DirectoryCopy(Value* args, int32_t) {
  return MakeBool(CopyDirectoryTree(PathArg(args[0]), PathArg(args[1])));
}

Value DirectoryMove(Value* args, int32_t) {
  const char* source = PathArg(args[0]);
  const char* target = PathArg(args[1]);
  // rename works within one file system only, so a move to another one gives false rather than
  // copying.
  return MakeBool(source && target && std::rename(source, target) == 0);
}

// A new owner-only directory "<temp>/<prefix>-XXXXXX"; the prefix
// defaults to "kestro" and may hold no separator.
Value DirectoryCreateTemp(Value* args, int32_t argc) {
  const char* prefix = "kestro";
  TextArg t;
  if (argc > 0 && !IsNil(args[0])) {
    // A separator would place the directory outside the temporary one or in a subdirectory of it,
    // so both kinds are refused with nil, as is an argument that is neither nil nor a string.
    if (!StringBytes(args[0], &t) || std::strpbrk(t.bytes, "/\\")) return NilValue();
    if (t.bytes[0]) prefix = t.bytes;
  }
  char name[4096];
  const int written = std::snprintf(name, sizeof name, "%s/%s-XXXXXX", GetTempDirectory(), prefix);
  // A name cut short by the buffer is refused before mkdtemp sees it, since the closing XXXXXX
  // must be intact. mkdtemp replaces those six characters in place, so `name` then holds the path
  // that is returned.
  if (written < 0 || static_cast<size_t>(written) >= sizeof name || !mkdtemp(name)) return NilValue();
  return StringFromBytes(name, std::strlen(name));
}

constexpr uint32_t S = TYPE_STRING;
constexpr TypeSignature kB_S = {TYPE_BOOL, {S}, 0};
constexpr TypeSignature kB_SS = {TYPE_BOOL, {S, S}, 0};
constexpr TypeSignature kA_S = {TYPE_ARRAY, {S}, 0};
constexpr TypeSignature kA_SS = {TYPE_ARRAY, {S, S}, 0};
constexpr TypeSignature kI_S = {TYPE_INT, {S}, 0};
constexpr TypeSignature kA_SB = {TYPE_ARRAY, {S, TYPE_BOOL}, 0};
constexpr TypeSignature kS_S = {S, {S}, 0};

// The optional counts match the argc tests in ListFiles, Glob and CreateTemp; required arguments
// are read without a test.
constexpr BuiltinEntry kEntries[] = {
    BuiltinFunctionEntry(DirectoryExists, 1, 0, 0, &kB_S),            // 0
    BuiltinFunctionEntry(DirectoryCreate, 1, 0, 0, &kB_S),            // 1
    BuiltinFunctionEntry(DirectoryDelete, 1, 0, 0, &kB_S),            // 2
    BuiltinFunctionEntry(DirectoryList, 1, 0, 0, &kA_S),              // 3
    BuiltinFunctionEntry(DirectoryListFiles, 1, 1, 0, &kA_SS),        // 4
    BuiltinFunctionEntry(DirectoryListDirs, 1, 0, 0, &kA_S),          // 5
    BuiltinFunctionEntry(DirectoryEnsure, 1, 0, 0, &kB_S),            // 6
    BuiltinFunctionEntry(DirectoryGetModifiedTime, 1, 0, 0, &kI_S),   // 7
    BuiltinFunctionEntry(DirectoryGlob, 1, 1, 0, &kA_SB),             // 8
    BuiltinFunctionEntry(DirectoryDeleteAll, 1, 0, 0, &kB_S),         // 9
    BuiltinFunctionEntry(DirectoryCopy, 2, 0, 0, &kB_SS),             // 10
    BuiltinFunctionEntry(DirectoryMove, 2, 0, 0, &kB_SS),             // 11
    BuiltinFunctionEntry(DirectoryCreateTemp, 0, 1, 0, &kS_S),        // 12
};

constexpr const char* kNames[] = {
    "Exists", "Create",  "Delete", "List", "ListFiles", "ListDirs",   "Ensure",
    "GetModifiedTime", "Glob", "DeleteAll", "Copy", "Move", "CreateTemp",
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 13);
static_assert(sizeof(kNames) / sizeof(kNames[0]) == 13);

}  // namespace

const BuiltinModule DirectoryModule = {"Directory", kEntries, kNames, 13};

}  // namespace kestro
