/* A host that destroys a context while that context's code is paused
 * further down: A calls a host function that calls into B, and B's host
 * function destroys A (from a call, from a fiber run by the pump, and
 * from the log handler while A's source compiles). A is busy each time and
 * must survive, its code running on afterwards; an idle context may be
 * destroyed from the same place, and A can be destroyed once it is idle. */
#include <string.h>

#include "embed_check.h"
#include "kestro.h"

static KestroContext* a = NULL;
static KestroContext* b = NULL;
static KestroContext* idle = NULL;
static int destroy_a_rc = 99;
static int destroy_idle_rc = 99;
static int log_destroy_rc = 99;
static KestroContext* log_target = NULL;

/* B's host function: destroys A, then the idle context. */
static KestroValue DestroyA(KestroValue* args, int32_t argc) {
  (void)args;
  (void)argc;
  destroy_a_rc = KestroDestroyContext(a);
  if (idle) {
    destroy_idle_rc = KestroDestroyContext(idle);
    idle = NULL;
  }
  return KestroNil();
}

/* A's host function: calls B's Inner and gives its status. */
static KestroValue CallB(KestroValue* args, int32_t argc) {
  KestroValue r = 0;
  int rc;
  (void)args;
  (void)argc;
  rc = KestroCall(b, "Inner", NULL, 0, &r, NULL, 0);
  KestroReleaseValue(r);
  return KestroInt(rc);
}

static void OnLog(int level, const char* message, void* user) {
  (void)level;
  (void)message;
  (void)user;
  if (log_target) log_destroy_rc = KestroDestroyContext(log_target);
}

static const char* kScriptA =
    "global g_after = \"unset\";\n"
    "fn Outer() {\n"
    "  let rc = Host.CallB();\n"
    "  g_after = \"A's globals are still here\";\n"
    "  return rc;\n"
    "}\n"
    "async fn Work() {\n"
    "  let rc = Host.CallB();\n"
    "  g_after = \"the fiber ran on\";\n"
    "  return rc;\n"
    "}\n";

static const char* kScriptB = "fn Inner() { Host.DestroyA(); return 1; }\n";

static const char* AfterText(void) {
  KestroValue v = 0;
  static char text[64];
  text[0] = '\0';
  if (KestroCall(a, "ReadAfter", NULL, 0, &v, NULL, 0) == KESTRO_OK && KestroIsString(v))
    snprintf(text, sizeof text, "%s", KestroAsString(v, NULL));
  KestroReleaseValue(v);
  return text;
}

int main(void) {
  KestroModuleFunction fns[2];
  KestroValue result = 0;
  memset(fns, 0, sizeof fns);
  fns[0].name = "CallB";
  fns[0].function = CallB;
  fns[1].name = "DestroyA";
  fns[1].function = DestroyA;
  KestroSetLogHandler(OnLog, NULL);
  CHECK(KestroInitVM(NULL) == KESTRO_OK);
  CHECK(KestroRegisterModule("Host", fns, 2) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &a) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &b) == KESTRO_OK);
  CHECK(KestroCreateContext(NULL, &idle) == KESTRO_OK);
  CHECK(KestroLoadSourceText(a, kScriptA, "a.ks") == KESTRO_OK);
  CHECK(KestroLoadSourceText(a, "fn ReadAfter() { return g_after; }\n", "a2.ks") == KESTRO_OK);
  CHECK(KestroLoadSourceText(b, kScriptB, "b.ks") == KESTRO_OK);

  /* Through a call: A's Outer is paused in Host.CallB. */
  CHECK(KestroCall(a, "Outer", NULL, 0, &result, NULL, 0) == KESTRO_OK);
  CHECK(KestroAsInt(result) == KESTRO_OK);
  CHECK(destroy_a_rc == KESTRO_ERUNNING);
  CHECK(destroy_idle_rc == KESTRO_OK);
  CHECK(strcmp(AfterText(), "A's globals are still here") == 0);

  /* Through the pump: A's fiber is paused in Host.CallB. */
  destroy_a_rc = 99;
  /* The await parks the load (it does not finish) and queues the fiber. */
  CHECK(KestroLoadSourceText(a, "global g_work = Work();\nglobal g_wait = await g_work;\n", "start.ks") ==
        KESTRO_EINCOMPLETE);
  CHECK(KestroHasWork(a) == 1);
  while (KestroPump(NULL, 0) > 0) {
  }
  CHECK(destroy_a_rc == KESTRO_ERUNNING);
  CHECK(strcmp(AfterText(), "the fiber ran on") == 0);

  /* From the log handler while A's own source compiles. */
  log_target = a;
  CHECK(KestroLoadSourceText(a, "fn Broken( {", "broken.ks") == KESTRO_ELOAD);
  log_target = NULL;
  CHECK(log_destroy_rc == KESTRO_ERUNNING);
  CHECK(KestroHasFunction(a, "Outer") == 1);

  /* Idle now: it goes, and its handle with it. */
  CHECK(KestroDestroyContext(a) == KESTRO_OK);
  CHECK(KestroHasFunction(a, "Outer") == 0);
  CHECK(KestroDestroyContext(b) == KESTRO_OK);
  CHECK(KestroShutdownVM(0) == KESTRO_OK);
  KestroSetLogHandler(NULL, NULL);
  return Finish();
}
