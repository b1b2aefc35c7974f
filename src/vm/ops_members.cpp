// Properties, fields and construction: member reads and stores of any
// object-like value with their checks, the member arithmetic of the
// update forms, the this-forms that rewrite themselves to direct slot
// access, object and array literals, instance creation and the binding of
// the parent's constructor.
#include "vm/ops_members.h"

#include "compiler/opcodes.h"
#include "core/alloc.h"
#include "core/array.h"
#include "core/callable_values.h"
#include "core/class.h"
#include "core/clone.h"
#include "core/error.h"
#include "core/fiber_frames.h"
#include "core/function.h"
#include "core/layer_services.h"
#include "core/log.h"
#include "core/object.h"
#include "core/operators.h"
#include "core/property_map.h"
#include "core/string.h"
#include "core/value_stack.h"
#include "vm/call.h"
#include "vm/ops_operators.h"

namespace kestro {

namespace {

constexpr int32_t kMaxArgs = MAX_CALL_ARGUMENTS + 2;
// Literals nested this deep are refused.
constexpr int32_t kNestingLimit = 64;

inline bool Pending() { return g_current_fiber && (g_current_fiber->flags & EXCEPTION_PENDING); }

inline uint64_t NameHashOf(Value name) {
  if (IsString(name)) return StringHashOf(AsObject(name));
  return ValueKey(name);
}

inline Value ClassOfInstanceValue(Value instance) {
  Value c = ClassById(InstanceClassId(AsObject(instance)));
  return IsClass(c) ? c : 0;
}

inline bool IsFrozen(Value v) { return IsHeapValue(v) && (AsObject(v)->flags & HEAP_FROZEN); }

// The declared field of an instance by name hash, or null.
const ClassMember* InstanceField(Value instance, uint64_t hash) {
  Value cls = ClassOfInstanceValue(instance);
  const ClassMember* e = cls ? ClassMemberFind(cls, hash) : nullptr;
  return e && e->kind == MEMBER_FIELD ? e : nullptr;
}

// A member value as a read pushes it: methods that use this come bound to
// the receiver.
void PushMemberValue(Value receiver, Value m) {
  if (IsCallable(m) && (CallableFlags(m) & FN_USES_THIS)) {
    StackPushOwned(MakeBoundMethod(receiver, m));
    return;
  }
  StackPush(m ? m : NilValue());
}

// Rewrites an instruction in place: its opcode and the u16 after it.
inline void Rewrite(uint8_t* insn, uint8_t opcode, uint32_t operand) { RewriteSlotSite(insn, opcode, operand); }

// A site note: the instruction's offset in its chunk, the opcode and the
// u16 operand it held before its rewrite.
inline uint64_t SiteNote(uint32_t offset, uint8_t opcode, uint16_t operand) {
  return offset | (static_cast<uint64_t>(opcode) << 32) | (static_cast<uint64_t>(operand) << 40);
}

// The running frame's chunk when insn lies in its code, else null.
Chunk* ChunkOfRunningSite(const uint8_t* insn) {
  const Fiber* fiber = g_current_fiber;
  if (!fiber || fiber->frame_count <= 0) return nullptr;
  Chunk* chunk = TopFrame(fiber)->chunk;
  if (!chunk || insn < chunk->code || insn >= chunk->code + chunk->code_length) return nullptr;
  return chunk;
}

// The chunks that hold site notes; chunk->site_list_index is each one's
// entry.
struct NotedChunks {
  Chunk** chunks;
  uint32_t count;
  uint32_t capacity;
};
NotedChunks g_noted_chunks = {};

// Enters a chunk that gets its first note into the list; false when the
// list cannot grow.
bool ListNotedChunk(Chunk* chunk) {
  NotedChunks& list = g_noted_chunks;
  if (list.count == list.capacity) {
    const uint32_t capacity = list.capacity ? list.capacity * 2 : 16;
    Chunk** chunks = list.chunks;
    if (!ResizeAccounted(&chunks, uint64_t(capacity) * sizeof(Chunk*))) return false;
    list.chunks = chunks;
    list.capacity = capacity;
  }
  chunk->site_list_index = list.count;
  list.chunks[list.count++] = chunk;
  return true;
}

// Puts every noted site of the chunk back to what it held before its
// rewrite (field-mode caches become empty) and drops the notes.
void RestoreChunkSites(Chunk* chunk) {
  for (uint32_t i = 0; i < chunk->site_note_count; i++) {
    const uint64_t note = chunk->site_notes[i];
    uint8_t* at = chunk->code + static_cast<uint32_t>(note);
    const uint8_t opcode = static_cast<uint8_t>(note >> 32);
    if (opcode == OP_INVOKE_MEMBER) {
      if (at[0] == OP_INVOKE_MEMBER && at[4] == INVOKE_CACHE_FIELD) at[4] = 0;  // empty again
      continue;
    }
    at[0] = opcode;
    WriteU16At(at + 1, static_cast<uint16_t>(note >> 40));
  }
  chunk->site_note_count = 0;
}

// Appends a note to the chunk's list; false when it cannot be kept.
bool AddSiteNote(Chunk* chunk, uint64_t note) {
  if (chunk->site_note_count == 0 && !ListNotedChunk(chunk)) return false;
  if (chunk->site_note_count == chunk->site_note_capacity) {
    const uint32_t capacity = chunk->site_note_capacity ? chunk->site_note_capacity * 2 : 8;
    uint64_t* notes = chunk->site_notes;
    if (!ResizeAccounted(&notes, uint64_t(capacity) * sizeof(uint64_t))) {
      if (chunk->site_note_count == 0) ForgetChunkSlotSites(chunk);
      return false;
    }
    chunk->site_notes = notes;
    chunk->site_note_capacity = capacity;
  }
  chunk->site_notes[chunk->site_note_count++] = note;
  return true;
}

// A this-form may rewrite itself to a slot form only when the class whose
// method is running has that field at that slot: the instance may be of a
// subclass that added the field, and a sibling subclass keeps another field
// at the same slot. Without an owning class (lambdas, init blocks) the
// name is looked up every time.
bool OwnerHasField(Value owner_class, uint64_t hash, uint32_t slot) {
  if (!IsClass(owner_class)) return false;
  const ClassMember* e = ClassMemberFind(owner_class, hash);
  return e && e->kind == MEMBER_FIELD && e->slot == slot;
}

// The same for a constant at a layout index.
bool OwnerHasLayoutEntry(Value owner_class, uint64_t hash, uint32_t index) {
  if (!IsClass(owner_class)) return false;
  const ClassMember* e = ClassLayoutEntryAt(owner_class, static_cast<int32_t>(index));
  return e && e->name_hash == hash;
}

// The checks every store into a named member makes; false with the error
// raised.
bool StoreAllowed(Value o, uint64_t hash) {
  if (!IsObjectLike(o)) {
    RaiseErrorWithValue(ERR_NULL_PTR, "Cannot set property on non-object", o ? o : NilValue());
    return false;
  }
  if (IsFrozen(o)) {
    RaiseError(ERR_CONST_ASSIGN);
    return false;
  }
  if (IsInstance(o) && !InstanceField(o, hash)) {
    RaiseError(ERR_FIELD_UNDECLARED);
    return false;
  }
  return true;
}

// Field slot of an instance after the slot forms' check; null with
// RuntimeError raised.
Value* CheckedFieldSlot(Value self, uint32_t slot) {
  if (IsInstance(self)) {
    const HeapObject* o = AsObject(self);
    if (slot < InstanceFieldCount(o)) return reinterpret_cast<Value*>(&InstanceCells(o)[slot].aux);
  }
  RaiseError(ERR_RUNTIME);
  return nullptr;
}

// Replaces a slot's value with the unshared new one, releasing the old.
inline void StoreSlot(Value* slot, Value v) {
  Value old = *slot;
  *slot = UnshareValue(v);
  ReleaseValue(old);
}

// Whether a literal item can make the literal nest deeper than one level.
inline bool IsContainer(Value v) { return IsArray(v) || IsObject(v); }

}  // namespace

// ---- Slot sites ---------------------------------------------------------------------

void RestoreSlotSites() {
  ForgetFieldSites();
  NotedChunks& list = g_noted_chunks;
  for (uint32_t i = 0; i < list.count; i++) RestoreChunkSites(list.chunks[i]);
  list.count = 0;
}

void ForgetChunkSlotSites(Chunk* chunk) {
  NotedChunks& list = g_noted_chunks;
  const uint32_t at = chunk->site_list_index;
  if (at < list.count && list.chunks[at] == chunk) {
    Chunk* last = list.chunks[--list.count];
    list.chunks[at] = last;
    last->site_list_index = at;
  }
  chunk->site_note_count = 0;
}

void RewriteSlotSite(uint8_t* insn, uint8_t opcode, uint32_t operand) {
  Chunk* chunk = ChunkOfRunningSite(insn);
  if (!chunk) return;
  const uint32_t offset = static_cast<uint32_t>(insn - chunk->code);
  if (!AddSiteNote(chunk, SiteNote(offset, insn[0], ReadU16At(insn + 1)))) return;
  insn[0] = opcode;
  WriteU16At(insn + 1, static_cast<uint16_t>(operand));
}

bool NoteFieldModeSite(const uint8_t* insn) {
  Chunk* chunk = ChunkOfRunningSite(insn);
  if (!chunk) return false;
  const uint64_t note = SiteNote(static_cast<uint32_t>(insn - chunk->code), OP_INVOKE_MEMBER, 0);
  // A site that flips between a method and a field stays noted once.
  for (uint32_t i = 0; i < chunk->site_note_count; i++) {
    if (chunk->site_notes[i] == note) return true;
  }
  return AddSiteNote(chunk, note);
}

// ---- Compound float field updates ---------------------------------------------------

const uint8_t* FloatFieldUpdate(HeapObject* o, Value* cell, Value name, const Value* locals, const Value* constants,
                                const uint8_t* at) {
  return FloatFieldUpdateInline(o, cell, name, locals, constants, at);
}

// ---- Properties of any object-like value ----------------------------------------

FieldSiteEntry g_field_sites[FIELD_SITE_ENTRIES];

void ForgetFieldSites() { std::memset(g_field_sites, 0, sizeof g_field_sites); }
uint32_t g_object_sites[FIELD_SITE_ENTRIES];

void NoteFieldSite(Value o, Value name, const uint8_t* site) {
  if (!IsInstance(o) || !IsString(name)) return;
  const uint64_t hash = NameHashOf(name);
  const Value cls = ClassOfInstanceValue(o);
  const ClassMember* e = cls ? ClassMemberFind(cls, hash) : nullptr;
  const ClassObject* c = cls ? ClassOf(cls) : nullptr;
  if (e && e->kind == MEMBER_FIELD && hash && c->layout_ready && c->class_id == InstanceClassId(AsObject(o)) &&
      e->slot < InstanceFieldCount(AsObject(o))) {
    FieldSiteEntry& entry = FieldSiteOf(site);
    entry.class_id = c->class_id;
    entry.field_count = static_cast<uint8_t>(InstanceFieldCount(AsObject(o)));
    entry.unused = 0;
    entry.slot = static_cast<uint16_t>(e->slot);
    entry.name_hash = hash;
  }
}

void NoteMemberSite(Value o, Value name, const uint8_t* site) {
  if (IsHeapOfType(o, TYPE_OBJECT) && IsString(name)) {
    const PropertyMap* map = reinterpret_cast<const PropertyMap*>(AsObject(o)->payload);
    if (const MapEntry* e = MapFindEntry(map, NameHashOf(name))) {
      ObjectSiteOf(site) = static_cast<uint32_t>(e - map->entries);
    }
    return;
  }
  NoteFieldSite(o, name, site);
}

void PushLocalProperty(Value o, Value name, const uint8_t* site) {
  NoteMemberSite(o, name, site);
  PushProperty(o, name);
}

void PushProperty(Value o, Value name) {
  const uint64_t hash = NameHashOf(name);
  if (IsObjectLike(o)) {
    Value m = MemberGet(o, hash);
    const uint32_t flags = IsCallable(m) ? CallableFlags(m) : 0;
    if (flags & FN_USES_THIS) {
      if (IsClass(o) && !(flags & FN_STATIC)) {
        RaiseError(ERR_CLASS_NON_STATIC_CALL);
        return;
      }
      StackPushOwned(MakeBoundMethod(o, m));
      return;
    }
    StackPush(m ? m : NilValue());
    return;
  }
  if (IsModule(o)) {
    const ModuleRecord* record = reinterpret_cast<const ModuleRecord*>(AsObject(o)->payload);
    if (!record || !record->exports) {
      RaiseError(ERR_RUNTIME);
      return;
    }
    Value m = MapGet(record->exports, hash);
    if (!m) {
      LogError("Import error: symbol '%s' not found in library\n", IsString(name) ? StringText(AsObject(name)) : "?");
      RaiseError(ERR_RUNTIME);
      return;
    }
    StackPush(m);
    return;
  }
  StackPushOwned(NilValue());
}

void StoreProperty(Value o, Value name, Value v) {
  if (!StoreAllowed(o, NameHashOf(name))) {
    ReleaseValue(v);
    return;
  }
  RetainValue(name);
  MemberSetByValueKey(o, name, UnshareValue(v));
}

Value MemberArithResult(Value current, Value operand, int32_t op) {
  if (op == ARITH_ADD && IsString(current) && operand) {
    const int appended = IsInt(operand) ? StringAppendIntInPlace(current, ValueToInt(operand))
                                        : StringAppendInPlace(current, operand);
    if (appended) return 0;
  }
  return BinaryOpCheckedDivisor(current ? current : NilValue(), operand ? operand : NilValue(), op, 0);
}

void ObjectArith(Value o, Value name, int32_t op, Value src) {
  const uint64_t hash = NameHashOf(name);
  if (!StoreAllowed(o, hash)) return;
  Value r = MemberArithResult(MemberGet(o, hash), src, op);
  if (!r) return;
  if (Pending()) {
    ReleaseValue(r);
    return;
  }
  RetainValue(name);
  MemberSetByValueKey(o, name, UnshareValue(r));
}

// ---- Members of this --------------------------------------------------------------

void PushThisProperty(Value self, Value name, Value owner_class, uint8_t* insn) {
  const uint64_t hash = NameHashOf(name);
  if (IsInstance(self)) {
    Value cls = ClassOfInstanceValue(self);
    const ClassMember* e = cls ? ClassMemberFind(cls, hash) : nullptr;
    if (!e) {
      StackPushOwned(NilValue());
      return;
    }
    switch (e->kind) {
      case MEMBER_FIELD: {
        const uint32_t slot = e->slot;
        if (OwnerHasField(owner_class, hash, slot)) Rewrite(insn, OP_GET_THIS_SLOT, slot);
        StackPush(InstanceFieldGetByIndex(self, static_cast<int32_t>(slot)));
        return;
      }
      case MEMBER_CONSTANT: {
        const Value v = e->value;
        const uint32_t index = static_cast<uint32_t>(e - ClassOf(cls)->layout);
        if (OwnerHasLayoutEntry(owner_class, hash, index)) Rewrite(insn, OP_GET_THIS_CONST, index);
        StackPush(v ? v : NilValue());
        return;
      }
      default:
        PushMemberValue(self, e->value);
        return;
    }
  }
  if (IsObject(self) || IsException(self)) {
    Value m = MapGet(ObjectMapOf(self), hash);
    StackPush(m ? m : NilValue());
    return;
  }
  if (IsClass(self)) {
    ClassBindSuperclass(self);
    Value parent = ClassOf(self)->parent;
    Value m = IsClass(parent) ? MemberGet(parent, hash) : 0;
    PushMemberValue(self, m);
    return;
  }
  ObjectMapOf(self);  // raises NullPtr with the value's kind
  StackPushOwned(NilValue());
}

void StoreThisProperty(Value self, Value name, Value v, Value owner_class, uint8_t* insn) {
  const uint64_t hash = NameHashOf(name);
  if (IsFrozen(self)) {
    ReleaseValue(v);
    RaiseError(ERR_CONST_ASSIGN);
    return;
  }
  if (IsInstance(self)) {
    const ClassMember* e = InstanceField(self, hash);
    if (!e) {
      ReleaseValue(v);
      RaiseError(ERR_FIELD_UNDECLARED);
      return;
    }
    const uint32_t slot = e->slot;
    if (OwnerHasField(owner_class, hash, slot)) Rewrite(insn, OP_SET_THIS_SLOT, slot);
    InstanceFieldSetByIndex(self, static_cast<int32_t>(slot), UnshareValue(v));
    return;
  }
  PropertyMap* map = IsClass(self) ? nullptr : ObjectMapOf(self);
  if (!map) {
    ReleaseValue(v);
    return;
  }
  v = UnshareValue(v);
  if (MapEntry* e = MapFindEntry(map, hash)) {
    Value old = e->value;
    e->value = v;
    ReleaseValue(old);
    return;
  }
  const uint32_t before = map->live_count;
  MapSet(map, 0, hash, v, 1);
  if (map->live_count == before) ReleaseValue(v);
}

void ThisSlotArith(Value self, uint32_t slot, int32_t op, Value operand) {
  Value* field = CheckedFieldSlot(self, slot);
  if (!field) return;
  if (IsFrozen(self)) {
    RaiseError(ERR_CONST_ASSIGN);
    return;
  }
  if (FieldArithFast(field, static_cast<uint32_t>(op), operand)) return;
  Value r = MemberArithResult(*field, operand, op);
  if (!r) return;
  if (Pending()) {
    ReleaseValue(r);
    return;
  }
  // The operation may have run code that changed the instance: look again.
  field = CheckedFieldSlot(self, slot);
  if (!field) {
    ReleaseValue(r);
    return;
  }
  StoreSlot(field, r);
}

void ThisArith(Value self, Value name, int32_t op, Value operand, Value owner_class, uint8_t* insn,
               uint8_t slot_form) {
  const uint64_t hash = NameHashOf(name);
  if (IsFrozen(self)) {
    RaiseError(ERR_CONST_ASSIGN);
    return;
  }
  if (IsInstance(self)) {
    const ClassMember* e = InstanceField(self, hash);
    if (!e) {
      RaiseError(ERR_FIELD_UNDECLARED);
      return;
    }
    const uint32_t slot = e->slot;
    if (OwnerHasField(owner_class, hash, slot)) Rewrite(insn, slot_form, slot);
    ThisSlotArith(self, slot, op, operand);
    return;
  }
  if (IsObject(self) || IsException(self)) {
    PropertyMap* map = ObjectMapOf(self);
    Value current = MapGet(map, hash);
    if (!current) {
      // Update forms change existing members only.
      RaiseError(ERR_FIELD_UNDECLARED);
      return;
    }
    Value r = MemberArithResult(current, operand, op);
    if (!r) return;
    MapEntry* entry = MapFindEntry(map, hash);
    if (Pending() || !entry) {
      ReleaseValue(r);
      return;
    }
    StoreSlot(&entry->value, r);
    return;
  }
  if (IsClass(self)) {
    RaiseError(ERR_RUNTIME);
    return;
  }
  ObjectMapOf(self);  // raises NullPtr with the value's kind
}

Value ThisArrayMember(Value self, Value name, Value owner_class, uint8_t* insn, uint8_t slot_form) {
  const uint64_t hash = NameHashOf(name);
  if (IsInstance(self)) {
    if (const ClassMember* e = InstanceField(self, hash)) {
      const uint32_t slot = e->slot;
      if (OwnerHasField(owner_class, hash, slot)) Rewrite(insn, slot_form, slot);
      return InstanceFieldGetByIndex(self, static_cast<int32_t>(slot));
    }
  }
  if (IsObjectLike(self)) {
    Value m = MemberGet(self, hash);
    return m ? m : NilValue();
  }
  ObjectMapOf(self);  // raises NullPtr with the value's kind
  return 0;
}

// ---- Literals -------------------------------------------------------------------------

void BuildObject(uint32_t n) {
  const uint64_t values = uint64_t(n) * 2;
  if (g_value_stack.count < values) {
    RaiseError(ERR_STACK);
    return;
  }
  Value object = NewObject();
  if (!IsObject(object)) {
    for (uint64_t i = 0; i < values; i++) StackDrop();
    ReleaseValue(object);
    return;
  }
  // By index: a value a repeated key replaces may run a destructor, which
  // may move the stack.
  const uint32_t first = g_value_stack.count - static_cast<uint32_t>(values);
  bool nested = false;
  for (uint32_t i = 0; i < n; i++) {
    Value* pair = &g_value_stack.slots[first + 2 * i];
    Value key = pair[0];
    Value value = pair[1];
    pair[0] = 0;
    pair[1] = 0;
    nested = nested || IsContainer(value);
    MemberSetByValueKey(object, UnshareValue(key), UnshareValue(value));
  }
  g_value_stack.count -= static_cast<uint32_t>(values);
  if (nested && ValueNestingDepth(object, kNestingLimit) >= kNestingLimit) {
    ReleaseValue(object);
    RaiseError(ERR_NESTING);
    return;
  }
  StackPushOwned(object);
}

void BuildArray(uint32_t count, uint32_t hint) {
  if (g_value_stack.count < count) {
    RaiseError(ERR_STACK);
    return;
  }
  // The first item is on top.
  Value* top = &g_value_stack.slots[g_value_stack.count - 1];
  auto item = [top](uint32_t i) { return *(top - i); };
  auto drop_items = [count]() {
    for (uint32_t i = 0; i < count; i++) StackDrop();
  };
  if (hint == TYPE_INT) {
    for (uint32_t i = 0; i < count; i++) {
      if (!IsInt(item(i))) {
        drop_items();
        RaiseError(ERR_TYPE_MISMATCH);
        return;
      }
    }
  }
  if (hint == TYPE_INT || hint == TYPE_FLOAT) {
    // Raw storage: the items become plain numbers.
    Value array = hint == TYPE_INT ? NewIntArray(count) : NewFloatArray(count);
    if (IsArray(array)) {
      const HeapObject* o = AsObject(array);
      for (uint32_t i = 0; i < count; i++) {
        if (hint == TYPE_INT) ArrayInts(o)[i] = ValueToInt(item(i));
        else ArrayFloats(o)[i] = ValueToFloat(item(i));
      }
    }
    drop_items();
    if (!IsArray(array)) {
      ReleaseValue(array);
      return;
    }
    StackPushOwned(array);
    return;
  }
  bool nested = false;
  for (uint32_t i = 0; i < count; i++) {
    const Value v = item(i);
    nested = nested || IsContainer(v);
    if (!hint) continue;
    uint32_t mask = TYPE_ANY;
    if (v) mask = IsSmallInt(v) ? TYPE_INT : IsBool(v) ? TYPE_BOOL : IsChar(v) ? TYPE_CHAR
                  : IsArray(v)  ? TYPE_ARRAY : AsObject(v)->type;
    if (!(mask & hint)) {
      drop_items();
      RaiseError(ERR_TYPE_MISMATCH);
      return;
    }
  }
  Value array = NewArray(count);
  if (!IsArray(array)) {
    drop_items();
    ReleaseValue(array);
    return;
  }
  HeapObject* o = AsObject(array);
  if (hint) o->type = hint | TYPE_ARRAY;
  Value* items = ArrayValues(o);
  for (uint32_t i = 0; i < count; i++) {
    items[i] = UnshareValue(item(i));
    *(top - i) = 0;
  }
  o->length = count;
  g_value_stack.count -= count;
  if (nested && ValueNestingDepth(array, kNestingLimit) >= kNestingLimit) {
    ReleaseValue(array);
    RaiseError(ERR_NESTING);
    return;
  }
  StackPushOwned(array);
}

// ---- Instances and binding ----------------------------------------------------------

Value CallBuiltinWithReceiver(Value fn, Value receiver, int32_t argc) {
  Value args[kMaxArgs] = {};
  RetainValue(receiver);
  args[0] = receiver;
  for (int32_t i = argc; i >= 1; i--) args[i] = StackPop();
  Value result = 0;
  if (CheckArguments(fn, args + 1, argc) && !Pending()) result = BuiltinOf(fn)->implementation(args, argc + 1);
  ReleaseValueArray(args, argc + 1);
  return result;
}

void NewFromStack(int32_t argc) {
  Value c = StackPop();
  if (!IsClass(c)) {
    StackDropArguments(argc);
    ReleaseValue(c);
    RaiseError(ERR_RUNTIME);
    return;
  }
  ClassBindSuperclass(c);
  Value instance = NewInstance(c);
  Value constructor = ClassOf(c)->constructor;
  if (IsFunction(constructor)) {
    RetainValue(constructor);
    InvokeMethodFrame(instance, constructor, argc);
  } else if (IsHeapOfType(constructor, TYPE_BUILTIN)) {
    // NEW gives the instance; what the built-in returns is not kept.
    ReleaseValue(CallBuiltinWithReceiver(constructor, instance, argc));
    StackPushOwned(instance);
  } else {
    StackDropArguments(argc);
    StackPushOwned(instance);
  }
  ReleaseValue(c);
}

void PushSuper(Value self, Value owner_class) {
  Value parent = 0;
  if (self && !IsNil(self) && IsClass(owner_class)) {
    ClassBindSuperclass(owner_class);
    parent = ClassOf(owner_class)->parent;
  }
  const ClassMember* e = IsClass(parent) ? ClassMemberFind(parent, CONSTRUCTOR_HASH) : nullptr;
  if (!e || !IsFunction(e->value)) {
    RaiseError(ERR_NULL_PTR);
    return;
  }
  StackPushOwned(MakeBoundMethod(self, e->value));
}

}  // namespace kestro
