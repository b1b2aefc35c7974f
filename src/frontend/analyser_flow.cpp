// The analyser's third pass, FLOW_REACHABILITY: reachability and
// fall-through of every statement, unreachable code, misplaced `break`,
// `continue` and `return` (also out of `finally` bodies and `new ... { }`
// init blocks), loop labels, never-ending loops, functions with a declared
// return type that can finish without a value, and `falls_off_end` on every
// function.
#include <cstring>

#include "core/alloc.h"
#include "core/value.h"
#include "frontend/analyser.h"
#include "frontend/ast.h"

namespace kestro {

namespace {

// The flow context a function, finally body or init block replaces.
struct FlowContext {
  // These flags are plain 0 or 1, not nesting counts, so code that sets one must save the old
  // value and put it back; zeroing it on the way out would lose the flag of an enclosing loop or
  // switch.
  uint32_t in_loop;
  uint32_t in_switch;
  uint32_t in_finally;
  uint32_t in_init_block;
  // Index in state->labels of the first entry a jump may name. Entries below it stay on the stack
  // but can't be matched.
  uint32_t label_floor;
};

FlowContext SaveContext(const AnalysisState* state) {
  return FlowContext{state->in_loop, state->in_switch, state->in_finally, state->in_init_block, state->label_floor};
}

// label_count is not part of the context: each loop pops the entry it pushed, so the count is
// already back at its old value when this runs.
void RestoreContext(AnalysisState* state, const FlowContext& saved) {
  state->in_loop = saved.in_loop;
  state->in_switch = saved.in_switch;
  state->in_finally = saved.in_finally;
  state->in_init_block = saved.in_init_block;
  state->label_floor = saved.label_floor;
}

// Clears the context; the labels pushed so far become invisible.
void ClearContext(AnalysisState* state) {
  state->in_loop = state->in_switch = state->in_finally = state->in_init_block = 0;
  state->label_floor = state->label_count;
}

// Zeroes the whole record, so exit bits must be added after this call; anything stored in the
// record before it is lost.
inline void Result(FlowResult* r, uint32_t reachable, uint32_t falls_through) {
  std::memset(r, 0, sizeof *r);
  r->reachable = reachable;
  r->falls_through = falls_through;
}

// Joins only the exit bits. Fall-through is left to the caller, because alternatives join it with
// OR while a sequence takes it from its latest statement.
inline void AddExits(FlowResult* into, const FlowResult& from) {
  into->returns |= from.returns;
  into->throws |= from.throws;
  into->breaks |= from.breaks;
  into->continues |= from.continues;
}

void Flow(FlowResult* r, AnalysisState* state, AstNode* node, uint32_t reachable);
void FlowExpressions(AnalysisState* state, AstNode* node);

void FlowExpressionChild(AstNode* child, void* context) {
  FlowExpressions(static_cast<AnalysisState*>(context), child);
}

// A body is walked as reachable even when the function stands in dead code, and its returns and
// throws stay in the local result, so they don't count as exits of the statement around it.
void FlowFunction(AnalysisState* state, AstNode* node) {
  AstFunctionFields& fn = node->function;
  const FlowContext saved = SaveContext(state);
  ClearContext(state);
  FlowResult body;
  Flow(&body, state, fn.body, 1);
  // InferFunctionReturn reads this flag later, so this pass has to run before return inference.
  fn.falls_off_end = body.falls_through;
  // Both 0 and TYPE_ANY count as having no declared type. The fn.body test is needed because Flow
  // lets a null node fall through, which would otherwise report a function without a body.
  if (!fn.is_async && fn.body && fn.return_type != 0 && fn.return_type != TYPE_ANY && body.falls_through) {
    ReportError(node, DIAG_INVALID_RETURN,
                "Function '%s' has a declared return type but can finish without returning a value.\n",
                fn.name ? fn.name : "<anonymous>");
  }
  RestoreContext(state, saved);
}

// Searches an expression for lambdas and `new ... { }` init blocks.
void FlowExpressions(AnalysisState* state, AstNode* node) {
  if (!node) return;
  if (node->kind == AST_FUNCTION) {
    FlowFunction(state, node);
    return;
  }
  // The class expression and the arguments belong to the surrounding code, so they are walked
  // before the context is cleared; only the block itself gets the fresh one.
  if (node->kind == AST_NEW && node->new_.init_block) {
    FlowExpressions(state, node->new_.class_expr);
    for (int32_t i = 0; i < node->new_.arg_count; i++) FlowExpressions(state, node->new_.args[i]);
    const FlowContext saved = SaveContext(state);
    ClearContext(state);
    // Set after the clear, so a jump or return written directly in the block gets the init-block
    // message, while a loop inside the block sets in_loop and makes its own breaks legal again.
    state->in_init_block = 1;
    FlowResult init;
    Flow(&init, state, node->new_.init_block, 1);
    RestoreContext(state, saved);
    return;
  }
  ForEachAstChild(node, FlowExpressionChild, state);
}

// Unlabelled loops get an entry too, with a null label that searches skip, so that FlowLoopBody
// can pop one entry for each loop without asking which kind it was.
void PushLabel(AnalysisState* state, AstNode* loop) {
  const char* label = loop->label;
  if (label) {
    // The search starts at the floor, so a function or finally body may reuse a label of the code
    // around it. A duplicate is reported but still pushed, and jumps then bind to the inner loop.
    for (uint32_t i = state->label_floor; i < state->label_count; i++) {
      if (state->labels[i].label && std::strcmp(state->labels[i].label, label) == 0) {
        ReportError(loop, DIAG_INVALID_CONTROL_FLOW, "Duplicate enclosing loop label '%s'.\n", label);
        break;
      }
    }
  }
  // The capacity goes 16, 32, 64 and so on, and is stored only once the resize has worked. On
  // failure nothing is pushed, and PopLabel recognises that by the unchanged label_count.
  if (state->label_count == state->label_capacity) {
    const uint32_t capacity = state->label_capacity ? state->label_capacity * 2 : 16;
    if (!ResizeAccounted(&state->labels, sizeof(LabelEntry) * capacity)) return;
    state->label_capacity = capacity;
  }
  state->labels[state->label_count++] = LabelEntry{label, 0, 0};
}

// The loop's own entry, popped; zeros when it could not be pushed.
LabelEntry PopLabel(AnalysisState* state, uint32_t depth_before) {
  if (state->label_count == depth_before) return LabelEntry{nullptr, 0, 0};
  return state->labels[--state->label_count];
}

void FlowBlock(FlowResult* r, AnalysisState* state, AstNode** items, int32_t count, uint32_t reachable,
               bool warn) {
  Result(r, reachable, reachable);
  bool warned = false;
  for (int32_t i = 0; i < count; i++) {
    AstNode* item = items[i];
    // Whether this statement can be reached: the fall-through of the one before it, or the block's
    // own reachability for the first.
    const uint32_t current = r->falls_through;
    // Statements the parser made (line 0, such as the `return 0` closing a
    // script's Main) are not the user's code.
    if (warn && !current && reachable && !warned && item && item->line != 0) {
      ReportWarning(item, DIAG_UNREACHABLE_CODE, "Unreachable code.\n");
      warned = true;
    }
    FlowResult statement;
    // Dead statements are still walked, so misplaced jumps in them are reported and functions
    // declared there get their falls_off_end.
    Flow(&statement, state, item, current);
    // Return, throw and unlabelled jumps set their exit bit even when unreachable, so this test
    // does the filtering. After `return 1; break;` the block has returns 1 and breaks 0, and the
    // dead break opens no way out of the loop.
    if (current) {
      r->falls_through = statement.falls_through;
      AddExits(r, statement);
    }
  }
}

// A loop's body with its label entry pushed and `in_loop` set; the entry's
// hits come back.
LabelEntry FlowLoopBody(FlowResult* inner, AnalysisState* state, AstNode* loop, AstNode* body, uint32_t reachable) {
  const uint32_t depth = state->label_count;
  // The entry must be on the stack before the body is walked, or a labelled jump inside would not
  // find its own loop.
  PushLabel(state, loop);
  const uint32_t saved_loop = state->in_loop;
  state->in_loop = 1;
  Flow(inner, state, body, reachable);
  state->in_loop = saved_loop;
  return PopLabel(state, depth);
}

void FlowConditionalLoop(FlowResult* r, AnalysisState* state, AstNode* node, uint32_t reachable) {
  AstNode* cond;
  AstNode* body;
  bool do_while = false;
  if (node->kind == AST_WHILE) {
    cond = node->while_.cond;
    body = node->while_.body;
    do_while = node->while_.is_do_while != 0;
    FlowExpressions(state, cond);
  } else {
    cond = node->for_.cond;
    body = node->for_.body;
    FlowExpressions(state, node->for_.init);
    FlowExpressions(state, cond);
    FlowExpressions(state, node->for_.step);
  }
  FlowResult inner;
  const LabelEntry entry = FlowLoopBody(&inner, state, node, body, reachable);
  // Unlabelled jumps arrive in the result record and labelled ones in the label entry. Joining
  // them makes a labelled break from a nested loop count as a break of this loop.
  inner.breaks |= entry.break_hit;
  inner.continues |= entry.continue_hit;

  const bool truthy = IsTruthyLiteral(cond);
  uint32_t falls = reachable;
  // A condition that is a truthy literal can only be left by a break, so without one the code
  // after the loop is dead. Returns and throws leave the loop too, but don't lead to its end.
  if (truthy && !inner.breaks) falls = 0;
  // A do-while body runs before its condition. With `do { return 1; } while (x);` the body neither
  // falls through nor breaks or continues, so the condition is never tested and falls becomes 0. A
  // continue would jump to the condition and keep the end reachable.
  if (do_while && !inner.falls_through && !inner.breaks && !inner.continues) falls = 0;
  // Tests only that the literal is a bool; `truthy` in the next condition rules out false. So
  // `while (true)` counts as a deliberate endless loop and draws no warning.
  const bool literal_true = cond && cond->kind == AST_LITERAL && cond->literal.literal_kind == LIT_BOOL;
  // A loop in unreachable code collects no exits; the unreachable-code
  // warning already covers it.
  if (reachable && truthy && !inner.breaks && !inner.returns && !inner.throws && cond && !literal_true) {
    ReportWarning(node, DIAG_INFINITE_LOOP, "Truthy loop condition never exits (no break, return or throw).\n");
  }
  Result(r, reachable, falls);
  // Breaks and continues end at this loop and are not passed on. Jumps to an outer label were
  // recorded in that loop's entry and need no copy here.
  r->returns = inner.returns;
  r->throws = inner.throws;
}

void FlowRangeLoop(FlowResult* r, AnalysisState* state, AstNode* node, uint32_t reachable) {
  AstNode* body;
  if (node->kind == AST_FOREACH) {
    FlowExpressions(state, node->foreach.iterable);
    body = node->foreach.body;
  } else {
    FlowExpressions(state, node->iter.from);
    FlowExpressions(state, node->iter.to);
    body = node->iter.body;
  }
  FlowResult inner;
  FlowLoopBody(&inner, state, node, body, reachable);
  // The range may be empty, so the end is reachable whenever the start is, whatever the body does.
  // That is why the label entry returned by FlowLoopBody is not needed.
  Result(r, reachable, reachable);
  r->returns = inner.returns;
  r->throws = inner.throws;
}

// One arm's statements: like a block without warnings; collects the exits
// met while reachable and returns whether its end is reachable.
uint32_t FlowArm(FlowResult* collected, AnalysisState* state, AstNode** items, int32_t count, uint32_t reachable) {
  FlowResult arm;
  FlowBlock(&arm, state, items, count, reachable, false);
  AddExits(collected, arm);
  return arm.falls_through;
}

void FlowSwitch(FlowResult* r, AnalysisState* state, AstNode* node, uint32_t reachable) {
  const AstSwitchFields& sw = node->switch_;
  FlowExpressions(state, sw.subject);
  const uint32_t saved_switch = state->in_switch;
  // Makes `break` legal inside the arms. A `continue` still needs in_loop, because it belongs to a
  // loop around the switch.
  state->in_switch = 1;
  FlowResult collected;
  Result(&collected, reachable, reachable);
  for (int32_t c = 0; c < sw.case_count; c++) {
    const SwitchCase* arm = sw.cases[c];
    for (int32_t v = 0; v < arm->value_count; v++) FlowExpressions(state, arm->values[v]);
    // Each arm is entered with the reachability of the switch itself, since the subject may match
    // any of them. The returned arm end is not used: only a break or the end of the default arm
    // finishes the switch below.
    FlowArm(&collected, state, arm->body, arm->body_count, reachable);
  }
  const uint32_t default_end = FlowArm(&collected, state, sw.default_body, sw.default_count, reachable);
  state->in_switch = saved_switch;
  uint32_t falls = reachable;
  // Without default statements the subject may match nothing, so the end stays reachable. With a
  // default that returns, one reachable break in a case gives falls 1, and no break gives 0.
  if (sw.default_count > 0) falls = reachable && (collected.breaks || default_end) ? 1 : 0;
  Result(r, reachable, falls);
  r->returns = collected.returns;
  r->throws = collected.throws;
  // The switch uses up its breaks, but a continue is meant for the enclosing loop and is handed
  // upwards.
  r->continues = collected.continues;
}

void FlowTry(FlowResult* r, AnalysisState* state, AstNode* node, uint32_t reachable) {
  const AstTryFields& t = node->try_;
  FlowResult body;
  Flow(&body, state, t.body, reachable);
  Result(r, reachable, body.falls_through);
  AddExits(r, body);
  if (t.catch_body) {
    FlowResult handler;
    // The handler gets the reachability of the whole try, not of the body's end, because a throw
    // can happen at any point in the body.
    Flow(&handler, state, t.catch_body, reachable);
    r->falls_through |= handler.falls_through;
    AddExits(r, handler);
  } else {
    r->falls_through |= reachable;
  }
  if (t.finally_body) {
    // in_init_block is left standing here, so a finally inside an init block has both flags set.
    // The checks on jumps and returns ask for in_finally first and so name the inner construct.
    const FlowContext saved = SaveContext(state);
    state->in_loop = 0;
    state->in_switch = 0;
    state->label_floor = state->label_count;
    state->in_finally = 1;
    FlowResult fin;
    Flow(&fin, state, t.finally_body, reachable);
    RestoreContext(state, saved);
    // Only throws are taken from the finally body, since jumps and returns that would leave it are
    // errors. If its end can't be reached, neither can the end of the try, whatever body and
    // handler do.
    r->throws |= fin.throws;
    if (!fin.falls_through) r->falls_through = 0;
  }
}

// The 1006 text for a jump that may not stand where it does, or null.
const char* MisplacedJump(const AnalysisState* state, bool is_break) {
  if (is_break ? (state->in_loop || state->in_switch) : state->in_loop) return nullptr;
  if (state->in_finally) {
    return is_break ? "Control cannot leave the body of a 'finally' clause ('break').\n"
                    : "Control cannot leave the body of a 'finally' clause ('continue').\n";
  }
  if (state->in_init_block) {
    return is_break ? "Control cannot leave a 'new ... { }' init block ('break').\n"
                    : "Control cannot leave a 'new ... { }' init block ('continue').\n";
  }
  return is_break ? "break used outside loop/switch.\n" : "continue used outside loop.\n";
}

void FlowJump(FlowResult* r, AnalysisState* state, AstNode* node, uint32_t reachable) {
  const bool is_break = node->kind == AST_BREAK;
  Result(r, reachable, 0);
  if (node->label) {
    LabelEntry* hit = nullptr;
    // Searched from the innermost loop outwards, so with duplicate labels the nearest loop wins. A
    // loop outside the current function, finally or init block lies below the floor and is
    // reported as inaccessible.
    for (uint32_t i = state->label_count; i > state->label_floor; i--) {
      LabelEntry* entry = &state->labels[i - 1];
      if (entry->label && std::strcmp(entry->label, node->label) == 0) {
        hit = entry;
        break;
      }
    }
    if (!hit) {
      ReportError(node, DIAG_INVALID_CONTROL_FLOW, "Unknown or inaccessible loop label '%s'.\n", node->label);
    } else if (reachable) {
      (is_break ? hit->break_hit : hit->continue_hit) = 1;
    }
    // The exit bits of `r` stay clear, because the nearest loop would take them as its own. In two
    // nested `while (true)` loops with a break naming the outer one, the inner loop has falls 0
    // and the outer loop's end becomes reachable.
    return;
  }
  if (const char* text = MisplacedJump(state, is_break)) ReportError(node, DIAG_INVALID_CONTROL_FLOW, "%s", text);
  (is_break ? r->breaks : r->continues) = 1;
}

void Flow(FlowResult* r, AnalysisState* state, AstNode* node, uint32_t reachable) {
  if (!node) {
    // A missing statement, such as an empty loop body, does nothing and lets control pass.
    Result(r, reachable, reachable);
    return;
  }
  switch (node->kind) {
    case AST_BLOCK:
      FlowBlock(r, state, node->block.items, node->block.count, reachable, true);
      return;
    case AST_FUNCTION:
      FlowFunction(state, node);
      Result(r, reachable, reachable);
      return;
    case AST_RETURN:
      FlowExpressions(state, node->return_.value);
      if (state->in_finally) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW,
                    "Control cannot leave the body of a 'finally' clause ('return').\n");
      } else if (state->in_init_block) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW, "Control cannot leave a 'new ... { }' init block ('return').\n");
      }
      Result(r, reachable, 0);
      r->returns = 1;
      return;
    case AST_THROW:
      FlowExpressions(state, node->throw_.value);
      Result(r, reachable, 0);
      r->throws = 1;
      return;
    case AST_IF: {
      FlowExpressions(state, node->if_.cond);
      FlowResult then_part;
      // Both branches get the reachability of the whole if. The condition is not evaluated, so `if
      // (true) return;` still counts as able to fall through.
      Flow(&then_part, state, node->if_.then_branch, reachable);
      Result(r, reachable, then_part.falls_through);
      AddExits(r, then_part);
      if (node->if_.else_branch) {
        FlowResult else_part;
        Flow(&else_part, state, node->if_.else_branch, reachable);
        r->falls_through |= else_part.falls_through;
        AddExits(r, else_part);
      } else {
        r->falls_through |= reachable;
      }
      return;
    }
    case AST_WHILE:
    case AST_FOR:
      FlowConditionalLoop(r, state, node, reachable);
      return;
    case AST_FOREACH:
    case AST_ITER:
      FlowRangeLoop(r, state, node, reachable);
      return;
    case AST_SWITCH:
      FlowSwitch(r, state, node, reachable);
      return;
    case AST_TRY:
      FlowTry(r, state, node, reachable);
      return;
    case AST_BREAK:
    case AST_CONTINUE:
      FlowJump(r, state, node, reachable);
      return;
    case AST_CLASS: {
      const AstClassFields& cls = node->class_;
      FlowResult member;
      // Members are walked for the functions inside them. Each call resets `member`, and the
      // result is dropped, because declaring a class always completes.
      for (int32_t i = 0; i < cls.member_count; i++) Flow(&member, state, cls.members[i], reachable);
      for (int32_t i = 0; i < cls.field_count; i++) Flow(&member, state, cls.fields[i], reachable);
      Result(r, reachable, reachable);
      return;
    }
    default:
      ForEachAstChild(node, FlowExpressionChild, state);
      Result(r, reachable, reachable);
      return;
  }
}

}  // namespace

void FlowReachabilityPass(FlowResult* result, AnalysisState* state, AstNode* node, uint32_t reachable) {
  state->in_loop = state->in_switch = state->in_finally = state->in_init_block = 0;
  // Labels already on the stack are hidden rather than removed, and the flags are cleared, so a
  // caller need not prepare the context.
  state->label_floor = state->label_count;
  Flow(result, state, node, reachable);
}

}  // namespace kestro
