// The statement compiler: blocks, `let` and `const`, expression statements,
// `return` and `throw`, `if`, the five loops with their labels and the
// reset of loop-body locals, `break` and `continue`, `switch` (compare
// chains and guarded jump tables), `try`/`catch`/`finally`, `import`,
// `export` and `breakpoint`; and the short-circuit condition compiler with
// its fused compare-and-jump instructions, shared with the ternary.
#include <cstdlib>
#include <cstring>

#include "compiler/compiler.h"
#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "frontend/token.h"
#include "vm/builtins.h"
#include "vm/ops_iteration.h"

namespace kestro {

namespace {

// Types a loop-body local may keep across iterations without a reset:
// they hold no heap reference.
constexpr uint32_t IMMEDIATE_TYPES = TYPE_CHAR | TYPE_INT | TYPE_BOOL;
// Negation of each comparison code.
constexpr int8_t kNegatedCompare[6] = {1, 0, 5, 4, 3, 2};

// Read afresh at each call, this option gates the fused compare jumps and the switch jump tables,
// so the same source can compile to two different instruction sequences that must behave alike.
bool OptimizeOn() { return (g_vm_options->word & VM_OPTION_OPTIMIZE) != 0; }

void Emit(Chunk* chunk, uint8_t byte) { EmitByte(chunk, byte); }

// The slot is cut to a single operand byte, so callers must pass a slot from 0 to 255; a negative
// "not found" result has to be ruled out first.
void EmitLocalOp(Chunk* chunk, uint8_t opcode, int32_t slot) {
  Emit(chunk, opcode);
  Emit(chunk, static_cast<uint8_t>(slot));
}

void EmitI32(Chunk* chunk, int32_t value) { EmitU32(chunk, static_cast<uint32_t>(value)); }

// The store of a new local: SET_LOCAL0..3 or SET_LOCAL.
void EmitSetLocalShort(Chunk* chunk, int32_t slot) {
  // The short forms rely on the four opcodes being consecutive: slot 2 becomes the single byte
  // OP_SET_LOCAL0 + 2, while slot 4 takes OP_SET_LOCAL and an operand byte.
  if (slot >= 0 && slot <= 3) Emit(chunk, static_cast<uint8_t>(OP_SET_LOCAL0 + slot));
  else EmitLocalOp(chunk, OP_SET_LOCAL, slot);
}

void EmitConstant(Chunk* chunk, Value value) {
  // Once an error is flagged the chunk will not be used, so neither an instruction nor a new pool
  // entry is added.
  if (CompileErrorFlag) return;
  Emit(chunk, OP_CONSTANT);
  EmitU16(chunk, AddConstant(chunk, value));
}

void EmitStringConstant(Chunk* chunk, const char* text) {
  if (CompileErrorFlag) return;
  Emit(chunk, OP_CONSTANT);
  EmitNameConstant(chunk, text);
}

// The comparison code of a binary node (its token minus 5), or -1.
int32_t CompareCode(const AstNode* node) {
  if (!node || node->kind != AST_BINARY) return -1;
  uint32_t op = node->binary.op;
  // The six comparison tokens must stay consecutive. The result runs from 0 for `==` to 5 for
  // `>=`, and both kNegatedCompare and the fused jump operands depend on that order.
  if (op < TOKEN_EQUAL_EQUAL || op > TOKEN_GREATER_EQUAL) return -1;
  return static_cast<int32_t>(op - TOKEN_EQUAL_EQUAL);
}

bool IsBinaryOf(const AstNode* node, uint32_t op) {
  return node && node->kind == AST_BINARY && node->binary.op == op;
}

bool IsNot(const AstNode* node) { return node && node->kind == AST_UNARY && node->unary.op == TOKEN_BANG; }

// `!` counts as short-circuit because the condition compiler handles it by swapping the
// jump-if-false and jump-if-true routines, without computing a negated value.
bool IsShortCircuit(const AstNode* node) {
  return IsNot(node) || IsBinaryOf(node, TOKEN_AND) || IsBinaryOf(node, TOKEN_OR);
}

bool IsIncDec(const AstNode* node) {
  return node && node->kind == AST_UNARY &&
         (node->unary.op == TOKEN_PLUS_PLUS || node->unary.op == TOKEN_MINUS_MINUS);
}

bool IsIntLiteral(const AstNode* node) {
  return node && node->kind == AST_LITERAL && node->literal.literal_kind == LIT_INT;
}

// Taken before a scope's locals are declared and handed later to MarkDeadSince or ResetLoopLocals.
// Without a scope it is 0, and both of those then do nothing.
int32_t ScopeMark(const LocalScope* scope) { return scope ? scope->count : 0; }

// Slots from the mark on are flagged dead, but the count is not lowered here. ResetLoopLocals
// depends on that: it runs after a body block has already marked its locals dead and still has to
// walk their slots.
void MarkDeadSince(LocalScope* scope, int32_t mark) {
  if (!scope) return;
  for (int32_t i = mark; i < scope->count && i < MAX_LOCALS; i++) scope->dead[i] = 1;
}

// The jumps land at the current end of the code, so the call must stand exactly where they should
// arrive. The list is freed as well and must not be patched a second time.
void PatchList(Chunk* chunk, JumpList* list) {
  for (uint32_t i = 0; i < list->count; i++) PatchJump(chunk, list->data[i]);
  FreeJumpList(list);
}

// Opens no scope of its own: a caller that wants the locals to end with the statements takes a
// mark before and calls MarkDeadSince after.
void CompileStatements(AstNode** items, int32_t count, Chunk* chunk, LocalScope* scope, JumpContext* context,
                       const char* file_name) {
  for (int32_t i = 0; i < count; i++) CompileNode(items[i], chunk, scope, context, file_name);
}

// The exit of an `if`, `while` or `for` condition: falls through when it
// holds, exits recorded in `exits` otherwise.
void EmitConditionExit(AstNode* cond, bool fused, Chunk* chunk, LocalScope* scope, JumpContext* context,
                       const char* file_name, JumpList* exits) {
  // Short-circuit conditions go first and ignore `fused`; the flag only decides whether a plain
  // comparison may become one compare-and-jump instruction.
  if (IsShortCircuit(cond)) {
    CompileCondJumpFalse(cond, chunk, scope, context, file_name, exits);
    return;
  }
  uint32_t position = 0;
  int32_t code = CompareCode(cond);
  if (fused && code >= 0 &&
      EmitFusedCompareJump(chunk, scope, cond->binary.left, cond->binary.right, code, &position)) {
    PushJumpList(exits, position);
    return;
  }
  // The general route leaves the condition's value on the stack for JUMP_IF_FALSE to consume, so
  // both outcomes continue at the same stack depth.
  CompileNode(cond, chunk, scope, context, file_name);
  PushJumpList(exits, EmitJump(chunk, OP_JUMP_IF_FALSE));
}

// ---- Loop-local reset --------------------------------------------------------------

struct DeclarationSearch {
  const char* name;
  AstNode* found;
};

void FindDeclaration(AstNode* node, void* data) {
  DeclarationSearch* search = static_cast<DeclarationSearch*>(data);
  // The first match in tree order wins. The walk cannot be stopped from inside the callback, so
  // after a match the remaining visits return at once.
  if (search->found || !node) return;
  const char* name = nullptr;
  if (node->kind == AST_LET) name = node->let.name;
  else if (node->kind == AST_CONST) name = node->const_.name;
  if (name && std::strcmp(name, search->name) == 0) {
    search->found = node;
    return;
  }
  // Nested functions and classes have locals of their own; a `let` of the same name in there says
  // nothing about this slot's type. The check follows the name test and stops only the descent.
  if (node->kind == AST_FUNCTION || node->kind == AST_CLASS) return;
  ForEachAstChild(node, FindDeclaration, data);
}

// NIL_LOCAL for every slot declared since `mark` that may hold a heap value.
void ResetLoopLocals(AstNode* body, Chunk* chunk, const LocalScope* scope, int32_t mark) {
  if (!scope || CompileErrorFlag) return;
  for (int32_t slot = mark; slot < scope->count && slot < MAX_LOCALS; slot++) {
    // Temporaries are left to the statement that made them; CompileForeach, for instance, stores
    // nil in its two slots itself when it ends.
    if (scope->temporary[slot]) continue;
    DeclarationSearch search = {scope->names[slot] ? scope->names[slot] : "", nullptr};
    FindDeclaration(body, &search);
    // The reset is skipped only when a declaration is found, its type is known and it has no bit
    // beyond char, int and bool. A local typed int is left alone; one typed int or string, one
    // with type 0, and a catch variable, which has no `let` to find, are all set to nil.
    if (search.found && search.found->type != 0 && (search.found->type & ~IMMEDIATE_TYPES) == 0) continue;
    EmitLocalOp(chunk, OP_NIL_LOCAL, slot);
  }
}

}  // namespace

// ---- Statements --------------------------------------------------------------------

void CompileBlock(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  // The mark is taken before the statements so that only locals declared in this block die with
  // it; those of enclosing blocks have lower slots and stay live.
  int32_t mark = ScopeMark(scope);
  CompileStatements(node->block.items, node->block.count, chunk, scope, context, file_name);
  MarkDeadSince(scope, mark);
}

void CompileExpressionStatement(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                                const char* file_name) {
  AstNode* expr = node->expression_statement.expr;
  if (!expr) return;
  // The statement form of `++` and `--` is compiled without a result on the stack, so it must
  // return before the POP below.
  if (IsIncDec(expr)) {
    CompileIncDecStatement(expr, chunk, scope, context, file_name);
    return;
  }
  CompileNode(expr, chunk, scope, context, file_name);
  // These kinds leave nothing on the stack, so a POP after them would remove a value belonging to
  // someone else. Any other expression leaves one value that has to go, or the stack would grow
  // with each execution.
  switch (expr->kind) {
    case AST_LET:
    case AST_RETURN:
    case AST_CONST:
    case AST_ASSIGN:
      return;
    default:
      if (!CompileErrorFlag) Emit(chunk, OP_POP);
  }
}

void CompileLet(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  AstNode* init = node->let.init;
  uint32_t declared = node->let.declared_type;
  // An array literal that shows no element type of its own takes over the declared type, provided
  // the declaration names more than just an array. This has to happen before the literal is
  // compiled further down, since its node type is what the compiler sees then.
  if (init && init->kind == AST_ARRAY_LITERAL && (init->type & 0xFFBFu) == 0 && (declared & TYPE_ARRAY) &&
      (declared & 0xFFFFu & ~TYPE_ARRAY) != 0) {
    init->type = declared;
  }
  bool local = !node->let.is_global && scope;
  // `let x = a[i]` on a local array can be done by one instruction that writes the new slot
  // directly, with no stack traffic. Optional indexing is left to the general route.
  if (local && init && init->kind == AST_INDEX && !init->index.optional) {
    AstNode* object = init->index.object;
    AstNode* index = init->index.index;
    int32_t array = LiveLocalSlot(object, scope);
    if (array >= 0 && IsArrayLikeType(object->type)) {
      int64_t literal = 0;
      // The literal has to fit the operand byte: `a[3]` qualifies, while `a[300]` and a negative
      // index fall through to the general route.
      if (ReadIntLiteral(index, &literal) && literal >= 0 && literal <= 255) {
        // The array's slot was looked up before the new local is added, so in `let a = a[0]` the
        // right-hand `a` still means the outer variable.
        int32_t slot = AddLocal(scope, node->let.name);
        if (CompileErrorFlag) return;
        Emit(chunk, OP_LOCAL_ARR_LC);
        Emit(chunk, static_cast<uint8_t>(slot));
        Emit(chunk, static_cast<uint8_t>(array));
        Emit(chunk, static_cast<uint8_t>(literal));
        return;
      }
      int32_t index_slot = LiveLocalSlot(index, scope);
      // The type must be exactly int: an index that may also be nil or of another type goes
      // through the general route instead.
      if (index_slot >= 0 && index->type == TYPE_INT) {
        int32_t slot = AddLocal(scope, node->let.name);
        if (CompileErrorFlag) return;
        Emit(chunk, OP_LOCAL_ARR_LL);
        Emit(chunk, static_cast<uint8_t>(slot));
        Emit(chunk, static_cast<uint8_t>(array));
        Emit(chunk, static_cast<uint8_t>(index_slot));
        return;
      }
    }
  }
  // A `let` without an initialiser still stores nil, so the variable never shows what an earlier
  // use left in its slot.
  if (init) CompileNode(init, chunk, scope, context, file_name);
  else Emit(chunk, OP_NIL);
  if (CompileErrorFlag) return;
  if (!local) {
    Emit(chunk, OP_DEFINE_GLOBAL);
    EmitNameConstant(chunk, node->let.name);
    return;
  }
  // The local is added only after its initialiser is compiled, so the initialiser cannot refer to
  // the variable being declared.
  int32_t slot = AddLocal(scope, node->let.name);
  if (CompileErrorFlag) return;
  EmitSetLocalShort(chunk, slot);
}

void CompileConst(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  AstNode* value = node->const_.value;
  if (!value) return;
  // A literal goes straight into the constant pool and needs no further step; a computed value is
  // built on the stack first and then passes through MAKE_CONST before it is stored.
  if (value->kind == AST_LITERAL) {
    EmitConstant(chunk, LiteralToValue(value));
  } else {
    CompileNode(value, chunk, scope, context, file_name);
    Emit(chunk, OP_MAKE_CONST);
  }
  if (CompileErrorFlag) return;
  if (!scope) {
    Emit(chunk, OP_DEFINE_GLOBAL);
    EmitNameConstant(chunk, node->const_.name);
    return;
  }
  int32_t slot = AddLocal(scope, node->const_.name);
  if (CompileErrorFlag) return;
  EmitLocalOp(chunk, OP_SET_LOCAL, slot);
}

void CompileReturn(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  AstNode* value = node->return_.value;
  // Inside a `try` body or `catch` a plain RETURN would skip the enclosing handlers. The value is
  // evaluated first, while they are still active, and TRY_LEAVE then carries how many levels to
  // leave: 2 for a return inside two nested `try` bodies.
  if (context && context->try_depth >= 1) {
    if (value) CompileNode(value, chunk, scope, context, file_name);
    else Emit(chunk, OP_NIL);
    Emit(chunk, OP_TRY_LEAVE);
    Emit(chunk, TRY_LEAVE_RETURN);
    Emit(chunk, static_cast<uint8_t>(context->try_depth));
    // The jump operand stays 0: a return has no target in this function, and no list records the
    // position for patching.
    EmitU16(chunk, 0);
    return;
  }
  if (!value) {
    Emit(chunk, OP_RETURN_NIL);
    return;
  }
  // A live local is returned straight from its slot, which saves pushing it first. The `try` route
  // above does not use this form, since TRY_LEAVE takes the value from the stack.
  int32_t slot = LiveLocalSlot(value, scope);
  if (slot >= 0) {
    EmitLocalOp(chunk, OP_RETURN_L, slot);
    return;
  }
  CompileNode(value, chunk, scope, context, file_name);
  Emit(chunk, OP_RETURN);
}

void CompileThrow(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  CompileNode(node->throw_.value, chunk, scope, context, file_name);
  Emit(chunk, OP_THROW);
}

void CompileIf(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  JumpList exits = {};
  EmitConditionExit(node->if_.cond, true, chunk, scope, context, file_name, &exits);
  CompileNode(node->if_.then_branch, chunk, scope, context, file_name);
  if (!node->if_.else_branch) {
    PatchList(chunk, &exits);
    return;
  }
  // This jump must be emitted before the exits are patched. A false condition then lands just
  // behind it, on the first instruction of the else branch, while the then branch runs into it and
  // skips that code.
  uint32_t over_else = EmitJump(chunk, OP_JUMP);
  PatchList(chunk, &exits);
  CompileNode(node->if_.else_branch, chunk, scope, context, file_name);
  PatchJump(chunk, over_else);
}

static void CompileWhileLoop(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  JumpContext loop;
  InitJumpContext(&loop, context, node->label, 1);
  JumpList exits = {};
  AstNode* cond = node->while_.cond;
  AstNode* body = node->while_.body;
  // The loop start lies before the condition, so each jump back evaluates it again.
  uint32_t start = chunk->code_length;
  // A condition that is a truthy literal emits no test at all; `exits` stays empty, and the loop
  // ends only through `break`, `return` or a throw.
  if (!IsTruthyLiteral(cond)) EmitConditionExit(cond, true, chunk, scope, context, file_name, &exits);
  loop.continue_target = static_cast<int32_t>(start);
  int32_t mark = ScopeMark(scope);
  // Only the body is compiled with the loop's own context, which is how `break` and `continue` in
  // it find this loop; the condition keeps the outer one.
  CompileNode(body, chunk, scope, &loop, file_name);
  ResetLoopLocals(body, chunk, scope, mark);
  EmitLoop(chunk, start);
  // Patched after the backward jump, so a failed condition leaves the loop and does not run into
  // EmitLoop's instruction.
  PatchList(chunk, &exits);
  PatchJumpContext(chunk, &loop, loop.continue_target);
}

static void CompileDoWhileLoop(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                        const char* file_name) {
  JumpContext loop;
  InitJumpContext(&loop, context, node->label, 1);
  JumpList exits = {};
  AstNode* cond = node->while_.cond;
  AstNode* body = node->while_.body;
  uint32_t start = chunk->code_length;
  int32_t mark = ScopeMark(scope);
  CompileNode(body, chunk, scope, &loop, file_name);
  // `continue` lands behind the body but ahead of the reset and the condition, so a pass cut short
  // still clears its locals and still tests whether to go on.
  loop.continue_target = static_cast<int32_t>(chunk->code_length);
  ResetLoopLocals(body, chunk, scope, mark);
  // The reset comes first, so the body's locals are already cleared on the pass whose condition
  // ends the loop. A plain comparison is not fused here, though one inside `&&`, `||` or `!` still
  // may be.
  if (!IsTruthyLiteral(cond)) EmitConditionExit(cond, false, chunk, scope, context, file_name, &exits);
  EmitLoop(chunk, start);
  PatchList(chunk, &exits);
  PatchJumpContext(chunk, &loop, loop.continue_target);
}

void CompileWhile(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  if (node->while_.is_do_while) CompileDoWhileLoop(node, chunk, scope, context, file_name);
  else CompileWhileLoop(node, chunk, scope, context, file_name);
}

void CompileFor(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  JumpContext loop;
  InitJumpContext(&loop, context, node->label, 1);
  JumpList exits = {};
  // Two marks are used. This one precedes the initialiser, so the loop variable dies with the
  // loop; the one before the body follows it, so the variable is not reset to nil between passes.
  int32_t outer_mark = ScopeMark(scope);
  CompileNode(node->for_.init, chunk, scope, context, file_name);
  uint32_t start = chunk->code_length;
  AstNode* cond = node->for_.cond;
  if (cond && !IsTruthyLiteral(cond)) EmitConditionExit(cond, true, chunk, scope, context, file_name, &exits);
  int32_t body_mark = ScopeMark(scope);
  CompileNode(node->for_.body, chunk, scope, &loop, file_name);
  // `continue` must still run the step, otherwise a counting loop would never advance. The target
  // is therefore set between the body and the step.
  loop.continue_target = static_cast<int32_t>(chunk->code_length);
  AstNode* step = node->for_.step;
  if (IsIncDec(step)) {
    CompileIncDecStatement(step, chunk, scope, context, file_name);
  } else if (step) {
    CompileNode(step, chunk, scope, context, file_name);
    // An assignment as the step leaves no value behind; any other expression does, and without the
    // POP the stack would gain one value per pass.
    if (step->kind != AST_ASSIGN && !CompileErrorFlag) Emit(chunk, OP_POP);
  }
  ResetLoopLocals(node->for_.body, chunk, scope, body_mark);
  EmitLoop(chunk, start);
  PatchList(chunk, &exits);
  PatchJumpContext(chunk, &loop, loop.continue_target);
  MarkDeadSince(scope, outer_mark);
}

// An `iter` bound converted to int unless it is one already.
static void CompileIterBound(AstNode* bound, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name,
                      int32_t slot) {
  // The bound is evaluated once, before the loop starts, and kept in the slot given by the caller.
  // Changing the variables it was computed from inside the body does not move the range.
  CompileNode(bound, chunk, scope, context, file_name);
  bool exact_int = bound && ((bound->type & ~TYPE_NULLABLE) == TYPE_INT || IsIntLiteral(bound));
  if (!exact_int) Emit(chunk, OP_TO_INT);
  EmitLocalOp(chunk, OP_SET_LOCAL, slot);
}

void CompileIter(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  JumpContext loop;
  InitJumpContext(&loop, context, node->label, 1);
  int32_t mark = ScopeMark(scope);
  int32_t var = AddLocal(scope, node->iter.var_name);
  int32_t end = NewTempLocal(scope);
  if (CompileErrorFlag) return;
  CompileIterBound(node->iter.from, chunk, scope, context, file_name, var);
  CompileIterBound(node->iter.to, chunk, scope, context, file_name, end);
  // The span is computed in unsigned arithmetic because the signed difference of two extreme
  // literals could overflow. For `1` to `10` it is 9 and ITER_BEGIN is left out; `5` to `1` fails
  // `from <= to` and keeps ITER_BEGIN, whose exit jump skips the body.
  int64_t from = 0;
  int64_t to = 0;
  // Literal bounds known to start the loop skip ITER_BEGIN, which would
  // also refuse a range too wide to execute: only a span it accepts may.
  bool runs_once = ReadIntLiteral(node->iter.from, &from) && ReadIntLiteral(node->iter.to, &to) && from <= to &&
                   static_cast<uint64_t>(to) - static_cast<uint64_t>(from) <= MAX_RANGE_SPAN;
  bool begin = !runs_once;
  uint32_t exit_position = 0;
  if (begin) {
    Emit(chunk, OP_ITER_BEGIN);
    Emit(chunk, static_cast<uint8_t>(var));
    Emit(chunk, static_cast<uint8_t>(end));
    // The operand's position is kept because the loop's end is not known yet; it is filled in once
    // ITER_NEXT has been written.
    exit_position = chunk->code_length;
    EmitU16(chunk, JUMP_PLACEHOLDER);
  }
  // ITER_NEXT jumps back to here, behind ITER_BEGIN and the bound stores, so none of that setup is
  // repeated.
  uint32_t body_start = chunk->code_length;
  // Taken after the loop variable and the end slot were added, so the reset between passes leaves
  // both alone.
  int32_t body_mark = ScopeMark(scope);
  CompileNode(node->iter.body, chunk, scope, &loop, file_name);
  loop.continue_target = static_cast<int32_t>(chunk->code_length);
  ResetLoopLocals(node->iter.body, chunk, scope, body_mark);
  // After an error the code may have stopped growing, and a position recorded in it could not be
  // patched reliably.
  if (!CompileErrorFlag) {
    Emit(chunk, OP_ITER_NEXT);
    Emit(chunk, static_cast<uint8_t>(var));
    Emit(chunk, static_cast<uint8_t>(end));
    uint32_t next_position = chunk->code_length;
    EmitU16(chunk, JUMP_PLACEHOLDER);
    PatchAbsolute(chunk, next_position, body_start, false);
  }
  // Points behind ITER_NEXT, so an empty range skips the body and the step together.
  if (begin && !CompileErrorFlag) PatchAbsolute(chunk, exit_position, chunk->code_length, false);
  PatchJumpContext(chunk, &loop, loop.continue_target);
  MarkDeadSince(scope, mark);
}

void CompileForeach(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  JumpContext loop;
  InitJumpContext(&loop, context, node->label, 1);
  int32_t mark = ScopeMark(scope);
  // The iterable and the running index live in two hidden slots. The iterable is evaluated once,
  // and assigning to the variable it came from inside the body does not change what the loop walks
  // over.
  int32_t iterable = NewTempLocal(scope);
  int32_t index = NewTempLocal(scope);
  int32_t var = AddLocal(scope, node->foreach.var_name);
  // The operand is present even without a second variable; FOREACH_NO_SLOT fills it so that the
  // instruction keeps one fixed length.
  int32_t second = node->foreach.second_var_name ? AddLocal(scope, node->foreach.second_var_name) : FOREACH_NO_SLOT;
  if (CompileErrorFlag) return;
  CompileNode(node->foreach.iterable, chunk, scope, context, file_name);
  EmitLocalOp(chunk, OP_SET_LOCAL, iterable);
  // FOREACH stands at the loop's head and runs before the first pass too, so the index begins one
  // short of the first position.
  Emit(chunk, OP_NEG_ONE);
  EmitLocalOp(chunk, OP_SET_LOCAL, index);
  if (CompileErrorFlag) return;
  uint32_t start = chunk->code_length;
  Emit(chunk, OP_FOREACH);
  Emit(chunk, static_cast<uint8_t>(var));
  Emit(chunk, static_cast<uint8_t>(second));
  Emit(chunk, static_cast<uint8_t>(iterable));
  Emit(chunk, static_cast<uint8_t>(index));
  uint32_t end_position = chunk->code_length;
  EmitU16(chunk, JUMP_PLACEHOLDER);
  // The four slots above lie before this mark: resetting them after a pass would lose the iterable
  // and the index.
  int32_t body_mark = ScopeMark(scope);
  CompileNode(node->foreach.body, chunk, scope, &loop, file_name);
  loop.continue_target = static_cast<int32_t>(chunk->code_length);
  ResetLoopLocals(node->foreach.body, chunk, scope, body_mark);
  EmitLoop(chunk, start);
  // The end of the iteration and a `break` both arrive at the nil stores below, which is why the
  // patching comes before them. Those stores drop the hidden reference to the iterable, which
  // could otherwise stay alive until the slot is written again.
  if (!CompileErrorFlag) PatchAbsolute(chunk, end_position, chunk->code_length, false);
  PatchJumpContext(chunk, &loop, loop.continue_target);
  Emit(chunk, OP_NIL);
  EmitLocalOp(chunk, OP_SET_LOCAL, iterable);
  Emit(chunk, OP_NIL);
  EmitLocalOp(chunk, OP_SET_LOCAL, index);
  MarkDeadSince(scope, mark);
}

// A switch context never matches, so a labelled `break` or `continue` passes through any switch on
// its way out to the named loop.
static bool LabelIs(const JumpContext* c, const char* label) {
  return c->is_loop && c->label && std::strcmp(c->label, label) == 0;
}

void CompileBreak(AstNode* node, Chunk* chunk, LocalScope*, JumpContext* context, const char*) {
  // Without a label the innermost context is the target, be it a loop or a switch; with one, the
  // search goes outward to the loop of that name and ends at null if there is none.
  JumpContext* target = context;
  if (node->label) {
    while (target && !LabelIs(target, node->label)) target = target->parent;
  } else if (target && !target->parent) {
    // A function body's own context is no loop or switch: nothing to leave.
    target = nullptr;
  }
  if (!target) {
    LogError("[Compiler] error: 'break' not inside breakable context on line %d.\n", static_cast<int>(node->line));
    FlagCompileError();
    return;
  }
  // Counts the `try` levels opened between the target and this statement. With a loop entered at
  // depth 0 and a `break` inside two nested `try` bodies it is 2; with the loop itself inside the
  // `try` it is 0.
  int32_t levels = static_cast<int32_t>(context->try_depth) - static_cast<int32_t>(target->entry_try_depth);
  // The jump is recorded in the target's own lists, not the innermost context's, and is filled in
  // when the target statement calls PatchJumpContext at its end.
  EmitBreakJump(chunk, TRY_LEAVE_BREAK, levels, &target->break_leaves, &target->break_jumps);
}

void CompileContinue(AstNode* node, Chunk* chunk, LocalScope*, JumpContext* context, const char*) {
  // Unlike an unlabelled `break`, this search passes over switches: `continue` inside a switch
  // inside a loop goes on with the loop.
  JumpContext* target = context;
  while (target && !(node->label ? LabelIs(target, node->label) : target->is_loop != 0)) target = target->parent;
  if (!target) {
    LogError("[Compiler]: `continue` not in loop on line %d.\n", static_cast<int>(node->line));
    FlagCompileError();
    return;
  }
  int32_t levels = static_cast<int32_t>(context->try_depth) - static_cast<int32_t>(target->entry_try_depth);
  EmitBreakJump(chunk, TRY_LEAVE_CONTINUE, levels, &target->continue_leaves, &target->continue_jumps);
}

// ---- switch ----------------------------------------------------------------------------

// The value tests of a switch, the subject on top of the stack: each match
// pops the subject and jumps to its case (recorded per case in `entries`);
// no match pops it and jumps to the returned JUMP's operand.
static uint32_t EmitSwitchTests(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context,
                         const char* file_name, JumpList* entries) {
  const AstSwitchFields& sw = node->switch_;
  // Tests run in source order, so when a value occurs in two cases the earlier one wins. The jump
  // table below keeps the same rule.
  for (int32_t c = 0; c < sw.case_count; c++) {
    const SwitchCase* arm = sw.cases[c];
    for (int32_t v = 0; v < arm->value_count; v++) {
      AstNode* value = arm->values[v];
      if (value && value->kind == AST_IDENTIFIER && value->type == TYPE_DEAD) {
        LogWarning("[Compiler] switch case '%s' on line %d has unresolved type; matched by value, not type. If it "
                   "names a class, ensure it is imported/visible here.\n",
                   value->identifier.name ? value->identifier.name : "", static_cast<int>(value->line));
      }
      // The comparison consumes its operands, so it works on a copy and the subject stays for the
      // next test.
      Emit(chunk, OP_DUP);
      CompileNode(value, chunk, scope, context, file_name);
      // A value typed as a class asks whether the subject is of that class; any other value is
      // compared for equality.
      Emit(chunk, value && (value->type & TYPE_CLASS) ? OP_CMP_IS : OP_EQUAL);
      uint32_t next = EmitJump(chunk, OP_JUMP_IF_FALSE);
      // On a match the subject is popped before the jump, and after the last failed test it is
      // popped once below. Case bodies and the default body thus all start without it on the
      // stack.
      Emit(chunk, OP_POP);
      PushJumpList(&entries[c], EmitJump(chunk, OP_JUMP));
      PatchJump(chunk, next);
    }
  }
  Emit(chunk, OP_POP);
  return EmitJump(chunk, OP_JUMP);
}

void CompileSwitch(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  const AstSwitchFields& sw = node->switch_;
  JumpContext inner;
  // The final 0 marks a context that is not a loop: it catches a plain `break` but is skipped by
  // `continue`.
  InitJumpContext(&inner, context, nullptr, 0);
  CompileNode(sw.subject, chunk, scope, context, file_name);
  if (CompileErrorFlag) return;

  // One jump list per case, since a case with several values is entered from several tests. With
  // no cases it stays null, and the loops over the cases and the final free do nothing.
  JumpList* entries = nullptr;
  if (sw.case_count > 0) {
    entries = static_cast<JumpList*>(AllocArray(sizeof(JumpList), static_cast<uint64_t>(sw.case_count)));
    if (!entries) {
      FlagCompileError();
      return;
    }
    // All-zero lists are empty ones, the same state that `= {}` gives elsewhere.
    std::memset(entries, 0, sizeof(JumpList) * static_cast<size_t>(sw.case_count));
  }

  SwitchPlan plan = PlanSwitchJumpTable(node);
  bool table = plan.usable && OptimizeOn();
  uint32_t table_at = 0;
  uint32_t span = table ? static_cast<uint32_t>(plan.span) : 0;
  uint32_t* targets = nullptr;
  if (table) {
    targets = static_cast<uint32_t*>(AllocArray(sizeof(uint32_t), span));
    if (!targets) {
      FlagCompileError();
      std::free(entries);
      return;
    }
    // UINT32_MAX marks a value that no case claims; such entries are pointed at the default body
    // at the end.
    for (uint32_t i = 0; i < span; i++) targets[i] = UINT32_MAX;
    LogInfo("[Optimization] Switch at line %d case optimized to use jump-table\n", static_cast<int>(node->line));
    // Only an exact int indexes the table; any other subject (2.5, "2",
    // nil) goes through the value tests, as without the table.
    Emit(chunk, OP_DUP);
    Emit(chunk, OP_TYPE);
    Emit(chunk, OP_IMM8);
    Emit(chunk, static_cast<uint8_t>(TYPE_INT));
    Emit(chunk, OP_EQUAL);
    uint32_t not_int = EmitJump(chunk, OP_JUMP_IF_FALSE);
    Emit(chunk, OP_JUMP_TABLE);
    EmitI32(chunk, plan.min);
    EmitI32(chunk, plan.max);
    // The span fits one byte because PlanSwitchJumpTable accepts at most 255.
    Emit(chunk, static_cast<uint8_t>(span));
    table_at = chunk->code_length;
    // One entry more than the span: the last serves subjects outside min to max. Cases 1, 2 and 5
    // give a span of 5 and so six entries of two bytes each.
    for (uint32_t i = 0; i <= span; i++) EmitU16(chunk, JUMP_PLACEHOLDER);
    PatchJump(chunk, not_int);
  }
  // The value tests are emitted even when there is a table, as the route for subjects that are not
  // ints.
  uint32_t to_default = EmitSwitchTests(node, chunk, scope, context, file_name, entries);

  // No jump is emitted between the bodies, so a case without `break` runs on into the next one,
  // and the last case into the default body.
  for (int32_t c = 0; c < sw.case_count && !CompileErrorFlag; c++) {
    const SwitchCase* arm = sw.cases[c];
    uint32_t here = chunk->code_length;
    if (table) {
      for (int32_t v = 0; v < arm->value_count; v++) {
        int64_t value = 0;
        // The result needs no check: a usable plan means that each case value was already read as
        // an int literal.
        ReadIntLiteral(arm->values[v], &value);
        // The table is indexed from the smallest value: with cases 1, 2 and 5, value 5 goes to
        // entry 4, while entries 2 and 3 stay unclaimed and lead to the default.
        uint32_t index = static_cast<uint32_t>(value - plan.min);
        // Only the first case to claim a value gets the entry, in agreement with the order of the
        // value tests.
        if (targets[index] == UINT32_MAX) targets[index] = here;
      }
    }
    PatchList(chunk, &entries[c]);
    int32_t mark = ScopeMark(scope);
    CompileStatements(arm->body, arm->body_count, chunk, scope, &inner, file_name);
    MarkDeadSince(scope, mark);
  }
  // PatchList has freed the lists of the cases compiled above, but an error ends that loop early,
  // and the remaining lists are released here.
  for (int32_t c = 0; c < sw.case_count; c++) FreeJumpList(&entries[c]);
  std::free(entries);

  // Without a default body this is simply the end of the switch, so unmatched subjects leave it
  // directly.
  uint32_t default_start = chunk->code_length;
  if (!CompileErrorFlag) PatchJump(chunk, to_default);
  int32_t mark = ScopeMark(scope);
  CompileStatements(sw.default_body, sw.default_count, chunk, scope, &inner, file_name);
  MarkDeadSince(scope, mark);

  if (table && !CompileErrorFlag) {
    for (uint32_t i = 0; i < span; i++) {
      uint32_t target = targets[i] == UINT32_MAX ? default_start : targets[i];
      PatchAbsolute(chunk, table_at + 2 * i, target, true);
    }
    PatchAbsolute(chunk, table_at + 2 * span, default_start, true);
  }
  std::free(targets);
  // No `continue` can have been recorded for a switch, so there is no continue target to give.
  PatchJumpContext(chunk, &inner, -1);
}

// ---- try, import, export, breakpoint -------------------------------------------------

void CompileTry(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  // The level is raised for the body and the `catch` and lowered before `finally`, so a `return`
  // or `break` in the `finally` body no longer counts this `try` among the levels to leave.
  if (context) context->try_depth++;
  Emit(chunk, OP_TRY_BEGIN);
  uint32_t catch_position = chunk->code_length;
  EmitU16(chunk, JUMP_PLACEHOLDER);
  // TRY_BEGIN carries the catch address, the slot of the caught value and the finally address.
  // None is known yet, so each position is kept and filled in as its part is compiled.
  uint32_t slot_position = chunk->code_length;
  Emit(chunk, 0);
  uint32_t finally_position = chunk->code_length;
  EmitU16(chunk, JUMP_PLACEHOLDER);
  CompileNode(node->try_.body, chunk, scope, context, file_name);
  Emit(chunk, OP_TRY_END);
  if (!CompileErrorFlag) PatchAbsolute(chunk, catch_position, chunk->code_length, true);
  Emit(chunk, OP_CATCH_BEGIN);
  int32_t mark = ScopeMark(scope);
  // The catch variable is added only after the body is compiled, so the body cannot see it; its
  // slot is then written back into TRY_BEGIN.
  int32_t slot = AddLocal(scope, node->try_.catch_var);
  if (!CompileErrorFlag && slot_position < chunk->code_length) chunk->code[slot_position] = static_cast<uint8_t>(slot);
  CompileNode(node->try_.catch_body, chunk, scope, context, file_name);
  MarkDeadSince(scope, mark);
  Emit(chunk, OP_CATCH_END);
  if (context) context->try_depth--;
  if (!CompileErrorFlag) PatchAbsolute(chunk, finally_position, chunk->code_length, true);
  // Both FINALLY instructions are emitted for each `try`, so the address in TRY_BEGIN has a place
  // to point to.
  Emit(chunk, OP_FINALLY_BEGIN);
  CompileNode(node->try_.finally_body, chunk, scope, context, file_name);
  Emit(chunk, OP_FINALLY_END);
}

void CompileImport(AstNode* node, Chunk* chunk, LocalScope*, JumpContext*, const char*) {
  const AstImportFields& im = node->import_;
  int32_t vm = FindModuleIndex("VM");
  if (vm < 0) {
    LogError("[Compiler] Internal: the VM module is missing; cannot import '%s'.\n", im.module ? im.module : "");
    FlagCompileError();
    return;
  }
  // An import compiles to a builtin call into the VM module: name and version are pushed first,
  // then the fingerprint if there is one, and the call opcode must match that count of two or
  // three.
  EmitStringConstant(chunk, im.module);
  EmitStringConstant(chunk, im.version);
  if (im.fingerprint) EmitStringConstant(chunk, im.fingerprint);
  Emit(chunk, im.fingerprint ? OP_CALL3_BUILTIN : OP_CALL2_BUILTIN);
  Emit(chunk, static_cast<uint8_t>(vm));
  Emit(chunk, 0);
  for (int32_t i = 0; i < im.count; i++) {
    // A missing or empty alias falls back to the exported name. Importing `a` as `b` reads
    // property `a` of the module and defines the global `b`.
    const char* alias = im.aliases && im.aliases[i] && im.aliases[i][0] ? im.aliases[i] : im.names[i];
    // Reading a property consumes the module value, so each name works on a copy; the original is
    // popped after the loop, also when no names are listed.
    Emit(chunk, OP_DUP);
    Emit(chunk, OP_GET_PROPERTY);
    EmitNameConstant(chunk, im.names[i]);
    Emit(chunk, OP_DEFINE_GLOBAL);
    EmitNameConstant(chunk, alias);
  }
  Emit(chunk, OP_POP);
}

void CompileExport(AstNode* node, Chunk* chunk, LocalScope*, JumpContext*, const char*) {
  const AstExportFields& ex = node->export_;
  for (int32_t i = 0; i < ex.count && !CompileErrorFlag; i++) {
    Emit(chunk, OP_EXPORT);
    // The name seen from outside comes first and the module's own name second; without an alias
    // both operands are the same.
    EmitNameConstant(chunk, ex.aliases && ex.aliases[i] ? ex.aliases[i] : ex.names[i]);
    EmitNameConstant(chunk, ex.names[i]);
    EmitU32(chunk, ex.export_attributes ? ex.export_attributes[i] : 0);
  }
}

void CompileBreakpoint(AstNode* node, Chunk* chunk, LocalScope*, JumpContext*, const char*) {
  AstNode* expr = node->breakpoint.expr;
  // Checked apart from the range below so that a missing or non-literal code and one that is too
  // large get different messages. The upper limit is what the 16-bit operand can hold, so 70000 is
  // refused.
  if (!IsIntLiteral(expr)) {
    LogError("[Compiler] Line: %d - break <code> must be integer literal.\n", static_cast<int>(node->line));
    FlagCompileError();
    return;
  }
  int64_t code = 0;
  if (!ReadIntLiteral(expr, &code) || code < 0 || code > 65535) {
    LogError("[Compiler] Line: %d - breakpoint code must be in range [0, 65535].\n", static_cast<int>(node->line));
    FlagCompileError();
    return;
  }
  Emit(chunk, OP_BREAKPOINT);
  EmitU16(chunk, static_cast<uint16_t>(code));
}

// ---- Short-circuit conditions ------------------------------------------------------

int EmitFusedCompareJump(Chunk* chunk, LocalScope* scope, AstNode* left, AstNode* right, int32_t code,
                         uint32_t* position) {
  // Each return of 0 happens before anything is emitted, so the caller can go on to compile the
  // comparison the ordinary way. Only a local on the left qualifies: `i < 10` can be fused, `10 >
  // i` cannot.
  if (!OptimizeOn() || code < 0 || code > 5 || !left || left->kind != AST_IDENTIFIER || !right) return 0;
  if (CompileErrorFlag) return 0;
  int32_t l = LiveLocalSlot(left, scope);
  if (right->kind == AST_IDENTIFIER) {
    int32_t r = LiveLocalSlot(right, scope);
    if (l < 0 || r < 0) return 0;
    Emit(chunk, OP_CMP_JUMP_LL);
    Emit(chunk, static_cast<uint8_t>(l));
    Emit(chunk, static_cast<uint8_t>(r));
    Emit(chunk, static_cast<uint8_t>(code));
  } else {
    int64_t value = 0;
    if (l < 0 || !ReadIntLiteral(right, &value)) return 0;
    // The shortest form that holds the literal is chosen: 10 fits the signed byte, 200 needs the
    // 32-bit form, and 5000000000 is not fused at all. Both forms place the comparison code before
    // the literal, whereas the two-local form places it last.
    if (value >= INT8_MIN && value <= INT8_MAX) {
      Emit(chunk, OP_CMP_JUMP_LC);
      Emit(chunk, static_cast<uint8_t>(l));
      Emit(chunk, static_cast<uint8_t>(code));
      Emit(chunk, static_cast<uint8_t>(static_cast<int8_t>(value)));
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
      Emit(chunk, OP_CMP_JUMP_LC32);
      Emit(chunk, static_cast<uint8_t>(l));
      Emit(chunk, static_cast<uint8_t>(code));
      EmitI32(chunk, static_cast<int32_t>(value));
    } else {
      return 0;
    }
  }
  *position = chunk->code_length;
  // The jump is taken when the comparison does not hold. Callers that want to jump when it holds
  // must pass the negated code.
  EmitU16(chunk, JUMP_PLACEHOLDER);
  return 1;
}

void CompileCondJumpFalse(AstNode* condition, Chunk* chunk, LocalScope* scope, JumpContext* context,
                          const char* file_name, JumpList* exits) {
  // In `a && b` either side being false leaves through the same list. The left side is handled by
  // recursion and the right by going round the loop, so a chain on the right needs no deeper
  // recursion.
  while (IsBinaryOf(condition, TOKEN_AND)) {
    CompileCondJumpFalse(condition->binary.left, chunk, scope, context, file_name, exits);
    condition = condition->binary.right;
  }
  if (IsBinaryOf(condition, TOKEN_OR)) {
    // For `a || b`, a true `a` skips `b` and lands right behind it, where the condition counts as
    // holding; only a false `b` reaches the caller's exits.
    JumpList taken = {};
    CompileCondJumpTrue(condition->binary.left, chunk, scope, context, file_name, &taken);
    CompileCondJumpFalse(condition->binary.right, chunk, scope, context, file_name, exits);
    PatchList(chunk, &taken);
    return;
  }
  int32_t code = CompareCode(condition);
  uint32_t position = 0;
  if (code >= 0 &&
      EmitFusedCompareJump(chunk, scope, condition->binary.left, condition->binary.right, code, &position)) {
    PushJumpList(exits, position);
    return;
  }
  if (IsNot(condition)) {
    // `!x` is false exactly when `x` is true, so the same exit list is handed to the opposite
    // routine and no negation is executed.
    CompileCondJumpTrue(condition->unary.operand, chunk, scope, context, file_name, exits);
    return;
  }
  CompileNode(condition, chunk, scope, context, file_name);
  PushJumpList(exits, EmitJump(chunk, OP_JUMP_IF_FALSE));
}

void CompileCondJumpTrue(AstNode* condition, Chunk* chunk, LocalScope* scope, JumpContext* context,
                         const char* file_name, JumpList* jumps) {
  // The mirror image of CompileCondJumpFalse: in `a || b` either side being true takes the
  // caller's jump, and falling through means that the condition is false.
  while (IsBinaryOf(condition, TOKEN_OR)) {
    CompileCondJumpTrue(condition->binary.left, chunk, scope, context, file_name, jumps);
    condition = condition->binary.right;
  }
  if (IsBinaryOf(condition, TOKEN_AND)) {
    // For `a && b`, a false `a` skips `b` and falls through behind it; only a true `b` takes the
    // caller's jump.
    JumpList skipped = {};
    CompileCondJumpFalse(condition->binary.left, chunk, scope, context, file_name, &skipped);
    CompileCondJumpTrue(condition->binary.right, chunk, scope, context, file_name, jumps);
    PatchList(chunk, &skipped);
    return;
  }
  int32_t code = CompareCode(condition);
  uint32_t position = 0;
  // The fused jump fires when its comparison fails, so jumping on `x < 5` is emitted as a failing
  // `x >= 5`, code 2 becoming 5. That swap holds only if exactly one of the two is true, which
  // ints guarantee and a float NaN does not, hence the exact type test on both sides.
  if (code >= 0 && condition->binary.left && condition->binary.right &&
      condition->binary.left->type == TYPE_INT && condition->binary.right->type == TYPE_INT &&
      EmitFusedCompareJump(chunk, scope, condition->binary.left, condition->binary.right, kNegatedCompare[code],
                           &position)) {
    PushJumpList(jumps, position);
    return;
  }
  if (IsNot(condition)) {
    CompileCondJumpFalse(condition->unary.operand, chunk, scope, context, file_name, jumps);
    return;
  }
  CompileNode(condition, chunk, scope, context, file_name);
  PushJumpList(jumps, EmitJump(chunk, OP_JUMP_IF_TRUE));
}

SwitchPlan PlanSwitchJumpTable(const AstNode* node) {
  // The zeroed plan is the "no table" answer of each early return. Near the end min, max and span
  // are filled in even when `usable` comes out 0, so callers must look at that field first.
  SwitchPlan plan = {0, 0, 0, 0};
  if (!node || node->kind != AST_SWITCH || node->switch_.case_count < 1) return plan;
  int64_t low = 0;
  int64_t high = 0;
  int64_t values = 0;
  for (int32_t c = 0; c < node->switch_.case_count; c++) {
    const SwitchCase* arm = node->switch_.cases[c];
    if (!arm) return plan;
    for (int32_t v = 0; v < arm->value_count; v++) {
      int64_t value = 0;
      // A single value that is no int literal, or that does not fit 32 bits, rules out the table
      // for the whole switch, as the table's bounds are 32-bit operands.
      if (!ReadIntLiteral(arm->values[v], &value) || value < INT32_MIN || value > INT32_MAX) return plan;
      // The first value sets both bounds, whatever their starting zeros; otherwise cases 5 to 7
      // would wrongly yield a lower bound of 0.
      if (values == 0 || value < low) low = values == 0 ? value : low < value ? low : value;
      if (values == 0 || value > high) high = values == 0 ? value : high > value ? high : value;
      values++;
    }
  }
  if (values == 0) return plan;
  // Computed in 64 bits, since bounds near both ends of the int range would overflow 32.
  int64_t span = high - low + 1;
  plan.min = static_cast<int32_t>(low);
  plan.max = static_cast<int32_t>(high);
  plan.span = span;
  // The table must be small and at least about half used. Cases 1, 2 and 5 span 5 against a limit
  // of 6 and qualify; 1, 2 and 10 span 10 and do not.
  plan.usable = span <= 255 && span <= 2 * values ? 1 : 0;
  return plan;
}

}  // namespace kestro
