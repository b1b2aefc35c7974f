/* The embedding interface driven from plain C, as a host program would:
 * values, arrays and objects with their ownership rules (a wrong count
 * shows up under AddressSanitizer as a use of freed text, or under
 * LeakSanitizer as a leak), contexts, and the VM life cycle. Exits 0 when
 * every check holds. */
#include <string.h>

#include "embed_check.h"
#include "kestro.h"

/* Runs groups of checks on values, arrays, objects, contexts and script calls against a live VM.
   main installs OnLog first, runs RefusedConfig while no VM exists, then starts a VM for the five
   groups and a second one that repeats Values. The groups pass no values to each other. What links
   them is error_lines, the count of level 0 log messages: RefusedConfig expects exactly 1 and sets
   it back to 0, so that main can demand 0 at the end. */
static int error_lines = 0;

static void OnLog(int level, const char* message, void* user) {
  (void)user;
  if (level == 0) {
    error_lines++;
    fprintf(stderr, "logged error: %s\n", message);
  }
}

static void Values(void) {
  KestroValue s = KestroString("a string well past the inline size");
  KestroValue copy = s;
  size_t len = 0;
  CHECK(KestroIsString(s));
  CHECK(strcmp(KestroAsString(s, &len), "a string well past the inline size") == 0);
  CHECK(len == 34);
  /* The assignment to copy duplicated only the word, not a reference. Retain gives copy a count of
     its own, so the text stays readable after s is released. */
  KestroRetain(copy);
  KestroReleaseValue(s);
  CHECK(strcmp(KestroAsString(copy, NULL), "a string well past the inline size") == 0);
  KestroReleaseValue(copy);

  CHECK(KestroIsNil(KestroNil()));
  CHECK(KestroAsBool(KestroBool(1)) == 1);
  /* No conversion between kinds here: the int 1 does not read as true, and further down the string
     "12" reads as 0, not 12. */
  CHECK(KestroAsBool(KestroInt(1)) == 0);
  CHECK(KestroAsInt(KestroInt(-5)) == -5);
  {
    KestroValue big = KestroInt(INT64_MIN);
    KestroValue f = KestroFloat(0.5);
    CHECK(KestroIsInt(big) && KestroAsInt(big) == INT64_MIN);
    CHECK(KestroIsFloat(f) && KestroAsFloat(f) == 0.5);
    KestroReleaseValue(big);
    KestroReleaseValue(f);
  }
  {
    KestroValue s2 = KestroString("12");
    CHECK(KestroAsFloat(s2) == 0.0);
    CHECK(KestroAsInt(s2) == 0);
    KestroReleaseValue(s2);
  }
  /* The readers accept the word 0 as well and answer it with 0 or nil. */
  CHECK(KestroIsArray(0) == 0 && KestroIsCallable(0) == 0 && KestroArrayLen(0) == 0);
  CHECK(KestroIsNil(KestroArrayGet(0, 0)));
}

static void Arrays(void) {
  KestroValue a = KestroArrayNew(2);
  KestroValue item;
  int i;
  /* Twenty appends go well past the 2 given to KestroArrayNew, so that number is no upper limit.
     Append takes over the string's reference, which is why the loop releases nothing. */
  for (i = 0; i < 20; i++) {
    char text[64];
    snprintf(text, sizeof text, "array item number %d, long enough", i);
    KestroArrayAppend(a, KestroString(text));
  }
  KestroArrayAppend(a, KestroInt(7));
  CHECK(KestroArrayLen(a) == 21);
  /* The strings fill indexes 0 to 19, so the 7 sits at 20. Index 21 is one past the end and reads
     as 0. */
  CHECK(KestroArrayGetInt(a, 20) == 7);
  CHECK(KestroArrayGetInt(a, 21) == 0);
  item = KestroArrayGet(a, 3);
  KestroReleaseValue(a); /* the item outlives the array: Get gave a reference */
  CHECK(strcmp(KestroAsString(item, NULL), "array item number 3, long enough") == 0);
  KestroReleaseValue(item);
  KestroArrayAppend(0, KestroString("released, since there is no array"));
}

static void Objects(void) {
  KestroValue o = KestroObjectNew();
  KestroValue inner = KestroArrayNew(0);
  int cursor = 0, n = 0;
  const char* key = NULL;
  size_t key_len = 0;
  KestroValue out = 0;
  KestroArrayAppend(inner, KestroString("inside an array inside an object"));
  /* The object takes over inner, so releasing o at the end also lets go of the array and the
     string in it. */
  KestroObjectSet(o, "list", inner);
  KestroObjectSet(o, "title", KestroString("an object member string"));
  KestroObjectSet(o, "title", KestroString("a replacement member string"));
  CHECK(KestroObjectLen(o) == 2);
  /* Unlike KestroArrayGet, KestroObjectGet only lends the member, so its result is used in place
     and not released. */
  CHECK(strcmp(KestroAsString(KestroObjectGet(o, "title"), NULL), "a replacement member string") == 0);
  CHECK(KestroArrayLen(KestroObjectGet(o, "list")) == 1);
  CHECK(KestroIsNil(KestroObjectGet(o, "absent")));
  /* The cursor must start at 0. The call that finds no further member returns 0 and also clears
     key and out, which the check after the loop relies on. */
  while (KestroObjectNext(o, &cursor, &key, &key_len, &out)) {
    CHECK(key != NULL && strlen(key) == key_len);
    n++;
  }
  CHECK(n == 2);
  CHECK(key == NULL && KestroIsNil(out));
  KestroReleaseValue(o);
  KestroObjectSet(KestroInt(1), "x", KestroString("released, since ints take no members"));
}

static void Contexts(void) {
  KestroContext* ctx = NULL;
  KestroOptions options = kestroOptionsDefaults;
  options.stack_slots = 64;
  CHECK(KestroCreateContext(&options, &ctx) == KESTRO_ELIMIT && ctx == NULL);
  /* 64 slots are refused and 65 accepted, which pins the lower bound from both sides. */
  options.stack_slots = 65;
  CHECK(KestroCreateContext(&options, &ctx) == KESTRO_OK && ctx != NULL);
  CHECK(KestroHasFunction(ctx, "Nothing") == 0);
  CHECK(KestroCall(ctx, "Nothing", NULL, 0, NULL, NULL, 0) == KESTRO_ENOTFOUND);
  CHECK(KestroDestroyContext(ctx) == KESTRO_OK);
  CHECK(KestroDestroyContext(ctx) == KESTRO_EINVAL);
  CHECK(KestroCreateContext(NULL, &ctx) == KESTRO_OK); /* left for shutdown to free */
}

/* Calls into script functions: results and arguments keep their counts
 * across the call (a string passed in and handed back is one value), and
 * an exception comes back as its code and text. */
static void Calls(void) {
  KestroContext* ctx = NULL;
  KestroValue args[17];
  KestroValue result = 0, item = 0;
  char err[64];
  int i;
  CHECK(KestroCreateContext(NULL, &ctx) == KESTRO_OK);
  CHECK(KestroLoadSourceText(ctx,
                             "fn Pair(a, b) { return [a, b]; }\n"
                             "fn Echo(x) { return x; }\n"
                             "fn Fail(text) { throw(5, text); }\n",
                             "calls.ks") == KESTRO_OK);
  for (i = 0; i < 17; i++) args[i] = KestroInt(i);
  CHECK(KestroCall(ctx, "Pair", args, 17, &result, err, sizeof err) == KESTRO_EINVAL);
  CHECK(KestroCall(ctx, "Absent", args, 0, &result, err, sizeof err) == KESTRO_ENOTFOUND);

  args[0] = KestroString("the first argument, long enough for the heap");
  args[1] = KestroString("the second argument, long enough for the heap");
  CHECK(KestroCall(ctx, "Pair", args, 2, &result, err, sizeof err) == KESTRO_OK);
  /* A call only borrows its arguments. The host gives up its own references here, and the returned
     array keeps both strings alive with its own. */
  KestroReleaseValue(args[0]);
  KestroReleaseValue(args[1]);
  CHECK(KestroIsArray(result) && KestroArrayLen(result) == 2);
  item = KestroArrayGet(result, 1);
  KestroReleaseValue(result);
  CHECK(strcmp(KestroAsString(item, NULL), "the second argument, long enough for the heap") == 0);

  CHECK(KestroCall(ctx, "Echo", &item, 1, &result, err, sizeof err) == KESTRO_OK);
  /* Echo hands back the same word, yet result counts as a separate reference, so releasing item
     first leaves the text readable. */
  CHECK(result == item);
  KestroReleaseValue(item);
  CHECK(strcmp(KestroAsString(result, NULL), "the second argument, long enough for the heap") == 0);
  KestroReleaseValue(result);

  args[0] = KestroString("a failure text");
  CHECK(KestroCall(ctx, "Fail", args, 1, &result, err, sizeof err) == KESTRO_EEXCEPTION);
  CHECK(strcmp(err, "5: a failure text") == 0);
  /* result still held the word released before this call. The failed call overwrites it with nil,
     so nothing is left to release. */
  CHECK(KestroIsNil(result));
  KestroReleaseValue(args[0]);
  CHECK(KestroDestroyContext(ctx) == KESTRO_OK);
}

/* Has to run while no VM exists, since its last check expects KESTRO_ENOVM after the refused
   start. */
static void RefusedConfig(void) {
  KestroConfig bad = kestroConfigDefaults;
  bad.max_fibers = 3;
  CHECK(KestroInitVM(&bad) == KESTRO_ELIMIT);
  CHECK(error_lines == 1);
  error_lines = 0;
  CHECK(KestroCreateContext(NULL, &(KestroContext*){NULL}) == KESTRO_ENOVM);
}

int main(void) {
  KestroConfig config = kestroConfigDefaults;
  KestroSetLogHandler(OnLog, NULL);
  RefusedConfig();
  config.io_threads = 2;
  CHECK(KestroInitVM(&config) == KESTRO_OK);
  Values();
  Arrays();
  Objects();
  Contexts();
  Calls();
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  /* A second VM after the first is gone. */
  CHECK(KestroInitVM(NULL) == KESTRO_OK);
  Values();
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  /* Neither the refused stack_slots nor the exception thrown by Fail may be logged at level 0:
     both reach the host only as return codes. */
  CHECK(error_lines == 0);
  return Finish();
}
