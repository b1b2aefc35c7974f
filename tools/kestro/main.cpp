// kestro: the command-line host. Maps its command-line words onto the VM
// configuration, hands the script its arguments, runs the program through
// the embedding interface and exits with the program's exit code; a failed
// write of the program's standard output makes the run fail too.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestro.h"

#ifndef KESTRO_VERSION
#define KESTRO_VERSION "unknown"
#endif

namespace {

constexpr uint32_t kOn = 1;
constexpr uint32_t kOff = 0xFFFFFFFFu;
// Unsafe memory access, and module imports over http(s).
constexpr uint32_t kUnsafePermissions = 0x1 | 0x8 | 0x10;
// The host's own failures: a bad command line or configuration.
constexpr int kUsageStatus = 2;

void PrintUsage(FILE* out) {
  std::fputs(
      "usage: kestro [options] FILE [ARGS...]\n"
      "Runs a Kestro program and exits with its exit code. ARGS are the script's arguments.\n"
      "options:\n"
      "  --help                 show this text\n"
      "  --version              show the version of this build\n"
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
      "  --color, --no-color    coloured diagnostics (default: on when standard error is a\n"
      "                         terminal and NO_COLOR is not set)\n"
      "  --signal-handlers, --no-signal-handlers\n"
      "                         install the process signal handlers (default on)\n"
      "  --io-pool, --no-io-pool\n"
      "                         start the I/O worker pool (default on)\n"
      "  --stats                accepted; statistics are not selectable through the configuration\n"
      "limits (0 keeps the default):\n"
      "  --stack-slots N        value-stack slots per fiber, 64..65535 (default 4096)\n"
      "  --max-frames N         call frames per fiber, 8..1024 (default 64)\n"
      "  --max-fibers N         ready-queue capacity, a power of two 2..1024 (default 256)\n"
      "  --max-slabs N          heap slabs of 4096 objects, 1..65535 (default 1024)\n"
      "  --fifo-slots N         deferred-release ring, a power of two 8..1024 (default 1024)\n"
      "  --io-threads N         I/O worker threads, 0..16 (0: automatic)\n",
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

// The limits of KestroConfig that take a number. The host checks only that
// the number fits the field; the VM applies its own range rules when it
// starts.
struct Limit {
  const char* word;
  uint32_t KestroConfig::*wide;    // a 32-bit field, or null
  uint16_t KestroConfig::*narrow;  // a 16-bit field, or null
};

const Limit kLimits[] = {
    {"--stack-slots", &KestroConfig::stack_slots, nullptr},
    {"--max-frames", nullptr, &KestroConfig::max_frames},
    {"--max-fibers", nullptr, &KestroConfig::max_fibers},
    {"--max-slabs", nullptr, &KestroConfig::max_slabs},
    {"--fifo-slots", nullptr, &KestroConfig::fifo_slots},
    {"--io-threads", &KestroConfig::io_threads, nullptr},
};

bool ParseCount(const char* text, uint32_t* out) {
  if (!text || !*text || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || n > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

// Applies a limit word and its number: 1 when taken, 0 when the word is no
// limit, -1 after a message when its number is missing or does not fit.
int ApplyLimit(KestroConfig* config, const char* word, const char* number) {
  for (const Limit& l : kLimits) {
    if (std::strcmp(word, l.word) != 0) continue;
    const uint32_t most = l.narrow ? 0xFFFFu : 0xFFFFFFFFu;
    uint32_t n = 0;
    if (!ParseCount(number, &n) || n > most) {
      std::fprintf(stderr, "kestro: %s needs a number from 0 to %u\n", word, most);
      return -1;
    }
    if (l.narrow) config->*l.narrow = static_cast<uint16_t>(n);
    else config->*l.wide = n;
    return 1;
  }
  return 0;
}

// ANSI colours only for a terminal, and never when NO_COLOR is set, unless
// the command line chose.
uint32_t DefaultColor() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return kOff;
  return isatty(STDERR_FILENO) ? kOn : kOff;
}

bool EndsWith(const char* text, const char* suffix) {
  const size_t n = std::strlen(text);
  const size_t m = std::strlen(suffix);
  return n >= m && std::strcmp(text + n - m, suffix) == 0;
}

// Whatever the program wrote must have reached standard output: a failed
// write (a full disk, a closed pipe) fails the run even when the program
// itself ended well.
int FinishOutput(int status) {
  bool failed = std::ferror(stdout) != 0;
  int reason = 0;
  errno = 0;
  if (std::fflush(stdout) != 0) {
    failed = true;
    reason = errno;
  }
  errno = 0;
  if (std::fclose(stdout) != 0) {
    failed = true;
    if (!reason) reason = errno;
  }
  if (!failed) return status;
  if (reason) std::fprintf(stderr, "kestro: error writing standard output: %s\n", std::strerror(reason));
  else std::fprintf(stderr, "kestro: error writing standard output\n");
  return status != 0 ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that goes away shows up as EPIPE on the
  // write, which the run reports, instead of killing the host silently.
  std::signal(SIGPIPE, SIG_IGN);
  KestroConfig config = kestroConfigDefaults;
  config.color = DefaultColor();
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
      return FinishOutput(0);
    }
    if (std::strcmp(word, "--version") == 0) {
      std::printf("kestro %s\n", KESTRO_VERSION);
      return FinishOutput(0);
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
    } else if (const int taken = ApplyLimit(&config, word, i + 1 < argc ? argv[i + 1] : nullptr); taken != 0) {
      if (taken < 0) return kUsageStatus;
      i++;
    } else if (!ApplyFlag(&config, word)) {
      std::fprintf(stderr, "kestro: unknown option '%s'\n", word);
      PrintUsage(stderr);
      return kUsageStatus;
    }
  }
  if (i >= argc) {
    PrintUsage(stderr);
    return kUsageStatus;
  }
  const char* file = argv[i];

  if (KestroInitVM(&config) != KESTRO_OK) {
    std::fprintf(stderr, "kestro: the VM could not be started with these options\n");
    return kUsageStatus;
  }
  // Packages are refused by the library before it reads them. One system
  // call asks whether the file can be read, with the rights open would use.
  if (!EndsWith(file, ".ksc") && faccessat(AT_FDCWD, file, R_OK, AT_EACCESS) != 0) {
    std::fprintf(stderr, "kestro: cannot open %s: %s\n", file, std::strerror(errno));
    KestroShutdownVM(1);
    return FinishOutput(1);
  }
  KestroSetArgs(argc - i - 1, argv + i + 1);
  // A program that ran gives its exit status (0..255); the negative
  // statuses are the library's own reasons for not running it.
  const int rc = KestroRunFile(file);
  int status = rc;
  if (rc < 0) {
    if (rc == KESTRO_ENOVM) std::fprintf(stderr, "kestro: %s has no function Main\n", file);
    if (rc == KESTRO_ENOTCALLABLE) std::fprintf(stderr, "kestro: %s could not be linked\n", file);
    status = 1;
  }
  KestroShutdownVM(status);
  return FinishOutput(status);
}
