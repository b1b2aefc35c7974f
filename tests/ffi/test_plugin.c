/*
 * A native plug-in for the Ffi tests, built three times: with the ABI
 * export (the default), without it (KESTRO_TEST_NO_ABI) and claiming ABI 3
 * (KESTRO_TEST_ABI3). Its functions make every kind of result record,
 * echo their arguments, report what arrived, and call back into scripts.
 * Everything it hands over is malloc'd as the ownership rules say (ASan
 * builds catch a buffer freed twice or never); make_tracked_string and
 * last_text let tests tell adoption from copying.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ffi_object.h"

#define EXPORT KESTRO_PLUGIN_EXPORT

#if defined(KESTRO_TEST_ABI3)
EXPORT uint32_t kestro_abi_version(void) { return 3; }
#elif !defined(KESTRO_TEST_NO_ABI)
KESTRO_PLUGIN_ABI()
#endif

EXPORT uint32_t kestro_version(void) { return 7; }

static FfiCallbackDispatcher g_dispatch = 0;

EXPORT void kestro_set_callback(FfiCallbackDispatcher dispatcher) { g_dispatch = dispatcher; }

static void* Alloc(size_t n) { return malloc(n ? n : 1); }

static FfiValue Int(int64_t n) {
  FfiValue v;
  memset(&v, 0, sizeof v);
  v.kind = KESTRO_FFI_INT;
  v.as.int_value = n;
  return v;
}

static FfiValue Float(double d) {
  FfiValue v;
  memset(&v, 0, sizeof v);
  v.kind = KESTRO_FFI_FLOAT;
  v.as.float_value = d;
  return v;
}

static FfiValue Nil(void) {
  FfiValue v;
  memset(&v, 0, sizeof v);
  return v;
}

static char* Text(const char* s) {
  char* t = (char*)Alloc(strlen(s) + 1);
  strcpy(t, s);
  return t;
}

static FfiValue String(const char* s) {
  FfiValue v = Nil();
  v.kind = KESTRO_FFI_STRING;
  v.as.string.text = Text(s);
  v.as.string.length = (uint32_t)strlen(s);
  return v;
}

static int64_t IntArg(FfiValue* args, int32_t argc, int32_t i) {
  return i < argc && args[i].kind == KESTRO_FFI_INT ? args[i].as.int_value : 0;
}

EXPORT FfiValue add(FfiValue* args, int32_t argc) { return Int(IntArg(args, argc, 0) + IntArg(args, argc, 1)); }

EXPORT FfiValue arg_count(FfiValue* args, int32_t argc) {
  (void)args;
  return Int(argc);
}

/* The first argument handed back as it came (a lent record). */
EXPORT FfiValue echo(FfiValue* args, int32_t argc) { return argc > 0 ? args[0] : Nil(); }

/* "kind:flags:length" of a string argument, as a new string. */
EXPORT FfiValue describe(FfiValue* args, int32_t argc) {
  char text[96];
  if (argc < 1) return Nil();
  if (args[0].kind == KESTRO_FFI_STRING) {
    snprintf(text, sizeof text, "%u:%u:%u", args[0].kind, args[0].flags, args[0].as.string.length);
  } else if (args[0].kind == KESTRO_FFI_BYTES) {
    snprintf(text, sizeof text, "%u:%u:%u:%u", args[0].kind, args[0].flags, args[0].as.bytes.element_size,
             args[0].as.bytes.count);
  } else {
    snprintf(text, sizeof text, "%u:%u", args[0].kind, args[0].flags);
  }
  return String(text);
}

/* A string of n 'a's: mode 0 exact length, 1 length field 0, 2 borrowed
 * static text, 3 a buffer larger than the text with no NUL after it. */
EXPORT FfiValue make_string(FfiValue* args, int32_t argc) {
  static char fixed[] = "static borrowed text";
  const int64_t n = IntArg(args, argc, 0);
  const int64_t mode = IntArg(args, argc, 1);
  FfiValue v = Nil();
  v.kind = KESTRO_FFI_STRING;
  if (mode == 2) {
    v.flags = KESTRO_FFI_BORROWED;
    v.as.string.text = fixed;
    v.as.string.length = 0;
    return v;
  }
  char* t = (char*)Alloc((size_t)n + (mode == 3 ? 64 : 1));
  memset(t, 'a', (size_t)n + (mode == 3 ? 64 : 1));
  if (mode != 3) t[n] = 0;
  v.as.string.text = t;
  v.as.string.length = mode == 1 ? 0 : (uint32_t)n;
  return v;
}

/* make_string, remembering the text pointer it handed over; last_text
 * gives it back as a pointer value, to see whether the runtime adopted it. */
static void* g_last_text = 0;
EXPORT FfiValue make_tracked_string(FfiValue* args, int32_t argc) {
  FfiValue v = make_string(args, argc);
  g_last_text = v.as.string.text;
  return v;
}
EXPORT FfiValue last_text(FfiValue* args, int32_t argc) {
  (void)args;
  (void)argc;
  FfiValue v = Nil();
  v.kind = KESTRO_FFI_POINTER;
  v.as.pointer.address = g_last_text;
  return v;
}

/* Arrays: mode 0 n ints, 1 three floats and an int, 2 n {x, y} objects,
 * 3 a count of 10,000,001 over a one-item array, 4 an empty array. */
EXPORT FfiValue make_array(FfiValue* args, int32_t argc) {
  const int64_t mode = IntArg(args, argc, 0);
  const int64_t n = IntArg(args, argc, 1);
  FfiValue v = Nil();
  v.kind = KESTRO_FFI_ARRAY;
  if (mode == 3) {
    v.as.array.items = (FfiValue*)Alloc(sizeof(FfiValue));
    v.as.array.items[0] = Int(1);
    v.as.array.count = 10000001u;
    return v;
  }
  if (mode == 4) return v;
  const int64_t count = mode == 1 ? 4 : n;
  FfiValue* items = (FfiValue*)Alloc(sizeof(FfiValue) * (size_t)count);
  for (int64_t i = 0; i < count; i++) {
    if (mode == 0) {
      items[i] = Int(i * 10);
    } else if (mode == 1) {
      items[i] = i < 3 ? Float((double)i + 0.5) : Int(9);
    } else {
      FfiObjectEntry* e = (FfiObjectEntry*)Alloc(2 * sizeof(FfiObjectEntry));
      e[0].key = Text("x");
      e[0].value = Int(i);
      e[1].key = Text("y");
      e[1].value = Int(2 * i);
      items[i] = Nil();
      items[i].kind = KESTRO_FFI_OBJECT;
      items[i].as.object.entries = e;
      items[i].as.object.count = 2;
    }
  }
  v.as.array.items = items;
  v.as.array.count = (uint32_t)count;
  return v;
}

/* A table of 2 columns ("id", "name") and 3 rows. */
EXPORT FfiValue make_table(FfiValue* args, int32_t argc) {
  (void)args;
  (void)argc;
  static const char* names[] = {"ann", "bob", "cy"};
  FfiValue v = Nil();
  v.kind = KESTRO_FFI_TABLE;
  char** columns = (char**)Alloc(2 * sizeof(char*));
  columns[0] = Text("id");
  columns[1] = Text("name");
  FfiValue* cells = (FfiValue*)Alloc(6 * sizeof(FfiValue));
  for (int r = 0; r < 3; r++) {
    cells[r * 2] = Int(r + 1);
    cells[r * 2 + 1] = String(names[r]);
  }
  v.as.table.columns = columns;
  v.as.table.cells = cells;
  v.as.table.column_count = 2;
  v.as.table.row_count = 3;
  return v;
}

/* An object with a repeated key and a null key. */
EXPORT FfiValue make_object(FfiValue* args, int32_t argc) {
  (void)args;
  (void)argc;
  FfiValue v = Nil();
  FfiObjectEntry* e = (FfiObjectEntry*)Alloc(3 * sizeof(FfiObjectEntry));
  e[0].key = Text("k");
  e[0].value = Int(1);
  e[1].key = 0;
  e[1].value = String("empty key");
  e[2].key = Text("k");
  e[2].value = Int(2);
  v.kind = KESTRO_FFI_OBJECT;
  v.as.object.entries = e;
  v.as.object.count = 3;
  return v;
}

/* Bytes: mode 0 borrowed over the data of block argument 1, 1 borrowed over
 * static bytes, 2 owned malloc'd bytes, 3 element size 0, 4 a size of 2^31. */
EXPORT FfiValue make_bytes(FfiValue* args, int32_t argc) {
  static uint8_t fixed[4] = {1, 2, 3, 4};
  const int64_t mode = IntArg(args, argc, 0);
  FfiValue v = Nil();
  v.kind = KESTRO_FFI_BYTES;
  v.as.bytes.element_size = 1;
  if (mode == 0 && argc > 1 && args[1].kind == KESTRO_FFI_BYTES) {
    v = args[1];
  } else if (mode == 1) {
    v.flags = KESTRO_FFI_BORROWED;
    v.as.bytes.data = fixed;
    v.as.bytes.count = 4;
  } else if (mode == 2 || mode == 3) {
    uint8_t* data = (uint8_t*)Alloc(4);
    memcpy(data, fixed, 4);
    v.as.bytes.data = data;
    v.as.bytes.count = 4;
    if (mode == 3) v.as.bytes.element_size = 0;
  } else if (mode == 4) {
    v.as.bytes.data = Alloc(8);
    v.as.bytes.element_size = 128;
    v.as.bytes.count = 1u << 24;
  }
  return v;
}

EXPORT FfiValue make_misc(FfiValue* args, int32_t argc) {
  const int64_t mode = IntArg(args, argc, 0);
  FfiValue v = Nil();
  switch (mode) {
    case 0: v.kind = KESTRO_FFI_CHAR; v.as.char_value = 0x263A; break;
    case 1: v.kind = KESTRO_FFI_BOOL; v.as.bool_value = 5; break;
    case 2: v.kind = KESTRO_FFI_FUNCTION; v.as.function = (void*)add; break;
    case 3: v.kind = KESTRO_FFI_POINTER; v.as.pointer.address = (void*)0x1234; v.as.pointer.size = 16; break;
    case 4: v.kind = 99; break;
    case 5: v = Int(INT64_MAX); break;
    default: break;
  }
  return v;
}

/* How many array levels the argument has (innermost non-array: its kind
 * times 1000 is added). */
EXPORT FfiValue depth_of(FfiValue* args, int32_t argc) {
  if (argc < 1) return Nil();
  const FfiValue* v = &args[0];
  int64_t depth = 0;
  while (v->kind == KESTRO_FFI_ARRAY && v->as.array.count > 0) {
    depth++;
    v = &v->as.array.items[0];
  }
  return Int(depth + 1000 * (int64_t)v->kind);
}

/* Calls the callback named by argument 0 with the remaining arguments
 * (copies of ints and strings; the callback owns them). */
EXPORT FfiValue call_back(FfiValue* args, int32_t argc) {
  if (!g_dispatch || argc < 1 || args[0].kind != KESTRO_FFI_STRING) return Nil();
  FfiValue rest[24];
  int32_t n = 0;
  for (int32_t i = 1; i < argc && n < 24; i++) {
    if (args[i].kind == KESTRO_FFI_STRING) {
      rest[n++] = String(args[i].as.string.text);
    } else {
      rest[n++] = args[i];  /* scalars; containers stay lent */
    }
  }
  return g_dispatch(args[0].as.string.text, rest, n);
}

/* Calls the callback "cb" with twenty ints 1..20. */
EXPORT FfiValue call_back_twenty(FfiValue* args, int32_t argc) {
  (void)args;
  (void)argc;
  if (!g_dispatch) return Nil();
  FfiValue rest[20];
  for (int i = 0; i < 20; i++) rest[i] = Int(i + 1);
  return g_dispatch("cb", rest, 20);
}
