// File watches over inotify, reporting vnode-style note bits: one inotify
// instance (non-blocking, close-on-exec) per watch, the watched path's
// events merged into a pending mask until the owner takes them.
//
// The bits a watch reports:
// - a file: written or truncated (IN_MODIFY) gives WRITE|EXTEND, its own
//   deletion DELETE, its own move RENAME;
// - an attribute change (IN_ATTRIB) gives ATTRIB; for a file it also reads
//   the link count through a kept O_PATH descriptor: a lower count adds
//   LINK, a count of 0 adds DELETE at once (the kernel's own deletion event
//   waits for the last descriptor, ours included, to close);
// - a directory: an entry created, deleted or moved in or out gives WRITE,
//   and LINK as well when that entry is a subdirectory; changes inside the
//   files it holds are theirs, not the directory's.
// Any thread may use its own watch; the records are not shared.
#pragma once

#include <cstdint>

namespace kestro {

// Note bits (the values of the BSD vnode filter).
inline constexpr uint32_t NOTE_DELETE = 0x1;
inline constexpr uint32_t NOTE_WRITE = 0x2;
inline constexpr uint32_t NOTE_EXTEND = 0x4;
inline constexpr uint32_t NOTE_ATTRIB = 0x8;
inline constexpr uint32_t NOTE_LINK = 0x10;
inline constexpr uint32_t NOTE_RENAME = 0x20;

struct PlatformFileWatch {
  int notify_fd;    // the inotify instance, -1 when none
  int path_fd;      // O_PATH descriptor of a watched file (-1 for a directory)
  uint32_t links;   // the file's link count when last seen
  uint32_t pending; // note bits not yet taken
};

// Starts watching the path (links followed). False, with nothing left
// open, when the path cannot be watched (a missing path included).
bool OpenPlatformFileWatch(const char* path, PlatformFileWatch* watch);
// Closes what is open; the record can be opened again afterwards.
void ClosePlatformFileWatch(PlatformFileWatch* watch);
// Reads every event waiting on the watch's descriptor (without blocking)
// into its pending mask and returns the mask.
uint32_t ReadPlatformFileWatch(PlatformFileWatch* watch);

}  // namespace kestro
