/* A small C host embedding Kestro: starts the VM, registers a host module
 * with one function, loads a script into a context (its top level calls
 * the host module), calls a function of the script back and prints the
 * result.
 *
 *   cc host.c $(pkg-config --cflags --libs kestro) -o host
 *   ./host            (runs the built-in script)
 *   ./host FILE.ks    (runs FILE's Main through KestroRunFile instead)
 */
#include <stdio.h>

#include "kestro.h"

static const char* kScript =
    "global host = Host.Version();\n"
    "fn Greet(name) {\n"
    "  Console.WriteLine(\"Greet runs in \" + host);\n"
    "  return \"Hello, \" + name + \" (from \" + Host.Version() + \")\";\n"
    "}\n";

static KestroValue HostVersion(KestroValue* args, int32_t argc) {
  (void)args;
  (void)argc;
  return KestroString("example host 1.0");
}

int main(int argc, char** argv) {
  KestroModuleFunction fns[1] = {{0}};
  KestroContext* ctx = NULL;
  KestroValue arg, result = 0;
  char err[256];
  int rc;

  if (KestroInitVM(NULL) != KESTRO_OK) {
    fprintf(stderr, "host: the VM could not be started\n");
    return 1;
  }
  fns[0].name = "Version";
  fns[0].function = HostVersion;
  if (KestroRegisterModule("Host", fns, 1) != KESTRO_OK) {
    fprintf(stderr, "host: could not register the Host module\n");
    KestroShutdownVM(1);
    return 1;
  }
  if (argc > 1) {
    KestroSetArgs(argc - 2, argv + 2);
    rc = KestroRunFile(argv[1]);
    KestroShutdownVM(rc);
    return rc < 0 ? 1 : rc;
  }

  if (KestroCreateContext(NULL, &ctx) != KESTRO_OK) {
    KestroShutdownVM(1);
    return 1;
  }
  rc = KestroLoadSourceText(ctx, kScript, "greet.ks");
  if (rc != KESTRO_OK) {
    fprintf(stderr, "host: loading the script failed (%d)\n", rc);
    KestroShutdownVM(1);
    return 1;
  }
  arg = KestroString("world");
  rc = KestroCall(ctx, "Greet", &arg, 1, &result, err, sizeof err);
  KestroReleaseValue(arg);
  if (rc == KESTRO_OK) {
    printf("%s\n", KestroAsString(result, NULL));
    KestroReleaseValue(result);
  } else {
    fprintf(stderr, "host: Greet failed (%d): %s\n", rc, err);
  }
  KestroDestroyContext(ctx);
  KestroShutdownVM(0);
  return rc == KESTRO_OK ? 0 : 1;
}
