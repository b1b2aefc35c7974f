// The syntax tree: one fixed-size AstNode record for all 38 kinds, the
// literal kinds, the per-file node budget, and the tree utilities (make,
// deep copy, free, the two child walkers, the static-truth test).
//
// A node owns its label, every string, list and word array in its kind's
// fields, every child node and every SwitchCase. Strings are NUL-terminated
// and freed with free(); lists are arrays of owned node pointers with a
// separate i32 count (a list of count 0 may be null). `resolved_callee` of a
// call is a reference into the same tree and is never freed or cloned.
//
// The kind-specific fields live in a union, one member per kind, named after
// the kind (a trailing '_' where the name is a C++ keyword): a binary node's
// operands are node->binary.left and node->binary.right, an if's condition
// is node->if_.cond.
#pragma once

#include <cstdint>

namespace kestro {

enum AstKind : uint32_t {
  AST_FUNCTION = 0,
  AST_LET = 1,
  AST_BLOCK = 2,
  AST_RETURN = 3,
  AST_IMPORT = 4,
  AST_IF = 5,
  AST_WHILE = 6,
  AST_FOR = 7,
  AST_EXPRESSION_STATEMENT = 8,
  AST_EXPORT = 9,
  AST_THROW = 10,
  AST_BINARY = 11,
  AST_UNARY = 12,
  AST_LITERAL = 13,
  AST_CONTINUE = 14,
  AST_THIS = 15,
  AST_OBJECT_LITERAL = 16,
  AST_SWITCH = 17,
  AST_FOREACH = 18,
  AST_CONST = 19,
  AST_BREAKPOINT = 20,
  AST_IDENTIFIER = 21,
  AST_CALL = 22,
  AST_ARRAY_LITERAL = 23,
  AST_MEMBER = 24,
  AST_INDEX = 25,
  AST_ITER = 26,
  AST_GUARD = 27,
  AST_CAST = 28,
  AST_TRY = 29,
  AST_BREAK = 30,
  AST_TERNARY = 31,
  AST_CLASS = 32,
  AST_ASSIGN = 33,
  AST_YIELD = 34,
  AST_AWAIT = 35,
  AST_NEW = 36,
  AST_ENUM = 37,
};
inline constexpr uint32_t AST_KIND_COUNT = 38;

// The meaning of an AST_LITERAL's text.
enum LiteralKind : uint32_t {
  LIT_NIL = 0,     // text not read
  LIT_STRING = 1,  // decoded contents; also the member name of AST_MEMBER
  LIT_INT = 2,     // as written, separators removed (ParseIntLiteral)
  LIT_FLOAT = 3,   // as written (ParseFloatLiteral)
  LIT_CHAR = 4,    // UTF-8 bytes of the one code point (DecodeUtf8)
  LIT_BOOL = 5,    // "true" or "false"
};

inline constexpr uint64_t MAX_AST_NODES_PER_FILE = 250000;

struct AstNode;

// One `case` arm of a switch.
struct SwitchCase {
  AstNode** values;  // owned nodes
  int32_t value_count;
  AstNode** body;  // owned statement nodes
  int32_t body_count;
};

// One key/value pair of an object literal.
struct ObjectEntry {
  char* key;       // owned
  AstNode* value;  // owned
};

struct AstFunctionFields {
  char* name;               // null for a lambda
  char** param_names;       // param_count owned strings
  int32_t param_count;
  AstNode* body;            // an AST_BLOCK (an "=> expr" body is a block of one return)
  uint32_t is_async;
  uint32_t is_static;
  uint32_t inline_candidate;  // set by the optimiser's inline marking
  uint32_t is_inline;         // the `inline` modifier
  uint32_t is_pure;
  uint32_t jit_eligible;
  uint32_t falls_off_end;     // the end of the body is reachable
  AstNode* inline_expr;       // optional: copy of the single returned expression
  uint32_t* param_types;      // param_count TypeMasks (TYPE_ANY when untyped)
  char** param_type_names;    // param_count owned class names or nulls
  uint32_t return_type;       // TYPE_ANY when none is written
  char* return_type_name;     // or null
};

struct AstLetFields {
  char* name;
  uint32_t declared_type;  // 0 when none is written
  AstNode* init;           // optional
  uint8_t is_global;
  uint8_t single_assignment;
};

struct AstListFields {  // AST_BLOCK, AST_ARRAY_LITERAL
  AstNode** items;
  int32_t count;
};

struct AstValueFields {  // AST_RETURN, AST_THROW, AST_YIELD
  AstNode* value;        // optional for return and yield
};

struct AstImportFields {
  char* module;
  uint32_t* import_types;  // count TypeMasks (TYPE_ANY where none is written)
  char* version;
  char* fingerprint;       // or null
  char** names;            // count owned strings
  char** aliases;          // count owned strings or nulls
  int32_t count;
};

struct AstIfFields {
  AstNode* cond;
  AstNode* then_branch;
  AstNode* else_branch;  // optional
};

struct AstWhileFields {
  AstNode* cond;
  AstNode* body;
  uint32_t is_do_while;
};

struct AstForFields {
  AstNode* init;  // optional
  AstNode* cond;  // optional: absent means always true
  AstNode* step;  // optional
  AstNode* body;
};

struct AstExprFields {  // AST_EXPRESSION_STATEMENT, AST_BREAKPOINT
  AstNode* expr;
};

struct AstExportFields {
  char** names;                // count strings
  char** aliases;              // count strings; without `as`, the same pointer as the name
  uint32_t* export_attributes; // count words, filled by the analyser
  int32_t count;
};

struct AstBinaryFields {
  uint32_t op;  // TokenKind
  AstNode* left;
  AstNode* right;
};

struct AstUnaryFields {
  uint32_t op;  // TokenKind
  AstNode* operand;
  uint32_t is_postfix;
};

struct AstLiteralFields {
  char* text;
  uint32_t literal_kind;  // LiteralKind
};

struct AstObjectLiteralFields {
  ObjectEntry* entries;  // count pairs
  int32_t count;
};

struct AstSwitchFields {
  AstNode* subject;
  SwitchCase** cases;  // case_count owned records
  int32_t case_count;
  AstNode** default_body;
  int32_t default_count;
};

struct AstForeachFields {
  char* var_name;
  char* second_var_name;  // or null
  AstNode* iterable;
  AstNode* body;
};

struct AstConstFields {
  char* name;
  uint32_t declared_type;  // 0 when none is written
  AstNode* value;
};

struct AstIdentifierFields {
  char* name;          // also "this" and "super" as written
  uint64_t name_hash;  // NameHash, 0 until the analyser stores it
};

struct AstCallFields {
  AstNode* callee;
  AstNode** args;
  int32_t arg_count;
  AstNode* resolved_callee;  // not owned: the AST_FUNCTION the analyser bound
  uint32_t pure_call;
  uint32_t numeric_builtin;
  uint32_t optional_chain_end;
  uint32_t typed_args_proven;  // the analyser proved every typed parameter's argument fits
};

struct AstMemberFields {
  AstNode* object;
  AstNode* property;  // an AST_LITERAL of LIT_STRING holding the name
  uint32_t optional;  // written ?.
  uint32_t optional_chain_end;
};

struct AstIndexFields {
  AstNode* object;
  AstNode* index;
  uint32_t optional;
  uint32_t optional_chain_end;
};

struct AstIterFields {
  char* var_name;
  AstNode* from;
  AstNode* to;
  AstNode* body;
};

struct AstOperandFields {  // AST_GUARD, AST_AWAIT
  AstNode* operand;
};

struct AstCastFields {
  uint32_t target_type;  // TypeMask
  AstNode* operand;
};

struct AstTryFields {
  AstNode* body;
  char* catch_var;
  AstNode* catch_body;
  AstNode* finally_body;  // optional
};

struct AstTernaryFields {
  AstNode* cond;
  AstNode* then_expr;
  AstNode* else_expr;
};

struct AstClassFields {
  char* name;
  AstNode** members;  // AST_FUNCTION methods and AST_CONST constants
  int32_t member_count;
  AstNode** fields;   // AST_LET fields
  int32_t field_count;
  char* base_name;    // or null
};

struct AstAssignFields {
  AstNode* target;
  AstNode* value;
  uint32_t op;          // TokenKind: '=' or the compound operator
  uint32_t value_used;  // 0 when the assignment stands alone
};

struct AstNewFields {
  AstNode* class_expr;
  AstNode** args;
  AstNode* init_block;  // optional
  int32_t arg_count;
};

struct AstEnumFields {
  char* name;
  char** member_names;     // count owned strings
  int32_t* member_values;  // count values
  int32_t count;
};

struct AstNode {
  uint32_t line;        // first token (1-based)
  uint32_t column;
  uint32_t end_line;    // last token
  uint32_t end_column;  // just past the last token
  char* label;          // loop label, or break/continue target; owned
  uint32_t kind;        // AstKind
  uint32_t type;        // inferred TypeMask; 0 until set
  union {
    AstFunctionFields function;
    AstLetFields let;
    AstListFields block;
    AstValueFields return_;
    AstImportFields import_;
    AstIfFields if_;
    AstWhileFields while_;
    AstForFields for_;
    AstExprFields expression_statement;
    AstExportFields export_;
    AstValueFields throw_;
    AstBinaryFields binary;
    AstUnaryFields unary;
    AstLiteralFields literal;
    AstObjectLiteralFields object_literal;
    AstSwitchFields switch_;
    AstForeachFields foreach;
    AstConstFields const_;
    AstExprFields breakpoint;
    AstIdentifierFields identifier;
    AstCallFields call;
    AstListFields array_literal;
    AstMemberFields member;
    AstIndexFields index;
    AstIterFields iter;
    AstOperandFields guard;
    AstCastFields cast;
    AstTryFields try_;
    AstTernaryFields ternary;
    AstClassFields class_;
    AstAssignFields assign;
    AstValueFields yield;
    AstOperandFields await;
    AstNewFields new_;
    AstEnumFields enum_;
  };
};

// The process-wide node budget: nodes made since the driver last set it to
// 0, and the file name the budget message names (not owned).
extern uint64_t g_ast_node_count;

// A zero-filled node of the kind, counted against the budget. Returns null
// (with the compile-error flag set) only when memory runs out.
AstNode* NewAstNode(uint32_t kind);

// A deep copy of the node and its subtree; null gives null.
AstNode* CloneAstNode(const AstNode* node);

// Frees the node and everything it owns; null does nothing.
void FreeAst(AstNode* node);

typedef void (*AstChildCallback)(AstNode* child, void* context);
typedef void (*AstChildSlotCallback)(AstNode** slot, void* context);

// Calls the callback on each non-null direct child, in source order.
void ForEachAstChild(AstNode* node, AstChildCallback callback, void* context);

// The same walk, handing out the address that holds each child so that the
// callback may replace it; for AST_MEMBER it also offers `property`.
void ForEachAstChildSlot(AstNode* node, AstChildSlotCallback callback, void* context);

// Whether a condition is statically true: an absent condition, a non-zero
// int literal or the literal `true`.
bool IsTruthyLiteral(const AstNode* node);

// The file name the budget message names; the pointer is kept, not copied.
void SetAstFileName(const char* name);

// Appends a child to a block's items, growing the array by one slot. On
// failure (out of memory) nothing changes and false is returned; the child
// still belongs to the caller.
bool AppendAstChild(AstNode* block, AstNode* child);

}  // namespace kestro
