/*
 * Keeps finished rows in one block of reusable slots, and turns path errors of the output into I/O
 * errors.
 */
#include "engine/encode.h"

#include <new>

namespace korvane {
namespace detail {

bool GroupRing::allocate(uint32_t slots, uint32_t lines, size_t rowBytes) {
  // At least one slot, because slot() takes g % fSlots.
  fSlots = slots > 0 ? slots : 1;
  fSlotBytes = size_t(lines) * rowBytes;
  try {
    fRows.resize(size_t(fSlots) * fSlotBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Status writing_error(const Status& s) {
  if (s.code() == ErrorCode::kNotFound || s.code() == ErrorCode::kInvalidArgument)
    return Status(ErrorCode::kIO, s.message());
  return s;
}

}  // namespace detail
}  // namespace korvane
