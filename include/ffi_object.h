/*
 * ffi_object.h: the interface between the Kestro runtime and native
 * plug-ins (shared libraries loaded with Ffi.Load).
 *
 * Plain C (C99 and C++ both compile it). A plug-in includes this header,
 * writes KESTRO_PLUGIN_ABI() once at file scope, and exports functions of
 * the form FfiPluginFunction. Values cross the boundary as 32-byte
 * FfiValue records.
 *
 * Ownership of the memory a record points to. Everything that changes hands
 * is allocated and freed with the C library's malloc and free.
 *
 *   Arguments the runtime passes to a plug-in function are lent: the
 *   plug-in reads them during the call, frees none of their parts and keeps
 *   no pointer into them afterwards. The runtime frees them once the call
 *   has returned. A plug-in may hand such a record (or any buffer of it)
 *   back as its result: the runtime then copies what it needs and frees
 *   nothing of it.
 *
 *   A result record a plug-in returns, and the argument records it passes
 *   to the callback dispatcher, pass to the runtime by these rules:
 *     string (4)    the text, unless the borrowed flag is set;
 *     object (5)    the entries array always; the key texts unless the
 *                   object record is borrowed;
 *     array (6)     the items array always;
 *     bytes (8)     the data unless borrowed (the runtime adopts it as the
 *                   data of a new block);
 *     table (10)    the columns array, the column name texts and the cells
 *                   array always;
 *     nested values (in objects, arrays and tables) by their own kind and
 *                   borrowed flag;
 *     char, float, int, bool, function, pointer: nothing (the addresses of
 *                   functions and pointers are never freed).
 *
 *   The result of a callback (what the dispatcher returns) belongs to the
 *   plug-in by the same rules: its strings and keys are fresh copies.
 *
 * Callbacks: a plug-in that exports kestro_set_callback receives the
 * runtime's dispatcher when a script registers a callback for it; during a
 * call from the runtime it may call the dispatcher with a callback name to
 * run the script function registered under that name. Plug-in functions
 * run by Ffi.CallAsync run on a worker thread and must not call back (the
 * dispatcher refuses). A callback that raises an exception unwinds the
 * plug-in's frames back to the runtime without running its clean-up code.
 */
#ifndef KESTRO_FFI_OBJECT_H
#define KESTRO_FFI_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The plug-in ABI this header describes. */
#define KESTRO_FFI_ABI_VERSION 2u

/* Record kinds. Kinds above 11 read as nil. */
typedef enum FfiValueKind {
  KESTRO_FFI_NIL = 0,
  KESTRO_FFI_CHAR = 1,     /* u32 code point */
  KESTRO_FFI_FLOAT = 2,    /* double */
  KESTRO_FFI_INT = 3,      /* int64 */
  KESTRO_FFI_STRING = 4,   /* text, u32 length (0: NUL-terminated, measured) */
  KESTRO_FFI_OBJECT = 5,   /* entries, u32 count */
  KESTRO_FFI_ARRAY = 6,    /* items, u32 count */
  KESTRO_FFI_BOOL = 7,     /* u64, non-zero is true */
  KESTRO_FFI_BYTES = 8,    /* data, u8 element size, u32 element count */
  KESTRO_FFI_FUNCTION = 9, /* address of a FfiPluginFunction */
  KESTRO_FFI_TABLE = 10,   /* column names, cells (row-major), u32 columns, u32 rows */
  KESTRO_FFI_POINTER = 11  /* address, u32 size in bytes */
} FfiValueKind;

/* flags bit 0: the receiver must not free the parts the rules above name. */
#define KESTRO_FFI_BORROWED 1u

struct FfiObjectEntry;

/* The 32-byte value record. Bytes a kind does not use carry no meaning. */
typedef struct FfiValue {
  uint32_t kind;
  uint32_t flags;
  union {
    uint32_t char_value;
    double float_value;
    int64_t int_value;
    uint64_t bool_value;
    struct {
      char* text;
      uint32_t length;
    } string;
    struct {
      struct FfiObjectEntry* entries;
      uint32_t count;
    } object;
    struct {
      struct FfiValue* items;
      uint32_t count;
    } array;
    struct {
      void* data;
      uint8_t element_size;
      uint8_t pad[3];
      uint32_t count;
    } bytes;
    void* function;
    struct {
      char** columns;
      struct FfiValue* cells; /* row r, column c at r * column_count + c */
      uint32_t column_count;
      uint32_t row_count;
    } table;
    struct {
      void* address;
      uint32_t size;
    } pointer;
  } as;
} FfiValue;

/* One object entry: a NUL-terminated key (null reads as "") and a value. */
typedef struct FfiObjectEntry {
  char* key;
  FfiValue value;
} FfiObjectEntry;

/* Every plug-in function the runtime calls. */
typedef FfiValue (*FfiPluginFunction)(FfiValue* args, int32_t argc);
/* The runtime's callback dispatcher: runs the script function registered
 * under the name with the argument records (which it takes over). */
typedef FfiValue (*FfiCallbackDispatcher)(const char* name, FfiValue* args, int32_t argc);
/* The optional export through which a plug-in receives the dispatcher. */
typedef void (*FfiSetCallbackFunction)(FfiCallbackDispatcher dispatcher);

#if defined(__cplusplus)
#define KESTRO_FFI_ASSERT(condition, message) static_assert(condition, message)
#else
#define KESTRO_FFI_ASSERT(condition, message) _Static_assert(condition, message)
#endif

KESTRO_FFI_ASSERT(sizeof(FfiValue) == 32, "FfiValue is 32 bytes");
KESTRO_FFI_ASSERT(offsetof(FfiValue, kind) == 0, "kind at 0");
KESTRO_FFI_ASSERT(offsetof(FfiValue, flags) == 4, "flags at 4");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.char_value) == 8, "code point at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.float_value) == 8, "double at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.int_value) == 8, "int64 at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.bool_value) == 8, "bool at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.string.text) == 8, "text at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.string.length) == 16, "text length at 16");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.object.entries) == 8, "entries at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.object.count) == 16, "entry count at 16");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.array.items) == 8, "items at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.array.count) == 16, "item count at 16");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.bytes.data) == 8, "data at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.bytes.element_size) == 16, "element size at 16");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.bytes.count) == 20, "element count at 20");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.function) == 8, "function address at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.table.columns) == 8, "column names at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.table.cells) == 16, "cells at 16");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.table.column_count) == 24, "column count at 24");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.table.row_count) == 28, "row count at 28");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.pointer.address) == 8, "address at 8");
KESTRO_FFI_ASSERT(offsetof(FfiValue, as.pointer.size) == 16, "pointer size at 16");
KESTRO_FFI_ASSERT(sizeof(FfiObjectEntry) == 40, "FfiObjectEntry is 40 bytes");
KESTRO_FFI_ASSERT(offsetof(FfiObjectEntry, key) == 0, "key at 0");
KESTRO_FFI_ASSERT(offsetof(FfiObjectEntry, value) == 8, "value at 8");

#undef KESTRO_FFI_ASSERT

#if defined(__GNUC__)
#define KESTRO_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define KESTRO_PLUGIN_EXPORT
#endif

/* Defines kestro_abi_version, through which the runtime checks that the
 * plug-in speaks its ABI. Write it once, at file scope, in C or C++. */
#ifdef __cplusplus
#define KESTRO_PLUGIN_ABI() \
  extern "C" KESTRO_PLUGIN_EXPORT uint32_t kestro_abi_version(void) { return KESTRO_FFI_ABI_VERSION; }
#else
#define KESTRO_PLUGIN_ABI() \
  KESTRO_PLUGIN_EXPORT uint32_t kestro_abi_version(void) { return KESTRO_FFI_ABI_VERSION; }
#endif

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_FFI_OBJECT_H */
