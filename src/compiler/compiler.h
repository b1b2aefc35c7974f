// The bytecode compiler's shared interface: its process-wide state, the
// local scope of the function being compiled, the jump contexts of loops,
// switches and function bodies, the table of the file's top-level classes
// and the class being compiled, name resolution, the node dispatcher, jump
// emission and patching, and the expression and assignment compilers.
//
// The compiler is one recursive pass over the analysed syntax tree. It is
// not re-entrant: one compile runs at a time on the VM thread, and every
// compile error is logged, sets CompileErrorFlag, and from then on nothing
// more is emitted.
#pragma once

#include <cstdint>

#include "compiler/chunk.h"
#include "compiler/opcodes.h"
#include "core/fiber.h"
#include "frontend/ast.h"

namespace kestro {

// MAX_LOCALS (128 slots per function) is the VM frame's, from vm/fiber.h.
// Largest distance or address a u16 jump operand holds.
inline constexpr uint32_t MAX_JUMP_OPERAND = 0xFFFF;
// Largest line a LINE marker carries; later lines are clamped to it.
inline constexpr uint32_t MAX_LINE_MARKER = 65535;
// Nesting bound of expression inlining and of inline-function expansion.
inline constexpr int32_t MAX_INLINE_DEPTH = 8;
// Base classes followed by ClassFieldType and FindClassMember.
inline constexpr int32_t MAX_CLASS_CHAIN = 64;
// Buffer of a dotted member name ("Module.Name").
inline constexpr uint32_t DOTTED_NAME_BYTES = 128;
// Links of a dotted member name.
inline constexpr int32_t MAX_DOTTED_LINKS = 8;
// Operands of one CONCAT_N.
inline constexpr int32_t MIN_CONCAT_N = 3;
inline constexpr int32_t MAX_CONCAT_N = 16;
// Items of one array literal or entries of one object literal (their u16
// count operands).
inline constexpr int32_t MAX_LITERAL_ITEMS = 65535;
// Placeholder operand of an unpatched jump.
inline constexpr uint16_t JUMP_PLACEHOLDER = 0xFFFF;

// ---- Scopes ------------------------------------------------------------------

// The locals of one function. Slots are numbered from 0 in declaration
// order and are not reused while the function compiles.
struct LocalScope {
  char* names[MAX_LOCALS];     // owned copies
  uint8_t dead[MAX_LOCALS];    // 1 once the declaring block has ended
  uint8_t temporary[MAX_LOCALS];  // 1 for a compiler temporary
  int32_t count;               // slots in use
  int32_t shadows;             // a declaration repeated a live local's name
};

// Declares the next slot and returns its number: 0 (with the error flag)
// for a null scope, 127 (with the error flag) when all 128 are taken.
int32_t AddLocal(LocalScope* scope, const char* name);
// The newest live slot named exactly `name`, or -1 (also for a null scope).
int32_t ResolveLocal(const LocalScope* scope, const char* name);
// Frees every name and sets count to 0.
void FreeLocals(LocalScope* scope);
// Zero-fills target, then copies the names (fresh copies) and dead marks of
// the source's slots from first_slot on, renumbered from 0, and the shadow
// flag. Temporary marks are not copied.
void CopyScope(LocalScope* target, const LocalScope* source, int32_t first_slot);
// Whether slot 0 of the scope is the method receiver "this".
bool ScopeHasThis(const LocalScope* scope);
// Declares a compiler temporary "__tmp_var_%d" (the temporary counter) with
// the AddLocal rules and returns its slot.
int32_t NewTempLocal(LocalScope* scope);

// ---- Jump contexts ---------------------------------------------------------------

struct JumpList {
  uint32_t* data;
  uint32_t count;
  uint32_t capacity;
};

// Appends a code position (the list grows to 4, then doubles). On
// allocation failure the error flag is set and nothing is appended.
void PushJumpList(JumpList* list, uint32_t position);
void FreeJumpList(JumpList* list);

// One per loop, per switch and at the root of each function body.
struct JumpContext {
  JumpContext* parent;
  const char* label;          // borrowed loop label, or null
  uint32_t is_loop;
  JumpList break_jumps;       // JUMP operands of `break`
  JumpList continue_jumps;    // JUMP operands of `continue`
  int32_t continue_target;    // -1 until known
  JumpList break_leaves;      // TRY_LEAVE targets of `break`
  JumpList continue_leaves;   // TRY_LEAVE targets of `continue`
  uint32_t try_depth;
  uint32_t entry_try_depth;
};

// Zero-fills the context, links it to the parent and copies the parent's
// try depth into both depth fields (0 without a parent).
void InitJumpContext(JumpContext* context, JumpContext* parent, const char* label, uint32_t is_loop);
// levels < 1: JUMP with a placeholder recorded in jump_list; otherwise
// TRY_LEAVE kind, levels, placeholder target recorded in leave_list.
void EmitBreakJump(Chunk* chunk, uint8_t kind, int32_t levels, JumpList* leave_list, JumpList* jump_list);
// Patches the context's four lists at the end of its statement (breaks to
// the current end, continues to continue_target) and frees them.
void PatchJumpContext(Chunk* chunk, JumpContext* context, int32_t continue_target);

// ---- Jumps -------------------------------------------------------------------------

// Little-endian operand emitters.
void EmitU16(Chunk* chunk, uint16_t value);
void EmitU32(Chunk* chunk, uint32_t value);
// The opcode and a 0xFFFF placeholder; returns the placeholder's position.
uint32_t EmitJump(Chunk* chunk, uint8_t opcode);
// Writes the forward distance from the operand's end to the current end.
// A distance above 65535 is a compile error and the placeholder stays.
void PatchJump(Chunk* chunk, uint32_t position);
// The same towards an explicit target at or after the operand's end.
void PatchJumpTo(Chunk* chunk, uint32_t position, uint32_t target);
// LOOP back to `target`; a distance above 65535 is a compile error.
void EmitLoop(Chunk* chunk, uint32_t target);
// Writes an absolute target. A target above 65535 is a compile error, with
// the offset message when `offset_message` (TRY_BEGIN, JUMP_TABLE targets)
// and the address message otherwise.
void PatchAbsolute(Chunk* chunk, uint32_t position, uint32_t target, bool offset_message);
// A u16 written at `position` after the bounds check of every patch.
bool PatchU16(Chunk* chunk, uint32_t position, uint16_t value);

// ---- Class table and current class ----------------------------------------------------

struct ClassTableEntry {
  const char* name;           // borrowed
  const char* base_name;      // borrowed, or null
  AstNode* node;              // borrowed AST_CLASS
  const char** field_names;   // owned array of borrowed names: own fields, then the base's list
  uint32_t field_count;
  uint32_t base_missing;      // a class up the chain is not in the table
  uint32_t resolved;
  uint32_t resolving;
};

struct CurrentClass {
  const char* name;           // borrowed; null when there is no current class
  Value value;                // the class being compiled (borrowed), or 0 when not known here
  ClassTableEntry* entry;     // or null
  const char** field_names;   // parallel to the class's `fields`
  AstNode** field_nodes;
  int32_t field_count;
  const char** member_names;  // parallel to `members`; null for other kinds
  AstNode** member_nodes;
  int32_t member_count;
};

void BuildClassTable(AstNode* root);
void FreeClassTable();
// The entry of the class of that name, or null.
ClassTableEntry* FindClassEntry(const char* name);
void SetCurrentClass(AstNode* class_node);
void ClearCurrentClass();
const char* CurrentClassName();
uint32_t CurrentClassFieldType(const char* field_name);
AstNode* CurrentClassMemberNode(const char* name);
int LookupCurrentClassMethod(const char* name, int32_t* param_count);
uint32_t ClassFieldType(const char* class_name, const char* field_name);
AstNode* FindClassMember(const char* class_name, const char* member_name);
int ClassIsDeclared(const char* name);

// ---- Process-wide state -----------------------------------------------------------------

struct CompilerState {
  ClassTableEntry* classes;
  uint32_t class_count;
  CurrentClass current_class;
  uint32_t* chain_jumps;      // operand positions of pending `?.` exits
  uint32_t chain_count;
  uint32_t chain_capacity;
  int32_t last_line;          // -1: no LINE emitted yet in this function
  bool line_limit_warned;     // never cleared in the process
  AstNode* program_root;
  const char* self_name;
  int32_t inline_depth;
  int32_t expansion_depth;
  uint32_t temp_counter;
  bool dynamic_this;
};

extern CompilerState g_compiler;

// After an aborted compile: clears the current class, the dynamic-this
// flag, both inlining depths and the self name; last line -1.
void ResetCompilerState();
// Called before a compile from inside a running script; nothing to do.
void PrepareNestedCompile();
// Frees the optional-chain jump list and zeroes its count and capacity.
void FreeOptionalChainJumps();
// Records a `?.` exit jump's operand position.
void PushOptionalChainJump(uint32_t position);
// The `?.` link step after the object: DUP; IS_NIL; JUMP_IF_FALSE over the
// next instruction; JUMP to the chain's end (recorded).
void EmitOptionalChainStep(Chunk* chunk);

// ---- Names --------------------------------------------------------------------------------

enum NameKind : int32_t {
  NAME_LOCAL = 0,
  NAME_CLASS = 1,
  NAME_THIS_FIELD = 2,
  NAME_THIS_MEMBER = 3,
  NAME_GLOBAL = 4,
};

// How a bare name resolves; *slot (when given) gets the local slot or -1.
NameKind ResolveNameKind(const char* name, const LocalScope* scope, int32_t* slot);
// The table name of an opcode; 198 and above print "unknown %d\n" and give
// "UNKNOWN_OP".
const char* OpcodeName(uint32_t opcode);
// Adds a string copy of the name to the pool and emits its u16 index.
void EmitNameConstant(Chunk* chunk, const char* name);
uint16_t NameConstant(Chunk* chunk, const char* name);

// ---- Dispatch ------------------------------------------------------------------------------

using NodeCompiler = void (*)(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                              const char* file_name);

// The compiler of each node kind. The expression and assignment entries
// are built in; the function, class, `new`, call and statement compilers
// take their entries when they are linked in. A null entry is reported as
// an unhandled node.
extern NodeCompiler g_node_compilers[AST_KIND_COUNT];

// Emits the code of one node (line marker, dispatch, `?.` patching).
void CompileNode(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);

// The short-circuit condition compiler of the statement compilers: falls
// through when the condition is truthy and leaves through jumps recorded in
// `exits` when it is not. Set to CompileCondJumpFalse; when null, the
// ternary compiles its condition as a value.
using CondJumpCompiler = void (*)(AstNode* condition, Chunk* chunk, LocalScope* scope, JumpContext* context,
                                  const char* file_name, JumpList* exits);
extern CondJumpCompiler g_compile_cond_jump_false;

// ---- Statements ---------------------------------------------------------------------------

// The statement kinds' compilers (CompileNode entries). Statements other
// than declarations occur only inside function bodies, where a scope and a
// root jump context exist; at file level both are null.
void CompileBlock(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileLet(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileConst(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileExpressionStatement(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                                const char* file_name);
void CompileReturn(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileThrow(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileIf(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
// `while` and `do` (AST_WHILE), `for`, `iter`, `foreach`.
void CompileWhile(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileFor(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileIter(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileForeach(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileBreak(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileContinue(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileSwitch(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileTry(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileImport(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileExport(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileBreakpoint(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);

// Falls through when the condition is truthy; leaves through jumps added to
// `exits` when it is not (the g_compile_cond_jump_false hook).
void CompileCondJumpFalse(AstNode* condition, Chunk* chunk, LocalScope* scope, JumpContext* context,
                          const char* file_name, JumpList* exits);
// The mirror image: falls through when falsy, jumps (added to `jumps`) when
// truthy.
void CompileCondJumpTrue(AstNode* condition, Chunk* chunk, LocalScope* scope, JumpContext* context,
                         const char* file_name, JumpList* jumps);
// Under the optimisation option, with a local on the left and a local or an
// i32 int literal on the right: one CMP_JUMP_LL, CMP_JUMP_LC or
// CMP_JUMP_LC32 with comparison `code` (0..5, the token minus
// TOKEN_EQUAL_EQUAL), jumping when the comparison is false; returns 1 with
// the position of its u16 placeholder. Otherwise emits nothing, returns 0.
int EmitFusedCompareJump(Chunk* chunk, LocalScope* scope, AstNode* left, AstNode* right, int32_t code,
                         uint32_t* position);

// Whether a switch may use JUMP_TABLE: every case value an int literal in
// i32, span = max - min + 1 at most 255 and at most twice the value count.
struct SwitchPlan {
  int32_t usable;
  int32_t min;
  int32_t max;
  int64_t span;
};
SwitchPlan PlanSwitchJumpTable(const AstNode* node);

// ---- Functions and closures -------------------------------------------------------

// Captured variables of one closure.
inline constexpr int32_t MAX_CAPTURES = 64;
// Identifiers that may follow `__inl_` / `<anon:` in a generated name.
inline constexpr uint32_t GENERATED_NAME_BYTES = 48;
// Locals from which a function is reported as too large to read comfortably.
inline constexpr int32_t MANY_LOCALS_WARNING = 116;

// One captured variable: the enclosing function's slot copied into the
// closure's environment under `name` (borrowed from the syntax tree).
struct Capture {
  const char* name;
  int32_t slot;
};

// A bounded list of borrowed names with an overflow flag.
struct NameList {
  const char* names[MAX_LOCALS];
  int32_t count;
  int32_t capacity;  // at most MAX_LOCALS
  bool overflow;
};

// AST_FUNCTION: compiles a named function (DEFINE_GLOBAL) or a lambda (its
// value stays on the stack), with its captures and `this` binding.
void CompileFunction(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
// Compiles a function, method or init-block body into a new chunk over the
// given scope (the caller has declared "this" and the parameters in it):
// optional FILENAME/FUNCNAME markers, a fresh root jump context, the self
// name set to `self_name` (null: no self-calls) and the line marker state
// reset for the duration, and a closing RETURN_NIL. A body that is not a
// block compiles as the return of that expression. Null (error flag set)
// when no chunk can be made.
Chunk* CompileFunctionBody(AstNode* body, LocalScope* scope, const char* self_name, const char* function_name,
                           const char* file_name);
// FN for a file-level function without captures; FN_CAPTURE (even with no
// captures) whenever there is an enclosing scope.
void EmitClosure(Chunk* chunk, uint16_t function_constant, const LocalScope* enclosing, const Capture* captures,
                 int32_t capture_count);
// Appends the names declared in the subtree (lets that are not global,
// consts, iter and foreach variables, catch variables), not entering nested
// functions or classes; sets `overflow` when the list is full.
void CollectDeclaredNames(AstNode* node, NameList* list);
// Whether a lambda body (nested lambdas included) needs "this": it names
// "this" or "super", or a field or member of the current class that is neither declared
// by the lambda nor a live local of the enclosing scope (a captured local
// wins over a field of the same name).
bool UsesThis(AstNode* body, const NameList* declared, const LocalScope* enclosing);
// The enclosing locals a closure body reads, in the order of their first
// reference. `params` are the closure's own parameters, `declared` the
// body's declared names. Returns false on overflow (more than MAX_CAPTURES
// captures or MAX_LOCALS shadowed names in nested functions).
bool FindCaptures(AstNode* body, const AstFunctionFields* params, const NameList* declared,
                  const LocalScope* enclosing, Capture* captures, int32_t* capture_count);
// CompileFunctionBody with the closure's captures in force: while the body
// compiles, the captured names read the closure's environment.
Chunk* CompileCapturingBody(AstNode* body, LocalScope* scope, const Capture* captures, int32_t capture_count,
                            const char* self_name, const char* function_name, const char* file_name);
// Whether a bare name is a variable captured by the closure being compiled
// (or by one it is nested in): such a name reads the closure's environment
// and wins over a field or member of the same name.
bool IsCapturedName(const char* name);
// Hands a just-compiled function to the JIT when VM_OPTION_JIT is set and
// the node is jit_eligible: lowers it, sets jit_eligible to whether IR came
// out and, with IR, sets FN_HAS_JIT_IR, the register count, and registers
// the candidate. For a method (owner_class set) whose scope starts with
// "this" the JIT gets a copy of the scope without that slot. The hooks copy
// what they keep of the scope. Returns whether IR came out.
bool HandFunctionToJit(AstNode* function, Chunk* chunk, Value function_value, const LocalScope* scope,
                       AstNode* owner_class);

// ---- Inlining ------------------------------------------------------------------------

// For a call whose callee is bound to a file-level function:
// compiles the call as the optimiser's inline expression or as the expansion
// of an `inline` function when either applies; returns whether it did.
bool CompileInlinedCall(AstNode* call, Chunk* chunk, LocalScope* scope, JumpContext* context,
                        const char* file_name);
// Whether the subtree, placed in the caller, refers only to the function's
// parameters and to globals, and declares no name the caller already has.
bool InlineIsSafe(AstNode* node, const LocalScope* caller, const AstNode* function);
// Replaces every free use of the parameter in the subtree at *slot by a
// fresh clone of the replacement.
void SubstituteParam(AstNode** slot, const char* parameter, const AstNode* replacement);
// Compiles an inline function's block so that it leaves exactly one value:
// only a last-statement `return` gives a value (NIL otherwise).
void CompileInlineBody(AstNode* block, Chunk* chunk, LocalScope* scope, JumpContext* context,
                       const char* file_name, const char* function_name);

// ---- Calls ----------------------------------------------------------------------------

// AST_CALL: chooses the call instruction from the callee's shape.
void CompileCall(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);

// ---- JIT hand-off -------------------------------------------------------------------------

struct FunctionObject;

// What the function and class compilers and the compile driver call into
// the JIT compiler; each entry stays null until the JIT installs it.
struct JitCompilerHooks {
  // IR for a just-compiled function into chunk->ir; whether IR came out.
  int (*lower_function_to_ir)(AstNode* function, Chunk* chunk, const LocalScope* scope);
  void (*add_jit_candidate)(AstNode* function, Chunk* chunk, Value function_value, const LocalScope* scope,
                            AstNode* owner_class);
  void (*lower_jit_candidates)();
  void (*print_jit_eligibility)();
};
extern JitCompilerHooks g_jit_hooks;

// ---- Expressions --------------------------------------------------------------------------

// Inferred-type tests.
inline bool IsStringLikeType(uint32_t t) { return t != 0 && (t & ~0x12u) == 0; }
inline bool IsArrayLikeType(uint32_t t) { return (t & 0x40u) != 0 && (t & 0xFFFF0000u) == 0; }
inline bool IsNumberType(uint32_t t) { return t != 0 && (t & ~0xCu) == 0; }

// One binary operator: its compound form, plain opcode and arithmetic code
// (-1 for the comparisons).
struct BinaryOperatorInfo {
  uint32_t token;
  uint32_t compound_token;   // UINT32_MAX when none
  uint8_t opcode;
  int8_t arith_code;
  uint8_t negative_immediate;
};
const BinaryOperatorInfo* FindBinaryOperator(uint32_t token);
const BinaryOperatorInfo* FindCompoundOperator(uint32_t compound_token);

// A new value for a literal node; nil for anything else.
Value LiteralToValue(const AstNode* literal);
// Whether the literal is an int literal that reads; its value in *out.
bool ReadIntLiteral(const AstNode* node, int64_t* out);
// The slot of an identifier node naming a live local, or -1.
int32_t LiveLocalSlot(const AstNode* node, const LocalScope* scope);
int IsLocalRooted(const AstNode* expression, const LocalScope* scope);
int DottedMemberName(const AstNode* expression, char* buffer, uint32_t size);
int ResolveBuiltinMember(const AstNode* expression, int32_t* module_index, int32_t* function_index);
int ResolveHostMember(const AstNode* expression, uint32_t* module_id, uint32_t* function_id);
int32_t EmitFusedMultiplyAdd(const AstNode* expression, Chunk* chunk, LocalScope* scope);
// The local read of slot s (GET_LOCAL0..3 or GET_LOCAL).
void EmitGetLocal(Chunk* chunk, int32_t slot);

// The expression kinds' compilers (CompileNode entries).
void CompileLiteral(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileIdentifier(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileThis(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileMember(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileIndex(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileUnary(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileBinary(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileCast(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileTernary(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileObjectLiteral(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                          const char* file_name);
void CompileArrayLiteral(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                         const char* file_name);
void CompileGuard(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileYield(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileAwait(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
void CompileEnum(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);

// ---- Classes -------------------------------------------------------------------------------

// A class declaration: one class value, complete at compile time, bound to
// its name with DEFINE_GLOBAL.
void CompileClass(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
// `new`: the arguments, the class, NEW; an init block runs as a method of
// the new instance.
void CompileNew(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
// A new value for a constant initialiser (a literal, or an object or array
// literal of such), or the zero word when it is not one.
Value EvalConstExpr(const AstNode* node);

// ---- Assignments --------------------------------------------------------------------------

void CompileAssign(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name);
// `++` / `--` written as a statement (either position).
void CompileIncDecStatement(AstNode* unary, Chunk* chunk, LocalScope* scope, JumpContext* context,
                            const char* file_name);
// NAME_THIS_FIELD, or a global name inside a dynamic-this init block.
bool IsImplicitThisField(const char* name, const LocalScope* scope);

}  // namespace kestro
