// kestro: the command-line host. Maps its command-line words onto the VM
// configuration, hands the script its arguments, runs the program through
// the embedding interface and exits with the program's exit code.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestro.h"

namespace {

constexpr uint32_t kOn = 1;
constexpr uint32_t kOff = 0xFFFFFFFFu;
// Unsafe memory access, and module imports over http(s).
constexpr uint32_t kUnsafePermissions = 0x1 | 0x8 | 0x10;

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: kestro [options] FILE [ARGS...]\n"
      "Runs a Kestro program and exits with its exit code. ARGS are the script's arguments.\n"
      "options:\n"
      "  --help                 show this text\n"
      "  --unsafe               allow unsafe memory access and http(s) module imports\n"
      "  --jit, --no-jit        compile eligible functions to machine code (default on)\n"
      "  --optimize, --no-optimize\n"
      "                         run the optimisation passes (default on)\n"
      "  --debug                keep debug names and turn the JIT off\n"
      "  --strip                leave line markers and local names out of compiled code\n"
      "  --debug-names, --no-debug-names\n"
      "                         the same switch spelled out (default on)\n"
      "  --plugin-pins, --no-plugin-pins\n"
      "                         check the pins of native plug-ins (default on)\n"
      "  --require-signed, --no-require-signed\n"
      "                         load only signed packages (default off)\n"
      "  --verbose, --no-verbose\n"
      "                         print progress lines (default off)\n"
      "  --color, --no-color    coloured diagnostics (default on)\n"
      "  --signal-handlers, --no-signal-handlers\n"
      "                         install the process signal handlers (default on)\n"
      "  --io-pool, --no-io-pool\n"
      "                         start the I/O worker pool (default on)\n"
      "  --io-threads N         I/O worker threads, 0..16 (0: automatic)\n"
      "  --stats                accepted; statistics are not selectable through the configuration\n",
      out);
}

struct Flag {
  const char* on;
  const char* off;
  uint32_t KestroConfig::*field;
};

const Flag kFlags[] = {
    {"--jit", "--no-jit", &KestroConfig::jit},
    {"--optimize", "--no-optimize", &KestroConfig::optimize},
    {"--debug-names", "--no-debug-names", &KestroConfig::debug_names},
    {"--plugin-pins", "--no-plugin-pins", &KestroConfig::plugin_pins},
    {"--require-signed", "--no-require-signed", &KestroConfig::require_signed},
    {"--verbose", "--no-verbose", &KestroConfig::verbose},
    {"--color", "--no-color", &KestroConfig::color},
    {"--signal-handlers", "--no-signal-handlers", &KestroConfig::signal_handlers},
    {"--io-pool", "--no-io-pool", &KestroConfig::io_pool},
};

bool ApplyFlag(KestroConfig* config, const char* word) {
  for (const Flag& f : kFlags) {
    if (std::strcmp(word, f.on) == 0) {
      config->*f.field = kOn;
      return true;
    }
    if (std::strcmp(word, f.off) == 0) {
      config->*f.field = kOff;
      return true;
    }
  }
  return false;
}

bool ParseCount(const char* text, uint32_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || n > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  KestroConfig config = kestroConfigDefaults;
  int i = 1;
  for (; i < argc; i++) {
    const char* word = argv[i];
    if (word[0] != '-' || word[1] == '\0') break;
    if (std::strcmp(word, "--") == 0) {
      i++;
      break;
    }
    if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
      PrintUsage(stdout);
      return 0;
    }
    if (std::strcmp(word, "--unsafe") == 0) {
      config.grant_permissions |= kUnsafePermissions;
    } else if (std::strcmp(word, "--debug") == 0) {
      config.debug_names = kOn;
      config.jit = kOff;
    } else if (std::strcmp(word, "--strip") == 0) {
      config.debug_names = kOff;
    } else if (std::strcmp(word, "--stats") == 0) {
      std::fprintf(stderr, "kestro: --stats: statistics cannot be selected through the configuration; ignored\n");
    } else if (std::strcmp(word, "--io-threads") == 0) {
      if (i + 1 >= argc || !ParseCount(argv[i + 1], &config.io_threads)) {
        std::fprintf(stderr, "kestro: --io-threads needs a number\n");
        return 2;
      }
      i++;
    } else if (!ApplyFlag(&config, word)) {
      std::fprintf(stderr, "kestro: unknown option '%s'\n", word);
      PrintUsage(stderr);
      return 2;
    }
  }
  if (i >= argc) {
    PrintUsage(stderr);
    return 2;
  }
  const char* file = argv[i];

  if (KestroInitVM(&config) != KESTRO_OK) {
    std::fprintf(stderr, "kestro: the VM could not be started with these options\n");
    return 2;
  }
  KestroSetArgs(argc - i - 1, argv + i + 1);
  const int rc = KestroRunFile(file);
  int status = rc;
  if (rc < 0) {
    if (rc == -1) std::fprintf(stderr, "kestro: %s has no function Main\n", file);
    if (rc == -2) std::fprintf(stderr, "kestro: %s could not be linked\n", file);
    status = 1;
  }
  KestroShutdownVM(status);
  return status;
}
