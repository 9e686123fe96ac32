#include <korvane/io/Image.h>

#include <korvane/platform/SupportDefs.h>

#include <cstdint>
#include <new>

namespace korvane {

Result<Image> Image::Create(uint32_t width, uint32_t height, int channels, int bitDepth) {
  if (width == 0 || height == 0) return Status(ErrorCode::kInvalidArgument, "empty image size");
  if (channels < 1 || channels > 4)
    return Status(ErrorCode::kInvalidArgument, "channels must be 1 to 4");
  if (bitDepth != 8 && bitDepth != 16)
    return Status(ErrorCode::kInvalidArgument, "bit depth must be 8 or 16");
  // No pixel limit of its own (the readers and the sharpening have theirs),
  // only a bound on the bytes far above any machine's memory (a terabyte),
  // so that an absurd size is refused rather than handed to the allocator.
  const uint64_t pixels = uint64_t(width) * height;
  if (pixels > (uint64_t(1) << 40) / uint64_t(channels * (bitDepth / 8)))
    return Status(ErrorCode::kTooLarge, "image of " + std::to_string(width) + " x " +
                                            std::to_string(height) + " is too large for memory");
  Image image;
  try {
    image.fSamples.resize(size_t(pixels) * channels * (bitDepth / 8));
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
  image.fWidth = width;
  image.fHeight = height;
  image.fChannels = channels;
  image.fBitDepth = bitDepth;
  return image;
}

}  // namespace korvane
