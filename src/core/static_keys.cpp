// The static key cells, their names and their open-addressing index.
#include "core/static_keys.h"

#include <cstring>

#include "core/hash.h"
#include "core/string.h"

namespace kestro {

// A key's position here is also its cell number, and its index entry is that position plus one.
// Cells of names longer than 7 bytes point straight at these literals, which last as long as the
// program.
const char* const StaticKeyTable[STATIC_KEY_COUNT] = {
    "*", "Accessed", "Add", "AddFile", "Alive", "ArgTypeNames", "ArgTypes", "Arity", "BlockBytes",
    "BlockRegions", "Build", "Char", "Cipher", "Clear", "Code", "Cols", "CompressedSize",
    "Constants", "Constructor", "Content-Type", "Created", "Current", "Delete", "Dequeue",
    "Destructor", "Difference", "Enqueue", "Entries", "Error", "Exception", "Exit", "Extract",
    "ExtractAll", "First", "Get", "Has", "HeapBytes", "Height", "Intersect", "IsAsync", "IsDir",
    "IsEmpty", "IsFile", "IsMethod", "IsSpecial", "IsStatic", "IsSymlink", "Key", "Keys", "Kind",
    "Last", "List", "Members", "Mode", "Modified", "Module", "MoveToEnd", "MoveToFront", "Name",
    "Next", "NextFloat", "NextInt", "NextNormal", "Nonce", "Ok", "Optional", "Owner", "Peak",
    "Peek", "PeekBack", "PeekFront", "Pid", "Pixels", "Plain", "Pop", "PopBack", "PopFirst",
    "PopFront", "PopLast", "Priority", "PublicKey", "Push", "PushBack", "PushFront", "Read",
    "Remove", "ReturnType", "Returns", "Rows", "Save", "SecretKey", "Set", "Signature", "Size",
    "SlabCacheFree", "StackTrace", "StackTraceString", "Stderr", "Stdin", "Stdout", "Tag",
    "TimedOut", "ToArray", "ToString", "Type", "Union", "Value", "Values", "Width", "_array",
    "_head", "_key", "_map", "_min", "_next", "_prev", "_pris", "_state", "_tail", "_val", "_vals",
    "_zip_data", "_zip_entries", "body", "broadcast", "event", "fragment", "headers", "host",
    "method", "name", "netmask", "network", "params", "path", "port", "prefix", "query", "rawPath",
    "readTimeoutMs", "scheme", "sha256", "sni", "status", "subject", "version",
};

namespace {

// The index: entry numbers (key position + 1; 0 empty), with each slot's
// hash beside it. Probing is linear from hash AND 511.
struct StaticKeyIndex {
  // With 146 keys in 512 slots there are always empty ones, so every probe ends.
  uint16_t entries[STATIC_KEY_INDEX_SLOTS];
  uint64_t hashes[STATIC_KEY_INDEX_SLOTS];
};

// Found keys are handed out as references to these cells, so the array must stay in place.
HeapObject g_static_key_cells[STATIC_KEY_COUNT];
StaticKeyIndex g_static_key_index;
bool g_static_keys_ready = false;

// Makes a static, frozen string cell of `length` bytes of text in place:
// the text inline (with its NUL) when it fits in the payload word, else
// the cell points at the caller's text, which must outlive it.
void InitStaticStringCell(HeapObject* cell, const char* text, uint32_t length, uint64_t hash) {
  cell->flags = HEAP_STATIC | HEAP_FROZEN;
  // A count of 1 alone would let the in-place appends in string.cpp write to this cell; the two
  // flags above are what rule that out.
  cell->ref_count = 1;
  cell->type = TYPE_STRING;
  cell->length = length;
  cell->aux = hash;
  // Zeroing first supplies the NUL of inline text, since only the text bytes are copied: "Add"
  // fills three bytes and leaves the rest zero.
  cell->payload = 0;
  if (length <= STRING_INLINE_MAX) {
    cell->flags |= HEAP_INLINE;
    std::memcpy(&cell->payload, text, length);
  } else {
    // This is not a heap buffer, so the cell must never reach FinalizeString, which would cache or
    // free the pointer.
    cell->payload = reinterpret_cast<uint64_t>(text);
  }
}

}  // namespace

void InitStaticKeys() {
  if (g_static_keys_ready) return;
  StaticKeyIndex* index = &g_static_key_index;
  std::memset(index, 0, sizeof *index);
  for (uint32_t i = 0; i < STATIC_KEY_COUNT; i++) {
    const char* name = StaticKeyTable[i];
    const uint32_t length = static_cast<uint32_t>(std::strlen(name));
    // Seed 0 matches the hash string.cpp computes for ordinary strings, so a name built at run
    // time finds its static key.
    const uint64_t hash = Xxh64(name, length, 0);
    InitStaticStringCell(&g_static_key_cells[i], name, length, hash);
    uint32_t slot = static_cast<uint32_t>(hash) & (STATIC_KEY_INDEX_SLOTS - 1);
    // A collision moves to the next slot, wrapping from 511 to 0. A repeated hash would stop on
    // its own slot and replace the earlier entry.
    while (index->entries[slot] != 0 && index->hashes[slot] != hash) {
      slot = (slot + 1) & (STATIC_KEY_INDEX_SLOTS - 1);
    }
    // The added one keeps 0 free to mean empty: "*" at position 0 is stored as 1.
    index->entries[slot] = static_cast<uint16_t>(i + 1);
    index->hashes[slot] = hash;
  }
  g_static_keys_ready = true;
}

Value FindStaticKey(uint64_t hash) {
  if (!g_static_keys_ready) InitStaticKeys();
  const StaticKeyIndex* index = &g_static_key_index;
  // Start and step must match those in InitStaticKeys, or stored keys would be missed.
  for (uint32_t slot = static_cast<uint32_t>(hash) & (STATIC_KEY_INDEX_SLOTS - 1);;
       slot = (slot + 1) & (STATIC_KEY_INDEX_SLOTS - 1)) {
    const uint16_t entry = index->entries[slot];
    // Keys are never removed from the index, so the first empty slot proves the hash absent.
    if (entry == 0) return VALUE_NONE;
    if (index->hashes[slot] == hash) return ObjectValue(&g_static_key_cells[entry - 1]);
  }
}

}  // namespace kestro
