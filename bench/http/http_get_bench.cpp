// HttpGet timed on one URL: the best of N fetches, printed as seconds and
// MB/s. Driven by bench/http/compare.py, which starts the server.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "lib/system/http_client.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: http_get_bench URL [REPEAT]\n");
    return 2;
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e9;
  size_t length = 0;
  for (int i = 0; i < repeat; i++) {
    char error[256];
    const auto start = std::chrono::steady_clock::now();
    uint8_t* body = kestro::HttpGet(argv[1], &length, error, sizeof error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!body) {
      std::fprintf(stderr, "HttpGet failed: %s\n", error);
      return 1;
    }
    std::free(body);
    if (seconds < best) best = seconds;
  }
  std::printf("%.4f %zu\n", best, length);
  return 0;
}
