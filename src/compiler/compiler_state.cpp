// The compiler's process-wide state and its plumbing: local scopes, jump
// contexts and jump patching, the class table and the current class, name
// resolution, the node dispatcher with its line markers and `?.` patching,
// and the opcode names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/compiler.h"
#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/string.h"

namespace kestro {

// Holds the state that the node compilers share, and the helpers they emit bytecode through.
// CompileNode picks a handler by node kind. Handlers reserve jump operands with placeholders, and
// those positions wait in jump lists or on the optional-chain stack until the destination is known
// and they are patched. BuildClassTable has to run before SetCurrentClass can find a class's table
// entry, and name resolution then reads the local scope first and the current class after it.
// Failures set a shared error flag instead of unwinding, and several emitters check it and return
// early.
CompilerState g_compiler = {nullptr, 0, {}, nullptr, 0, 0, -1, false, nullptr, nullptr, 0, 0, 0, false};
CondJumpCompiler g_compile_cond_jump_false = CompileCondJumpFalse;
JitCompilerHooks g_jit_hooks = {nullptr, nullptr, nullptr, nullptr};

namespace {

const char kOffsetMessage[] =
    "[Compiler] Bytecode offset %d exceeds 16-bit addressable limit. Too many instructions in chunk. \n";

bool DebugNamesOn() { return (g_vm_options->word & VM_OPTION_DEBUG_NAMES) != 0; }

}  // namespace

// ---- Scopes ------------------------------------------------------------------

int32_t AddLocal(LocalScope* scope, const char* name) {
  // With no scope the result is slot 0, which is also a valid slot, so only the error flag tells a
  // caller that this failed.
  if (!scope) {
    LogError("[Compiler] Internal: no local scope for '%s'.\n", name ? name : "?");
    FlagCompileError();
    return 0;
  }
  // A full scope yields the last valid index instead of -1, so a caller that goes on to index the
  // slot arrays stays in bounds.
  if (scope->count >= MAX_LOCALS) {
    LogError("Too many local variables. Max locals is %d. Re-use or re-strucure code.\n", MAX_LOCALS);
    FlagCompileError();
    return MAX_LOCALS - 1;
  }
  // This has to come before the name is stored, or the lookup would find the new local itself and
  // report a shadow for each named local. The flag is never cleared here, so one shadowed name
  // marks the whole scope.
  if (name && ResolveLocal(scope, name) >= 0) scope->shadows = 1;
  int32_t slot = scope->count;
  // FreeLocals resets only names and count, so a reused slot may still carry old flags.
  scope->dead[slot] = 0;
  scope->temporary[slot] = 0;
  // The scope owns this copy and FreeLocals releases it, so the caller's string need not outlive
  // the call.
  scope->names[slot] = DupString(name ? name : "");
  scope->count = slot + 1;
  return slot;
}

// Searches from the newest slot down, so an inner declaration hides an older one of the same name.
// Dead slots are skipped, which lets an outer local become visible again once the inner one is
// marked dead. Returns -1 when nothing matches.
int32_t ResolveLocal(const LocalScope* scope, const char* name) {
  if (!scope || !name) return -1;
  for (int32_t i = scope->count - 1; i >= 0; i--) {
    if (!scope->dead[i] && scope->names[i] && std::strcmp(scope->names[i], name) == 0) return i;
  }
  return -1;
}

void FreeLocals(LocalScope* scope) {
  if (!scope) return;
  for (int32_t i = 0; i < scope->count && i < MAX_LOCALS; i++) {
    std::free(scope->names[i]);
    scope->names[i] = nullptr;
  }
  scope->count = 0;
}

// Copies the locals from first_slot up and renumbers them from zero: with first_slot 2 and a
// source count of 5, slots 2, 3 and 4 become 0, 1 and 2 and the count is 3. The target is wiped
// without freeing its names, so it must not own any on entry. Names are duplicated, so both scopes
// can be freed independently.
void CopyScope(LocalScope* target, const LocalScope* source, int32_t first_slot) {
  if (!target) return;
  std::memset(target, 0, sizeof *target);
  if (!source || first_slot < 0 || source->count <= first_slot) return;
  for (int32_t i = first_slot; i < source->count && i < MAX_LOCALS; i++) {
    int32_t to = i - first_slot;
    target->names[to] = source->names[i] ? DupString(source->names[i]) : nullptr;
    target->dead[to] = source->dead[i];
  }
  target->count = source->count - first_slot;
  target->shadows = source->shadows;
}

// Only slot 0 counts; a local called "this" in a later slot does not make the scope a method
// scope.
bool ScopeHasThis(const LocalScope* scope) {
  return scope && scope->count > 0 && scope->names[0] && std::strcmp(scope->names[0], "this") == 0;
}

int32_t NewTempLocal(LocalScope* scope) {
  char name[32];
  // The counter is process-wide, so temporaries in different scopes get different names too. Ten
  // prefix characters, at most ten digits and the terminator fit well within the 32 bytes.
  std::snprintf(name, sizeof name, "__tmp_var_%u", g_compiler.temp_counter++);
  return AddLocal(scope, name);
}

// ---- Jump lists and contexts ------------------------------------------------------

void PushJumpList(JumpList* list, uint32_t position) {
  if (list->count == list->capacity) {
    // Capacity goes 0, 4, 8, 16 and so on. Data and capacity are stored only after the resize
    // succeeds, so on failure the position is dropped and the error flag is set.
    uint32_t capacity = list->capacity ? list->capacity * 2 : 4;
    uint32_t* data = list->data;
    if (!ResizeAccounted(&data, uint64_t(capacity) * sizeof(uint32_t))) {
      FlagCompileError();
      return;
    }
    list->data = data;
    list->capacity = capacity;
  }
  list->data[list->count++] = position;
}

// Resetting all three fields leaves an empty list that can be pushed to or freed again.
void FreeJumpList(JumpList* list) {
  std::free(list->data);
  list->data = nullptr;
  list->count = 0;
  list->capacity = 0;
}

// Starts a context with empty jump lists and no continue target. The label pointer is stored
// without a copy, so the string must outlive the context. Try depth is inherited from the parent,
// or zero at the outermost level, and entry_try_depth keeps that starting value.
void InitJumpContext(JumpContext* context, JumpContext* parent, const char* label, uint32_t is_loop) {
  std::memset(context, 0, sizeof *context);
  context->parent = parent;
  context->label = label;
  context->is_loop = is_loop;
  context->continue_target = -1;
  context->try_depth = parent ? parent->try_depth : 0;
  context->entry_try_depth = context->try_depth;
}

// Emits one of two forms. With levels below 1 it is a plain JUMP whose relative operand goes on
// jump_list. Otherwise it is a five-byte TRY_LEAVE: opcode, kind, levels, then a 16-bit absolute
// address recorded on leave_list. The lists must not be mixed, because PatchJumpContext writes
// distances for one and addresses for the other.
void EmitBreakJump(Chunk* chunk, uint8_t kind, int32_t levels, JumpList* leave_list, JumpList* jump_list) {
  if (CompileErrorFlag) return;
  if (levels < 1) {
    PushJumpList(jump_list, EmitJump(chunk, OP_JUMP));
    return;
  }
  EmitByte(chunk, OP_TRY_LEAVE);
  EmitByte(chunk, kind);
  EmitByte(chunk, static_cast<uint8_t>(levels));
  uint32_t position = chunk->code_length;
  EmitU16(chunk, JUMP_PLACEHOLDER);
  PushJumpList(leave_list, position);
}

// Call this when the chunk ends exactly where breaks should land, since the current length is
// taken as their destination. A negative continue_target means there is no place to continue to,
// and the continue entries are then skipped.
void PatchJumpContext(Chunk* chunk, JumpContext* context, int32_t continue_target) {
  uint32_t end = chunk->code_length;
  for (uint32_t i = 0; i < context->break_jumps.count; i++) PatchJump(chunk, context->break_jumps.data[i]);
  for (uint32_t i = 0; i < context->continue_jumps.count; i++) {
    uint32_t position = context->continue_jumps.data[i];
    if (continue_target < 0) continue;
    uint32_t target = static_cast<uint32_t>(continue_target);
    // A JUMP operand can only move forward, so a continue to earlier code becomes a LOOP. For
    // position 50 and target 10 the distance is 42: execution stands at 52 after the operand, and
    // 52 - 42 = 10.
    if (target < position) {
      uint32_t distance = position + 2 - target;
      if (distance > MAX_JUMP_OPERAND) {
        LogError(kOffsetMessage, static_cast<int>(distance));
        FlagCompileError();
        continue;
      }
      // The recorded position is that of the operand; the opcode is the byte just before it.
      if (position >= 1 && position - 1 < chunk->code_length) chunk->code[position - 1] = OP_LOOP;
      PatchU16(chunk, position, static_cast<uint16_t>(distance));
    } else {
      PatchJumpTo(chunk, position, target);
    }
  }
  // TRY_LEAVE operands hold the destination address itself, not a distance from the instruction.
  for (uint32_t i = 0; i < context->break_leaves.count; i++)
    PatchAbsolute(chunk, context->break_leaves.data[i], end, false);
  for (uint32_t i = 0; i < context->continue_leaves.count; i++) {
    if (continue_target < 0) continue;
    PatchAbsolute(chunk, context->continue_leaves.data[i], static_cast<uint32_t>(continue_target), true);
  }
  // Emptying the lists also keeps a second call from patching the same positions again.
  FreeJumpList(&context->break_jumps);
  FreeJumpList(&context->continue_jumps);
  FreeJumpList(&context->break_leaves);
  FreeJumpList(&context->continue_leaves);
}

// ---- Jumps -------------------------------------------------------------------------

void EmitU16(Chunk* chunk, uint16_t value) {
  // Low byte first: 0x1234 is emitted as 0x34, 0x12. Operands patched later must keep this order.
  EmitByte(chunk, static_cast<uint8_t>(value & 0xFF));
  EmitByte(chunk, static_cast<uint8_t>(value >> 8));
}

void EmitU32(Chunk* chunk, uint32_t value) {
  for (int i = 0; i < 4; i++) EmitByte(chunk, static_cast<uint8_t>(value >> (8 * i)));
}

// Returns the position of the two-byte operand, not of the opcode. The patch functions expect
// exactly this value.
uint32_t EmitJump(Chunk* chunk, uint8_t opcode) {
  EmitByte(chunk, opcode);
  uint32_t position = chunk->code_length;
  EmitU16(chunk, JUMP_PLACEHOLDER);
  return position;
}

bool PatchU16(Chunk* chunk, uint32_t position, uint16_t value) {
  // The sum is made in 64 bits so that a position near the 32-bit limit cannot wrap around and
  // pass the check.
  if (uint64_t(position) + 2 > chunk->code_length) {
    LogError("[Compiler] Internal: byte patch at %d outside the %d-byte chunk.\n", static_cast<int>(position),
             static_cast<int>(chunk->code_length));
    FlagCompileError();
    return false;
  }
  WriteU16At(chunk->code + position, value);
  return true;
}

void PatchJumpTo(Chunk* chunk, uint32_t position, uint32_t target) {
  // Distances count from the byte after the operand, hence the extra 2: position 20 and target 30
  // give 8. Signed 64-bit arithmetic lets a target behind the operand show up as negative.
  int64_t distance = int64_t(target) - int64_t(position) - 2;
  if (distance > int64_t(MAX_JUMP_OPERAND)) {
    LogError(kOffsetMessage, static_cast<int>(distance));
    FlagCompileError();
    return;
  }
  // A target before the end of the operand becomes distance 0, which just continues with the next
  // instruction. Backward jumps therefore need LOOP, through EmitLoop or PatchJumpContext.
  if (distance < 0) distance = 0;
  PatchU16(chunk, position, static_cast<uint16_t>(distance));
}

// Lands on the next byte to be emitted, so call it before emitting the code that the jump should
// reach.
void PatchJump(Chunk* chunk, uint32_t position) { PatchJumpTo(chunk, position, chunk->code_length); }

// Emits a backward jump to code that already exists. With target 100 and the opcode at 150, length
// is 151 and the distance 53; after the operand execution stands at 153, and 153 - 53 = 100.
void EmitLoop(Chunk* chunk, uint32_t target) {
  if (CompileErrorFlag) return;
  EmitByte(chunk, OP_LOOP);
  uint32_t length = chunk->code_length;
  uint64_t distance = uint64_t(length) + 2 - target;
  if (distance > MAX_JUMP_OPERAND) {
    // The placeholder keeps the instruction at its full three bytes even though compilation has
    // failed.
    EmitU16(chunk, JUMP_PLACEHOLDER);
    LogError("[Compiler] Bytecode offset %d exceeds 16-bit addressable limit. Too many instructions in chunk. "
             "Target address out of chunk %d\n",
             static_cast<int>(length), static_cast<int>(distance));
    FlagCompileError();
    return;
  }
  EmitU16(chunk, static_cast<uint16_t>(distance));
}

// Writes the address itself, so the limit applies to how far into the chunk the target lies, not
// to how far the jump travels. offset_message changes only the wording of the error.
void PatchAbsolute(Chunk* chunk, uint32_t position, uint32_t target, bool offset_message) {
  if (target > MAX_JUMP_OPERAND) {
    if (offset_message) {
      LogError(kOffsetMessage, static_cast<int>(target));
    } else {
      LogError("[Compiler] Bytecode address %d exceeds 16-bit addressable limit. Too many instructions in chunk.\n",
               static_cast<int>(target));
    }
    FlagCompileError();
    return;
  }
  PatchU16(chunk, position, static_cast<uint16_t>(target));
}

// ---- Optional chains ----------------------------------------------------------------

void PushOptionalChainJump(uint32_t position) {
  // This array serves as one stack for all nested chains. CompileNode remembers its height before
  // a chain and pops back to it afterwards, so positions must be pushed only while that chain is
  // being compiled.
  if (g_compiler.chain_count == g_compiler.chain_capacity) {
    uint32_t capacity = g_compiler.chain_capacity ? g_compiler.chain_capacity * 2 : 8;
    uint32_t* data = g_compiler.chain_jumps;
    if (!ResizeAccounted(&data, uint64_t(capacity) * sizeof(uint32_t))) {
      FlagCompileError();
      return;
    }
    g_compiler.chain_jumps = data;
    g_compiler.chain_capacity = capacity;
  }
  g_compiler.chain_jumps[g_compiler.chain_count++] = position;
}

// Tests a copy of the value for nil, leaving the original for the next step of the chain. If it is
// not nil, the conditional jump skips the JUMP and the chain goes on; if it is nil, the JUMP leads
// to the end of the chain, which CompileNode patches in.
void EmitOptionalChainStep(Chunk* chunk) {
  if (CompileErrorFlag) return;
  EmitByte(chunk, OP_DUP);
  EmitByte(chunk, OP_IS_NIL);
  EmitByte(chunk, OP_JUMP_IF_FALSE);
  // Three bytes are one opcode plus its two-byte operand, so this distance must change if the JUMP
  // encoding does.
  EmitU16(chunk, 3);  // over the JUMP below
  PushOptionalChainJump(EmitJump(chunk, OP_JUMP));
}

void FreeOptionalChainJumps() {
  std::free(g_compiler.chain_jumps);
  g_compiler.chain_jumps = nullptr;
  g_compiler.chain_count = 0;
  g_compiler.chain_capacity = 0;
}

void PrepareNestedCompile() {}

// ---- Class table ----------------------------------------------------------------------

namespace {

// Builds the flat field list with the class's own fields first and the base's list after them. Two
// own fields and three inherited ones give indexes 0-1 and 2-4, and a count of 5. The base is
// resolved first by recursion, so source order does not matter.
void ResolveClassFields(ClassTableEntry* entry) {
  // The resolving flag ends inheritance cycles. If A extends B and B extends A, the inner visit to
  // A returns at once, and B sees A with no fields yet.
  if (entry->resolved || entry->resolving) return;
  entry->resolving = 1;
  const AstClassFields& cls = entry->node->class_;
  uint32_t own = cls.field_count > 0 ? static_cast<uint32_t>(cls.field_count) : 0;
  ClassTableEntry* base = nullptr;
  if (entry->base_name) {
    base = FindClassEntry(entry->base_name);
    if (base) {
      ResolveClassFields(base);
      // A missing ancestor anywhere up the chain marks the classes below it as well.
      entry->base_missing = base->base_missing;
    } else {
      entry->base_missing = 1;
    }
  }
  uint32_t inherited = base ? base->field_count : 0;
  uint32_t total = own + inherited;
  if (total > 0) {
    entry->field_names = static_cast<const char**>(AllocArray(sizeof(const char*), total));
    if (!entry->field_names) {
      FlagCompileError();
      total = 0;
    } else {
      for (uint32_t i = 0; i < own; i++) {
        AstNode* field = cls.fields[i];
        // A field that is not a let node keeps its index with a null name, so later indexes do not
        // shift.
        entry->field_names[i] = field && field->kind == AST_LET ? field->let.name : nullptr;
      }
      for (uint32_t i = 0; i < inherited; i++) entry->field_names[own + i] = base->field_names[i];
    }
  }
  entry->field_count = total;
  entry->resolved = 1;
  entry->resolving = 0;
}

// Returns null for a missing member or a kind without a name here; the lookups treat that as no
// match.
const char* MemberName(const AstNode* member) {
  if (!member) return nullptr;
  switch (member->kind) {
    case AST_FUNCTION: return member->function.name;
    case AST_LET: return member->let.name;
    case AST_CONST: return member->const_.name;
    default: return nullptr;
  }
}

// An explicitly declared type wins over the type on the node; 0 counts as undeclared. The field
// must not be null, which callers ensure by matching its name first.
uint32_t FieldNodeType(const AstNode* field) {
  if (field->kind == AST_LET && field->let.declared_type != 0) return field->let.declared_type;
  return field->type;
}

}  // namespace

// If two classes share a name, the first one in the table is found. The pointer leads into the
// table, so it is invalid after FreeClassTable or a new BuildClassTable.
ClassTableEntry* FindClassEntry(const char* name) {
  if (!name) return nullptr;
  for (uint32_t i = 0; i < g_compiler.class_count; i++) {
    if (g_compiler.classes[i].name && std::strcmp(g_compiler.classes[i].name, name) == 0)
      return &g_compiler.classes[i];
  }
  return nullptr;
}

// Frees the table and each entry's name array, but not the strings, which belong to the syntax
// tree.
void FreeClassTable() {
  for (uint32_t i = 0; i < g_compiler.class_count; i++) std::free(g_compiler.classes[i].field_names);
  std::free(g_compiler.classes);
  g_compiler.classes = nullptr;
  g_compiler.class_count = 0;
  // The current class may point into the table just freed, so that pointer has to go too.
  g_compiler.current_class.entry = nullptr;
}

// Registers only classes that are direct items of the root block. It counts first to allocate the
// table once, since growing it would move entries that others point to.
void BuildClassTable(AstNode* root) {
  FreeClassTable();
  if (!root || root->kind != AST_BLOCK) return;
  uint32_t count = 0;
  for (int32_t i = 0; i < root->block.count; i++)
    if (root->block.items[i] && root->block.items[i]->kind == AST_CLASS) count++;
  if (count == 0) return;
  g_compiler.classes = static_cast<ClassTableEntry*>(AllocArray(sizeof(ClassTableEntry), count));
  if (!g_compiler.classes) {
    FlagCompileError();
    return;
  }
  std::memset(g_compiler.classes, 0, sizeof(ClassTableEntry) * count);
  uint32_t n = 0;
  for (int32_t i = 0; i < root->block.count; i++) {
    AstNode* item = root->block.items[i];
    if (!item || item->kind != AST_CLASS) continue;
    ClassTableEntry* e = &g_compiler.classes[n++];
    e->name = item->class_.name;
    e->base_name = item->class_.base_name;
    e->node = item;
  }
  // The count must be set before resolving, because FindClassEntry searches only that many
  // entries. All entries are filled by then, so a base declared later in the source is found as
  // well.
  g_compiler.class_count = count;
  for (uint32_t i = 0; i < count; i++) ResolveClassFields(&g_compiler.classes[i]);
}

// Frees only the arrays. The names and nodes in them are borrowed from the syntax tree.
void ClearCurrentClass() {
  CurrentClass* c = &g_compiler.current_class;
  std::free(c->field_names);
  std::free(c->field_nodes);
  std::free(c->member_names);
  std::free(c->member_nodes);
  std::memset(c, 0, sizeof *c);
}

// Replaces the current class; null or a node of another kind leaves none set. Names and nodes are
// borrowed, so the tree must outlive this state. The entry stays null for a class that is not in
// the class table.
void SetCurrentClass(AstNode* class_node) {
  ClearCurrentClass();
  if (!class_node || class_node->kind != AST_CLASS) return;
  CurrentClass* c = &g_compiler.current_class;
  const AstClassFields& cls = class_node->class_;
  c->name = cls.name;
  c->entry = FindClassEntry(cls.name);
  if (cls.field_count > 0) {
    c->field_names = static_cast<const char**>(AllocArray(sizeof(const char*), cls.field_count));
    c->field_nodes = static_cast<AstNode**>(AllocArray(sizeof(AstNode*), cls.field_count));
    // If either allocation fails, field_count stays 0 and the lookups never touch the arrays.
    // Whichever one was allocated is freed by the next ClearCurrentClass.
    if (!c->field_names || !c->field_nodes) {
      FlagCompileError();
    } else {
      for (int32_t i = 0; i < cls.field_count; i++) {
        AstNode* f = cls.fields[i];
        c->field_nodes[i] = f;
        c->field_names[i] = f && f->kind == AST_LET ? f->let.name : nullptr;
      }
      c->field_count = cls.field_count;
    }
  }
  if (cls.member_count > 0) {
    c->member_names = static_cast<const char**>(AllocArray(sizeof(const char*), cls.member_count));
    c->member_nodes = static_cast<AstNode**>(AllocArray(sizeof(AstNode*), cls.member_count));
    if (!c->member_names || !c->member_nodes) {
      FlagCompileError();
    } else {
      for (int32_t i = 0; i < cls.member_count; i++) {
        c->member_nodes[i] = cls.members[i];
        c->member_names[i] = MemberName(cls.members[i]);
      }
      c->member_count = cls.member_count;
    }
  }
}

const char* CurrentClassName() { return g_compiler.current_class.name; }

// Looks only at fields the class declares itself; ClassFieldType also searches the bases. Returns
// 0 when there is no current class or no match.
uint32_t CurrentClassFieldType(const char* field_name) {
  const CurrentClass& c = g_compiler.current_class;
  if (!c.name || !field_name) return 0;
  for (int32_t i = 0; i < c.field_count; i++) {
    if (c.field_names[i] && std::strcmp(c.field_names[i], field_name) == 0) return FieldNodeType(c.field_nodes[i]);
  }
  return 0;
}

AstNode* CurrentClassMemberNode(const char* name) {
  const CurrentClass& c = g_compiler.current_class;
  if (!c.name || !name) return nullptr;
  for (int32_t i = 0; i < c.member_count; i++) {
    if (c.member_names[i] && std::strcmp(c.member_names[i], name) == 0) return c.member_nodes[i];
  }
  return nullptr;
}

// Finds only non-static functions, so a let, const or static member of that name gives 0.
// param_count may be null and is written only on a match.
int LookupCurrentClassMethod(const char* name, int32_t* param_count) {
  const CurrentClass& c = g_compiler.current_class;
  if (!c.name || !name) return 0;
  for (int32_t i = 0; i < c.member_count; i++) {
    AstNode* m = c.member_nodes[i];
    if (!m || m->kind != AST_FUNCTION || m->function.is_static || !c.member_names[i]) continue;
    if (std::strcmp(c.member_names[i], name) != 0) continue;
    if (param_count) *param_count = m->function.param_count;
    return 1;
  }
  return 0;
}

// Walks from the class up through its bases, so the nearest declaration wins. The depth limit ends
// the walk when classes inherit in a cycle, and a class missing from the table ends it with 0.
uint32_t ClassFieldType(const char* class_name, const char* field_name) {
  if (!field_name) return 0;
  const char* name = class_name;
  for (int32_t depth = 0; name && depth < MAX_CLASS_CHAIN; depth++) {
    ClassTableEntry* e = FindClassEntry(name);
    if (!e || !e->node) return 0;
    const AstClassFields& cls = e->node->class_;
    for (int32_t i = 0; i < cls.field_count; i++) {
      AstNode* f = cls.fields[i];
      if (f && f->kind == AST_LET && f->let.name && std::strcmp(f->let.name, field_name) == 0)
        return FieldNodeType(f);
    }
    name = e->base_name;
  }
  return 0;
}

// Follows the same chain as ClassFieldType but matches members, static ones included.
AstNode* FindClassMember(const char* class_name, const char* member_name) {
  if (!member_name) return nullptr;
  const char* name = class_name;
  for (int32_t depth = 0; name && depth < MAX_CLASS_CHAIN; depth++) {
    ClassTableEntry* e = FindClassEntry(name);
    if (!e || !e->node) return nullptr;
    const AstClassFields& cls = e->node->class_;
    for (int32_t i = 0; i < cls.member_count; i++) {
      const char* m = MemberName(cls.members[i]);
      if (m && std::strcmp(m, member_name) == 0) return cls.members[i];
    }
    name = e->base_name;
  }
  return nullptr;
}

int ClassIsDeclared(const char* name) { return FindClassEntry(name) ? 1 : 0; }

// Leaves the class table, temp counter and pending chain jumps alone.
void ResetCompilerState() {
  ClearCurrentClass();
  g_compiler.dynamic_this = false;
  g_compiler.expansion_depth = 0;
  g_compiler.inline_depth = 0;
  g_compiler.self_name = nullptr;
  // No real line equals -1, so the next node with a line number gets a marker when debug names are
  // on.
  g_compiler.last_line = -1;
}

// ---- Names -----------------------------------------------------------------------------

NameKind ResolveNameKind(const char* name, const LocalScope* scope, int32_t* slot) {
  // The slot stays -1 for each result except NAME_LOCAL.
  if (slot) *slot = -1;
  int32_t local = ResolveLocal(scope, name);
  if (local >= 0) {
    if (slot) *slot = local;
    return NAME_LOCAL;
  }
  // Inside a closure a captured variable reads the closure's environment,
  // ahead of a class, field or member of the same name.
  if (IsCapturedName(name)) return NAME_GLOBAL;
  const CurrentClass& c = g_compiler.current_class;
  if (c.name && name && std::strcmp(c.name, name) == 0) return NAME_CLASS;
  // Bare field and member names resolve only where slot 0 is "this"; elsewhere they are globals.
  // Fields are checked before members, so a field wins if both share a name.
  if (!ScopeHasThis(scope) || !name) return NAME_GLOBAL;
  for (int32_t i = 0; i < c.field_count; i++)
    if (c.field_names[i] && std::strcmp(c.field_names[i], name) == 0) return NAME_THIS_FIELD;
  for (int32_t i = 0; i < c.member_count; i++)
    if (c.member_names[i] && std::strcmp(c.member_names[i], name) == 0) return NAME_THIS_MEMBER;
  return NAME_GLOBAL;
}

const char* OpcodeName(uint32_t opcode) {
  if (opcode >= OPCODE_COUNT) {
    std::printf("unknown %d\n", static_cast<int>(opcode));
    return "UNKNOWN_OP";
  }
  return OPCODE_INFO[opcode].name;
}

// Returns 0 on failure, which could also be a real index, so callers must rely on the error flag.
uint16_t NameConstant(Chunk* chunk, const char* name) {
  if (CompileErrorFlag) return 0;
  Value s = MakeStringCopy(name ? name : "");
  if (!s) {
    FlagCompileError();
    return 0;
  }
  return AddConstant(chunk, s);
}

void EmitNameConstant(Chunk* chunk, const char* name) { EmitU16(chunk, NameConstant(chunk, name)); }

// ---- Dispatch ------------------------------------------------------------------------------

NodeCompiler g_node_compilers[AST_KIND_COUNT] = {
    /* AST_FUNCTION */ CompileFunction,
    /* AST_LET */ CompileLet,
    /* AST_BLOCK */ CompileBlock,
    /* AST_RETURN */ CompileReturn,
    /* AST_IMPORT */ CompileImport,
    /* AST_IF */ CompileIf,
    /* AST_WHILE */ CompileWhile,
    /* AST_FOR */ CompileFor,
    /* AST_EXPRESSION_STATEMENT */ CompileExpressionStatement,
    /* AST_EXPORT */ CompileExport,
    /* AST_THROW */ CompileThrow,
    /* AST_BINARY */ CompileBinary,
    /* AST_UNARY */ CompileUnary,
    /* AST_LITERAL */ CompileLiteral,
    /* AST_CONTINUE */ CompileContinue,
    /* AST_THIS */ CompileThis,
    /* AST_OBJECT_LITERAL */ CompileObjectLiteral,
    /* AST_SWITCH */ CompileSwitch,
    /* AST_FOREACH */ CompileForeach,
    /* AST_CONST */ CompileConst,
    /* AST_BREAKPOINT */ CompileBreakpoint,
    /* AST_IDENTIFIER */ CompileIdentifier,
    /* AST_CALL */ CompileCall,
    /* AST_ARRAY_LITERAL */ CompileArrayLiteral,
    /* AST_MEMBER */ CompileMember,
    /* AST_INDEX */ CompileIndex,
    /* AST_ITER */ CompileIter,
    /* AST_GUARD */ CompileGuard,
    /* AST_CAST */ CompileCast,
    /* AST_TRY */ CompileTry,
    /* AST_BREAK */ CompileBreak,
    /* AST_TERNARY */ CompileTernary,
    /* AST_CLASS */ CompileClass,
    /* AST_ASSIGN */ CompileAssign,
    /* AST_YIELD */ CompileYield,
    /* AST_AWAIT */ CompileAwait,
    /* AST_NEW */ CompileNew,
    /* AST_ENUM */ CompileEnum,
};

void CompileNode(AstNode* node, Chunk* chunk, LocalScope* scope, JumpContext* context, const char* file_name) {
  if (CompileErrorFlag || !node) return;

  bool marked = false;
  uint32_t mark = 0;
  if ((node->kind == AST_CALL && node->call.optional_chain_end) ||
      (node->kind == AST_MEMBER && node->member.optional_chain_end) ||
      (node->kind == AST_INDEX && node->index.optional_chain_end)) {
    marked = true;
    // Remembers how many jumps enclosing chains already have pending. With a mark of 1 and two
    // pushes inside this node, the count reaches 3 and only those two are patched below.
    mark = g_compiler.chain_count;
  }

  // A marker is written only when the line changes. The comparison is done in 64 bits so that the
  // -1 start value cannot match an unsigned line number.
  if (DebugNamesOn() && node->line >= 1 && static_cast<int64_t>(node->line) != g_compiler.last_line) {
    uint32_t line = node->line;
    if (line > MAX_LINE_MARKER) {
      line = MAX_LINE_MARKER;
      if (!g_compiler.line_limit_warned) {
        g_compiler.line_limit_warned = true;
        LogWarning("Source is longer than %d lines; stack traces past that point all report line %d.\n",
                   static_cast<int>(MAX_LINE_MARKER), static_cast<int>(MAX_LINE_MARKER));
      }
    }
    EmitByte(chunk, OP_LINE);
    EmitU16(chunk, static_cast<uint16_t>(line));
    // Stores the true line, not the clamped one, so lines past the limit still each emit a marker,
    // all with the same number.
    g_compiler.last_line = static_cast<int32_t>(node->line);
  }

  // The table is indexed by kind, so its entries must stay in the same order as the AST kinds.
  NodeCompiler compile = node->kind < AST_KIND_COUNT ? g_node_compilers[node->kind] : nullptr;
  if (!compile) {
    LogError("[Compiler] Unhandled AST node type %d on line %d.\n", static_cast<int>(node->kind),
             static_cast<int>(node->line));
    FlagCompileError();
  } else {
    compile(node, chunk, scope, context, file_name);
  }

  if (marked) {
    // The handler has emitted the whole chain by now, so the jumps land right after it. Entries
    // are popped even after an error, or stale positions would remain for an enclosing chain to
    // patch.
    while (g_compiler.chain_count > mark) {
      uint32_t position = g_compiler.chain_jumps[--g_compiler.chain_count];
      if (!CompileErrorFlag) PatchJump(chunk, position);
    }
  }
}

// Enums emit no code, but the table still needs an entry, as CompileNode reports a null one as an
// unhandled node.
void CompileEnum(AstNode*, Chunk*, LocalScope*, JumpContext*, const char*) {}

}  // namespace kestro
