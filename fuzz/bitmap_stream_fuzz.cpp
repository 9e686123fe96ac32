// Fuzz target: arbitrary bytes written into a BBitmapStream as the flat
// bitmap form, the way a translator fills one.
//
// The first byte sets the size of the writes (1 to 256 bytes); the second
// chooses, per write, whether it goes on at the end or first goes back and
// rewrites an earlier stretch. The rest is the stream. A stream that took
// every byte is read back, its bitmap detached and presented again by a new
// stream; the pixel data must come back as written. Nothing may crash,
// leak or touch memory it does not own.
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/BitmapStream.h>

#include "platform/FlatBitmap.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxInput = 1024 * 1024;
// A 32-byte header may announce a gigabyte, which the stream allocates as
// soon as the header is complete: that is its contract (translators write
// headers of bitmaps they hold). Larger announcements are skipped so that
// the fuzzer spends its time on the stream rather than on memset.
constexpr uint64_t kMaxData = 16 * 1024 * 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bitmap stream: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (size > kMaxInput) size = kMaxInput;
  const size_t chunk = size_t(data[0]) + 1;
  const uint8_t pattern = data[1];
  const uint8_t* form = data + 2;
  const size_t length = size - 2;

  if (length >= kTranslatorBitmapHeaderSize) {
    TranslatorBitmap header;
    if (korvane_internal::unpack_flat_header(form, &header) == B_OK && header.dataSize > kMaxData)
      return 0;
  }

  BBitmapStream stream;
  size_t written = 0;
  for (size_t i = 0; written < length; i++) {
    const size_t n = length - written < chunk ? length - written : chunk;
    if ((pattern >> (i % 8)) & 1 && written > 0) {
      // Go back and write an earlier stretch again, with the same bytes.
      const size_t back = written < n ? written : n;
      if (stream.WriteAt(off_t(written - back), form + written - back, back) != ssize_t(back))
        break;
    }
    if (stream.WriteAt(off_t(written), form + written, n) != ssize_t(n)) break;
    written += n;
  }

  // Once the header is in, the stream's size is the whole form, written or
  // not; what is read back is at most that.
  std::vector<uint8_t> read(length);
  const ssize_t got = stream.ReadAt(0, read.data(), read.size());
  if (got < 0 || got > stream.Size()) fail("reads past the stream's size");

  BBitmap* bitmap = nullptr;
  if (stream.DetachBitmap(&bitmap) != B_OK) {
    if (bitmap != nullptr) fail("a failed detach returned a bitmap");
    return 0;
  }
  if (bitmap == nullptr || !bitmap->IsValid()) fail("detached an invalid bitmap");
  // Bytes past the announced data are refused; everything before them was
  // taken.
  if (written < kTranslatorBitmapHeaderSize + size_t(bitmap->BitsLength()))
    fail("detached a bitmap before all its data was written");
  if (size_t(got) != kTranslatorBitmapHeaderSize + size_t(bitmap->BitsLength()) ||
      std::memcmp(read.data() + kTranslatorBitmapHeaderSize, form + kTranslatorBitmapHeaderSize,
                  size_t(bitmap->BitsLength())) != 0)
    fail("the data read back differs from the data written");

  // The detached bitmap, presented again, holds the same pixels.
  BBitmapStream again(bitmap);
  std::vector<uint8_t> copy(kTranslatorBitmapHeaderSize + size_t(bitmap->BitsLength()));
  if (again.ReadAt(0, copy.data(), copy.size()) != ssize_t(copy.size()))
    fail("a bitmap's stream is shorter than its data");
  if (std::memcmp(copy.data() + kTranslatorBitmapHeaderSize, form + kTranslatorBitmapHeaderSize,
                  size_t(bitmap->BitsLength())) != 0)
    fail("a bitmap's stream presents other pixels");
  return 0;
}
