// How many sweeps the sharpening solve runs for a lambda (internal),
// shared by WarpManager::SweepCount and the fast path.
#ifndef KORVANE_SRC_NUMERIC_SWEEP_COUNT_H
#define KORVANE_SRC_NUMERIC_SWEEP_COUNT_H

#include <cstdint>

namespace korvane_internal {

// lambda / 10 * 8 + 8 in long double, truncated; 0 for a count that is not
// above 0 (NaN too), at most 2^24 (the solver takes the count as a float,
// which is exact only up to there).
inline uint32_t sweep_count(float lambda) {
  const long double count = (long double)lambda / 10.0 * 8.0 + 8.0;
  if (!(count > 0)) return 0;
  const long double kMaxSweeps = 16777216.0L;
  if (count > kMaxSweeps) return uint32_t(kMaxSweeps);
  return uint32_t(count);
}

}  // namespace korvane_internal

#endif
