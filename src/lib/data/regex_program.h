// The engine's process-wide state shared by its compile and match halves:
// parse nodes, instructions, the class tables, the start filter, and the
// matcher's generation marks. Only the engine and its tests include this.
#pragma once

#include <cstdint>

#include "lib/data/regex_engine.h"

namespace kestro {

// Parse-tree node kinds.
enum RegexNodeKind : uint8_t {
  RN_EMPTY = 0,
  RN_LITERAL = 1,
  RN_ANY = 2,
  RN_CLASS = 3,
  RN_ESCAPE_CLASS = 4,
  RN_BOL = 5,
  RN_EOL = 6,
  RN_WORD_BOUNDARY = 7,
  RN_NOT_WORD_BOUNDARY = 8,
  RN_CONCAT = 9,
  RN_ALTERNATION = 10,
  RN_STAR = 11,
  RN_PLUS = 12,
  RN_QUESTION = 13,
  RN_COUNTED = 14,
  RN_GROUP = 15,
};

struct RegexNode {
  uint8_t kind;
  uint8_t byte;      // a literal
  uint8_t escape;    // the letter of an escape class
  uint8_t negated;   // a bracket class
  int16_t minimum;
  int16_t maximum;   // -1: no limit
  int32_t first;     // child nodes, -1 for none
  int32_t second;
  int32_t group;     // capturing group number, -1 for none
  const char* class_text;
};

enum RegexOpcode : uint32_t {
  RX_CHAR = 0,
  RX_ANY = 1,
  RX_CLASS = 3,
  RX_ESCAPE_CLASS = 4,
  RX_BOL = 5,
  RX_EOL = 6,
  RX_WORD_BOUNDARY = 7,
  RX_NOT_WORD_BOUNDARY = 8,
  RX_SAVE = 9,
  RX_JMP = 10,
  RX_SPLIT = 11,
  RX_MATCH = 12,
};

// A 256-bit byte set.
struct RegexBitmap {
  uint64_t words[4];
  bool Has(uint8_t c) const { return (words[c >> 6] >> (c & 63)) & 1; }
  void Add(uint8_t c) { words[c >> 6] |= uint64_t(1) << (c & 63); }
};

struct RegexInstruction {
  uint32_t opcode;
  int32_t x;
  int32_t y;                  // RX_CLASS: negated; RX_SPLIT: the other target
  const char* class_text;     // RX_CLASS
  const RegexBitmap* bitmap;  // RX_CLASS, RX_ESCAPE_CLASS; null: use the class matcher
};

// Start-filter modes.
enum RegexFilterMode : int32_t { RF_NONE = 0, RF_SET = 1, RF_BYTE = 2 };

// Built-in classes, in the order of their tables.
enum RegexBuiltinClass : int32_t { RB_DIGIT, RB_NON_DIGIT, RB_WORD, RB_NON_WORD, RB_SPACE, RB_NON_SPACE, RB_COUNT };

struct RegexProgram {
  // The cache: the pattern text and what its compile gave (group count + 1,
  // or -1 when no valid program is cached).
  char pattern[REGEX_MAX_PATTERN];
  int32_t pattern_length;
  int32_t cached_result;

  bool parse_error;
  bool too_many_instructions;
  bool case_insensitive;
  bool tables_built;
  bool anchored;  // the program's second instruction is RX_BOL

  RegexNode nodes[REGEX_MAX_NODES];
  int32_t node_count;
  char class_pool[REGEX_CLASS_POOL];
  int32_t class_used;

  RegexInstruction code[REGEX_MAX_INSTRUCTIONS];
  int32_t count;
  int32_t group_count;
  int32_t slot_count;

  RegexBitmap bitmaps[REGEX_MAX_BITMAPS];
  const char* bitmap_text[REGEX_MAX_BITMAPS];
  bool bitmap_negated[REGEX_MAX_BITMAPS];
  int32_t bitmap_count;
  RegexBitmap builtin[RB_COUNT];
  uint8_t fold[256];  // the byte, or its lower case when case-insensitive

  RegexBitmap first_set;
  int32_t filter_mode;
  uint8_t filter_byte;
  bool filter_word_boundary;

  // Matcher marks: instruction i is in the list being built when marks[i]
  // equals the current generation.
  uint32_t marks[REGEX_MAX_INSTRUCTIONS];
  uint32_t generation;
};

extern RegexProgram g_regex;

// Whether byte c (1..255) matches the class text (the caller inverts the
// result for a negated class), under the program's case folding.
bool RegexClassMatch(const char* text, uint8_t c);

// Whether c is a word byte ("A".."Z", "a".."z", "0".."9", "_").
inline bool RegexIsWord(uint8_t c) { return g_regex.builtin[RB_WORD].Has(c); }

}  // namespace kestro
