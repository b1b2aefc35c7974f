// The descriptor-based tree removal, tree copy and glob walk.
#include "lib/system/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/system/path_utils.h"

namespace kestro {
namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// A growing array of walk levels (plain malloc: the walk's own state).
template <class T>
struct LevelStack {
  T* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  ~LevelStack() { std::free(items); }
  bool Push(const T& item) {
    if (count == capacity) {
      const uint32_t grown = capacity ? capacity * 2 : 16;
      T* bigger = static_cast<T*>(std::realloc(items, sizeof(T) * grown));
      if (!bigger) return false;
      items = bigger;
      capacity = grown;
    }
    items[count++] = item;
    return true;
  }
  T& Top() { return items[count - 1]; }
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool SameNode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether an entry is a directory: from readdir's type where it tells,
// else from fstatat (following links when asked).
bool EntryIsDirectory(int dir_fd, const struct dirent* entry, bool follow_links) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN && (entry->d_type != DT_LNK || !follow_links)) return false;
  struct stat st;
  return fstatat(dir_fd, entry->d_name, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// A listing of an open directory descriptor (taken over; closed when the
// listing cannot be made).
DIR* ListingOf(int fd) {
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) close(fd);
  return dir;
}

// ---- Removal ------------------------------------------------------------------

struct RemoveLevel {
  DIR* dir;
  char* name;  // this directory's name in the level below; null for the top
};

// Removes everything inside the directory (descriptor taken over); true
// when every entry went.
bool RemoveContents(int fd) {
  LevelStack<RemoveLevel> levels;
  DIR* top = ListingOf(fd);
  if (!top || !levels.Push({top, nullptr})) {
    if (top) closedir(top);
    return false;
  }
  bool ok = true;
  while (levels.count > 0) {
    RemoveLevel& level = levels.Top();
    const int dir_fd = dirfd(level.dir);
    errno = 0;
    const struct dirent* entry = readdir(level.dir);
    if (!entry) {
      if (errno != 0) ok = false;
      closedir(level.dir);
      char* name = level.name;
      levels.count--;
      if (name) {
        if (unlinkat(dirfd(levels.Top().dir), name, AT_REMOVEDIR) != 0) ok = false;
        std::free(name);
      }
      continue;
    }
    if (IsDotOrDotDot(entry->d_name)) continue;
    if (!EntryIsDirectory(dir_fd, entry, false)) {
      if (unlinkat(dir_fd, entry->d_name, 0) == 0) continue;
      if (errno != EISDIR) {
        ok = false;
        continue;
      }
    }
    const int child = openat(dir_fd, entry->d_name, kOpenDirectory | O_NOFOLLOW);
    if (child < 0) {
      // Replaced by something that is not a directory since it was read.
      if ((errno != ENOTDIR && errno != ELOOP) || unlinkat(dir_fd, entry->d_name, 0) != 0) ok = false;
      continue;
    }
    char* name = strdup(entry->d_name);
    DIR* dir = name ? ListingOf(child) : nullptr;
    if (!name) close(child);
    if (!dir || !levels.Push({dir, name})) {
      if (dir) closedir(dir);
      std::free(name);
      ok = false;
    }
  }
  return ok;
}

// ---- Copy -----------------------------------------------------------------------

struct CopyLevel {
  DIR* source;
  int target;
};

// Where the target is, or will be made: the target itself when it is a
// directory (links followed), else the directory it would be created in.
int OpenTargetPlace(const char* target) {
  int fd = open(target, kOpenDirectory);
  if (fd >= 0) return fd;
  uint64_t n = std::strlen(target);
  while (n > 1 && target[n - 1] == '/') n--;
  while (n > 0 && target[n - 1] != '/') n--;
  if (n == 0) return open(".", kOpenDirectory);
  while (n > 1 && target[n - 1] == '/') n--;
  char* parent = strndup(target, n);
  if (!parent) return -1;
  fd = open(parent, kOpenDirectory);
  std::free(parent);
  return fd;
}

// Whether the target is the source directory or lies inside it: the
// target's place and each directory above it, up to the root, compared
// with the source by device and inode.
bool TargetWithinSource(const struct stat& source, const char* target) {
  int fd = OpenTargetPlace(target);
  bool within = false;
  while (fd >= 0) {
    struct stat here;
    if (fstat(fd, &here) != 0) break;
    if (SameNode(here, source)) {
      within = true;
      break;
    }
    const int up = openat(fd, "..", kOpenDirectory);
    struct stat above;
    if (up < 0 || fstat(up, &above) != 0 || SameNode(above, here)) {
      if (up >= 0) close(up);
      break;
    }
    close(fd);
    fd = up;
  }
  if (fd >= 0) close(fd);
  return within;
}

// Makes the link `name` in the target directory with the source link's
// text, replacing a non-directory already there.
bool CopyLinkAt(int source_dir, const char* name, int target_dir) {
  char text[4096];
  const ssize_t n = readlinkat(source_dir, name, text, sizeof text - 1);
  if (n < 0) return false;
  text[n] = '\0';
  if (symlinkat(text, target_dir, name) == 0) return true;
  struct stat st;
  if (errno != EEXIST || fstatat(target_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
    return false;
  return unlinkat(target_dir, name, 0) == 0 && symlinkat(text, target_dir, name) == 0;
}

bool WriteAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    const ssize_t put = write(fd, bytes, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Copies the regular file `name` with its permission bits, never onto
// itself; a link at the target's place is replaced, not written through.
// Anything but a regular file (a FIFO would block the VM) gives false.
bool CopyFileAt(int source_dir, const char* name, int target_dir, char* buffer) {
  const int in = openat(source_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat from;
  if (fstat(in, &from) != 0 || !S_ISREG(from.st_mode)) {
    close(in);
    return false;
  }
  int out = openat(target_dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0 && errno == ELOOP && unlinkat(target_dir, name, 0) == 0)
    out = openat(target_dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  struct stat to;
  bool ok = out >= 0 && fstat(out, &to) == 0 && S_ISREG(to.st_mode) && !SameNode(from, to) && ftruncate(out, 0) == 0;
  while (ok) {
    const ssize_t got = read(in, buffer, FILE_COPY_PIECE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    ok = WriteAll(out, buffer, static_cast<size_t>(got));
  }
  if (ok && fchmod(out, from.st_mode & 07777) != 0) ok = false;
  close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

// Creates (or takes) the directory `name` in the target directory with
// the mode bits; its descriptor, or -1.
int MakeTargetDirectory(int target_dir, const char* name, mode_t mode) {
  if (mkdirat(target_dir, name, mode & 07777) != 0 && errno != EEXIST) return -1;
  return openat(target_dir, name, kOpenDirectory | O_NOFOLLOW);
}

// Copies everything inside the source directory into the target directory
// (both descriptors taken over); true when every entry was copied.
bool CopyContents(int source_fd, int target_fd, const struct stat& target_root) {
  char* buffer = static_cast<char*>(std::malloc(FILE_COPY_PIECE));
  LevelStack<CopyLevel> levels;
  DIR* top = ListingOf(source_fd);
  if (!buffer || !top || !levels.Push({top, target_fd})) {
    std::free(buffer);
    if (top) closedir(top);
    close(target_fd);
    return false;
  }
  bool ok = true;
  while (levels.count > 0) {
    const CopyLevel level = levels.Top();
    const int from = dirfd(level.source);
    errno = 0;
    const struct dirent* entry = readdir(level.source);
    if (!entry) {
      if (errno != 0) ok = false;
      closedir(level.source);
      close(level.target);
      levels.count--;
      continue;
    }
    const char* name = entry->d_name;
    if (IsDotOrDotDot(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ok = false;
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_LNK) {
      if (!CopyLinkAt(from, name, level.target)) ok = false;
      continue;
    }
    if (type != DT_DIR) {
      if (!CopyFileAt(from, name, level.target, buffer)) ok = false;
      continue;
    }
    const int child = openat(from, name, kOpenDirectory | O_NOFOLLOW);
    struct stat st;
    if (child < 0 || fstat(child, &st) != 0 || SameNode(st, target_root)) {
      if (child >= 0) close(child);
      ok = false;
      continue;
    }
    const int made = MakeTargetDirectory(level.target, name, st.st_mode);
    DIR* dir = made >= 0 ? ListingOf(child) : nullptr;
    if (made < 0) close(child);
    if (!dir || !levels.Push({dir, made})) {
      if (dir) closedir(dir);
      if (made >= 0) close(made);
      ok = false;
    }
  }
  std::free(buffer);
  return ok;
}

// ---- Glob ------------------------------------------------------------------------

struct GlobLevel {
  DIR* dir;
  uint32_t prefix_length;
  uint32_t segment;  // index of the segment the listing matches
  int32_t depth;
  bool double_star;
};

struct NodeId {
  dev_t dev;
  ino_t ino;
};

bool HasWildcard(const char* segment) { return std::strpbrk(segment, "*?[") != nullptr; }

// A segment that names one entry: no wildcard, not "." or "..", and a
// length the walk accepts.
bool IsLiteralSegment(const char* segment) {
  const uint64_t n = std::strlen(segment);
  return n > 0 && n <= GLOB_SEGMENT_LIMIT && !HasWildcard(segment) && std::strcmp(segment, ".") != 0 &&
         std::strcmp(segment, "..") != 0;
}

// One glob run: the pattern's segments, the display prefix being built,
// the directories on the walk path and the listings in progress.
struct GlobRun {
  char** segments;
  uint32_t segment_count;
  char* prefix;
  uint32_t prefix_length;
  uint32_t prefix_capacity;
  NodeId path[GLOB_DEPTH_LIMIT + 2];
  LevelStack<GlobLevel> levels;
  Value results;
  bool follow;
  bool failed;

  ~GlobRun() {
    for (uint32_t i = 0; i < levels.count; i++) closedir(levels.items[i].dir);
    std::free(prefix);
  }

  bool SetPrefix(uint32_t length, const char* name, bool slash) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(name));
    const uint32_t need = length + n + 2;
    if (need > prefix_capacity) {
      uint32_t grown = prefix_capacity ? prefix_capacity : 256;
      while (grown < need) grown *= 2;
      char* bigger = static_cast<char*>(std::realloc(prefix, grown));
      if (!bigger) return false;
      prefix = bigger;
      prefix_capacity = grown;
    }
    std::memcpy(prefix + length, name, n);
    prefix_length = length + n;
    if (slash) prefix[prefix_length++] = '/';
    prefix[prefix_length] = '\0';
    return true;
  }

  void Append(uint32_t length, const char* name) {
    prefix[length] = '\0';
    AppendJoinedName(results, prefix, name);
  }

  // Whether the directory is one the walk path already went through.
  bool OnPath(int fd, int32_t depth) const {
    struct stat st;
    if (fstat(fd, &st) != 0) return true;
    for (int32_t d = 0; d <= depth; d++)
      if (path[d].dev == st.st_dev && path[d].ino == st.st_ino) return true;
    return false;
  }

  bool PushListing(int fd, uint32_t segment, int32_t depth, bool double_star) {
    DIR* dir = ListingOf(fd);
    if (!dir) return true;  // unreadable: the branch ends
    if (levels.Push({dir, prefix_length, segment, depth, double_star})) return true;
    closedir(dir);
    return false;
  }

  // The walk of directory `fd` (taken over) with the pattern from segment
  // `segment` on, at `depth`, the prefix as it stands. Literal segments
  // are followed here; listings are left on the level stack.
  void Walk(int fd, uint32_t segment, int32_t depth) {
    while (fd >= 0) {
      struct stat st;
      if (depth > GLOB_DEPTH_LIMIT || fstat(fd, &st) != 0) break;
      path[depth] = {st.st_dev, st.st_ino};
      const char* seg = segments[segment];
      const uint64_t n = std::strlen(seg);
      if (n == 0 || n > GLOB_SEGMENT_LIMIT) break;
      const bool last = segment + 1 == segment_count;
      if (std::strcmp(seg, "**") == 0) {
        while (segment + 1 < segment_count && std::strcmp(segments[segment + 1], "**") == 0) segment++;
        const bool star_last = segment + 1 == segment_count;
        // "**" first matches no directory at all: the rest runs here too.
        const int again = star_last ? -1 : openat(fd, ".", kOpenDirectory);
        if (!PushListing(fd, segment, depth, true)) failed = true;
        fd = again;
        segment++;
        continue;
      }
      if (IsLiteralSegment(seg)) {
        if (last) {
          if (fstatat(fd, seg, &st, 0) == 0) Append(prefix_length, seg);
          break;
        }
        const int child = openat(fd, seg, kOpenDirectory);
        close(fd);
        fd = child;
        if (child < 0 || !SetPrefix(prefix_length, seg, true)) break;
        segment++;
        depth++;
        continue;
      }
      if (!PushListing(fd, segment, depth, false)) failed = true;
      return;
    }
    if (fd >= 0) close(fd);
  }

  // One entry of the listing on top of the level stack (which is closed
  // and dropped once it has no more).
  void Step() {
    const GlobLevel level = levels.Top();
    const int dir_fd = dirfd(level.dir);
    const struct dirent* entry = readdir(level.dir);
    if (!entry) {
      closedir(level.dir);
      levels.count--;
      return;
    }
    const char* name = entry->d_name;
    if (IsDotOrDotDot(name)) return;
    const char* seg = segments[level.segment];
    const bool last = level.segment + 1 == segment_count;
    bool follow_here = true;
    uint32_t next = level.segment + 1;
    if (level.double_star) {
      if (name[0] == '.') return;
      if (last) Append(level.prefix_length, name);
      follow_here = follow;
      next = level.segment;
    } else {
      if (name[0] == '.' && seg[0] != '.') return;
      if (!MatchGlobSegment(seg, name, false)) return;
      if (last) {
        Append(level.prefix_length, name);
        return;
      }
    }
    if (level.depth >= GLOB_DEPTH_LIMIT || !EntryIsDirectory(dir_fd, entry, follow_here)) return;
    const int child = openat(dir_fd, name, kOpenDirectory | (follow_here ? 0 : O_NOFOLLOW));
    if (child < 0) return;
    if (OnPath(child, level.depth) || !SetPrefix(level.prefix_length, name, true)) {
      close(child);
      return;
    }
    Walk(child, next, level.depth + 1);
    return;
  }
};

}  // namespace

bool IsRootPathText(const char* path) {
  if (!path || !*path) return true;
  char* resolved = ResolveAbsolutePath(path);
  // A path that cannot be resolved is not removed either.
  const bool root = !resolved || std::strcmp(resolved, "/") == 0;
  std::free(resolved);
  return root;
}

bool RemoveDirectoryTree(const char* path) {
  if (IsRootPathText(path)) return false;
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return std::remove(path) == 0;
  const int fd = open(path, kOpenDirectory | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat opened;
  struct stat root;
  if (fstat(fd, &opened) != 0 || !SameNode(opened, st) || stat("/", &root) != 0 || SameNode(opened, root)) {
    close(fd);
    return false;
  }
  bool ok = RemoveContents(fd);
  if (rmdir(path) != 0) ok = false;
  return ok;
}

bool CopyDirectoryTree(const char* source, const char* target) {
  struct stat st;
  if (!source || !target || stat(source, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (TargetWithinSource(st, target)) return false;
  struct stat own;
  if (lstat(source, &own) != 0) return false;
  if (S_ISLNK(own.st_mode)) {
    char text[4096];
    const ssize_t n = readlink(source, text, sizeof text - 1);
    if (n < 0) return false;
    text[n] = '\0';
    return symlink(text, target) == 0;
  }
  if (mkdir(target, own.st_mode & 07777) != 0 && errno != EEXIST) return false;
  const int from = open(source, kOpenDirectory | O_NOFOLLOW);
  const int to = from >= 0 ? open(target, kOpenDirectory) : -1;
  struct stat target_root;
  if (to < 0 || fstat(to, &target_root) != 0) {
    if (from >= 0) close(from);
    if (to >= 0) close(to);
    return false;
  }
  return CopyContents(from, to, target_root);
}

void GlobWalk(const char* directory, const char* prefix, const char* rest, Value results, bool follow_links) {
  char* pattern = strdup(rest);
  if (!pattern) return;
  // Split into segments in place; empty ones (repeated '/') are dropped.
  uint32_t count = 0;
  for (char* p = pattern; *p;) {
    while (*p == '/') p++;
    if (!*p) break;
    count++;
    while (*p && *p != '/') p++;
  }
  char** segments = count ? static_cast<char**>(std::malloc(sizeof(char*) * count)) : nullptr;
  if (!segments) {
    std::free(pattern);
    return;
  }
  uint32_t k = 0;
  for (char* p = pattern; *p;) {
    while (*p == '/') *p++ = '\0';
    if (!*p) break;
    segments[k++] = p;
    while (*p && *p != '/') p++;
  }
  {
    GlobRun run{};
    run.segments = segments;
    run.segment_count = count;
    run.results = results;
    run.follow = follow_links;
    // The leading literal directories are opened as one path: the walk
    // would open each of them in turn, following links, to the same place.
    uint32_t first = 0;
    uint64_t joined = std::strlen(directory) + 1;
    while (first + 1 < count && first < static_cast<uint32_t>(GLOB_DEPTH_LIMIT) && IsLiteralSegment(segments[first]))
      joined += std::strlen(segments[first++]) + 1;
    char* base = static_cast<char*>(std::malloc(joined));
    bool ok = base && run.SetPrefix(0, prefix, false);
    if (ok) {
      const bool here = std::strcmp(directory, ".") == 0 && first > 0;
      uint64_t n = here ? 0 : std::strlen(directory);
      std::memcpy(base, directory, n);
      for (uint32_t i = 0; i < first && ok; i++) {
        if (n > 0 && base[n - 1] != '/') base[n++] = '/';
        const uint64_t length = std::strlen(segments[i]);
        std::memcpy(base + n, segments[i], length);
        n += length;
        ok = run.SetPrefix(run.prefix_length, segments[i], true);
      }
      base[n] = '\0';
    }
    if (ok) {
      run.Walk(open(base, kOpenDirectory), first, static_cast<int32_t>(first));
      while (run.levels.count > 0 && !run.failed) run.Step();
    }
    std::free(base);
  }
  std::free(segments);
  std::free(pattern);
}

}  // namespace kestro
