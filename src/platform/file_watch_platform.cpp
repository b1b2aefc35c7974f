// The inotify layer of file watches: opening, closing, and turning the
// events read into note bits.
#include "platform/file_watch_platform.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestro {
namespace {

constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_DELETE |
                                    IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The note bits of one event. An event naming an entry of a watched
// directory counts only when the entry came or went: changes inside the
// directory's files are theirs, not the directory's.
uint32_t NoteBits(PlatformFileWatch* watch, const struct inotify_event* event) {
  const uint32_t mask = event->mask;
  if (event->len > 0) {
    if (!(mask & kEntryEvents)) return 0;
    return (mask & IN_ISDIR) ? NOTE_WRITE | NOTE_LINK : NOTE_WRITE;
  }
  uint32_t bits = 0;
  if (mask & IN_MODIFY) bits |= NOTE_WRITE | NOTE_EXTEND;
  if (mask & IN_DELETE_SELF) bits |= NOTE_DELETE;
  if (mask & IN_MOVE_SELF) bits |= NOTE_RENAME;
  if (mask & IN_ATTRIB) {
    bits |= NOTE_ATTRIB;
    struct stat st;
    if (watch->path_fd >= 0 && fstat(watch->path_fd, &st) == 0) {
      const uint32_t links = static_cast<uint32_t>(st.st_nlink);
      if (links < watch->links) bits |= NOTE_LINK;
      if (links == 0) bits |= NOTE_DELETE;
      watch->links = links;
    }
  }
  return bits;
}

}  // namespace

bool OpenPlatformFileWatch(const char* path, PlatformFileWatch* watch) {
  watch->notify_fd = -1;
  watch->path_fd = -1;
  watch->links = 0;
  watch->pending = 0;
  struct stat st;
  if (!path || stat(path, &st) != 0) return false;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  if (inotify_add_watch(fd, path, kWatchedEvents) < 0) {
    close(fd);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    // A directory's own removal is reported when it happens; a file's
    // waits for its last descriptor, so its link count is read instead.
    watch->path_fd = open(path, O_PATH | O_CLOEXEC);
    if (watch->path_fd < 0) {
      close(fd);
      return false;
    }
    struct stat held;
    watch->links = fstat(watch->path_fd, &held) == 0 ? static_cast<uint32_t>(held.st_nlink) : 0;
  }
  watch->notify_fd = fd;
  return true;
}

void ClosePlatformFileWatch(PlatformFileWatch* watch) {
  if (watch->notify_fd >= 0) close(watch->notify_fd);
  if (watch->path_fd >= 0) close(watch->path_fd);
  watch->notify_fd = -1;
  watch->path_fd = -1;
  watch->pending = 0;
}

uint32_t ReadPlatformFileWatch(PlatformFileWatch* watch) {
  if (watch->notify_fd < 0) return watch->pending;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(watch->notify_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      const struct inotify_event* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      watch->pending |= NoteBits(watch, event);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  return watch->pending;
}

}  // namespace kestro
