#include "engine/amount.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvane {
namespace detail {

namespace {

// Columns handled together in the second pass: their y values are read a
// row at a time, so each row's stretch of the block stays in cache.
const size_t kColumnBlock = 64;

// Replaces v[0..n) by the closest non-decreasing sequence in the least-squares
// sense (pooling adjacent violators): each run that is out of order becomes
// its mean, values already in order are kept exactly.
void make_ordered(double* v, size_t n, std::vector<double>& sums, std::vector<size_t>& counts) {
  sums.clear();
  counts.clear();
  for (size_t i = 0; i < n; i++) {
    double sum = v[i];
    size_t count = 1;
    while (!sums.empty() && sums.back() * double(count) > sum * double(counts.back())) {
      sum += sums.back();
      count += counts.back();
      sums.pop_back();
      counts.pop_back();
    }
    sums.push_back(sum);
    counts.push_back(count);
  }
  size_t i = 0;
  for (size_t b = 0; b < sums.size(); b++) {
    const double mean = counts[b] == 1 ? sums[b] : sums[b] / double(counts[b]);
    for (size_t k = 0; k < counts[b]; k++) v[i++] = mean;
  }
}

bool ordered(const double* v, size_t n) {
  for (size_t i = 1; i < n; i++)
    if (v[i] < v[i - 1]) return false;
  return true;
}

// own + amount * (position - own), in double; the pixel's own position for
// a position that is not finite.
inline double scaled(float position, double own, double amount) {
  if (!std::isfinite(position)) return own;
  return own + amount * (double(position) - own);
}

}  // namespace

Status check_amount(const SharpeningMap& map, float amount) {
  if (!(amount >= 0.0f && amount <= kMaxAmount)) {
    char text[96];
    snprintf(text, sizeof text, "amount must lie between 0 and %g", double(kMaxAmount));
    return Status(ErrorCode::kInvalidArgument, text);
  }
  const uint64_t n = uint64_t(map.width) * map.height;
  if (map.x.size() != n || map.y.size() != n)
    return Status(ErrorCode::kInvalidArgument, "the map does not hold width x height positions");
  return Status::Ok();
}

void apply_amount(SharpeningMap& map, float amount, ThreadPool& pool, bool limitAtOne) {
  if (amount == 1.0f && !limitAtOne) return;
  const size_t w = map.width, h = map.height;
  if (w == 0 || h == 0) return;
  const double a = amount;
  const double maxX = double(w - 1), maxY = double(h - 1);

  // Rows: x scaled, ordered along the row and kept inside; y scaled and
  // kept inside (its order is a matter of the columns).
  pool.parallel_for(h, 16, [&](size_t begin, size_t end) {
    std::vector<double> row(w), sums;
    std::vector<size_t> counts;
    for (size_t r = begin; r < end; r++) {
      float* x = map.x.data() + r * w;
      float* y = map.y.data() + r * w;
      for (size_t c = 0; c < w; c++) row[c] = scaled(x[c], double(c), a);
      if (!ordered(row.data(), w)) make_ordered(row.data(), w, sums, counts);
      for (size_t c = 0; c < w; c++) x[c] = float(std::clamp(row[c], 0.0, maxX));
      for (size_t c = 0; c < w; c++)
        y[c] = float(std::clamp(scaled(y[c], double(r), a), 0.0, maxY));
    }
  });
  if (h < 2) return;

  // Columns: only those whose y positions fold are changed. Rounding to
  // float keeps an ordered column ordered, so the check can use the floats.
  const size_t blocks = (w + kColumnBlock - 1) / kColumnBlock;
  pool.parallel_for(blocks, 1, [&](size_t begin, size_t end) {
    std::vector<double> column(h), sums;
    std::vector<size_t> counts;
    for (size_t b = begin; b < end; b++) {
      const size_t c0 = b * kColumnBlock, c1 = std::min(w, c0 + kColumnBlock);
      bool folded[kColumnBlock] = {};
      bool any = false;
      for (size_t r = 1; r < h; r++) {
        const float* above = map.y.data() + (r - 1) * w;
        const float* here = map.y.data() + r * w;
        for (size_t c = c0; c < c1; c++) {
          if (here[c] < above[c]) folded[c - c0] = any = true;
        }
      }
      if (!any) continue;
      for (size_t c = c0; c < c1; c++) {
        if (!folded[c - c0]) continue;
        for (size_t r = 0; r < h; r++) column[r] = map.y[r * w + c];
        make_ordered(column.data(), h, sums, counts);
        for (size_t r = 0; r < h; r++) map.y[r * w + c] = float(column[r]);
      }
    }
  });
}

}  // namespace detail

Status apply_amount(SharpeningMap& map, float amount, unsigned threads) {
  Status checked = detail::check_amount(map, amount);
  if (!checked.ok()) return checked;
  detail::ThreadPool pool(threads);
  detail::apply_amount(map, amount, pool);
  return Status::Ok();
}

Status limit_folds(SharpeningMap& map, unsigned threads) {
  Status checked = detail::check_amount(map, 1.0f);
  if (!checked.ok()) return checked;
  detail::ThreadPool pool(threads);
  detail::apply_amount(map, 1.0f, pool, true);
  return Status::Ok();
}

}  // namespace korvane
