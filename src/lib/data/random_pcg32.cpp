// PCG32's ranged ints and normal deviates.
#include "lib/data/random_pcg32.h"

#include <cmath>

#include "lib/data/random_pool.h"

namespace kestro {

// Each 64-bit draw costs two 32-bit steps. A normal deviate takes at least four, and its sine
// partner is dropped, so nothing is cached between calls.
int64_t Pcg32NextInt(Pcg32* g, int64_t lo, int64_t hi) {
  return UniformIntInRange(lo, hi, [g] { return Pcg32Next64(g); });
}

double Pcg32NextNormal(Pcg32* g, double mean, double sd) {
  double u1;
  do u1 = Pcg32NextFloat(g);
  while (u1 == 0.0);
  const double u2 = Pcg32NextFloat(g);
  return std::fma(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2), sd, mean);
}

}  // namespace kestro
