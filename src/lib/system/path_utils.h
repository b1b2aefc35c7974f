// File-system utilities the File, Path, Directory and Os modules share: the
// temporary directory, lexical path resolution and joining, the wildcard
// matcher for one path segment, copying a file with or without its
// permission bits (never onto itself), the directory-entry test, and the
// separator-converted private copy every Path entry works on. VM thread
// only (they may raise through the accounted allocator).
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/value.h"

namespace kestro {

// Bytes copied per step by the file copies and line walks.
inline constexpr uint32_t FILE_COPY_PIECE = 65536;
// The longest text the joins and combinations build.
inline constexpr uint64_t MAX_PATH_TEXT = 0x10000000;

// TMPDIR when set and not empty, else "/tmp" (no separator added or
// removed).
const char* GetTempDirectory();

// A malloc copy of n bytes of text with every '\\' turned into '/'; null
// (error raised) when it cannot be allocated.
char* CopyWithForwardSlashes(const char* text, uint64_t n);

// The absolute, lexically resolved form of a path (no links followed): a
// relative path is put under the working directory, empty and "."
// segments are dropped, ".." removes the segment before it (nothing at the
// root). A new malloc text, or null when the working directory cannot be
// read or memory runs out.
char* ResolveAbsolutePath(const char* text);

// "%s/%s", or "%s%s" when the directory is empty or ends with '/' or '\\';
// a new malloc text, null when both lengths + 2 exceed MAX_PATH_TEXT.
char* JoinPathParts(const char* directory, const char* name);

// Whether the whole name matches a one-segment pattern: '?', '*', classes
// ("[a-c]", "[!x]", "[^x]", a leading ']' literal), other bytes literal;
// with fold_case the comparisons go through tolower.
bool MatchGlobSegment(const char* pattern, const char* name, bool fold_case);

// True when both paths name one existing file (same device and inode,
// links followed).
bool IsSameFile(const char* a, const char* b);

// Copies the file in FILE_COPY_PIECE pieces, never onto itself (a target
// that is the source gives false and is left untouched) and never from a
// directory. With keep_mode the source's permission bits go to the target;
// with tracked the files are opened through the tracked-file table (VM
// thread only; the 1001st open raises error 5), else with plain stdio (any
// thread). True when every byte was read, written and flushed.
bool CopyFileContents(const char* source, const char* target, bool keep_mode, bool tracked);
// CopyFileContents with the permission bits kept.
bool CopyFileWithMode(const char* source, const char* target);

// Whether directory/name is a directory (stat when following links, else
// lstat); false when the joined length is too long.
bool IsDirectoryEntry(const char* directory, const char* name, bool follow_links);

// Appends prefix + name (no separator) to the array as a new string.
void AppendJoinedName(Value array, const char* prefix, const char* name);

// Whether an open stream is a directory (Linux opens them for reading).
bool IsDirectoryStream(FILE* file);

}  // namespace kestro
