// Fuzz target for one codec, chosen at build time by its format name
// (KORVANE_FUZZ_FORMAT, e.g. "PNG image"): fuzz/CMakeLists.txt builds one
// binary per format from this file.
//
// The bytes go through both faces of the codec, as the library uses them:
//  - the roster's: Sniff, Decode to a bitmap, Encode that bitmap, then
//    Decode the encoding again;
//  - the faithful one: Probe, DecodeImage to a korvane::Image, EncodeImage
//    in the same format, then DecodeImage the encoding again.
// Nothing may crash, hang, leak or touch memory it does not own. An image
// the codec decoded and then encoded without error must decode again, at
// the same size: anything else traps, so that the fuzzer keeps the input.
#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>

#include "platform/translators/ImageTranslator.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#ifndef KORVANE_FUZZ_FORMAT
#error "KORVANE_FUZZ_FORMAT names the codec, e.g. \"PNG image\""
#endif

namespace {

using korvane_internal::ImageTranslator;

// Inputs past this are cut off, so that replaying a corpus stays quick and
// the fuzzer spends its time on headers and entropy coding, not pixel loops.
constexpr size_t kMaxInput = 1024 * 1024;

// Images are limited to this many pixels (the library's default is far
// larger): a few bytes of PNG or WebP can hold a valid 256-megapixel image,
// and decoding, encoding and decoding that again takes far too long for a
// fuzzer. The faithful decode gets the limit as its option, so it must
// refuse a larger claim before allocating; the bitmap decode has no such
// option and is skipped when the probe reports a larger image.
constexpr uint64_t kMaxPixels = uint64_t(1) << 22;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", KORVANE_FUZZ_FORMAT, what);
  __builtin_trap();
}

ImageTranslator* codec() {
  static std::vector<std::unique_ptr<BTranslator>> all = [] {
    std::vector<std::unique_ptr<BTranslator>> owned;
    for (BTranslator* t : korvane_internal::make_library_translators()) owned.emplace_back(t);
    return owned;
  }();
  static ImageTranslator* chosen = [] {
    for (auto& t : all) {
      auto* image = dynamic_cast<ImageTranslator*>(t.get());
      if (image != nullptr &&
          std::strcmp(image->Description().formatName, KORVANE_FUZZ_FORMAT) == 0)
        return image;
    }
    return static_cast<ImageTranslator*>(nullptr);
  }();
  if (chosen == nullptr) fail("no codec of that name");
  return chosen;
}

bool pixels_fit(const BBitmap& bitmap) {
  const BRect b = bitmap.Bounds();
  return uint64_t(b.IntegerWidth() + 1) * uint64_t(b.IntegerHeight() + 1) <= kMaxPixels;
}

// Whether the header promises more pixels than the target decodes.
bool claims_too_much(ImageTranslator* c, const uint8_t* data, size_t size) {
  BMemoryIO source(static_cast<const void*>(data), size);
  korvane::ImageInfo info;
  if (!c->Probe(&source, &info).ok()) return false;
  return uint64_t(info.width) * info.height > kMaxPixels;
}

void bitmap_round_trip(ImageTranslator* c, const uint8_t* data, size_t size) {
  BMemoryIO source(static_cast<const void*>(data), size);
  if (!c->Sniff(&source)) return;
  if (claims_too_much(c, data, size)) return;
  source.Seek(0, SEEK_SET);
  BBitmap* raw = nullptr;
  const status_t decoded = c->Decode(&source, &raw);
  std::unique_ptr<BBitmap> bitmap(raw);
  if (decoded != B_OK) {
    if (bitmap != nullptr) fail("Decode failed but returned a bitmap");
    return;
  }
  if (bitmap == nullptr || !bitmap->IsValid()) fail("Decode succeeded without a valid bitmap");
  if (!pixels_fit(*bitmap)) return;

  BMallocIO encoded;
  if (c->Encode(bitmap.get(), &encoded, nullptr) != B_OK) return;

  BMemoryIO again(encoded.Buffer(), encoded.BufferLength());
  if (!c->Sniff(&again)) fail("its own encoding is not recognised");
  again.Seek(0, SEEK_SET);
  BBitmap* raw2 = nullptr;
  const status_t redecoded = c->Decode(&again, &raw2);
  std::unique_ptr<BBitmap> second(raw2);
  if (redecoded != B_OK || second == nullptr) fail("its own encoding does not decode");
  if (second->Bounds() != bitmap->Bounds()) fail("its own encoding decodes at another size");
}

void image_round_trip(ImageTranslator* c, const uint8_t* data, size_t size) {
  korvane::ReadOptions options;
  options.maxPixels = kMaxPixels;
  BMemoryIO source(static_cast<const void*>(data), size);
  if (!c->Sniff(&source)) return;
  source.Seek(0, SEEK_SET);
  korvane::Image image;
  if (!c->DecodeImage(&source, options, &image).ok()) return;
  if (image.empty() || image.sizeBytes() != image.rowBytes() * image.height())
    fail("DecodeImage succeeded without a consistent image");

  korvane::WriteOptions write;
  write.format = KORVANE_FUZZ_FORMAT;
  BMallocIO encoded;
  if (!c->EncodeImage(image, &encoded, write).ok()) return;

  BMemoryIO again(encoded.Buffer(), encoded.BufferLength());
  korvane::Image second;
  const korvane::Status status = c->DecodeImage(&again, options, &second);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    fail("its own encoding does not decode (faithful path)");
  }
  if (second.width() != image.width() || second.height() != image.height())
    fail("its own encoding decodes at another size (faithful path)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  ImageTranslator* c = codec();
  bitmap_round_trip(c, data, size);
  image_round_trip(c, data, size);
  return 0;
}
