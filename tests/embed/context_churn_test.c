/* A host that keeps many contexts and destroys them oldest first (the far
 * end of the newest-first list): the time per context must not grow with
 * their number. 80000 contexts against 10000, the best of three runs each:
 * linear work gives a ratio near 8, a scan of the list per destruction
 * near 64 (80000 took 22 s that way). Half a second of slack keeps a
 * loaded machine from failing it. */
#define _POSIX_C_SOURCE 199309L
#include <stdlib.h>
#include <time.h>

#include "embed_check.h"
#include "kestro.h"

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Seconds to make n contexts and destroy them in the order made. */
static double Churn(KestroContext** handles, int n) {
  const double started = Now();
  int i;
  for (i = 0; i < n; i++) CHECK(KestroCreateContext(NULL, &handles[i]) == KESTRO_OK);
  for (i = 0; i < n; i++) CHECK(KestroDestroyContext(handles[i]) == KESTRO_OK);
  return Now() - started;
}

static double BestOf3(KestroContext** handles, int n) {
  double best = Churn(handles, n);
  int i;
  for (i = 0; i < 2; i++) {
    const double t = Churn(handles, n);
    if (t < best) best = t;
  }
  return best;
}

int main(void) {
  enum { SMALL = 10000, LARGE = 80000 };
  KestroContext** handles = malloc(sizeof(KestroContext*) * LARGE);
  double small, large;
  CHECK(handles != NULL);
  if (!handles) return Finish();
  CHECK(KestroInitVM(NULL) == KESTRO_OK);
  small = BestOf3(handles, SMALL);
  large = BestOf3(handles, LARGE);
  if (large > 24 * small + 0.5) {
    fprintf(stderr, "%d contexts took %.3f s, %d took %.3f s\n", SMALL, small, LARGE, large);
    CHECK(0);
  }
  /* Every handle of the rounds is stale now. */
  CHECK(KestroDestroyContext(handles[0]) == KESTRO_EINVAL);
  CHECK(KestroDestroyContext(handles[LARGE - 1]) == KESTRO_EINVAL);
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  free(handles);
  return Finish();
}
