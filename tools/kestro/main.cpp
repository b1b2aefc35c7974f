// kestro: the command-line host. Maps its command-line words onto the VM
// configuration and runs a program, returning the program's exit code.
#include <cstdio>
#include <cstring>

#include "kestro.h"

namespace {

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: kestro [options] FILE [ARGS...]\n"
      "Runs a Kestro program (source .ks or package .ksc) and returns its exit code.\n"
      "options:\n"
      "  --help            show this text\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  (void)kestroConfigDefaults;
  std::fprintf(stderr, "kestro: cannot run '%s': this build cannot run programs yet (the compile driver and VM start-up are not built)\n", argv[argc - 1]);
  return 2;
}
