/*
 * kestro.h: the embedding interface of the Kestro runtime.
 *
 * Plain C (C99 and C++ both compile it). A host initialises one VM per
 * process, creates contexts, loads source or packages and calls script
 * functions. Every function returns an int status: 0 on success and one of
 * the negative KESTRO_E* codes below on failure.
 */
#ifndef KESTRO_H
#define KESTRO_H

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

KESTRO_API extern const KestroConfig kestroConfigDefaults;
KESTRO_API extern const KestroOptions kestroOptionsDefaults;

/* Installs the host log handler (null removes it). */
KESTRO_API void KestroSetLogHandler(KestroLogHandler handler, void* user);

/* A host function, called like a built-in: the arguments are borrowed (the
 * caller releases them afterwards) and the result is a new reference. */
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
 * KESTRO_EMODULETAKEN when the module name is taken (by a host or built-in
 * module) or two functions share a name; KESTRO_EMODULEHASH when the low 32
 * bits of the module name's hash, or of two function names' hashes, are
 * equal. */
KESTRO_API int KestroRegisterModule(const char* name, const KestroModuleFunction* fns, int count);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_H */
