/*
 * kestro.h: the embedding interface of the Kestro runtime.
 *
 * Plain C (C99 and C++ both compile it). A host initialises one VM per
 * process, creates contexts, loads source and calls script functions, and
 * builds and reads values. Functions that can fail return an int status: 0
 * (KESTRO_OK) on success and one of the negative KESTRO_E* codes below on
 * failure. Everything runs on the thread that owns the VM.
 */
#ifndef KESTRO_H
#define KESTRO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KESTRO_BUILDING_LIBRARY)
#define KESTRO_API __attribute__((visibility("default")))
#else
#define KESTRO_API
#endif

/* A script value: small ints, bools and chars inline, else a heap cell. */
typedef uint64_t KestroValue;

/* Status codes. */
#define KESTRO_OK 0
#define KESTRO_ENOVM (-1)           /* VM not initialised, or no call fiber */
#define KESTRO_ENOTCALLABLE (-2)    /* value not callable */
#define KESTRO_EINVAL (-3)          /* invalid argument */
#define KESTRO_EEXCEPTION (-4)      /* the script raised an exception */
#define KESTRO_EINCOMPLETE (-5)     /* the script did not run to its end */
#define KESTRO_ELIMIT (-10)         /* a limit out of range, or no memory */
#define KESTRO_ELOAD (-11)          /* load, compile or link failure */
#define KESTRO_ENOTFOUND (-12)      /* function not found */
#define KESTRO_EMODULETAKEN (-13)   /* module name already taken */
#define KESTRO_EMODULEHASH (-14)    /* module name hash collides */
#define KESTRO_ERUNNING (-15)       /* context is running */
#define KESTRO_EINTERRUPTED (-16)   /* call interrupted by KestroInterrupt */

/* VM configuration; all zero means every default. Switches take 0 (default),
 * 1 (on) or -1 (off). */
typedef struct KestroConfig {
  uint32_t signal_handlers;
  uint32_t io_pool;
  uint32_t jit;
  uint32_t optimize;
  uint32_t debug_names;
  uint32_t plugin_pins;
  uint32_t require_signed;
  uint32_t verbose;
  uint32_t color;
  uint32_t stack_slots;   /* 64..65535 value-stack slots per fiber; 0: 4096 */
  uint16_t fifo_slots;    /* deferred-release ring, power of two 8..1024; 0: 1024 */
  uint16_t max_slabs;     /* heap slab limit; 0: 1024 */
  uint16_t max_fibers;    /* ready-queue capacity, power of two 2..1024; 0: 256 */
  uint16_t max_frames;    /* call frames per fiber 8..1024; 0: 64 */
  uint32_t io_threads;    /* 0..16 I/O worker threads; 0: automatic */
  uint32_t grant_permissions;
  uint32_t revoke_permissions;
  uint64_t disabled_modules;
  const char* library_path; /* ';'-separated module directories */
} KestroConfig;

/* Per-context options; all zero means the VM's values. */
typedef struct KestroOptions {
  uint32_t grant_permissions;
  uint32_t revoke_permissions;
  uint64_t disabled_modules;
  uint32_t stack_slots;
  uint32_t max_frames;
  int32_t quantum;
} KestroOptions;

/* The handle of one execution context. */
typedef struct KestroContext KestroContext;

/* Receives every log line that passes the level gates, without its
 * trailing line breaks, in place of the standard error stream. */
typedef void (*KestroLogHandler)(int level, const char* message, void* user);

/* Called by VM.NotifyHost with its code and value (borrowed). */
typedef void (*KestroNotifyHandler)(int code, KestroValue value, void* user);

KESTRO_API extern const KestroConfig kestroConfigDefaults;
KESTRO_API extern const KestroOptions kestroOptionsDefaults;

/* Installs the host log handler (null removes it). */
KESTRO_API void KestroSetLogHandler(KestroLogHandler handler, void* user);

/* ---- VM life cycle ------------------------------------------------------
 * KestroInitVM creates and starts the VM (config null: every default); a VM
 * that exists already is shut down first, with every context. It returns
 * KESTRO_ELIMIT for a refused configuration or no memory.
 * KestroShutdownVM destroys every context and the VM; harmless without one.
 * Neither may run from a callback of the library (a host function, the log
 * handler, the notify handler), nor while the other or
 * KestroDestroyContext runs: there both return KESTRO_ERUNNING and change
 * nothing. After shutdown every value the host still holds is stale: the
 * value functions answer it as a value of no kind and retain, release and
 * the updates do nothing. */
KESTRO_API int KestroInitVM(const KestroConfig* config);
KESTRO_API int KestroShutdownVM(int exit_code);
KESTRO_API void KestroSetNotifyHandler(KestroNotifyHandler handler, void* user);
/* Borrows the argument vector (at most 128 are kept; none for null). */
KESTRO_API void KestroSetArgs(int argc, char** argv);

/* ---- Contexts -----------------------------------------------------------
 * A context is a namespace below the VM's root with its own permissions,
 * disabled modules and limits. A handle is an opaque word, not an
 * address: once its context is destroyed (or its VM shut down) it never
 * names a context again, and every function taking one refuses it
 * (KESTRO_EINVAL, or its result for an unknown context). KestroCreateContext
 * gives KESTRO_ERUNNING from a callback made while a VM or context is
 * being started or torn down. KestroDestroyContext returns KESTRO_ERUNNING
 * while the context is busy: code of it runs or is paused below the caller
 * (on any fiber, including a load or call through it that made the
 * callback), or another destruction, start or shutdown is under way.
 * Function values taken from a context stay callable after it is
 * destroyed; the context's globals are gone by then, so code that reads
 * them finds nothing. */
KESTRO_API int KestroCreateContext(const KestroOptions* options, KestroContext** out);
KESTRO_API int KestroDestroyContext(KestroContext* context);

/* ---- Loading and running ------------------------------------------------
 * The loaders compile (or, for a .ksc package, read and verify) and run a
 * top level in the context: KESTRO_ELOAD for a read, compile, verification
 * or link failure, KESTRO_EEXCEPTION when it raised, KESTRO_EINCOMPLETE
 * when it did not finish. KestroRunFile reads a path ending in ".ksc" as a
 * package and any other as source.
 * KestroRunFile runs the program's top level, then its Main until no work
 * is left, and returns the exit code: Main's result as it is when it is
 * 0..255 (any other result gives 1, with a warning naming it); when Main
 * or other work ended with an unhandled exception, that exception's exit
 * status (its code when 1..255, else 6), never 0. A top level that raises
 * (the exception is reported) gives -3 and Main does not run; a program
 * without Main gives -1 and one that fails to link -2 (both are also
 * KESTRO_ENOVM and KESTRO_ENOTCALLABLE, but mean these here). From a
 * callback of the library it gives KESTRO_ERUNNING. */
KESTRO_API int KestroLoadSource(KestroContext* context, const char* path);
KESTRO_API int KestroLoadSourceText(KestroContext* context, const char* text, const char* name);
KESTRO_API int KestroLoadBytecode(KestroContext* context, const char* path);
KESTRO_API int KestroRunFile(const char* path);
/* One non-blocking scheduler turn, then ready fibers one slice each (only
 * the context's, when one is given; at most `maximum` when 1 or more).
 * Returns the number of slices run. */
KESTRO_API int KestroPump(KestroContext* context, int maximum);
KESTRO_API void KestroRunToCompletion(void);
KESTRO_API int KestroHasWork(KestroContext* context);
KESTRO_API void KestroInterrupt(KestroContext* context);

/* ---- Functions and calls ------------------------------------------------
 * Calls take at most 16 arguments (borrowed). The arguments are read
 * before *result is set to nil, so the result slot may be one of them. On
 * success *result (when given) is a new reference. When the script
 * raised, err receives "CODE: message" (cut to err_size). A built-in of a
 * module the context disables is refused however it is reached (by name,
 * as a function value, through KestroCallValue). */
KESTRO_API int KestroHasFunction(KestroContext* context, const char* name);
KESTRO_API KestroValue KestroGetFunction(KestroContext* context, const char* name);
KESTRO_API int KestroCall(KestroContext* context, const char* name, const KestroValue* args, int argc,
                          KestroValue* result, char* err, size_t err_size);
KESTRO_API int KestroCallValue(KestroContext* context, KestroValue fn, const KestroValue* args, int argc,
                               KestroValue* result, char* err, size_t err_size);

/* ---- Values -------------------------------------------------------------
 * Constructors return a new reference. The value word 0 is never a value:
 * queries answer it as a value of no kind and updates refuse it. Texts
 * returned are borrowed. Strings cannot hold NUL: KestroStringN of bytes
 * with one gives nil. */
KESTRO_API KestroValue KestroNil(void);
KESTRO_API KestroValue KestroBool(int b);
KESTRO_API KestroValue KestroInt(int64_t n);
KESTRO_API KestroValue KestroFloat(double d);
KESTRO_API KestroValue KestroStringN(const char* bytes, size_t len);
KESTRO_API KestroValue KestroString(const char* text);
KESTRO_API int KestroIsNil(KestroValue v);
KESTRO_API int KestroIsBool(KestroValue v);
KESTRO_API int KestroIsInt(KestroValue v);
KESTRO_API int KestroIsFloat(KestroValue v);
KESTRO_API int KestroIsString(KestroValue v);
KESTRO_API int KestroIsArray(KestroValue v);
KESTRO_API int KestroIsObject(KestroValue v);
KESTRO_API int KestroIsInstance(KestroValue v);
KESTRO_API int KestroIsCallable(KestroValue v);
KESTRO_API const char* KestroClassName(KestroValue v);
KESTRO_API int64_t KestroAsInt(KestroValue v);
KESTRO_API double KestroAsFloat(KestroValue v);
KESTRO_API int KestroAsBool(KestroValue v);
KESTRO_API const char* KestroAsString(KestroValue v, size_t* len);
KESTRO_API void* KestroBlockData(KestroValue v, size_t* size);

/* Arrays. KestroArrayGet returns a new reference; KestroArrayAppend takes
 * the caller's reference to the value in every case (a value it cannot
 * store is released) and returns 0, KESTRO_EINVAL when nothing was stored
 * (not an array, the value 0, a typed array refusing it, no room) or
 * KESTRO_ENOVM without a VM. */
KESTRO_API KestroValue KestroArrayNew(int capacity);
KESTRO_API int KestroArrayLen(KestroValue array);
KESTRO_API KestroValue KestroArrayGet(KestroValue array, int index);
KESTRO_API int64_t KestroArrayGetInt(KestroValue array, int index);
KESTRO_API double KestroArrayGetFloat(KestroValue array, int index);
KESTRO_API int KestroArrayAppend(KestroValue array, KestroValue value);

/* Objects, instances and classes. KestroObjectGet and KestroObjectNext
 * give borrowed values; KestroObjectSet takes the caller's reference to
 * the value in every case and returns 0, KESTRO_EINVAL when nothing was
 * stored (another kind of target, a null name, the value 0), KESTRO_ELIMIT
 * when the key cannot be made, or KESTRO_ENOVM without a VM. */
KESTRO_API KestroValue KestroObjectNew(void);
KESTRO_API int KestroObjectLen(KestroValue object);
KESTRO_API KestroValue KestroObjectGet(KestroValue object, const char* name);
KESTRO_API int KestroObjectSet(KestroValue object, const char* name, KestroValue value);
/* Iterates with a cursor the host keeps (start at 0): 1 and the next
 * member, or 0 at the end. */
KESTRO_API int KestroObjectNext(KestroValue object, int* cursor, const char** key, size_t* key_len,
                                KestroValue* out);

/* Reference counting. */
KESTRO_API void KestroRetain(KestroValue v);
KESTRO_API void KestroReleaseValue(KestroValue v);

/* A host function, called like a built-in: the arguments are borrowed (the
 * caller releases them afterwards) and the result is a new reference. It
 * must return a value (KestroNil() for none): the word 0 raises a
 * RuntimeError naming the function. */
typedef KestroValue (*KestroBuiltinFn)(KestroValue* args, int32_t argc);

/* The host's descriptor of one function of a host module. A type word of 0
 * means any type. Of the flags only 0x80 and 0x200 (JIT hints) are kept. */
typedef struct KestroModuleFunction {
  const char* name;          /* non-empty */
  KestroBuiltinFn function;
  uint32_t result_type;
  uint32_t arg_types[6];
  uint8_t required;          /* at most 6 */
  uint8_t optional;          /* required + optional at most 6 */
  uint32_t flags;
} KestroModuleFunction;

/* Registers a host module of 1..255 functions. KESTRO_EINVAL for a bad
 * name, table, count or descriptor; KESTRO_ENOVM before KestroInitVM;
 * KESTRO_ERUNNING from a callback made while the VM or a context is
 * started or torn down; KESTRO_EMODULETAKEN when the module name is taken
 * (by a host or built-in module) or two functions share a name;
 * KESTRO_EMODULEHASH when the low 32 bits of the module name's hash, or of
 * two function names' hashes, are equal. */
KESTRO_API int KestroRegisterModule(const char* name, const KestroModuleFunction* fns, int count);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_H */
