/* A host that falls into the interface's traps: a result slot that is
 * also the argument, built-ins of a disabled module reached as function
 * values, the zero word stored as a value or returned by a host function,
 * NUL inside a host string, values used after shutdown, and the exit
 * codes of KestroRunFile that the header promises. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "embed_check.h"
#include "kestro.h"

/* Checks edge cases of the embedding calls, mostly against one context that main creates and fills
   with small script functions called by name. main registers the Host module before it loads the
   script that uses it, and passes the context to four groups; one of them makes a second context
   with the String module disabled. It then shuts the VM down while still holding four values and a
   context handle, and checks how they are answered. RunFileCodes comes last because it starts and
   stops a VM of its own for each case. */
#define STRING_MODULE_BIT ((uint64_t)1 << 7)

static KestroValue Nothing(KestroValue* args, int32_t argc) {
  (void)args;
  (void)argc;
  /* This is the zero word, not KestroNil(). The runtime turns it into the exception with code 6
     that ZeroWord expects. */
  return 0;
}

static void ResultSlotIsTheArgument(KestroContext* ctx) {
  KestroValue v = KestroInt(41);
  KestroValue s = KestroString("an argument that lives on the heap");
  /* The argument has to be read before the result is stored, as both use v: 41 goes in and 42
     replaces it. */
  CHECK(KestroCall(ctx, "Inc", &v, 1, &v, NULL, 0) == KESTRO_OK);
  CHECK(KestroIsInt(v) && KestroAsInt(v) == 42);
  /* Overwriting s loses nothing only because Echo returns the very same value. With a function
     returning something else, the argument's word would be gone and could not be released. */
  CHECK(KestroCall(ctx, "Echo", &s, 1, &s, NULL, 0) == KESTRO_OK);
  CHECK(KestroIsString(s) && strcmp(KestroAsString(s, NULL), "an argument that lives on the heap") == 0);
  KestroReleaseValue(s); /* the result's reference; the host still owns the argument's */
  KestroReleaseValue(s);
}

/* String disabled in `locked`: every way of reaching String.ToUpper is
 * refused with ModuleDenied (25); the open context may call it. */
static void SandboxOnFunctionValues(KestroContext* open) {
  KestroOptions options = kestroOptionsDefaults;
  KestroContext* locked = NULL;
  KestroValue up, args[2], result = 0;
  char err[128];
  options.disabled_modules = STRING_MODULE_BIT;
  CHECK(KestroCreateContext(&options, &locked) == KESTRO_OK);
  CHECK(KestroLoadSourceText(locked,
                             "fn Direct(s) { return String.ToUpper(s); }\n"
                             "fn Through(f, s) { return f(s); }\n",
                             "locked.ks") == KESTRO_OK);
  /* The global holds the built-in itself, so up is String.ToUpper as a plain value, free to be
     carried into another context. */
  up = KestroGetFunction(open, "up");
  CHECK(KestroIsCallable(up));
  args[0] = KestroString("quiet");
  /* The same call works here, which shows that the refusals below depend on the calling context
     and not on the function value. */
  CHECK(KestroCall(open, "Through", (KestroValue[]){up, args[0]}, 2, &result, err, sizeof err) == KESTRO_OK);
  CHECK(strcmp(KestroAsString(result, NULL), "QUIET") == 0);
  KestroReleaseValue(result);

  CHECK(KestroCall(locked, "Direct", args, 1, &result, err, sizeof err) == KESTRO_EEXCEPTION);
  CHECK(strncmp(err, "25: ", 4) == 0);
  CHECK(KestroCallValue(locked, up, args, 1, &result, err, sizeof err) == KESTRO_EEXCEPTION);
  CHECK(strncmp(err, "25: ", 4) == 0 && KestroIsNil(result));
  /* Shifts the string to the second place to make room for the function. Both words are moved
     without a retain, so args[1] and up are released once each at the end. */
  args[1] = args[0];
  args[0] = up;
  CHECK(KestroCall(locked, "Through", args, 2, &result, err, sizeof err) == KESTRO_EEXCEPTION);
  CHECK(strncmp(err, "25: ", 4) == 0);
  /* A global of the locked context holding the built-in, called there. */
  CHECK(KestroLoadSourceText(locked, "global g_up = nil;\nfn Keep(f) { g_up = f; return 0; }\n"
                                     "fn CallKept(s) { return g_up(s); }\n", "keep.ks") == KESTRO_OK);
  /* Storing the built-in in the locked context is allowed; only calling it from there is refused. */
  CHECK(KestroCall(locked, "Keep", &up, 1, &result, NULL, 0) == KESTRO_OK);
  CHECK(KestroCall(locked, "CallKept", &args[1], 1, &result, err, sizeof err) == KESTRO_EEXCEPTION);
  CHECK(strncmp(err, "25: ", 4) == 0);
  KestroReleaseValue(args[1]);
  KestroReleaseValue(up);
  CHECK(KestroDestroyContext(locked) == KESTRO_OK);
}

static void ZeroWord(KestroContext* ctx) {
  KestroValue a = KestroArrayNew(0);
  KestroValue o = KestroObjectNew();
  KestroValue result = 0;
  char err[128];
  CHECK(KestroArrayAppend(a, KestroInt(1)) == KESTRO_OK);
  CHECK(KestroArrayAppend(a, 0) == KESTRO_EINVAL);
  CHECK(KestroArrayAppend(a, KestroInt(2)) == KESTRO_OK);
  /* The refused append left the array as it was, so the 2 landed at index 1 directly after the 1. */
  CHECK(KestroArrayLen(a) == 2 && KestroArrayGetInt(a, 1) == 2);
  /* The string is handed over even though the append is refused, so no release follows. */
  CHECK(KestroArrayAppend(KestroInt(3), KestroString("not an array")) == KESTRO_EINVAL);
  CHECK(KestroObjectSet(o, "k", 0) == KESTRO_EINVAL);
  /* A refused set does not create the key either: the length stays 0 until the valid set that
     follows. */
  CHECK(KestroObjectLen(o) == 0 && KestroIsNil(KestroObjectGet(o, "k")));
  CHECK(KestroObjectSet(o, "k", KestroInt(5)) == KESTRO_OK && KestroObjectLen(o) == 1);
  KestroReleaseValue(a);
  KestroReleaseValue(o);

  /* A host function giving the zero word: an error that names it, by a
   * direct call, as a value, and caught in the script. */
  CHECK(KestroCall(ctx, "CallNothing", NULL, 0, &result, err, sizeof err) == KESTRO_EEXCEPTION);
  CHECK(strcmp(err, "6: host function 'Host.Nothing' returned no value") == 0);
  KestroValue one = KestroInt(1);
  CHECK(KestroCall(ctx, "CallNothingWith", &one, 1, &result, err, sizeof err) == KESTRO_EEXCEPTION);
  CHECK(strcmp(err, "6: host function 'Host.Nothing' returned no value") == 0);
  CHECK(KestroCall(ctx, "CallNothingValue", NULL, 0, &result, err, sizeof err) == KESTRO_EEXCEPTION);
  CHECK(strcmp(err, "6: host function 'Host.Nothing' returned no value") == 0);
  CHECK(KestroCall(ctx, "CatchNothing", NULL, 0, &result, err, sizeof err) == KESTRO_OK);
  /* The script sees the bare message in e.Error; the "6: " prefix appears only in the text given
     to the host. */
  CHECK(KestroIsString(result) && strcmp(KestroAsString(result, NULL), "host function 'Host.Nothing' returned no value") == 0);
  KestroReleaseValue(result);
}

static void NulInHostStrings(KestroContext* ctx) {
  KestroValue part = KestroStringN("ab\0cd", 2);
  KestroValue result = 0;
  /* The literal has its NUL at index 2. A length of 2 stops before it and makes "ab", while 5
     takes it in and gives nil instead of a shortened string. */
  CHECK(KestroIsNil(KestroStringN("ab\0cd", 5)));
  CHECK(KestroIsNil(KestroStringN("\0", 1)));
  CHECK(KestroCall(ctx, "Echo", &part, 1, &result, NULL, 0) == KESTRO_OK);
  CHECK(strcmp(KestroAsString(result, NULL), "ab") == 0);
  KestroReleaseValue(result);
  KestroReleaseValue(part);
}

/* Opening with "w" empties an existing file, so each case replaces the program of the one before
   at the same path. */
static int WriteFile(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (!f) return 0;
  fputs(text, f);
  fclose(f);
  return 1;
}

/* KestroRunFile's codes, each on a fresh VM. */
static void RunFileCodes(void) {
  /* mkdtemp writes the final name over the X characters, so this must be a writable array and not
     a pointer to a literal. */
  char dir[] = "/tmp/kestro-embed-XXXXXX";
  char path[128];
  /* An exception in a global's initializer, before Main runs, gives -3. A result from Main passes
     through up to 255, 300 becomes 1, and a code thrown in Main becomes the exit code, here 9. */
  struct {
    const char* text;
    int code;
  } cases[] = {
      {"fn Fail() { throw(5, \"top level\"); }\nglobal g = Fail();\nfn Main() { return 0; }\n", -3},
      {"fn Main() { return 7; }\n", 7},
      {"fn Main() { return 255; }\n", 255},
      {"fn Main() { return 300; }\n", 1},
      {"fn Main() { throw(9, \"in Main\"); }\n", 9},
  };
  size_t i;
  CHECK(mkdtemp(dir) != NULL);
  snprintf(path, sizeof path, "%s/program.ks", dir);
  for (i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    CHECK(WriteFile(path, cases[i].text));
    CHECK(KestroInitVM(NULL) == KESTRO_OK);
    /* Compared by hand because CHECK prints only the text of its condition, which would not tell
       which case failed. */
    if (KestroRunFile(path) != cases[i].code) {
      fprintf(stderr, "case %d: expected %d\n", (int)i, cases[i].code);
      CHECK(0);
    }
    CHECK(KestroShutdownVM(0) == KESTRO_OK);
  }
  /* The file goes first, since rmdir removes only an empty directory. */
  unlink(path);
  rmdir(dir);
}

int main(void) {
  KestroContext* ctx = NULL;
  KestroModuleFunction fns[1];
  KestroValue s, a, o, fn;
  memset(fns, 0, sizeof fns);
  fns[0].name = "Nothing";
  fns[0].function = Nothing;
  /* Lets scripts call Host.Nothing with no arguments, as CallNothing does, or with two, as
     CallNothingWith does. */
  fns[0].optional = 2;
  CHECK(KestroInitVM(NULL) == KESTRO_OK);
  CHECK(KestroRegisterModule("Host", fns, 1) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &ctx) == KESTRO_OK);
  CHECK(KestroLoadSourceText(ctx,
                             "fn Inc(x) { return x + 1; }\n"
                             "fn Echo(x) { return x; }\n"
                             "fn Through(f, s) { return f(s); }\n"
                             "global up = String.ToUpper;\n"
                             "fn CallNothing() { return Host.Nothing(); }\n"
                             "fn CallNothingWith(x) { return Host.Nothing(x, 2); }\n"
                             "fn CallNothingValue() { let h = Host.Nothing; return h(); }\n"
                             "fn CatchNothing() { try { return Host.Nothing(); } catch (e) { return e.Error; } }\n",
                             "traps.ks") == KESTRO_OK);
  ResultSlotIsTheArgument(ctx);
  SandboxOnFunctionValues(ctx);
  ZeroWord(ctx);
  NulInHostStrings(ctx);

  /* Values kept past shutdown are stale: nothing reads them. */
  s = KestroString("a string well past the inline size");
  a = KestroArrayNew(4);
  o = KestroObjectNew();
  fn = KestroGetFunction(ctx, "Inc");
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  CHECK(KestroIsString(s) == 0 && KestroAsString(s, NULL) == NULL);
  CHECK(KestroIsArray(a) == 0 && KestroArrayLen(a) == 0 && KestroIsNil(KestroArrayGet(a, 0)));
  /* With no VM, writes report KESTRO_ENOVM, while the reads around them answer 0, NULL or nil. */
  CHECK(KestroArrayAppend(a, KestroInt(1)) == KESTRO_ENOVM);
  CHECK(KestroIsObject(o) == 0 && KestroObjectLen(o) == 0 && KestroIsNil(KestroObjectGet(o, "k")));
  CHECK(KestroObjectSet(o, "k", KestroInt(1)) == KESTRO_ENOVM);
  CHECK(KestroIsCallable(fn) == 0 && KestroClassName(fn) == NULL);
  /* This gives KESTRO_EINVAL, not KESTRO_ENOVM: ctx ended with the VM and is refused as a stale
     handle. */
  CHECK(KestroCallValue(ctx, fn, NULL, 0, NULL, NULL, 0) == KESTRO_EINVAL);
  /* Nil and small integers still work with no VM running. */
  CHECK(KestroIsNil(KestroNil()) && KestroAsInt(KestroInt(3)) == 3);
  KestroRetain(s);
  KestroReleaseValue(s);
  KestroReleaseValue(a);
  KestroReleaseValue(o);
  KestroReleaseValue(fn);

  RunFileCodes();
  return Finish();
}
