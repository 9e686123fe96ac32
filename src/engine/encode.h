// The encode stage (internal): finished rows to the output file's encoder
// (io/row_sink.h), top to bottom.
//
// Window: the encoder's own bands (a few per encoding thread, see
// row_sink.h) and, where rows are finished out of order, a GroupRing: one
// slot of a group's lines for each group in flight. A group's rows are
// warped into its slot and written once every group above them is; the
// slot is filled again only once written.
#ifndef KORVANE_SRC_ENGINE_ENCODE_H
#define KORVANE_SRC_ENGINE_ENCODE_H

#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {
namespace detail {

class GroupRing {
 public:
  // `slots` slots of `lines` rows of rowBytes each; false when the memory
  // cannot be had.
  bool allocate(uint32_t slots, uint32_t lines, size_t rowBytes);
  // The slot of group g (slots apart, groups share one).
  uint8_t* slot(uint32_t g) { return fRows.data() + size_t(g % fSlots) * fSlotBytes; }

 private:
  std::vector<uint8_t> fRows;
  uint32_t fSlots = 1;
  size_t fSlotBytes = 0;
};

// An error of the output's sink as sharpen_to_file gives it: kIO for what
// the path is or holds (a missing directory, a directory), so that callers
// tell it from an error of the input; memory and the encoder's own errors
// as they are.
Status writing_error(const Status& s);

}  // namespace detail
}  // namespace korvane

#endif
