// The runtime's own regular-expression engine: one process-wide compiled
// program with a one-entry cache keyed by the pattern text, compiled from
// the pattern bytes and run as a breadth-first (Pike) machine with capture
// slots per thread, so a search never backtracks and costs at most
// (text length + 1) x program size thread steps.
//
// Texts are byte ranges [0, length) that hold no NUL byte (callers pass the
// length up to a string's first NUL); offset 0 is the subject start for "^"
// and \b. Patterns are NUL-terminated. An invalid pattern never raises: the
// compile gives -1 and every search reports no match. Not reentrant; VM
// thread only.
#pragma once

#include <cstdint>

namespace kestro {

// Limits of one compiled program.
inline constexpr int32_t REGEX_MAX_PATTERN = 512;        // patterns this long or longer fail
inline constexpr int32_t REGEX_MAX_NODES = 2048;         // parse-tree nodes
inline constexpr int32_t REGEX_CLASS_POOL = 2048;        // bytes of bracket-class text
inline constexpr int32_t REGEX_MAX_INSTRUCTIONS = 4096;
inline constexpr int32_t REGEX_MAX_GROUPS = 31;          // capturing groups
inline constexpr int32_t REGEX_MAX_SLOTS = 64;           // capture slots of a thread
inline constexpr int32_t REGEX_MAX_BITMAPS = 64;         // distinct bracket classes given a table
inline constexpr int32_t REGEX_MAX_COUNT = 1000;         // m and n of {m,n}

// Compiles the pattern (a cached one again costs nothing): the group count
// + 1, or -1 when the pattern is invalid. A null pattern reads as "".
int32_t RegexCompile(const char* pattern);

// The start offset of the first match at or after offset in text[0,
// length), or -1 (also for an offset outside 0..length); the match length
// goes to *match_length (0 when none). A match that begins at the end of the
// text counts as none unless the pattern begins with "^".
int64_t RegexSearch(const char* pattern, const char* text, int64_t length, int64_t offset, int64_t* match_length);
// RegexSearch from offset 0.
int64_t RegexMatch(const char* pattern, const char* text, int64_t length, int64_t* match_length);
// The first match's (start, end) pairs into offsets (the whole match, then
// groups 1, 2, ...): min(group count + 1, max_pairs) pairs written, both -1
// for a group that did not take part; -1 when there is no match.
int32_t RegexCapture(const char* pattern, const char* text, int64_t length, int64_t* offsets, int32_t max_pairs);

// Runs the compiled program over text[0, length) from start: 1 when it
// matches at or after start (the matching thread's slots, slot count of
// them, copied to slots, which holds REGEX_MAX_SLOTS), 0 otherwise, also
// when no valid program is compiled or the thread lists cannot be made.
int32_t RegexExecute(const char* text, int64_t length, int64_t start, int32_t* slots);

// Whether searches may skip positions where no match can begin (on by
// default). Switching it off never changes a result; tests compare both.
void RegexSetStartFilter(bool enabled);

}  // namespace kestro
