// The linked kinds of the Collections module: LinkedList, a doubly linked
// list of node objects (`_val`, `_next`), and OrderedMap, a hash index
// (`_map`) over a doubly linked list of entry objects (`_key`, `_val`,
// `_next`) in insertion order.
//
// A node's back link to its predecessor is a plain pointer in the node's
// `aux` word (no reference). It stays valid because scripts cannot change
// what keeps a predecessor alive: nodes, entries and the index are frozen
// (script stores into them raise ConstAssign), and the list itself keeps
// its head, tail and index as counted references in its private words,
// which the `_head`, `_tail` and `_map` fields only mirror. Whatever a
// script stores into those fields, the methods work from the private words
// and write the mirrors again after each change. The count lives in the
// instance's `length`.
//
// References: the head word and the tail word hold one each, every node
// holds one on its successor through `_next`, the OrderedMap index one on
// every entry, and the mirrors one each.
#include <initializer_list>

#include "core/clone.h"
#include "core/compare.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/static_keys.h"
#include "lib/data/collections_kinds.h"

namespace kestro {

namespace {

// ---- Nodes -----------------------------------------------------------------------------
inline PropertyMap* NodeMap(const HeapObject* n) { return reinterpret_cast<PropertyMap*>(n->payload); }
inline HeapObject* BackOf(const HeapObject* n) { return reinterpret_cast<HeapObject*>(n->aux); }
inline void SetBack(HeapObject* n, HeapObject* p) { n->aux = reinterpret_cast<uint64_t>(p); }

// An entry of a node (borrowed), the zero word when absent.
inline Value NodeGet(const HeapObject* n, uint64_t hash) { return MapGet(NodeMap(n), hash); }
inline HeapObject* NextOf(const HeapObject* n) {
  const Value v = NodeGet(n, Hashes().next);
  return IsObject(v) ? AsObject(v) : nullptr;
}

// Removes an entry without releasing it: the caller takes the reference.
Value TakeEntry(HeapObject* n, uint64_t hash) {
  const Value v = NodeGet(n, hash);
  if (v) MapRemove(NodeMap(n), hash, 0);
  return v;
}

// Stores an entry (taking the reference) and gives back the reference it
// replaced (the zero word when there was none).
Value PutEntry(HeapObject* n, uint64_t hash, Value v) {
  if (MapEntry* e = MapFindEntry(NodeMap(n), hash)) {
    const Value old = e->value;
    e->value = v;
    return old;
  }
  MapSet(NodeMap(n), FindStaticKey(hash), hash, v, 0);
  return 0;
}

// A new frozen node holding `value` (taken over) under `_val`, and under
// `_key` the key when one is given (taken over); nil when it cannot be
// made (both released).
Value NewNode(Value key, Value value) {
  Value node = NewObject();
  if (!IsObject(node)) {
    ReleaseValue(key);
    ReleaseValue(value);
    return NilValue();
  }
  HeapObject* n = AsObject(node);
  if (key) PutEntry(n, Hashes().key, key);
  PutEntry(n, Hashes().val, value);
  n->flags |= HEAP_FROZEN;
  return node;
}

// References to give up once a change is complete.
struct Releases {
  Value v[6];
  int n = 0;
  void Add(Value x) {
    if (x) v[n++] = x;
  }
  void Run() {
    for (int i = 0; i < n; i++) ReleaseValue(v[i]);
    n = 0;
  }
};

// ---- The chain of one instance ---------------------------------------------------------
// Private word and field numbers: LinkedList head 0, tail 1; OrderedMap
// index 0, head 1, tail 2.
struct Chain {
  HeapObject* self;
  uint32_t head;
  uint32_t tail;

  HeapObject* Head() const { return reinterpret_cast<HeapObject*>(BuiltinPrivateWord(self, head)); }
  HeapObject* Tail() const { return reinterpret_cast<HeapObject*>(BuiltinPrivateWord(self, tail)); }
  uint32_t Count() const { return self->length; }
  // Stores a word (taking the reference) and returns the old one.
  Value Swap(uint32_t word, Value v) const {
    const Value old = BuiltinPrivateWord(self, word);
    BuiltinPrivateWord(self, word) = v;
    return old;
  }
};

// Writes every field mirror from its private word; a replaced field value
// is released as soon as its field holds the new one.
void SyncMirrors(HeapObject* self, uint32_t words) {
  for (uint32_t i = 0; i < words; i++) {
    const Value v = BuiltinPrivateWord(self, i) ? Value(BuiltinPrivateWord(self, i)) : NilValue();
    if (InstanceCells(self)[i].aux == v) continue;
    RetainValue(v);
    SetBuiltinField(self, i, v);
  }
}

// Links an unlinked node at the tail.
void LinkAtTail(const Chain& c, HeapObject* e, Releases& rel) {
  const Value ev = ObjectValue(e);
  HeapObject* t = c.Tail();
  if (!c.Head() || !t) {
    RetainValue(ev);
    rel.Add(c.Swap(c.head, ev));
    RetainValue(ev);
    rel.Add(c.Swap(c.tail, ev));
    SetBack(e, nullptr);
    return;
  }
  RetainValue(ev);
  rel.Add(PutEntry(t, Hashes().next, ev));
  SetBack(e, t);
  RetainValue(ev);
  rel.Add(c.Swap(c.tail, ev));
}

// Links an unlinked node at the head.
void LinkAtHead(const Chain& c, HeapObject* e, Releases& rel) {
  const Value ev = ObjectValue(e);
  HeapObject* h = c.Head();
  if (!h || !c.Tail()) {
    LinkAtTail(c, e, rel);
    return;
  }
  // The head word's reference on the old head moves into the node's `_next`.
  RetainValue(ev);
  const Value old_head = c.Swap(c.head, ev);
  rel.Add(PutEntry(e, Hashes().next, old_head));
  SetBack(h, e);
  SetBack(e, nullptr);
}

// Takes a linked node out of the chain; its `_next` entry and back link are
// cleared. False (nothing changed, RuntimeError raised) when the node's
// place does not agree with the chain.
bool Unlink(const Chain& c, HeapObject* e, Releases& rel) {
  HeapObject* p = BackOf(e);
  HeapObject* n = NextOf(e);
  const Value ev = ObjectValue(e);
  if ((p && NodeGet(p, Hashes().next) != ev) || (!p && c.Head() != e) || (!n && c.Tail() != e)) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  if (p && n) {
    rel.Add(PutEntry(p, Hashes().next, TakeEntry(e, Hashes().next)));
    SetBack(n, p);
  } else if (p) {
    rel.Add(TakeEntry(p, Hashes().next));
    RetainValue(ObjectValue(p));
    rel.Add(c.Swap(c.tail, ObjectValue(p)));
  } else if (n) {
    rel.Add(c.Swap(c.head, TakeEntry(e, Hashes().next)));
    SetBack(n, nullptr);
  } else {
    rel.Add(c.Swap(c.head, 0));
    rel.Add(c.Swap(c.tail, 0));
  }
  SetBack(e, nullptr);
  return true;
}

// Detaches the whole chain (words cleared, count 0, mirrors written), then
// takes every node apart from head to tail, releasing as it goes: a
// destructor run meanwhile finds the collection empty, and what it adds
// stays. `words` is the number of mirrors to write (an OrderedMap's index
// is emptied by its caller); with `take_values` each node's `_val` goes too.
void ReleaseChain(const Chain& c, uint32_t words, bool take_values) {
  const Value head = c.Swap(c.head, 0);
  const Value tail = c.Swap(c.tail, 0);
  c.self->length = 0;
  SyncMirrors(c.self, words);
  Value node = head;  // one reference owned on it
  while (IsObject(node)) {
    HeapObject* n = AsObject(node);
    const Value next = TakeEntry(n, Hashes().next);
    const Value value = take_values ? TakeEntry(n, Hashes().val) : 0;
    SetBack(n, nullptr);
    ReleaseValue(node);
    ReleaseValue(value);
    node = next;
  }
  ReleaseValue(node);
  ReleaseValue(tail);
}

// Appends each node's `_val` (or `_key`) to a new array, from head to tail.
// Nothing here makes a heap cell, so the chain cannot change meanwhile.
Value ChainItems(const Chain& c, uint64_t hash) {
  Value out = NewArray(c.Count() ? c.Count() : 8);
  if (!IsArray(out)) return NilValue();
  for (HeapObject* n = c.Head(); n; n = NextOf(n)) {
    Value v = NodeGet(n, hash);
    if (!v) v = NilValue();
    RetainValue(v);
    if (!AppendOwned(AsObject(out), v)) {
      ReleaseValue(v);
      ReleaseValue(out);
      return NilValue();
    }
  }
  return out;
}

Value PeekValue(HeapObject* n) {
  if (!n) return NilValue();
  Value v = NodeGet(n, Hashes().val);
  if (!v) v = NilValue();
  RetainValue(v);
  return v;
}

// Visits the nodes from `n` to the tail, each held while `visit` runs
// (which may allocate, and an allocation may run code that changes the
// chain); its successor is read after the visit. Stops when visit returns
// false.
template <class Visit>
void ForEachHeld(HeapObject* n, Visit visit) {
  if (n) RetainValue(ObjectValue(n));
  while (n) {
    const bool go = visit(n);
    HeapObject* next = go ? NextOf(n) : nullptr;
    if (next) RetainValue(ObjectValue(next));
    ReleaseValue(ObjectValue(n));
    n = next;
  }
}

// A node's entry (borrowed), nil when absent.
inline Value EntryOrNil(const HeapObject* n, uint64_t hash) {
  const Value v = NodeGet(n, hash);
  return v ? v : NilValue();
}

// Compares two chains node by node with `hash_a` and, when non-zero,
// `hash_b` entries; every node in hand is held, since a comparison may
// raise and raising allocates.
int ChainsEqual(const Chain& a, const Chain& b, uint64_t hash_a, uint64_t hash_b) {
  if (a.Count() != b.Count()) return 0;
  HeapObject* x = a.Head();
  HeapObject* y = b.Head();
  if (x) RetainValue(ObjectValue(x));
  if (y) RetainValue(ObjectValue(y));
  int same = 1;
  while (x && y && same) {
    const Value xa = NodeGet(x, hash_a), ya = NodeGet(y, hash_a);
    same = ValuesEqual(xa ? xa : NilValue(), ya ? ya : NilValue());
    if (same && hash_b) {
      const Value xb = NodeGet(x, hash_b), yb = NodeGet(y, hash_b);
      same = ValuesEqual(xb ? xb : NilValue(), yb ? yb : NilValue());
    }
    // The successors are held before the nodes in hand are let go.
    HeapObject* nx = same ? NextOf(x) : nullptr;
    HeapObject* ny = same ? NextOf(y) : nullptr;
    if (nx) RetainValue(ObjectValue(nx));
    if (ny) RetainValue(ObjectValue(ny));
    ReleaseValue(ObjectValue(x));
    ReleaseValue(ObjectValue(y));
    x = nx;
    y = ny;
  }
  const int equal = same && !x && !y;
  if (x) ReleaseValue(ObjectValue(x));
  if (y) ReleaseValue(ObjectValue(y));
  return equal;
}

// ---- LinkedList ------------------------------------------------------------------------
enum { LIST_HEAD = 0, LIST_TAIL = 1, LIST_WORDS = 2 };

bool ListOf(const Value* args, int32_t argc, Chain* c) {
  HeapObject* self = BuiltinReceiver(&LinkedListClass, args, argc);
  if (!self) return false;
  *c = Chain{self, LIST_HEAD, LIST_TAIL};
  return true;
}

// Pushes a value (taken over) at the back or the front; false (released)
// when no node can be made.
bool ListPush(HeapObject* self, Value value, bool front) {
  const Chain c{self, LIST_HEAD, LIST_TAIL};
  if (c.Count() == UINT32_MAX) {
    ReleaseValue(value);
    RaiseError(ERR_SIZE_LIMIT);
    return false;
  }
  Value node = NewNode(0, value);
  if (!IsObject(node)) return false;
  // The chain is read after the allocation.
  Releases rel;
  if (front) {
    LinkAtHead(c, AsObject(node), rel);
  } else {
    LinkAtTail(c, AsObject(node), rel);
  }
  self->length++;
  rel.Add(node);  // the words hold it now
  SyncMirrors(self, LIST_WORDS);
  rel.Run();
  return true;
}

Value ListPushEntry(Value* args, int32_t argc, bool front) {
  if (!BuiltinReceiver(&LinkedListClass, args, argc)) return NilValue();
  Value v = argc >= 2 ? args[1] : NilValue();
  RetainValue(v);
  v = UnshareValue(v);
  if (!ListPush(AsObject(args[0]), v, front)) return NilValue();
  RetainValue(args[0]);
  return args[0];
}

// Removes the head or the tail and gives its value.
Value ListPop(Value* args, int32_t argc, bool front) {
  Chain c;
  if (!ListOf(args, argc, &c) || c.Count() == 0) return NilValue();
  HeapObject* n = front ? c.Head() : c.Tail();
  if (!n) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  Releases rel;
  if (!Unlink(c, n, rel)) return NilValue();
  c.self->length--;
  const Value value = TakeEntry(n, Hashes().val);
  SyncMirrors(c.self, LIST_WORDS);
  rel.Run();  // the node may go now; its value is ours
  return value ? value : NilValue();
}

Value ListPushFront(Value* a, int32_t n) { return ListPushEntry(a, n, true); }
Value ListPushBack(Value* a, int32_t n) { return ListPushEntry(a, n, false); }
Value ListPopFront(Value* a, int32_t n) { return ListPop(a, n, true); }
Value ListPopBack(Value* a, int32_t n) { return ListPop(a, n, false); }
Value ListPeekFront(Value* args, int32_t argc) {
  Chain c;
  return ListOf(args, argc, &c) ? PeekValue(c.Head()) : NilValue();
}
Value ListPeekBack(Value* args, int32_t argc) {
  Chain c;
  return ListOf(args, argc, &c) ? PeekValue(c.Tail()) : NilValue();
}
Value ListIsEmpty(Value* args, int32_t argc) {
  Chain c;
  return MakeBool(!ListOf(args, argc, &c) || c.Count() == 0);
}
Value ListSize(Value* args, int32_t argc) {
  Chain c;
  return MakeInt(ListOf(args, argc, &c) ? c.Count() : 0);
}
Value ListClear(Value* args, int32_t argc) {
  Chain c;
  if (ListOf(args, argc, &c)) ReleaseChain(c, LIST_WORDS, true);
  return NilValue();
}
Value ListToArray(Value* args, int32_t argc) {
  Chain c;
  return ListOf(args, argc, &c) ? ChainItems(c, Hashes().val) : NilValue();
}

void ListFinalize(HeapObject* self) {
  const Chain c{self, LIST_HEAD, LIST_TAIL};
  const Value head = c.Swap(LIST_HEAD, 0);
  const Value tail = c.Swap(LIST_TAIL, 0);
  self->length = 0;
  ReleaseValue(head);
  ReleaseValue(tail);
}

// A new list with copies of the values; each node in hand is held while
// its value is copied (a copy allocates, and an allocation may run code
// that changes the source).
Value ListClone(Value source) {
  Value copy = CollectionsLinkedList(nullptr, 0);
  if (!IsInstance(copy)) return copy;
  ForEachHeld(Chain{AsObject(source), LIST_HEAD, LIST_TAIL}.Head(), [&](HeapObject* n) {
    Value dup = CloneValue(EntryOrNil(n, Hashes().val));
    if (HasPendingError()) {
      ReleaseValue(dup);
      return false;
    }
    return ListPush(AsObject(copy), dup, false);
  });
  return copy;
}

int ListEqual(HeapObject* a, HeapObject* b) {
  return ChainsEqual(Chain{a, LIST_HEAD, LIST_TAIL}, Chain{b, LIST_HEAD, LIST_TAIL}, Hashes().val, 0);
}

constexpr BuiltinMethod kListMethods[] = {
    {"PushFront", ListPushFront, 1, 0}, {"PushBack", ListPushBack, 1, 0},   {"PopFront", ListPopFront, 0, 0},
    {"PopBack", ListPopBack, 0, 0},     {"PeekFront", ListPeekFront, 0, 0}, {"PeekBack", ListPeekBack, 0, 0},
    {"IsEmpty", ListIsEmpty, 0, 0},     {"Size", ListSize, 0, 0},           {"Clear", ListClear, 0, 0},
    {"ToArray", ListToArray, 0, 0},
};
constexpr const char* kListFields[] = {"_head", "_tail"};

// ---- OrderedMap ------------------------------------------------------------------------
enum { OM_INDEX = 0, OM_HEAD = 1, OM_TAIL = 2, OM_WORDS = 3 };

inline PropertyMap* IndexOf(const HeapObject* self) {
  return reinterpret_cast<PropertyMap*>(AsObject(BuiltinPrivateWord(self, OM_INDEX))->payload);
}

bool MapOf(const Value* args, int32_t argc, Chain* c) {
  HeapObject* self = BuiltinReceiver(&OrderedMapClass, args, argc);
  if (!self) return false;
  if (!IsObject(BuiltinPrivateWord(self, OM_INDEX))) {
    RaiseError(ERR_RUNTIME);
    return false;
  }
  *c = Chain{self, OM_HEAD, OM_TAIL};
  return true;
}

// The entry of a key, or null.
inline HeapObject* FindEntry(const Chain& c, uint64_t hash) {
  const Value e = MapGet(IndexOf(c.self), hash);
  return IsObject(e) ? AsObject(e) : nullptr;
}

// Sets a key (both references taken over): an existing entry gets the new
// value and keeps its key and place; a new entry goes to the tail. False
// when the map refused a new entry.
bool OrderedSet(HeapObject* self, Value key, Value value) {
  const Chain c{self, OM_HEAD, OM_TAIL};
  const uint64_t hash = ValueKey(key);
  if (HeapObject* e = FindEntry(c, hash)) {
    const Value old = PutEntry(e, Hashes().val, value);
    ReleaseValue(old);
    ReleaseValue(key);
    return true;
  }
  Value entry = NewNode(key, value);
  if (!IsObject(entry)) return false;
  // Read again after the allocation: a destructor may have set the key.
  if (HeapObject* e = FindEntry(c, hash)) {
    RetainValue(value);
    const Value old = PutEntry(e, Hashes().val, value);
    ReleaseValue(entry);
    ReleaseValue(old);
    return true;
  }
  PropertyMap* index = IndexOf(self);
  const uint32_t before = MapCount(index);
  MapSet(index, 0, hash, entry, 0);
  if (MapCount(index) == before) {
    ReleaseValue(entry);
    return false;
  }
  Releases rel;
  LinkAtTail(c, AsObject(entry), rel);
  self->length++;
  SyncMirrors(self, OM_WORDS);
  rel.Run();
  return true;
}

// Takes an entry out of chain and index; gives its value when asked.
Value OrderedRemove(const Chain& c, HeapObject* e, uint64_t hash, bool want_value) {
  Releases rel;
  if (!Unlink(c, e, rel)) return NilValue();
  c.self->length--;
  Value value = 0;
  if (want_value) {
    value = NodeGet(e, Hashes().val);
    RetainValue(value);
  }
  if (MapGet(IndexOf(c.self), hash) == ObjectValue(e)) {
    MapRemove(IndexOf(c.self), hash, 0);
    rel.Add(ObjectValue(e));  // the index's reference
  }
  SyncMirrors(c.self, OM_WORDS);
  rel.Run();
  return value ? value : NilValue();
}

Value OmSet(Value* args, int32_t argc) {
  Chain c;
  if (!MapOf(args, argc, &c)) return VALUE_FALSE;
  if (argc < 3) {
    RaiseError(ERR_INVALID_ARGUMENTS);
    return VALUE_FALSE;
  }
  Value key = args[1];
  Value value = args[2];
  RetainValue(key);
  RetainValue(value);
  key = UnshareValue(key);
  value = UnshareValue(value);
  if (!MapOf(args, argc, &c)) {
    ReleaseValue(key);
    ReleaseValue(value);
    return VALUE_FALSE;
  }
  return MakeBool(OrderedSet(c.self, key, value));
}

Value OmGet(Value* args, int32_t argc) {
  Chain c;
  if (!MapOf(args, argc, &c)) return NilValue();
  HeapObject* e = argc >= 2 ? FindEntry(c, ValueKey(args[1])) : nullptr;
  if (e) return PeekValue(e);
  Value d = argc >= 3 ? args[2] : NilValue();
  RetainValue(d);
  return d;
}

Value OmHas(Value* args, int32_t argc) {
  Chain c;
  return MakeBool(MapOf(args, argc, &c) && argc >= 2 && FindEntry(c, ValueKey(args[1])));
}

Value OmDelete(Value* args, int32_t argc) {
  Chain c;
  if (!MapOf(args, argc, &c) || argc < 2) return VALUE_FALSE;
  const uint64_t hash = ValueKey(args[1]);
  HeapObject* e = FindEntry(c, hash);
  if (!e) return VALUE_FALSE;
  OrderedRemove(c, e, hash, false);
  return MakeBool(!HasPendingError());
}

Value OmClear(Value* args, int32_t argc) {
  Chain c;
  if (!MapOf(args, argc, &c)) return NilValue();
  // The chain and the index are both emptied before anything is released.
  HeapObject* index = AsObject(BuiltinPrivateWord(c.self, OM_INDEX));
  PropertyMap* old = reinterpret_cast<PropertyMap*>(index->payload);
  PropertyMap* fresh = MapNew();
  if (!fresh) return NilValue();
  index->payload = reinterpret_cast<uint64_t>(fresh);
  ReleaseChain(c, OM_WORDS, false);
  uint32_t position = 0;
  while (MapEntry* e = MapNextEntry(old, &position)) {
    const Value v = e->value;
    e->value = 0;
    e->state = MAP_ENTRY_DELETED;
    ReleaseValue(v);
  }
  MapFree(old);
  return NilValue();
}

Value OmSize(Value* args, int32_t argc) {
  Chain c;
  return MakeInt(MapOf(args, argc, &c) ? c.Count() : 0);
}
Value OmIsEmpty(Value* args, int32_t argc) {
  Chain c;
  return MakeBool(!MapOf(args, argc, &c) || c.Count() == 0);
}
Value OmKeys(Value* args, int32_t argc) {
  Chain c;
  return MapOf(args, argc, &c) ? ChainItems(c, Hashes().key) : NilValue();
}
Value OmValues(Value* args, int32_t argc) {
  Chain c;
  return MapOf(args, argc, &c) ? ChainItems(c, Hashes().val) : NilValue();
}

Value OmEntries(Value* args, int32_t argc) {
  Chain c;
  if (!MapOf(args, argc, &c)) return NilValue();
  Value out = NewArray(c.Count() ? c.Count() : 8);
  if (!IsArray(out)) return NilValue();
  bool ok = true;
  ForEachHeld(c.Head(), [&](HeapObject* n) {
    Value pair = NewArray(2);
    ok = IsArray(pair);
    if (!ok) return false;
    for (uint64_t hash : {Hashes().key, Hashes().val}) {
      const Value v = EntryOrNil(n, hash);
      RetainValue(v);
      AppendOwned(AsObject(pair), v);
    }
    ok = AppendOwned(AsObject(out), pair);
    if (!ok) ReleaseValue(pair);
    return ok;
  });
  if (ok) return out;
  ReleaseValue(out);
  return NilValue();
}

Value OmFirst(Value* args, int32_t argc) {
  Chain c;
  return MapOf(args, argc, &c) ? PeekValue(c.Head()) : NilValue();
}
Value OmLast(Value* args, int32_t argc) {
  Chain c;
  return MapOf(args, argc, &c) ? PeekValue(c.Tail()) : NilValue();
}

Value OmPop(Value* args, int32_t argc, bool first) {
  Chain c;
  if (!MapOf(args, argc, &c) || c.Count() == 0) return NilValue();
  HeapObject* e = first ? c.Head() : c.Tail();
  if (!e) {
    RaiseError(ERR_RUNTIME);
    return NilValue();
  }
  const Value key = NodeGet(e, Hashes().key);
  return OrderedRemove(c, e, ValueKey(key ? key : NilValue()), true);
}
Value OmPopFirst(Value* a, int32_t n) { return OmPop(a, n, true); }
Value OmPopLast(Value* a, int32_t n) { return OmPop(a, n, false); }

Value OmMove(Value* args, int32_t argc, bool to_end) {
  Chain c;
  if (!MapOf(args, argc, &c) || argc < 2) return VALUE_FALSE;
  HeapObject* e = FindEntry(c, ValueKey(args[1]));
  if (!e) return VALUE_FALSE;
  if ((to_end ? c.Tail() : c.Head()) == e) return VALUE_TRUE;
  // The index holds the entry throughout, so the unlinking cannot free it.
  Releases rel;
  if (!Unlink(c, e, rel)) return VALUE_FALSE;
  if (to_end) {
    LinkAtTail(c, e, rel);
  } else {
    LinkAtHead(c, e, rel);
  }
  SyncMirrors(c.self, OM_WORDS);
  rel.Run();
  return VALUE_TRUE;
}
Value OmMoveToEnd(Value* a, int32_t n) { return OmMove(a, n, true); }
Value OmMoveToFront(Value* a, int32_t n) { return OmMove(a, n, false); }

void OmFinalize(HeapObject* self) {
  Value words[OM_WORDS];
  for (uint32_t i = 0; i < OM_WORDS; i++) {
    words[i] = BuiltinPrivateWord(self, i);
    BuiltinPrivateWord(self, i) = 0;
  }
  self->length = 0;
  for (Value v : words) ReleaseValue(v);
}

Value OmClone(Value source) {
  Value copy = CollectionsOrderedMap(nullptr, 0);
  if (!IsInstance(copy)) return copy;
  ForEachHeld(Chain{AsObject(source), OM_HEAD, OM_TAIL}.Head(), [&](HeapObject* n) {
    Value key = CloneValue(EntryOrNil(n, Hashes().key));
    Value value = HasPendingError() ? NilValue() : CloneValue(EntryOrNil(n, Hashes().val));
    if (HasPendingError()) {
      ReleaseValue(key);
      ReleaseValue(value);
      return false;
    }
    return OrderedSet(AsObject(copy), key, value);
  });
  return copy;
}

int OmEqual(HeapObject* a, HeapObject* b) {
  return ChainsEqual(Chain{a, OM_HEAD, OM_TAIL}, Chain{b, OM_HEAD, OM_TAIL}, Hashes().key, Hashes().val);
}

constexpr BuiltinMethod kOmMethods[] = {
    {"Set", OmSet, 2, 0},           {"Get", OmGet, 1, 1},
    {"Has", OmHas, 1, 0},           {"Delete", OmDelete, 1, 0},
    {"Clear", OmClear, 0, 0},       {"Size", OmSize, 0, 0},
    {"IsEmpty", OmIsEmpty, 0, 0},   {"Keys", OmKeys, 0, 0},
    {"Values", OmValues, 0, 0},     {"Entries", OmEntries, 0, 0},
    {"ToArray", OmValues, 0, 0},    {"First", OmFirst, 0, 0},
    {"Last", OmLast, 0, 0},         {"PopFirst", OmPopFirst, 0, 0},
    {"PopLast", OmPopLast, 0, 0},   {"MoveToEnd", OmMoveToEnd, 1, 0},
    {"MoveToFront", OmMoveToFront, 1, 0},
};
constexpr const char* kOmFields[] = {"_map", "_head", "_tail"};

}  // namespace

BuiltinClass LinkedListClass = KESTRO_BUILTIN_CLASS_HOOKS(kListMethods, kListFields, ListFinalize, ListClone, ListEqual);
BuiltinClass OrderedMapClass = KESTRO_BUILTIN_CLASS_HOOKS(kOmMethods, kOmFields, OmFinalize, OmClone, OmEqual);

Value CollectionsLinkedList(Value*, int32_t) { return NewBuiltinInstance(&LinkedListClass); }

Value CollectionsOrderedMap(Value*, int32_t) {
  Value instance = NewBuiltinInstance(&OrderedMapClass);
  if (!IsInstance(instance)) return instance;
  Value index = NewObject();
  if (!IsObject(index)) {
    ReleaseValue(instance);
    return NilValue();
  }
  AsObject(index)->flags |= HEAP_FROZEN;
  HeapObject* self = AsObject(instance);
  BuiltinPrivateWord(self, OM_INDEX) = index;  // the index word's reference
  SyncMirrors(self, OM_WORDS);
  return instance;
}

}  // namespace kestro
