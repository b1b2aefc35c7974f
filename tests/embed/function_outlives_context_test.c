/* A host that keeps function values after their context is gone: a plain
 * function, a closure and a method-free helper taken from A, A destroyed,
 * then each called in B. They run (their namespace lives on while they
 * do); what they read of A's globals is gone, which is an error, not a
 * fault. Releasing the last of them frees the namespace (LeakSanitizer
 * sees it). */
#include <string.h>

#include "embed_check.h"
#include "kestro.h"

static const char* kScriptA =
    "global g_base = 40;\n"
    "fn Double(x) { return x * 2; }\n"
    "fn MakeAdder(n) { return fn(x) { return x + n; }; }\n"
    "fn ReadBase() { return g_base; }\n"
    "global Adder = MakeAdder(5);\n";

int main(void) {
  KestroContext* a = NULL;
  KestroContext* b = NULL;
  KestroValue dbl, adder, read_base, arg, result = 0;
  char err[128];
  CHECK(KestroInitVM(NULL) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &a) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &b) == KESTRO_OK);
  CHECK(KestroLoadSourceText(a, kScriptA, "a.ks") == KESTRO_OK);
  dbl = KestroGetFunction(a, "Double");
  adder = KestroGetFunction(a, "Adder");
  read_base = KestroGetFunction(a, "ReadBase");
  CHECK(KestroIsCallable(dbl) && KestroIsCallable(adder) && KestroIsCallable(read_base));
  CHECK(KestroCallValue(b, read_base, NULL, 0, &result, err, sizeof err) == KESTRO_OK);
  CHECK(KestroAsInt(result) == 40);
  CHECK(KestroDestroyContext(a) == KESTRO_OK);

  arg = KestroInt(21);
  CHECK(KestroCallValue(b, dbl, &arg, 1, &result, err, sizeof err) == KESTRO_OK);
  CHECK(KestroAsInt(result) == 42);
  KestroReleaseValue(result);
  CHECK(KestroCallValue(b, adder, &arg, 1, &result, err, sizeof err) == KESTRO_OK);
  CHECK(KestroAsInt(result) == 26);
  KestroReleaseValue(result);
  /* A's globals went with A: the read gives nil, not freed memory. */
  CHECK(KestroCallValue(b, read_base, NULL, 0, &result, err, sizeof err) == KESTRO_OK);
  CHECK(KestroIsNil(result));

  KestroReleaseValue(dbl);
  KestroReleaseValue(adder);
  /* The last holder of A's namespace outlives the VM's contexts. */
  CHECK(KestroDestroyContext(b) == KESTRO_OK);
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  KestroReleaseValue(read_base); /* stale now: ignored */
  return Finish();
}
