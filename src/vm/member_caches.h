// The inline caches of the member instructions: INVOKE_MEMBER's cache
// modes, the layout checks a warm hit makes before it trusts a cached
// index, and the shared site table of the field reads that have no cache
// words of their own. A hit never trusts an index alone: a class's layout
// is rebuilt whenever it or an ancestor gains or changes a member.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/class.h"
#include "core/heap.h"
#include "core/property_map.h"
#include "core/value.h"

namespace kestro {

// INVOKE_MEMBER's cache modes beside 0 (empty), 1 (a class member at a
// layout index) and 2 (an instance field): 3 names a function that the
// receiver's kind borrows from its built-in module, the guard holding the
// kind (ValueKind: arrays of every element kind as the array bit) and the
// slot the function's entry index in that module.
inline constexpr uint8_t INVOKE_CACHE_CLASS_MEMBER = 1;
inline constexpr uint8_t INVOKE_CACHE_FIELD = 2;
inline constexpr uint8_t INVOKE_CACHE_RECEIVER_MODULE = 3;

// The live class of a class id in the current heap, or the zero word.
__attribute__((always_inline)) inline Value LiveClassById(uint32_t id) {
  const HeapState* h = g_heap;
  if (id >= h->class_count) return 0;
  const Value cls = h->class_table[id];
  return IsClass(cls) ? cls : 0;
}

// The name hash of a string constant, or the zero word while its hash is
// still pending (the caller's general path computes it).
__attribute__((always_inline)) inline uint64_t ReadyNameHash(Value name) {
  const HeapObject* o = AsObject(name);
  return o->type == TYPE_STRING && !(o->flags & HEAP_HASH_PENDING) ? o->aux : 0;
}

// Entry `index` of the ready layout of the live class `id`, or null (a
// layout not built yet counts as a miss).
__attribute__((always_inline)) inline const ClassMember* ReadyLayoutEntry(uint32_t id, uint32_t index) {
  const Value cls = LiveClassById(id);
  if (!cls) return nullptr;
  const ClassObject* c = ClassOf(cls);
  return c->layout_ready && index < c->layout_count ? &c->layout[index] : nullptr;
}

// The layout entry `slot` of a class (finalising the layout when needed),
// or the zero word when out of range. The ready-layout case is inline: it
// is the warm path of the cached invocations.
Value ClassLayoutValueSlow(Value class_value, uint32_t slot);
inline Value ClassLayoutValue(Value class_value, uint32_t slot) {
  const ClassObject* c = ClassOf(class_value);
  if (c->layout_ready && slot < c->layout_count) return c->layout[slot].value;
  return ClassLayoutValueSlow(class_value, slot);
}

// The cached forms' member check: entry `slot` of a class layout when it
// still carries the name of that hash (a layout rebuilt after a member was
// added to the class or an ancestor may have moved it), else the zero word.
inline Value ClassLayoutValueNamed(Value class_value, uint32_t slot, uint64_t hash) {
  const ClassObject* c = ClassOf(class_value);
  if (!c->layout_ready || slot >= c->layout_count) {
    if (!ClassLayoutValueSlow(class_value, slot)) return 0;
  }
  const ClassMember& e = c->layout[slot];
  return hash && e.name_hash == hash ? e.value : 0;
}

// INVOKE_INSTANCE's warm path: the method at the cached layout slot of the
// instance's class when it still carries the name; else the zero word.
__attribute__((always_inline)) inline Value InstanceInvokeCached(const HeapObject* o, Value name,
                                                                 const uint8_t* slot_operand) {
  const uint32_t slot = static_cast<uint32_t>(slot_operand[0]) | (static_cast<uint32_t>(slot_operand[1]) << 8);
  const ClassMember* e = ReadyLayoutEntry(InstanceClassId(o), slot);
  const uint64_t hash = ReadyNameHash(name);
  return e && hash && e->name_hash == hash && e->kind != MEMBER_FIELD ? e->value : 0;
}

// ---- The invocation site table ----------------------------------------------------
// INVOKE_INSTANCE and INVOKE_MEMBER sites whose receiver is an instance
// share a direct-mapped table, indexed by the instruction's address, whose
// entries remember the class id, the name's hash and the member (borrowed)
// last called there, with the layout epoch they were noted under. While the
// epoch is unchanged no layout has been dropped: the class still lives (its
// instances hold it) and its member of that name is still that value. A
// stale or shared entry only costs the slower check.
struct InvokeSiteEntry {
  uint32_t class_id;  // 0: empty
  uint32_t unused;
  uint64_t name_hash;
  uint64_t epoch;  // g_layout_epoch when noted
  Value member;
};
static_assert(sizeof(InvokeSiteEntry) == 32);
inline constexpr uint32_t INVOKE_SITE_ENTRIES = 1024;
extern InvokeSiteEntry g_invoke_sites[INVOKE_SITE_ENTRIES] __attribute__((visibility("hidden")));  // in vm/ops_invoke.cpp

__attribute__((always_inline)) inline InvokeSiteEntry& InvokeSiteOf(const uint8_t* site) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(site);
  return g_invoke_sites[(a ^ (a >> 10)) & (INVOKE_SITE_ENTRIES - 1)];
}

// The member the site last called on instance o's class under the name
// `name` (a string constant: a pending hash reads as 0, which no entry
// holds), or the zero word.
__attribute__((always_inline)) inline Value CachedInvokeMember(const HeapObject* o, Value name, const uint8_t* site) {
  const InvokeSiteEntry& e = InvokeSiteOf(site);
  return e.class_id == InstanceClassId(o) && e.epoch == g_layout_epoch && e.name_hash == AsObject(name)->aux
             ? e.member
             : 0;
}

// Notes member m (a value of the ready layout of instance o's class) as
// the site's member of `name`.
__attribute__((always_inline)) inline void NoteInvokeSite(const HeapObject* o, Value name, Value m,
                                                          const uint8_t* site) {
  const uint64_t hash = ReadyNameHash(name);
  if (!hash) return;
  InvokeSiteOf(site) = InvokeSiteEntry{InstanceClassId(o), 0, hash, g_layout_epoch, m};
}

// ---- The slot sites ------------------------------------------------------------------
// The this-forms rewrite themselves to slot forms whose u16 operand holds a
// field slot or a layout index in place of the name, and INVOKE_MEMBER's
// field mode keeps a field slot: both go stale when a class or one of its
// ancestors gains or changes a member, since that moves the members after
// it. Each chunk notes the sites it rewrote (with the opcode and name
// operand they held); whenever the layout epoch moves, every noted site is
// put back (core/layer_services.h, RestoreSlotSites) and resolves afresh,
// so the slot forms themselves check nothing.

// Rewrites instruction insn of the running frame's chunk to opcode with
// the u16 operand, noting what it held; nothing when the note cannot be
// kept (the name form then keeps resolving).
void RewriteSlotSite(uint8_t* insn, uint8_t opcode, uint32_t operand);

// Notes INVOKE_MEMBER's cache at insn (in the running frame's chunk) as
// holding a field slot; false when it cannot be noted (the cache must then
// stay out of the field mode).
bool NoteFieldModeSite(const uint8_t* insn);

// ---- The field-read site table -----------------------------------------------------
// GET_LOCAL_PROP has no cache words of its own: its sites share a small
// direct-mapped table, indexed by the instruction's address, whose entries
// remember the class id, the name's hash and the cell index of the field
// last read there. Every move of the layout epoch (core/heap.h: a layout
// dropped, a heap created or selected) empties the table, so an entry
// always speaks of the current heap and layouts: the class's field of that
// name is still at that cell. A shared entry only costs a lookup.
struct FieldSiteEntry {
  // The first word reads as an instance's shape word (class id, field
  // count above it) with the slot in its top bytes.
  uint32_t class_id;     // 0: empty
  uint8_t field_count;   // the instance's field count when noted
  uint8_t unused;
  uint16_t slot;         // the field's cell in the instance, below field_count
  uint64_t name_hash;
};
static_assert(sizeof(FieldSiteEntry) == 16);
static_assert(std::endian::native == std::endian::little, "the shape word compare assumes little-endian");
inline constexpr uint64_t FIELD_SITE_SHAPE_MASK = 0xFFFFFFFFFFull;  // class id and field count
inline constexpr uint32_t FIELD_SITE_ENTRIES = 1024;
extern FieldSiteEntry g_field_sites[FIELD_SITE_ENTRIES] __attribute__((visibility("hidden")));  // in vm/ops_members.cpp

inline FieldSiteEntry& FieldSiteOf(const uint8_t* site) {
  return g_field_sites[reinterpret_cast<uintptr_t>(site) & (FIELD_SITE_ENTRIES - 1)];
}

// Empties the field-read site table (a move of the layout epoch).
void ForgetFieldSites();

// Whether the site's entry serves instance o's class and the string
// constant `name` (the validator proved the operand a string). A string
// whose hash is pending has 0 in its hash word, which no entry holds. The
// entry's slot lies below the field count it was noted with, so the same
// shape word proves the cell is there. One branch: both words are compared
// and the differences or-ed together.
__attribute__((always_inline)) inline bool SiteServes(const FieldSiteEntry& entry, const HeapObject* o, Value name) {
  uint64_t first;
  std::memcpy(&first, &entry, sizeof first);
  const uint64_t differs = ((first ^ o->aux) & FIELD_SITE_SHAPE_MASK) | (AsObject(name)->aux ^ entry.name_hash);
  return differs == 0;
}

// The field `name` (a string constant, borrowed) of instance o through the
// site's entry: the value (nil for an unset field), or the zero word when
// the entry does not serve this class and name or the value is callable.
// CachedFieldWord gives the cell's own word (the zero word for an unset
// field) and false when the entry does not serve.
// CachedFieldSlot gives the cell's address, frozen instance or not (null
// when the entry does not serve).
__attribute__((always_inline)) inline Value* CachedFieldSlot(const HeapObject* o, Value name, const uint8_t* site) {
  const FieldSiteEntry& entry = FieldSiteOf(site);
  if (!SiteServes(entry, o, name)) return nullptr;
  return reinterpret_cast<Value*>(&InstanceCells(o)[entry.slot].aux);
}
__attribute__((always_inline)) inline bool CachedFieldWord(const HeapObject* o, Value name, const uint8_t* site,
                                                           Value* out) {
  const FieldSiteEntry& entry = FieldSiteOf(site);
  if (!SiteServes(entry, o, name)) return false;
  *out = InstanceCells(o)[entry.slot].aux;
  return true;
}
__attribute__((always_inline)) inline Value CachedFieldRead(const HeapObject* o, Value name, const uint8_t* site) {
  Value v;
  if (!CachedFieldWord(o, name, site, &v)) return 0;
  if (!v) return NilValue();
  // A callable field may need binding to o: the general path decides.
  if (IsHeapValue(v) && (AsObject(v)->type & TYPE_CALLABLE)) return 0;
  return v;
}

// The cell of field `name` of instance o through the site's entry, for a
// store: null when the entry does not serve this class and name, or when
// the instance is frozen (the general path raises for that).
__attribute__((always_inline)) inline Value* CachedFieldCell(HeapObject* o, Value name, const uint8_t* site) {
  const FieldSiteEntry& entry = FieldSiteOf(site);
  if ((o->flags & HEAP_FROZEN) || !SiteServes(entry, o, name)) return nullptr;
  return reinterpret_cast<Value*>(&InstanceCells(o)[entry.slot].aux);
}

// Stores v (its reference taken over) into an instance's field cell: a
// float that other names share goes into the field's own float cell when
// only the field holds that cell (no copy, no allocation); anything else
// is stored unshared, the old value released.
__attribute__((always_inline)) inline void StoreFieldValue(Value* cell, Value v) {
  const Value old = *cell;
  if (IsHeapValue(v) && IsHeapValue(old)) {
    HeapObject* o = AsObject(old);
    HeapObject* n = AsObject(v);
    if (n->type == TYPE_FLOAT && o->type == TYPE_FLOAT && n->ref_count > 1 && o->ref_count == 1 &&
        !(o->flags & (HEAP_FROZEN | HEAP_STATIC))) {
      SetFloatOf(o, FloatOf(n));
      ReleaseCellFast(n);
      return;
    }
  }
  *cell = UnshareValue(v);
  ReleaseValueFast(old);
}

// Whether field `name` of `target` (an instance, through the site's entry)
// holds the float cell u and only that field and one stack slot hold u: a
// compound update of the field may then write its result into u's cell.
__attribute__((always_inline)) inline bool FieldAloneHolds(Value target, Value u, Value name, const uint8_t* site) {
  const HeapObject* c = AsObject(u);
  if (c->ref_count != 2 || (c->flags & (HEAP_FROZEN | HEAP_STATIC))) return false;
  if (!IsHeapValue(target) || AsObject(target)->type != TYPE_INSTANCE) return false;
  const Value* cell = CachedFieldCell(AsObject(target), name, site);
  return cell && *cell == u;
}

// ---- The object-property site table ---------------------------------------------
// The same sites reading or storing a property of a plain object remember
// the position of the property's entry in the object's map. A hit needs
// only that the object's map has an entry at that position whose hash is
// the name's (keys compare by hash alone, and an entry that is not live
// has hash 0), whatever object it is: a site that meets another object, or
// an object whose entries were added, removed or moved by a rehash since,
// finds another hash there, misses and notes the position afresh.
extern uint32_t g_object_sites[FIELD_SITE_ENTRIES] __attribute__((visibility("hidden")));  // in vm/ops_members.cpp

// Indexed by the instruction's low address bits alone: sites of one chunk
// closer than the table's size never share an entry.
inline uint32_t& ObjectSiteOf(const uint8_t* site) {
  return g_object_sites[reinterpret_cast<uintptr_t>(site) & (FIELD_SITE_ENTRIES - 1)];
}

// The live entry of property `name` (a string constant: the validator
// proved the operand a string) in plain object o's map at the site's
// position, or null. A string whose hash is pending has 0 in its hash word,
// which no hit accepts: a live entry may hold hash 0 (the key int 0).
__attribute__((always_inline)) inline MapEntry* CachedObjectEntry(const HeapObject* o, Value name, const uint8_t* site) {
  const PropertyMap* map = reinterpret_cast<const PropertyMap*>(o->payload);
  const uint32_t at = ObjectSiteOf(site);
  const uint64_t hash = AsObject(name)->aux;
  if (!map || at >= map->used_entries) return nullptr;
  MapEntry* e = &map->entries[at];
  return e->hash == hash && hash != 0 ? e : nullptr;
}

// The value of property `name` of plain object o through the site, or the
// zero word on a miss or for a callable value (the general path binds it).
__attribute__((always_inline)) inline Value CachedObjectRead(const HeapObject* o, Value name, const uint8_t* site) {
  const MapEntry* e = CachedObjectEntry(o, name, site);
  if (!e) return 0;
  const Value v = e->value;
  if (v & 3) return v;  // an immediate
  return v && !(AsObject(v)->type & TYPE_CALLABLE) ? v : 0;
}

// Drops the stack's reference to object o when it is not the last one (a
// static cell is never counted): nothing can run. False leaves it to
// ReleaseValue, which may run a destructor.
__attribute__((always_inline)) inline bool DropSharedReference(HeapObject* o) {
  if (o->flags & HEAP_STATIC) return true;
  if (o->ref_count <= 1) return false;
  o->ref_count--;
  return true;
}

// Stores v (the caller's reference, unshared here) into the entry e of a
// plain object's map. The old value's release runs here when it cannot run
// code (an immediate, a shared cell, a number going back to the cache) and
// gives the zero word; else the old value is given back for the caller to
// release once it has saved its ip. An immediate over an immediate needs
// neither the copy test nor a release.
__attribute__((always_inline)) inline Value StoreObjectEntry(MapEntry* e, Value v) {
  const Value old = e->value;
  if ((v & 3) && (old & 3)) {
    e->value = v;
    return 0;
  }
  e->value = UnshareValue(v);
  if (!IsHeapValue(old)) return 0;
  HeapObject* o = AsObject(old);
  if (DropSharedReference(o) || CacheReleasedNumber(g_heap, o)) return 0;
  return old;
}

// Points the site at field `name` of instance o's class, or at the entry of
// property `name` of a plain object, when there is one; the general path
// runs after it either way.
void NoteMemberSite(Value o, Value name, const uint8_t* site);

// Points the site's entry at field `name` of instance o's class when the
// class has such a field; the general path runs after it either way.
void NoteFieldSite(Value o, Value name, const uint8_t* site);

}  // namespace kestro
