// korvane_gegl_sharpen: GEGL's interleaved buffer to a korvane::Image and
// back, with the settings of the operation's properties.
#include "sharpen_bridge.h"

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

// Sharpening works on a copy: the caller's buffer is checked, its samples are copied into a
// library image, that image is sharpened, and the result is copied back over the same buffer. One
// channel count, chosen by scanning the alpha, governs both copies, so a dropped alpha is put back
// on the way out. The copy back comes last, so a failure reported earlier leaves the caller's
// pixels as they were. This limit is shared by the size query and the library options, so both
// agree on it.
constexpr uint64_t kMaxPixels = uint64_t(1) << 28;

// Alpha is the last sample of each pixel: with 4 channels, pixel 2 has it at index 2 * 4 + 3 = 11.
// The scan stops at the first sample that differs, and zero pixels count as opaque.
template <typename T>
bool alpha_opaque(const T* samples, size_t pixels, int channels, T opaque) {
  for (size_t i = 0; i < pixels; ++i)
    if (samples[i * channels + channels - 1] != opaque) return false;
  return true;
}

// Copies the colour samples of every pixel between a buffer with alpha
// (`with` channels) and one without (`with - 1`); back to the buffer with
// alpha, the alpha is set opaque.
template <typename T>
void copy_colour(const T* from, int fromChannels, T* to, int toChannels, size_t pixels, T opaque) {
  // The smaller count is the number of colour samples: 4 to 3 drops the alpha, while 3 to 4 copies
  // three samples and fills index 3.
  const int colour = fromChannels < toChannels ? fromChannels : toChannels;
  for (size_t i = 0; i < pixels; ++i) {
    for (int c = 0; c < colour; ++c) to[i * toChannels + c] = from[i * fromChannels + c];
    if (toChannels > colour) to[i * toChannels + colour] = opaque;
  }
}

template <typename T>
void copy_samples(const void* from, int fromChannels, void* to, int toChannels, size_t pixels,
                  T opaque) {
  // Equal counts mean the alpha was kept, so it must travel with the colours; copy_colour would
  // overwrite nothing but also assumes the counts differ by one.
  if (fromChannels == toChannels)
    std::memcpy(to, from, pixels * fromChannels * sizeof(T));
  else
    copy_colour(static_cast<const T*>(from), fromChannels, static_cast<T*>(to), toChannels, pixels,
                opaque);
}

void copy(const void* from, int fromChannels, void* to, int toChannels, size_t pixels, int depth) {
  if (depth == 16)
    copy_samples<uint16_t>(from, fromChannels, to, toChannels, pixels, 0xffff);
  else
    copy_samples<uint8_t>(from, fromChannels, to, toChannels, pixels, 0xff);
}

korvane::SharpenOptions options_of(const KorvaneGeglSettings& s) {
  korvane::SharpenOptions options;
  options.lambda = float(s.lambda);
  options.mu = float(s.mu);
  // A negative radius becomes 0 here, since a direct cast to unsigned would wrap it to a huge
  // value; validate then judges the result.
  options.radius = s.radius < 1 ? 0u : uint32_t(s.radius);
  options.nms = s.nms != 0;
  options.amount = float(s.amount);
  options.limitFolds = s.limit_folds != 0;
  options.exact = s.exact != 0;
  switch (s.deblur) {
    case KORVANE_GEGL_DEBLUR_AUTO:
      options.deblur = korvane::DeblurMode::kAuto;
      break;
    case KORVANE_GEGL_DEBLUR_SIGMA:
      options.deblur = korvane::DeblurMode::kSigma;
      options.deblurSigma = float(s.deblur_sigma);
      break;
    default:
      options.deblur = korvane::DeblurMode::kOff;
  }
  options.maxPixels = kMaxPixels;
  return options;
}

// Returns 0 so that callers can return the failure directly; a long reason is cut to fit and still
// terminated.
int fail(char* error, size_t size, const std::string& reason) {
  if (error != nullptr && size > 0) std::snprintf(error, size, "%s", reason.c_str());
  return 0;
}

}  // namespace

uint64_t korvane_gegl_max_pixels(void) { return kMaxPixels; }

int korvane_gegl_sharpen(const KorvaneGeglSettings* settings, void* pixels, uint32_t width,
                         uint32_t height, int channels, int depth, char* error, size_t error_size) {
  if (settings == nullptr || pixels == nullptr)
    return fail(error, error_size, "no settings or no pixels");
  if ((channels != 2 && channels != 4) || (depth != 8 && depth != 16))
    return fail(error, error_size, "the pixels are not grey or RGB with alpha at 8 or 16 bits");
  try {
    const korvane::SharpenOptions options = options_of(*settings);
    korvane::Status valid = korvane::validate(options);
    if (!valid.ok()) return fail(error, error_size, valid.message());
    // Widened before multiplying, as 65536 x 65536 would wrap to 0 in 32 bits.
    const size_t count = size_t(width) * height;
    const bool opaque =
        depth == 16
            ? alpha_opaque(static_cast<const uint16_t*>(pixels), count, channels, uint16_t(0xffff))
            : alpha_opaque(static_cast<const uint8_t*>(pixels), count, channels, uint8_t(0xff));
    const int kept = opaque ? channels - 1 : channels;
    korvane::Result<korvane::Image> input = korvane::Image::Create(width, height, kept, depth);
    if (!input) return fail(error, error_size, input.status().message());
    copy(pixels, channels, input.value().data(), kept, count, depth);
    korvane::Result<korvane::Image> sharp = korvane::sharpen(input.value(), options);
    if (!sharp) return fail(error, error_size, sharp.status().message());
    const korvane::Image& out = sharp.value();
    // The copy back reads count * kept samples of this depth, so a smaller result would be read
    // past its end.
    if (out.width() != width || out.height() != height || out.channels() != kept ||
        out.bitDepth() != depth)
      return fail(error, error_size, "the result is not of the input's size and layout");
    copy(out.data(), kept, pixels, channels, count, depth);
    return 1;
  } catch (const std::bad_alloc&) {
    return fail(error, error_size, "out of memory");
  } catch (const std::exception& e) {
    return fail(error, error_size, e.what());
  }
}
