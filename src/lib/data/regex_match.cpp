// The engine's match half: the breadth-first (Pike) machine over the
// compiled program with its two thread lists, generation marks and the
// closure walked on an explicit stack; the start-position skip; and the
// searches built on it.
#include <cstdlib>
#include <cstring>

#include "lib/data/regex_program.h"

namespace kestro {

namespace {

// One list of threads: a program counter and REGEX_MAX_SLOTS slots each
// (only the program's slot count of them are used).
struct ThreadList {
  int32_t count;
  int32_t* pc;
  int32_t* slots;
};

// A closure step: continue at pc, or (slot >= 0) put a slot back.
struct ClosureFrame {
  int32_t pc;
  int32_t slot;
  int32_t value;
};

struct Matcher {
  ThreadList lists[2];
  ClosureFrame* stack;  // one frame per instruction at most
  bool ready;
};

Matcher g_matcher;
bool g_filter_enabled = true;

// The thread lists and the closure stack, made at the first match and kept
// for the life of the process.
bool EnsureMatcher() {
  Matcher& m = g_matcher;
  if (m.ready) return true;
  const size_t threads = REGEX_MAX_INSTRUCTIONS;
  for (ThreadList& list : m.lists) {
    if (!list.pc) list.pc = static_cast<int32_t*>(std::malloc(threads * sizeof(int32_t)));
    if (!list.slots) list.slots = static_cast<int32_t*>(std::malloc(threads * REGEX_MAX_SLOTS * sizeof(int32_t)));
    if (!list.pc || !list.slots) return false;
  }
  if (!m.stack) m.stack = static_cast<ClosureFrame*>(std::malloc(threads * sizeof(ClosureFrame)));
  if (!m.stack) return false;
  m.ready = true;
  return true;
}

// A new generation for the list about to be built; when the counter wraps,
// every mark is cleared so that no stale mark equals a live generation.
inline void NextGeneration() {
  if (++g_regex.generation == 0) {
    std::memset(g_regex.marks, 0, sizeof g_regex.marks);
    g_regex.generation = 1;
  }
}

inline bool WordBoundaryAt(const uint8_t* text, int64_t length, int64_t pos) {
  const bool before = pos > 0 && RegexIsWord(text[pos - 1]);
  const bool after = pos < length && RegexIsWord(text[pos]);
  return before != after;
}

// Adds the closure of pc at position pos to the list: jumps, splits (first
// target first), saves and assertions are followed; every other
// instruction becomes a thread with a copy of the slots. Each instruction
// is visited once per generation. The slots are changed while walking and
// are as they were when it returns.
void AddThread(ThreadList* list, int32_t pc0, const uint8_t* text, int64_t length, int64_t pos, int32_t* slots) {
  RegexProgram& g = g_regex;
  ClosureFrame* stack = g_matcher.stack;
  const uint32_t generation = g.generation;
  const int32_t slot_count = g.slot_count;
  int32_t sp = 0;
  stack[sp++] = ClosureFrame{pc0, -1, 0};
  while (sp > 0) {
    const ClosureFrame frame = stack[--sp];
    if (frame.slot >= 0) {
      slots[frame.slot] = frame.value;
      continue;
    }
    int32_t pc = frame.pc;
    while (g.marks[pc] != generation) {
      g.marks[pc] = generation;
      const RegexInstruction& in = g.code[pc];
      bool follow = true;
      switch (in.opcode) {
        case RX_JMP: pc = in.x; continue;
        case RX_SPLIT:
          stack[sp++] = ClosureFrame{in.y, -1, 0};
          pc = in.x;
          continue;
        case RX_SAVE:
          if (in.x < slot_count) {
            stack[sp++] = ClosureFrame{0, in.x, slots[in.x]};
            slots[in.x] = static_cast<int32_t>(pos);
          }
          break;
        case RX_BOL: follow = pos == 0; break;
        case RX_EOL: follow = pos == length; break;
        case RX_WORD_BOUNDARY: follow = WordBoundaryAt(text, length, pos); break;
        case RX_NOT_WORD_BOUNDARY: follow = !WordBoundaryAt(text, length, pos); break;
        default:
          if (list->count < REGEX_MAX_INSTRUCTIONS) {
            const int32_t t = list->count++;
            list->pc[t] = pc;
            std::memcpy(list->slots + static_cast<size_t>(t) * REGEX_MAX_SLOTS, slots,
                        static_cast<size_t>(slot_count) * sizeof(int32_t));
          }
          follow = false;
          break;
      }
      if (!follow) break;
      pc++;
    }
  }
}

// Whether the thread's instruction takes byte c (1..255).
inline bool Takes(const RegexInstruction& in, uint8_t c) {
  switch (in.opcode) {
    case RX_CHAR: return g_regex.fold[c] == static_cast<uint32_t>(in.x);
    case RX_ANY: return c != '\n' && c != '\r';
    case RX_CLASS: return in.bitmap ? in.bitmap->Has(c) : RegexClassMatch(in.class_text, c) != (in.y != 0);
    case RX_ESCAPE_CLASS: return in.bitmap->Has(c);
    default: return false;
  }
}

// The first position at or after from where a match can begin, or length.
int64_t NextCandidate(const uint8_t* text, int64_t length, int64_t from) {
  const RegexProgram& g = g_regex;
  for (;;) {
    int64_t pos = from;
    if (g.filter_mode == RF_BYTE) {
      const void* hit = pos < length ? std::memchr(text + pos, g.filter_byte, static_cast<size_t>(length - pos)) : nullptr;
      if (!hit) return length;
      pos = static_cast<const uint8_t*>(hit) - text;
    } else {
      while (pos < length && !g.first_set.Has(text[pos])) pos++;
      if (pos >= length) return length;
    }
    if (!g.filter_word_boundary || pos == 0 || WordBoundaryAt(text, length, pos)) return pos;
    from = pos + 1;
  }
}

}  // namespace

void RegexSetStartFilter(bool enabled) { g_filter_enabled = enabled; }

int32_t RegexExecute(const char* subject, int64_t length, int64_t start, int32_t* out) {
  RegexProgram& g = g_regex;
  if (g.cached_result <= 0 || start < 0 || start > length || !EnsureMatcher()) return 0;
  const uint8_t* text = reinterpret_cast<const uint8_t*>(subject);
  const int32_t slot_count = g.slot_count;
  const bool filter = g_filter_enabled && g.filter_mode != RF_NONE;
  ThreadList* current = &g_matcher.lists[0];
  ThreadList* next = &g_matcher.lists[1];
  int32_t fresh[REGEX_MAX_SLOTS];
  for (int32_t i = 0; i < slot_count; i++) fresh[i] = -1;

  NextGeneration();
  current->count = 0;
  AddThread(current, 0, text, length, start, fresh);
  bool matched = false;
  for (int64_t pos = start;;) {
    const uint8_t c = pos < length ? text[pos] : 0;
    NextGeneration();
    next->count = 0;
    for (int32_t i = 0; i < current->count; i++) {
      const RegexInstruction& in = g.code[current->pc[i]];
      int32_t* slots = current->slots + static_cast<size_t>(i) * REGEX_MAX_SLOTS;
      if (in.opcode == RX_MATCH) {
        std::memcpy(out, slots, static_cast<size_t>(slot_count) * sizeof(int32_t));
        matched = true;
        break;  // lower-priority threads are dropped
      }
      if (c != 0 && Takes(in, c)) AddThread(next, current->pc[i] + 1, text, length, pos + 1, slots);
    }
    if (pos >= length) break;
    // Until a match is found an unanchored run starts a lowest-priority
    // thread at every position (skipping those the filter rules out), even
    // when every thread so far died; after a match, or anchored, it ends
    // once no thread is left.
    int64_t following = pos + 1;
    if (!matched && !g.anchored) {
      if (next->count == 0 && filter) following = NextCandidate(text, length, following);
      AddThread(next, 0, text, length, following, fresh);
    } else if (next->count == 0) {
      break;
    }
    ThreadList* t = current;
    current = next;
    next = t;
    pos = following;
  }
  return matched ? 1 : 0;
}

int64_t RegexSearch(const char* pattern, const char* text, int64_t length, int64_t offset, int64_t* match_length) {
  if (match_length) *match_length = 0;
  if (!text) {
    text = "";
    length = 0;
  }
  if (offset < 0 || offset > length || RegexCompile(pattern) < 0) return -1;
  int32_t slots[REGEX_MAX_SLOTS];
  if (!RegexExecute(text, length, offset, slots)) return -1;
  if (slots[0] < 0 || slots[1] < 0) return -1;
  if (slots[0] == length && !g_regex.anchored) return -1;
  if (match_length) *match_length = slots[1] - slots[0];
  return slots[0];
}

int64_t RegexMatch(const char* pattern, const char* text, int64_t length, int64_t* match_length) {
  return RegexSearch(pattern, text, length, 0, match_length);
}

int32_t RegexCapture(const char* pattern, const char* text, int64_t length, int64_t* offsets, int32_t max_pairs) {
  if (!text) {
    text = "";
    length = 0;
  }
  const int32_t result = RegexCompile(pattern);
  if (result < 0) return -1;
  int32_t slots[REGEX_MAX_SLOTS];
  if (!RegexExecute(text, length, 0, slots)) return -1;
  if (slots[0] < 0 || slots[1] < 0 || (slots[0] == length && !g_regex.anchored)) return -1;
  const int32_t pairs = result < max_pairs ? result : max_pairs;
  for (int32_t i = 0; i < pairs; i++) {
    int64_t start = -1, end = -1;
    if (2 * i + 1 < g_regex.slot_count) {
      start = slots[2 * i];
      end = slots[2 * i + 1];
    }
    if (start < 0 || end < 0) start = end = -1;
    offsets[2 * i] = start;
    offsets[2 * i + 1] = end;
  }
  return pairs < 0 ? 0 : pairs;
}

}  // namespace kestro
