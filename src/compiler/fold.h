// The syntax-tree folder that always runs before compilation: operators on
// literals evaluated with the runtime's own operator functions, algebraic
// identities, known constants (top-level, class and local) replaced by their
// literals, enums turned into object constants, conditional expressions and
// switches on literals resolved, short `in` tests against literal arrays
// turned into comparisons, and the inferred types of numeric expressions
// refined for the compiler's instruction choice.
//
// Every rewrite leaves the program's result unchanged. Compile time only, on
// the VM thread.
#pragma once

#include <cstdint>

#include "frontend/ast.h"

namespace kestro {

// Nodes deeper than this are returned unchanged, with nothing below folded.
inline constexpr int32_t MAX_FOLD_DEPTH = 256;
// Longest string a concatenation of two literals may fold into.
inline constexpr uint32_t MAX_FOLDED_STRING = 4194304;
// Most items of an array literal that an `in` test is unrolled over.
inline constexpr int32_t MAX_IN_CHAIN_ITEMS = 8;

// A map from NameHash to a literal (or object-literal) node, owned by the
// context's clone list.
struct FoldConstantEntry {
  uint64_t hash;
  AstNode* value;
};
struct FoldConstantMap {
  FoldConstantEntry* entries;
  int32_t count;
  int32_t capacity;
};

// A name that is local at the current point: value null for a name that is
// not a constant, else the literal of a local constant.
struct FoldName {
  const char* name;
  AstNode* value;
};

struct FoldContext {
  FoldConstantMap global_constants;
  FoldConstantMap object_constants;
  FoldConstantMap* class_constants;  // null outside a class
  AstNode** clones;                  // every node copied into a map or list
  int32_t clone_count;
  int32_t clone_capacity;
  FoldName* names;
  int32_t name_count;
  int32_t name_capacity;
  int32_t function_depth;
  int32_t function_start;
  bool optimize;
};

// Folds the whole tree and returns the new root; the context lives for the
// call only.
AstNode* FoldConstants(AstNode* root);

// The node that replaces `node` (possibly node itself); a replaced node is
// freed unless parts of it moved into the replacement.
AstNode* FoldNode(FoldContext* context, AstNode* node, int32_t depth);

// The known truth of a literal: 1 true, 0 false, -1 unknown (not a
// literal). A literal whose text is missing or does not read is false.
int LiteralTruthiness(const AstNode* node);

// Literals, identifiers, unary operations other than ++/-- on such
// operands, conditionals of three such parts, binary operations of two such
// operands (division and modulo also need a non-zero literal divisor).
bool IsSideEffectFree(const AstNode* node);

// Whether a statement holds an unlabelled `break` nested inside a block, an
// `if` or a `try` (loops, switches and functions are not entered), so that
// it leaves an enclosing switch from within a nested statement.
bool ContainsSwitchBreak(const AstNode* statement);

}  // namespace kestro
