// The tree walks of the Directory module: removing and copying whole trees
// and the wildcard walk of Directory.Glob.
//
// Every walk goes by directory descriptors: each level is opened relative
// to the one above it (openat with O_DIRECTORY, and O_NOFOLLOW wherever
// links must not be followed), so a directory swapped for a link while the
// walk runs is never entered through the link. The levels live in a
// growing array on the heap, not on the native stack, so the depth of a
// tree is bounded only by the descriptors the process may open. VM thread
// only (the glob appends script values).
#pragma once

#include <cstdint>

#include "core/value.h"

namespace kestro {

// Levels of recursion Directory.Glob descends at most.
inline constexpr int32_t GLOB_DEPTH_LIMIT = 64;
// The longest pattern segment Directory.Glob accepts.
inline constexpr uint32_t GLOB_SEGMENT_LIMIT = 511;

// True for the empty text and for every text that names the root
// directory ("/", "//", "/.", "/usr/..", or a relative path climbing
// there from the working directory), resolved lexically.
bool IsRootPathText(const char* path);

// Removes the path and, for a directory (not a link to one), everything
// below it; links are removed, never followed. Every entry is attempted;
// true when everything went. Refuses (false, nothing removed) the paths of
// IsRootPathText and any directory that turns out to be the root itself.
bool RemoveDirectoryTree(const char* path);

// Copies the tree at source (which must be a directory, links followed at
// the top) to target: directories are created with their source's mode
// bits (narrowed by the umask) or merged into when they exist, links are
// recreated with the same text, regular files are copied with their
// permission bits, replacing what is at the target. Every entry is
// attempted; true when all succeeded. A target that is the source or lies
// inside it is refused with false before anything is written.
bool CopyDirectoryTree(const char* source, const char* target);

// Appends to `results` the paths below `directory` that match the pattern
// `rest` (segments separated by '/'), each written as `prefix` followed by
// the path relative to the directory, in readdir order. "**" matches any
// number of directories; names beginning with '.' match only segments that
// begin with '.', and "**" never enters them. follow_links decides whether
// "**" enters links to directories. A directory already on the walk path
// (by device and inode) is never entered again, so links that lead back
// up end the branch.
void GlobWalk(const char* directory, const char* prefix, const char* rest, Value results, bool follow_links);

}  // namespace kestro
