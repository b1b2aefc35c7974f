// The engine's compile half: the pattern cache, the recursive-descent parser
// into the node pool, instruction emission, the class matcher and the class
// tables, and the start filter worked out from the program.
#include <cctype>
#include <cstring>

#include "lib/data/regex_program.h"

namespace kestro {

// Turns a pattern's text into the instruction program held in g_regex, which the matcher then
// runs. RegexCompile drives it in a fixed order: fill the case-folding table, parse into nodes,
// emit instructions from the tree, attach byte tables to the classes, derive the start filter, and
// last record the pattern as the cache key. The steps hand data on through g_regex, so compiling
// another pattern overwrites the program before it. Failures are not raised: the parser sets
// parse_error, emission sets too_many_instructions, and RegexCompile turns either into -1.
RegexProgram g_regex;

namespace {

// Reads the table RegexCompile fills before parsing: the identity normally, lower case under
// "(?i)". Before that the table holds nothing for the current pattern.
inline uint8_t Fold(uint8_t c) { return g_regex.fold[c]; }

// ---- Built-in class tables ----------------------------------------------------

void BuildBuiltinTables() {
  RegexProgram& g = g_regex;
  // The tables do not depend on the pattern, so they are filled once and outlive every recompile.
  if (g.tables_built) return;
  // Byte 0 is left out, so it belongs to neither table of a pair; each other byte lands in exactly
  // one of the two.
  for (int c = 1; c < 256; c++) {
    const uint8_t b = static_cast<uint8_t>(c);
    const bool digit = c >= '0' && c <= '9';
    const bool word = digit || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool space = std::isspace(c) != 0;
    g.builtin[digit ? RB_DIGIT : RB_NON_DIGIT].Add(b);
    g.builtin[word ? RB_WORD : RB_NON_WORD].Add(b);
    g.builtin[space ? RB_SPACE : RB_NON_SPACE].Add(b);
  }
  g.tables_built = true;
}

// The table of an escape letter (d D w W s S).
const RegexBitmap* EscapeTable(uint8_t letter) {
  switch (letter) {
    case 'd': return &g_regex.builtin[RB_DIGIT];
    case 'D': return &g_regex.builtin[RB_NON_DIGIT];
    case 'w': return &g_regex.builtin[RB_WORD];
    case 'W': return &g_regex.builtin[RB_NON_WORD];
    case 's': return &g_regex.builtin[RB_SPACE];
    // 'S' lands here, and so would any other letter: callers must have checked it with
    // IsEscapeClassLetter first.
    default: return &g_regex.builtin[RB_NON_SPACE];
  }
}

inline bool IsEscapeClassLetter(uint8_t c) {
  return c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S';
}

// ---- Parser ---------------------------------------------------------------------

struct Parser {
  // The next unread byte. ParseSequence makes sure it is before end when it calls down to
  // ParseAtom, which reads it unchecked.
  const uint8_t* p;
  const uint8_t* end;
  // Capturing groups opened so far, which is also the number last given out.
  int32_t groups;
};

// Takes the next node of the fixed pool and gives its index. When the pool is full it sets
// parse_error and gives -1, so callers test the index before writing to the node.
int32_t NewNode(uint8_t kind) {
  RegexProgram& g = g_regex;
  if (g.node_count >= REGEX_MAX_NODES) {
    g.parse_error = true;
    return -1;
  }
  RegexNode& n = g.nodes[g.node_count];
  // The pool is reused by every compile, so values left from an earlier pattern are cleared here.
  n = RegexNode{};
  n.kind = kind;
  // Index 0 is a real node, so "no child" and "no group" have to be -1.
  n.first = n.second = n.group = -1;
  return g.node_count++;
}

int32_t NewPair(uint8_t kind, int32_t first, int32_t second) {
  const int32_t n = NewNode(kind);
  if (n >= 0) {
    g_regex.nodes[n].first = first;
    g_regex.nodes[n].second = second;
  }
  return n;
}

// The first ":]" in [from, end), or null.
const uint8_t* FindPosixEnd(const uint8_t* from, const uint8_t* end) {
  // q + 1 < end keeps the two-byte look inside the range, so a lone ':' as the last byte is no
  // end.
  for (const uint8_t* q = from; q + 1 < end; q++) {
    if (q[0] == ':' && q[1] == ']') return q;
  }
  return nullptr;
}

int32_t ParseAlternation(Parser* ps);

// '[' has been read: the body up to the first unescaped ']' goes into the
// class pool as a 0-framed text.
int32_t ParseClass(Parser* ps) {
  RegexProgram& g = g_regex;
  bool negated = false;
  if (ps->p < ps->end && *ps->p == '^') {
    negated = true;
    ps->p++;
  }
  const uint8_t* body = ps->p;
  // A ']' right after "[" or "[^" closes the class and is not a member: "[]a]" is an empty class
  // followed by the literals "a]".
  if (ps->p < ps->end && *ps->p == ']') {
    // "[]" and "[^]": an empty body.
  } else {
    while (ps->p < ps->end && *ps->p != ']') {
      if (*ps->p == '\\') {
        // An escaped byte is stepped over unseen, so "\]" does not close the class. A backslash as
        // the last byte moves by one only, which keeps p from passing end.
        ps->p += ps->p + 1 < ps->end ? 2 : 1;
      } else if (ps->p[0] == '[' && ps->p + 1 < ps->end && ps->p[1] == ':') {
        const uint8_t* close = FindPosixEnd(ps->p + 2, ps->end);
        // Jumps past the whole "[:name:]", so that its ']' is not taken for the end of the class.
        // Without a ":]" the '[' is an ordinary member.
        ps->p = close ? close + 2 : ps->p + 1;
      } else {
        ps->p++;
      }
    }
  }
  // The pattern ended before a ']' was found.
  if (ps->p >= ps->end) {
    g.parse_error = true;
    return -1;
  }
  const int32_t length = static_cast<int32_t>(ps->p - body);
  ps->p++;  // the ']'
  // The 2 extra bytes are the zero before and the zero after the body.
  if (g.class_used + length + 2 > REGEX_CLASS_POOL) {
    g.parse_error = true;
    return -1;
  }
  char* text = g.class_pool + g.class_used;
  text[0] = '\0';
  std::memcpy(text + 1, body, static_cast<size_t>(length));
  text[length + 1] = '\0';
  g.class_used += length + 2;
  const int32_t n = NewNode(RN_CLASS);
  if (n < 0) return -1;
  g.nodes[n].negated = negated;
  // Points past the leading zero at the body. The text stays in the pool, as instructions and
  // class tables keep this pointer after parsing.
  g.nodes[n].class_text = text + 1;
  return n;
}

// A backslash has been read.
int32_t ParseEscape(Parser* ps) {
  // A pattern that ends in a lone backslash is invalid.
  if (ps->p >= ps->end) {
    g_regex.parse_error = true;
    return -1;
  }
  const uint8_t e = *ps->p++;
  if (IsEscapeClassLetter(e)) {
    const int32_t n = NewNode(RN_ESCAPE_CLASS);
    if (n >= 0) g_regex.nodes[n].escape = e;
    return n;
  }
  if (e == 'b') return NewNode(RN_WORD_BOUNDARY);
  if (e == 'B') return NewNode(RN_NOT_WORD_BOUNDARY);
  const int32_t n = NewNode(RN_LITERAL);
  // Any other escaped byte stands for itself: "\." is a plain dot and "\x" is the letter x.
  if (n >= 0) g_regex.nodes[n].byte = e == 'n' ? 10 : e == 'r' ? 13 : e == 't' ? 9 : e;
  return n;
}

// Parses one unit without its quantifier. A quantifier sign that arrives here has nothing before
// it and falls to the default case, so "*a" is a literal star followed by a.
int32_t ParseAtom(Parser* ps) {
  RegexProgram& g = g_regex;
  const uint8_t c = *ps->p++;
  switch (c) {
    case '(': {
      int32_t group = -1;
      if (ps->p + 1 < ps->end && ps->p[0] == '?' && ps->p[1] == ':') {
        ps->p += 2;
      } else {
        // A 32nd capturing group makes the pattern invalid; "(?:" groups are not counted.
        if (ps->groups >= REGEX_MAX_GROUPS) {
          g.parse_error = true;
          return -1;
        }
        // Numbered before the inside is parsed, so groups count by their opening bracket: in
        // "((a)b)" the outer is 1 and the inner is 2.
        group = ++ps->groups;
      }
      const int32_t inner = ParseAlternation(ps);
      if (g.parse_error) return -1;
      // ParseAlternation also stops at the end of the pattern, so the ')' has to be checked for.
      if (ps->p >= ps->end || *ps->p != ')') {
        g.parse_error = true;
        return -1;
      }
      ps->p++;
      const int32_t n = NewPair(RN_GROUP, inner, -1);
      if (n >= 0) g.nodes[n].group = group;
      return n;
    }
    case '.': return NewNode(RN_ANY);
    case '^': return NewNode(RN_BOL);
    case '$': return NewNode(RN_EOL);
    case '[': return ParseClass(ps);
    case '\\': return ParseEscape(ps);
    default: {
      const int32_t n = NewNode(RN_LITERAL);
      if (n >= 0) g.nodes[n].byte = c;
      return n;
    }
  }
}

// Reads up to four decimal digits (more is past any allowed count) into
// *value; false when there is no digit or the number exceeds the limit.
bool ParseCount(Parser* ps, int32_t* value) {
  if (ps->p >= ps->end || !std::isdigit(*ps->p)) return false;
  int32_t v = 0;
  while (ps->p < ps->end && std::isdigit(*ps->p)) {
    v = v * 10 + (*ps->p++ - '0');
    // Tested after each digit, so v never exceeds 10009 and cannot overflow, however many digits
    // follow.
    if (v > REGEX_MAX_COUNT) return false;
  }
  *value = v;
  return true;
}

// "{" followed by a digit has been seen at ps->p: the counted repetition,
// or a parse error.
int32_t ParseCounted(Parser* ps, int32_t atom) {
  RegexProgram& g = g_regex;
  ps->p++;  // '{'
  int32_t m = 0, n = 0;
  bool ok = ParseCount(ps, &m);
  if (ok && ps->p < ps->end && *ps->p == '}') {
    // "{3}" means exactly three: both bounds are 3.
    n = m;
  } else if (ok && ps->p < ps->end && *ps->p == ',') {
    ps->p++;
    // "{2,}" has no upper bound, kept as -1. With an upper bound it may not be below the lower
    // one, so "{5,2}" is an error.
    if (ps->p < ps->end && *ps->p == '}') n = -1;
    else ok = ParseCount(ps, &n) && ps->p < ps->end && *ps->p == '}' && n >= m;
  } else {
    ok = false;
  }
  if (!ok) {
    g.parse_error = true;
    return -1;
  }
  ps->p++;  // '}'
  const int32_t node = NewPair(RN_COUNTED, atom, -1);
  if (node >= 0) {
    g.nodes[node].minimum = static_cast<int16_t>(m);
    g.nodes[node].maximum = static_cast<int16_t>(n);
  }
  return node;
}

// An atom and the quantifiers after it, each wrapping what stands before.
int32_t ParseQuantified(Parser* ps) {
  int32_t atom = ParseAtom(ps);
  while (atom >= 0 && ps->p < ps->end) {
    const uint8_t c = *ps->p;
    if (c == '*' || c == '+' || c == '?') {
      ps->p++;
      // Quantifiers stack instead of changing each other: "a+?" is an optional "a+", not a lazy
      // one.
      atom = NewPair(c == '*' ? RN_STAR : c == '+' ? RN_PLUS : RN_QUESTION, atom, -1);
    } else if (c == '{' && ps->p + 1 < ps->end && std::isdigit(ps->p[1])) {
      atom = ParseCounted(ps, atom);
    } else {
      break;
    }
  }
  return atom;
}

// Atoms up to the end, ")" or "|", joined into a right-leaning chain of
// concatenations (so that emission walks it in a loop).
int32_t ParseSequence(Parser* ps) {
  RegexProgram& g = g_regex;
  // head is the finished chain, tail its last concatenation; tail stays -1 until there are two
  // atoms.
  int32_t head = -1, tail = -1;
  while (ps->p < ps->end && *ps->p != '|' && *ps->p != ')') {
    const int32_t atom = ParseQuantified(ps);
    if (g.parse_error) return -1;
    if (head < 0) {
      head = atom;
    } else if (tail < 0) {
      head = tail = NewPair(RN_CONCAT, head, atom);
    } else {
      // The new link takes over the tail's second child. For "abc", concat(a, b) becomes concat(a,
      // concat(b, c)).
      const int32_t link = NewPair(RN_CONCAT, g.nodes[tail].second, atom);
      if (link < 0) return -1;
      g.nodes[tail].second = link;
      tail = link;
    }
    if (g.parse_error) return -1;
  }
  // Nothing before the end, '|' or ')' is valid and matches the empty string, as in "a|" or "()".
  return head >= 0 ? head : NewNode(RN_EMPTY);
}

// Joins the branches to the left: "a|b|c" is ((a|b)|c). Emission puts the first child first, so
// the leftmost branch keeps priority.
int32_t ParseAlternation(Parser* ps) {
  int32_t left = ParseSequence(ps);
  while (!g_regex.parse_error && ps->p < ps->end && *ps->p == '|') {
    ps->p++;
    const int32_t right = ParseSequence(ps);
    if (g_regex.parse_error) return -1;
    left = NewPair(RN_ALTERNATION, left, right);
  }
  return g_regex.parse_error ? -1 : left;
}

// ---- Emission -------------------------------------------------------------------

int32_t Emit(uint32_t opcode, int32_t x, int32_t y) {
  RegexProgram& g = g_regex;
  if (g.count >= REGEX_MAX_INSTRUCTIONS) {
    g.too_many_instructions = true;
    return -1;
  }
  g.code[g.count] = RegexInstruction{opcode, x, y, nullptr, nullptr};
  return g.count++;
}

inline void Patch(int32_t at, bool first_operand, int32_t target) {
  // The instruction was never emitted because the program is full; RegexCompile rejects it later.
  if (at < 0) return;
  if (first_operand) g_regex.code[at].x = target;
  else g_regex.code[at].y = target;
}

void EmitNode(int32_t index);

// SPLIT over the child, taken or skipped.
void EmitOptional(int32_t child) {
  const int32_t split = Emit(RX_SPLIT, g_regex.count + 1, 0);
  EmitNode(child);
  Patch(split, false, g_regex.count);
}

// For "a*" at index 1: 1 SPLIT 2,4; 2 CHAR a; 3 JMP 1; and 4 is what follows. The first target is
// preferred, so the loop is greedy. A child that consumes nothing makes a cycle, which the walkers
// end by visiting each instruction once.
void EmitStar(int32_t child) {
  RegexProgram& g = g_regex;
  const int32_t loop = Emit(RX_SPLIT, g.count + 1, 0);
  EmitNode(child);
  Emit(RX_JMP, loop, 0);
  Patch(loop, false, g.count);
}

// Repetition is done by copying: "a{2,4}" gives two plain copies and two optional ones, 6
// instructions in all. Copies of a group save to the same slots, so the last one run sets the
// capture.
void EmitCounted(const RegexNode& n) {
  RegexProgram& g = g_regex;
  for (int32_t i = 0; i < n.minimum && !g.too_many_instructions; i++) {
    const int32_t before = g.count;
    EmitNode(n.first);
    // Nothing emitted means the instruction limit can never end the loop, and nested counts on an
    // empty child would multiply, up to 1000 turns at each level.
    if (g.count == before) break;  // the child emits nothing: neither do its copies
  }
  if (n.maximum < 0) {
    EmitStar(n.first);
    return;
  }
  // Each turn emits at least a SPLIT, so here the instruction limit does end the loop.
  for (int32_t i = n.minimum; i < n.maximum && !g.too_many_instructions; i++) EmitOptional(n.first);
}

void EmitNode(int32_t index) {
  RegexProgram& g = g_regex;
  // Concatenations and non-capturing groups continue in this loop instead of recursing, so a long
  // run of atoms does not deepen the stack.
  while (index >= 0 && !g.too_many_instructions) {
    const RegexNode& n = g.nodes[index];
    switch (n.kind) {
      case RN_EMPTY: return;
      // The byte is folded here and the matcher folds the text byte, so "(?i)A" emits 97 and takes
      // both cases.
      case RN_LITERAL: Emit(RX_CHAR, Fold(n.byte), 0); return;
      case RN_ANY: Emit(RX_ANY, 0, 0); return;
      case RN_CLASS: {
        // Only the text is attached now; RegexCompile adds the bitmap once the whole program is
        // emitted.
        const int32_t at = Emit(RX_CLASS, 0, n.negated);
        if (at >= 0) g.code[at].class_text = n.class_text;
        return;
      }
      case RN_ESCAPE_CLASS: {
        const int32_t at = Emit(RX_ESCAPE_CLASS, n.escape, 0);
        if (at >= 0) g.code[at].bitmap = EscapeTable(n.escape);
        return;
      }
      case RN_BOL: Emit(RX_BOL, 0, 0); return;
      case RN_EOL: Emit(RX_EOL, 0, 0); return;
      case RN_WORD_BOUNDARY: Emit(RX_WORD_BOUNDARY, 0, 0); return;
      case RN_NOT_WORD_BOUNDARY: Emit(RX_NOT_WORD_BOUNDARY, 0, 0); return;
      case RN_CONCAT:
        EmitNode(n.first);
        index = n.second;
        continue;
      case RN_ALTERNATION: {
        // The whole program for "a|b" is: 0 SAVE 0; 1 SPLIT 2,4; 2 CHAR a; 3 JMP 5; 4 CHAR b; 5
        // SAVE 1; 6 MATCH. The SPLIT's second target and the JMP's target are patched once the
        // code before them is emitted.
        const int32_t split = Emit(RX_SPLIT, g.count + 1, 0);
        EmitNode(n.first);
        const int32_t jump = Emit(RX_JMP, 0, 0);
        Patch(split, false, g.count);
        EmitNode(n.second);
        Patch(jump, true, g.count);
        return;
      }
      case RN_STAR: EmitStar(n.first); return;
      case RN_PLUS: {
        const int32_t start = g.count;
        EmitNode(n.first);
        // Going back is the first target, so "+" is greedy. g.count is read before Emit raises it,
        // so count + 1 is the instruction after this SPLIT.
        Emit(RX_SPLIT, start, g.count + 1);
        return;
      }
      case RN_QUESTION: EmitOptional(n.first); return;
      case RN_COUNTED: EmitCounted(n); return;
      case RN_GROUP:
        if (n.group < 0) {
          index = n.first;
          continue;
        }
        // Group k uses slots 2k and 2k + 1; slots 0 and 1 hold the whole match.
        Emit(RX_SAVE, 2 * n.group, 0);
        EmitNode(n.first);
        Emit(RX_SAVE, 2 * n.group + 1, 0);
        return;
      default: return;
    }
  }
}

// ---- Class tables ------------------------------------------------------------------

// The table of a bracket class: shared with an earlier class of the same
// text and negation, else a new one while fewer than 64 exist; null past
// that (the class matcher tests such a class while matching).
const RegexBitmap* ClassTable(const char* text, bool negated) {
  RegexProgram& g = g_regex;
  for (int32_t i = 0; i < g.bitmap_count; i++) {
    if (g.bitmap_negated[i] == negated && std::strcmp(g.bitmap_text[i], text) == 0) return &g.bitmaps[i];
  }
  // Returning null is no failure: the start filter is then given up and the matcher tests the
  // class text byte by byte.
  if (g.bitmap_count >= REGEX_MAX_BITMAPS) return nullptr;
  RegexBitmap& b = g.bitmaps[g.bitmap_count];
  b = RegexBitmap{};
  for (int c = 1; c < 256; c++) {
    // The class text itself ignores '^', so negation is applied here.
    if (RegexClassMatch(text, static_cast<uint8_t>(c)) != negated) b.Add(static_cast<uint8_t>(c));
  }
  g.bitmap_text[g.bitmap_count] = text;
  g.bitmap_negated[g.bitmap_count] = negated;
  g.bitmap_count++;
  return &b;
}

// ---- Start filter --------------------------------------------------------------------

void ComputeStartFilter() {
  RegexProgram& g = g_regex;
  g.filter_mode = RF_NONE;
  g.filter_word_boundary = false;
  g.first_set = RegexBitmap{};
  // Instruction 0 is the SAVE of the match start, so 1 is the first of the pattern itself. "^a|b"
  // has a SPLIT there and does not count as anchored.
  g.anchored = g.count > 1 && g.code[1].opcode == RX_BOL;
  if (g.anchored) return;
  // Depth-first over (instruction, boundary flag), each visited once.
  static uint8_t visited[REGEX_MAX_INSTRUCTIONS][2];
  static int32_t stack[2 * REGEX_MAX_INSTRUCTIONS];
  // Only the rows of this program are cleared, as pc stays below g.count.
  std::memset(visited, 0, sizeof(uint8_t) * 2 * static_cast<size_t>(g.count));
  int32_t sp = 0;
  // Program counter and flag share one number: pc 5 with flag 1 is stored as 11.
  stack[sp++] = 0;  // pc << 1 | flag
  bool every_byte_flagged = true;
  while (sp > 0) {
    int32_t pc = stack[--sp] >> 1;
    int32_t flag = stack[sp] & 1;
    for (;;) {
      // Ends loops such as the one of "(?:)*", and lets each state push at most once, which keeps
      // the stack within its size.
      if (visited[pc][flag]) break;
      visited[pc][flag] = 1;
      const RegexInstruction& in = g.code[pc];
      bool consumed = false;
      switch (in.opcode) {
        case RX_SAVE: pc++; continue;
        case RX_JMP: pc = in.x; continue;
        case RX_SPLIT:
          stack[sp++] = in.y << 1 | flag;
          pc = in.x;
          continue;
        // The flag says that the first byte on this path must stand at a word boundary.
        case RX_WORD_BOUNDARY: flag = 1; pc++; continue;
        case RX_NOT_WORD_BOUNDARY: flag = 0; pc++; continue;
        case RX_BOL:
        // The path adds no bytes, yet no match is lost: '^' holds only at position 0, and
        // RegexExecute tries its start position unfiltered. For '$', the skip ends at the text's
        // end, where a thread is still started.
        case RX_EOL: break;
        case RX_CHAR:
          g.first_set.Add(static_cast<uint8_t>(in.x));
          // in.x is already lower case, so the upper-case form is added for raw text bytes.
          if (g.case_insensitive) g.first_set.Add(static_cast<uint8_t>(std::toupper(in.x)));
          consumed = true;
          break;
        case RX_CLASS:
        case RX_ESCAPE_CLASS:
          // Without a table the possible first bytes are unknown, so filter_mode stays RF_NONE.
          if (!in.bitmap) return;
          for (int w = 0; w < 4; w++) g.first_set.words[w] |= in.bitmap->words[w];
          consumed = true;
          break;
        // Reaching MATCH means the pattern can match nothing at all, as "x*" does, so no position
        // may be skipped.
        default: return;  // RX_MATCH, RX_ANY: a match may begin anywhere
      }
      if (consumed && !flag) every_byte_flagged = false;
      break;
    }
  }
  g.first_set.words[0] &= ~uint64_t(1);
  int32_t bytes = 0;
  for (int w = 0; w < 4; w++) bytes += __builtin_popcountll(g.first_set.words[w]);
  // No filter for an empty set or one above 128 bytes: "[^a]" has 254 and runs unfiltered.
  if (bytes < 1 || bytes > 128) return;
  g.filter_mode = bytes == 1 ? RF_BYTE : RF_SET;
  if (bytes == 1) {
    for (int c = 1; c < 256; c++) {
      if (g.first_set.Has(static_cast<uint8_t>(c))) g.filter_byte = static_cast<uint8_t>(c);
    }
  }
  // True only if every path to a first byte passed a \b: it holds for "\bcat", but not for
  // "\bcat|dog", where d is reached without one.
  g.filter_word_boundary = every_byte_flagged;
}

// ---- POSIX names ------------------------------------------------------------------------

bool PosixMatch(const uint8_t* name, size_t length, uint8_t c) {
  struct Entry {
    const char* name;
    int (*test)(int);
  };
  static const Entry kNames[] = {
      {"alpha", std::isalpha}, {"digit", std::isdigit}, {"upper", std::isupper}, {"lower", std::islower},
      {"space", std::isspace}, {"punct", std::ispunct}, {"print", std::isprint}, {"graph", std::isgraph},
      {"cntrl", std::iscntrl}, {"xdigit", std::isxdigit},
  };
  // The name is a slice of the class text with no zero after it, so its length is compared first.
  auto is = [&](const char* want) { return std::strlen(want) == length && std::memcmp(name, want, length) == 0; };
  // Here alnum also takes '_', unlike isalnum alone.
  if (is("alnum")) return std::isalnum(c) || c == '_';
  if (is("blank")) return c == ' ' || c == '\t';
  for (const Entry& e : kNames) {
    if (is(e.name)) return e.test(c) != 0;
  }
  // An unknown name matches no byte and is not a pattern error.
  return false;
}

// An escape item of a bracket class.
bool EscapeItemMatch(uint8_t e, uint8_t c) {
  if (IsEscapeClassLetter(e)) return EscapeTable(e)->Has(c);
  if (e == 'n') return c == 10;
  if (e == 'r') return c == 13;
  if (e == 't') return c == 9;
  // Other escapes are the byte itself, so inside brackets "\b" is the letter b and not a word
  // boundary.
  return Fold(c) == Fold(e);
}

}  // namespace

// Tests the items from left to right and stops at the first that takes c. The result ignores '^';
// callers apply the negation. It needs the fold and built-in tables, so it may run only after
// RegexCompile has set them up.
bool RegexClassMatch(const char* class_text, uint8_t c) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(class_text);
  const size_t n = std::strlen(class_text);
  const uint8_t folded = Fold(c);
  size_t p = 0;
  while (p < n) {
    // Looking ahead stays in bounds: t[n] is the closing zero, and t[p + 2] is read only when t[p
    // + 1] is not that zero.
    if (t[p] == '[' && t[p + 1] == ':') {
      const uint8_t* close = FindPosixEnd(t + p + 2, t + n);
      if (close) {
        if (PosixMatch(t + p + 2, static_cast<size_t>(close - (t + p + 2)), c)) return true;
        // A name that does not take c is skipped whole, so its letters are not tested as members.
        p = static_cast<size_t>(close - t) + 2;
        continue;
      }
    }
    // A '-' with nothing after it is no range. For "[a-z]" and 'm', 97 <= 109 <= 122 matches. On a
    // miss p moves by one only, so the '-' and the upper end are then looked at as single items.
    if (c != '-' && t[p] != '-' && t[p + 1] == '-' && t[p + 2] != 0) {
      // Ranges compare bytes as signed 8-bit numbers.
      const int8_t lo = static_cast<int8_t>(Fold(t[p]));
      const int8_t hi = static_cast<int8_t>(Fold(t[p + 2]));
      const int8_t v = static_cast<int8_t>(folded);
      if (lo <= v && v <= hi) return true;
      p++;
      continue;
    }
    if (t[p] == '\\' && t[p + 1] != 0) {
      if (EscapeItemMatch(t[p + 1], c)) return true;
      p += 2;
      continue;
    }
    if (c == '-') {
      // A bare '-' stands for itself only at either end of the body: "[-a]" and "[a-]" take it,
      // "[a-z]" does not.
      if (t[p] == '-' && (p == 0 || p == n - 1)) return true;
    } else if (Fold(t[p]) == folded) {
      return true;
    }
    p++;
  }
  return false;
}

int32_t RegexCompile(const char* pattern) {
  RegexProgram& g = g_regex;
  if (!pattern) pattern = "";
  const size_t length = strnlen(pattern, REGEX_MAX_PATTERN);
  // Only successes are cached: their result is at least 1. An invalid pattern is parsed again on
  // each call.
  if (g.cached_result > 0 && static_cast<int32_t>(length) == g.pattern_length &&
      std::memcmp(pattern, g.pattern, length) == 0) {
    return g.cached_result;
  }
  // Cleared before anything can fail, so after an error RegexExecute refuses to run instead of
  // using a half-built program.
  g.cached_result = -1;
  g.pattern_length = -1;
  g.parse_error = g.too_many_instructions = false;
  g.node_count = g.class_used = g.count = g.bitmap_count = 0;
  g.group_count = 0;
  // strnlen stops at the limit, so a longer pattern shows up as exactly REGEX_MAX_PATTERN.
  if (length >= static_cast<size_t>(REGEX_MAX_PATTERN)) return -1;

  const uint8_t* p = reinterpret_cast<const uint8_t*>(pattern);
  // Recognised only at the very start. In "a(?i)b" the brackets form a capturing group around the
  // literal "?i".
  g.case_insensitive = length >= 4 && std::memcmp(p, "(?i)", 4) == 0;
  for (int c = 0; c < 256; c++) {
    g.fold[c] = static_cast<uint8_t>(g.case_insensitive ? std::tolower(c) : c);
  }
  Parser ps = {p + (g.case_insensitive ? 4 : 0), p + length, 0};
  const int32_t root = ParseAlternation(&ps);
  // The top level also stops at a ')' that nothing opened, so unread bytes mean an invalid
  // pattern, as in "a)".
  if (g.parse_error || root < 0 || ps.p != ps.end) return -1;
  g.group_count = ps.groups;

  BuildBuiltinTables();
  Emit(RX_SAVE, 0, 0);
  EmitNode(root);
  Emit(RX_SAVE, 1, 0);
  Emit(RX_MATCH, 0, 0);
  if (g.too_many_instructions) return -1;

  // Has to come before ComputeStartFilter, which gives up on a class without a bitmap.
  for (int32_t i = 0; i < g.count; i++) {
    RegexInstruction& in = g.code[i];
    if (in.opcode == RX_CLASS) in.bitmap = ClassTable(in.class_text, in.y != 0);
  }
  // Two slots for the whole match and two per group: 3 groups need 8, and the limit of 31 groups
  // gives exactly 64.
  g.slot_count = 2 * g.group_count + 2 < REGEX_MAX_SLOTS ? 2 * g.group_count + 2 : REGEX_MAX_SLOTS;
  ComputeStartFilter();

  std::memcpy(g.pattern, pattern, length);
  g.pattern_length = static_cast<int32_t>(length);
  // Set last, as a positive value is what lets the cache and RegexExecute use the program.
  g.cached_result = g.group_count + 1;
  return g.cached_result;
}

}  // namespace kestro
