/*
 * Keeps an image either as samples it owns in fSamples or as a borrowed pointer in fView, with
 * size, channels and depth beside them. Both factories go through the same layout check first, so
 * a bad size comes back as a Status and no image is made. Copying a view yields an image that owns
 * its samples, while moving one hands the borrowed pointer on. own() turns a view into an owner in
 * place.
 */
#include <korvane/io/Image.h>

#include <korvane/platform/SupportDefs.h>

#include <cstdint>
#include <new>

namespace korvane {

namespace {

Status check_layout(uint32_t width, uint32_t height, int channels, int bitDepth) {
  if (width == 0 || height == 0) return Status(ErrorCode::kInvalidArgument, "empty image size");
  if (channels < 1 || channels > 4)
    return Status(ErrorCode::kInvalidArgument, "channels must be 1 to 4");
  if (bitDepth != 8 && bitDepth != 16)
    return Status(ErrorCode::kInvalidArgument, "bit depth must be 8 or 16");
  // No pixel limit of its own (the readers and the sharpening have theirs),
  // only a bound on the bytes far above any machine's memory (a terabyte),
  // so that an absurd size is refused rather than handed to the allocator.
  const uint64_t pixels = uint64_t(width) * height;
  // The bound is divided rather than the pixels multiplied, because that product could wrap in 64
  // bits. With 4 channels of 16 bits a pixel takes 8 bytes, so up to 2^40 / 8 = 2^37 pixels pass.
  if (pixels > (uint64_t(1) << 40) / uint64_t(channels * (bitDepth / 8)))
    return Status(ErrorCode::kTooLarge, "image of " + std::to_string(width) + " x " +
                                            std::to_string(height) + " is too large for memory");
  return Status::Ok();
}

}  // namespace

Result<Image> Image::Create(uint32_t width, uint32_t height, int channels, int bitDepth) {
  Status layout = check_layout(width, height, channels, bitDepth);
  if (!layout.ok()) return layout;
  const uint64_t pixels = uint64_t(width) * height;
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

Result<Image> Image::View(const void* samples, uint32_t width, uint32_t height, int channels,
                          int bitDepth) {
  Status layout = check_layout(width, height, channels, bitDepth);
  if (!layout.ok()) return layout;
  if (samples == nullptr) return Status(ErrorCode::kInvalidArgument, "no samples to view");
  if (bitDepth == 16 && reinterpret_cast<uintptr_t>(samples) % alignof(uint16_t) != 0)
    return Status(ErrorCode::kInvalidArgument, "16-bit samples not aligned to 2 bytes");
  Image image;
  // The samples are only pointed at, so the caller's memory must outlive this view and any image
  // it is moved into.
  image.fView = static_cast<const uint8_t*>(samples);
  image.fWidth = width;
  image.fHeight = height;
  image.fChannels = channels;
  image.fBitDepth = bitDepth;
  return image;
}

Image::Image(const Image& other)
    : metadata(other.metadata),
      fWidth(other.fWidth),
      fHeight(other.fHeight),
      fChannels(other.fChannels),
      fBitDepth(other.fBitDepth) {
  if (other.fView != nullptr)
    fSamples.assign(other.fView, other.fView + other.sizeBytes());
  else
    fSamples = other.fSamples;
}

Image& Image::operator=(const Image& other) {
  // The copy is finished in a temporary and then moved in, so an exception while copying leaves
  // this image as it was.
  if (this != &other) *this = Image(other);
  return *this;
}

Image::Image(Image&& other) noexcept
    : metadata(std::move(other.metadata)),
      fWidth(other.fWidth),
      fHeight(other.fHeight),
      fChannels(other.fChannels),
      fBitDepth(other.fBitDepth),
      fSamples(std::move(other.fSamples)),
      fView(other.fView) {
  other.fView = nullptr;
}

Image& Image::operator=(Image&& other) noexcept {
  if (this == &other) return *this;
  metadata = std::move(other.metadata);
  fWidth = other.fWidth;
  fHeight = other.fHeight;
  fChannels = other.fChannels;
  fBitDepth = other.fBitDepth;
  fSamples = std::move(other.fSamples);
  fView = other.fView;
  other.fView = nullptr;
  return *this;
}

// Needs fView to be set, since the copy runs from it. The view is dropped only after the copy has
// succeeded.
void Image::own() {
  const uint8_t* samples = fView;
  fSamples.assign(samples, samples + rowBytes() * fHeight);
  fView = nullptr;
}

}  // namespace korvane
