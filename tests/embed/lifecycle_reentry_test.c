/* A host whose callbacks drive the VM's life cycle: the log handler shuts
 * the VM down (or starts it again) while KestroInitVM reports a refused
 * setting and while a load reports a compile error, and a host function
 * does the same from script code. Each nested call is refused with
 * KESTRO_ERUNNING and the outer call finishes on a whole VM. */
#include <string.h>

#include "embed_check.h"
#include "kestro.h"

enum { NOTHING, SHUT_DOWN, START_AGAIN };
static int log_action = NOTHING;
static int nested_rcs[8];
static int nested_count = 0;

static void Nested(int action) {
  int rc = 99;
  if (action == SHUT_DOWN) rc = KestroShutdownVM(0);
  if (action == START_AGAIN) rc = KestroInitVM(NULL);
  if (nested_count < 8) nested_rcs[nested_count++] = rc;
}

static void OnLog(int level, const char* message, void* user) {
  (void)level;
  (void)message;
  (void)user;
  Nested(log_action);
}

static KestroValue Shut(KestroValue* args, int32_t argc) {
  (void)args;
  (void)argc;
  Nested(SHUT_DOWN);
  Nested(START_AGAIN);
  return KestroNil();
}

/* Every nested call so far was refused; the record starts over. */
static int AllRefused(void) {
  int i, ok = nested_count > 0;
  for (i = 0; i < nested_count; i++)
    if (nested_rcs[i] != KESTRO_ERUNNING) ok = 0;
  nested_count = 0;
  return ok;
}

int main(void) {
  KestroConfig bad = kestroConfigDefaults;
  KestroContext* ctx = NULL;
  KestroModuleFunction fns[1];
  KestroValue result = 0;
  memset(fns, 0, sizeof fns);
  fns[0].name = "Shut";
  fns[0].function = Shut;
  KestroSetLogHandler(OnLog, NULL);

  /* A refused setting is logged during KestroInitVM. */
  bad.max_fibers = 3;
  log_action = SHUT_DOWN;
  CHECK(KestroInitVM(&bad) == KESTRO_ELIMIT);
  CHECK(AllRefused());
  log_action = START_AGAIN;
  CHECK(KestroInitVM(&bad) == KESTRO_ELIMIT);
  CHECK(AllRefused());
  CHECK(KestroCreateContext(NULL, &ctx) == KESTRO_ENOVM);

  /* A compile error is logged during a load. */
  log_action = NOTHING;
  CHECK(KestroInitVM(NULL) == KESTRO_OK);
  CHECK(KestroRegisterModule("Host", fns, 1) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &ctx) == KESTRO_OK);
  log_action = SHUT_DOWN;
  CHECK(KestroLoadSourceText(ctx, "fn Broken( {", "broken.ks") == KESTRO_ELOAD);
  log_action = START_AGAIN;
  CHECK(KestroLoadSourceText(ctx, "fn Broken( {", "broken.ks") == KESTRO_ELOAD);
  CHECK(AllRefused());
  log_action = NOTHING;

  /* From script code, through a host function. */
  CHECK(KestroLoadSourceText(ctx, "fn Run() { Host.Shut(); return 5; }\n", "run.ks") == KESTRO_OK);
  CHECK(KestroCall(ctx, "Run", NULL, 0, &result, NULL, 0) == KESTRO_OK);
  CHECK(KestroAsInt(result) == 5);
  CHECK(AllRefused());

  /* The VM and the context are whole: the context still answers. */
  CHECK(KestroHasFunction(ctx, "Run") == 1);
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  KestroSetLogHandler(NULL, NULL);
  return Finish();
}
