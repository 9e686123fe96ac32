// Scaling a sharpening map's displacements (internal form of
// korvane::apply_amount, on the caller's pool). The amount must already be
// checked; see <korvane/engine/Amount.h> for what the result is.
#ifndef KORVANE_SRC_ENGINE_AMOUNT_H
#define KORVANE_SRC_ENGINE_AMOUNT_H

#include <korvane/engine/Amount.h>

#include "engine/ThreadPool.h"

namespace korvane {
namespace detail {

// Status of checking the amount and the map against each other.
Status check_amount(const SharpeningMap& map, float amount);

// Applies a checked amount; nothing happens at amount 1 unless limitAtOne.
void apply_amount(SharpeningMap& map, float amount, ThreadPool& pool, bool limitAtOne = false);

}  // namespace detail
}  // namespace korvane

#endif
