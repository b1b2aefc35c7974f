/* A host that keeps using context handles after their context is gone:
 * destroyed, destroyed while a new context took its memory and its slot,
 * and left over from a VM that was shut down or started again. Every
 * function taking a context refuses them (KESTRO_EINVAL, 0, nil or nothing)
 * and never reaches the live context that now sits where the old one was. */
#include <string.h>

#include "embed_check.h"
#include "kestro.h"

/* Every function that takes a context, given a stale handle. */
static void RefusedEverywhere(KestroContext* stale) {
  KestroValue result = 12345;
  char err[16] = "x";
  CHECK(KestroDestroyContext(stale) == KESTRO_EINVAL);
  CHECK(KestroLoadSourceText(stale, "global x = 1;", NULL) == KESTRO_EINVAL);
  CHECK(KestroLoadSource(stale, "/nonexistent.ks") == KESTRO_EINVAL);
  CHECK(KestroLoadBytecode(stale, "/nonexistent.ksc") == KESTRO_EINVAL);
  CHECK(KestroHasFunction(stale, "F") == 0);
  CHECK(KestroIsNil(KestroGetFunction(stale, "F")));
  CHECK(KestroCall(stale, "F", NULL, 0, &result, err, sizeof err) == KESTRO_EINVAL);
  CHECK(KestroIsNil(result) && err[0] == '\0');
  result = 12345;
  CHECK(KestroCallValue(stale, KestroNil(), NULL, 0, &result, NULL, 0) == KESTRO_EINVAL);
  CHECK(KestroIsNil(result));
  CHECK(KestroHasWork(stale) == 0);
  CHECK(KestroPump(stale, 0) == 0);
  KestroInterrupt(stale);
}

int main(void) {
  KestroContext* first = NULL;
  KestroContext* second = NULL;
  KestroContext* old_vm = NULL;
  KestroContext* forged = (KestroContext*)&first;
  int i;
  CHECK(KestroInitVM(NULL) == KESTRO_OK);

  /* Destroyed, and a new context made at once (same memory, same slot). */
  CHECK(KestroCreateContext(NULL, &first) == KESTRO_OK);
  CHECK(KestroDestroyContext(first) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &second) == KESTRO_OK);
  CHECK(second != first);
  CHECK(KestroLoadSourceText(second, "fn F() { return 7; }\n", "second.ks") == KESTRO_OK);
  RefusedEverywhere(first);
  RefusedEverywhere(forged);
  /* The live context was not touched by any of it. */
  CHECK(KestroHasFunction(second, "F") == 1);
  {
    KestroValue r = 0;
    CHECK(KestroCall(second, "F", NULL, 0, &r, NULL, 0) == KESTRO_OK && KestroAsInt(r) == 7);
  }
  /* Many rounds through the same slots: no handle comes back. */
  for (i = 0; i < 1000; i++) {
    KestroContext* c = NULL;
    CHECK(KestroCreateContext(NULL, &c) == KESTRO_OK);
    CHECK(c != first);
    CHECK(KestroDestroyContext(c) == KESTRO_OK);
  }

  /* Left over from a VM that was shut down, then from one started again. */
  CHECK(KestroCreateContext(NULL, &old_vm) == KESTRO_OK);
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  RefusedEverywhere(old_vm);
  RefusedEverywhere(second);
  CHECK(KestroInitVM(NULL) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &first) == KESTRO_OK);
  CHECK(KestroInitVM(NULL) == KESTRO_OK);
  RefusedEverywhere(first);
  RefusedEverywhere(old_vm);
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  return Finish();
}
