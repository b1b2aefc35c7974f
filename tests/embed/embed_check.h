/* The checks of the C host programs under tests/embed: CHECK counts a
 * failed condition with its line, and Finish gives the exit status (0
 * when every check held). */
#ifndef EMBED_CHECK_H
#define EMBED_CHECK_H

#include <stdio.h>

static int check_failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      check_failures++;                                                        \
    }                                                                          \
  } while (0)

static int Finish(void) {
  if (check_failures) fprintf(stderr, "%d check(s) failed\n", check_failures);
  return check_failures ? 1 : 0;
}

#endif
