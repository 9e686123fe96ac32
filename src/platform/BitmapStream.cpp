/*
 * Presents a bitmap as a seekable byte stream: a packed header followed by the pixel bytes. A
 * stream given a valid bitmap can be read at once, while an empty one collects header bytes
 * through WriteAt, builds a bitmap from them and copies pixels straight into it. fFilled marks how
 * far the data runs without a gap, and DetachBitmap gives the bitmap away only when that mark has
 * reached fSize. After that, reads and writes fail.
 */
#include <korvane/platform/BitmapStream.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "FlatBitmap.h"

using korvane_internal::bitmap_for_flat_header;
using korvane_internal::flat_header_for;
using korvane_internal::pack_flat_header;
using korvane_internal::unpack_flat_header;

namespace {
constexpr off_t kHeaderSize = kTranslatorBitmapHeaderSize;
}

BBitmapStream::BBitmapStream(BBitmap* bitmap)
    : fBitmap(nullptr), fHeader(), fPosition(0), fSize(0), fFilled(0), fDetached(false) {
  std::memset(fHeaderBytes, 0, sizeof(fHeaderBytes));
  if (bitmap != nullptr) _Attach(bitmap);
}

// Attached and self-built bitmaps are owned alike, so a caller who wants to keep one must detach
// it before the stream goes away.
BBitmapStream::~BBitmapStream() {
  if (!fDetached) delete fBitmap;
}

void BBitmapStream::_Attach(BBitmap* bitmap) {
  fBitmap = bitmap;
  if (flat_header_for(bitmap, &fHeader) != B_OK) {
    // An invalid bitmap has no pixels to present: the stream is empty.
    fSize = 0;
    // With both sizes at 0 the stream counts as complete, so DetachBitmap can still return the
    // invalid bitmap.
    fFilled = 0;
    return;
  }
  pack_flat_header(fHeader, fHeaderBytes);
  fSize = kHeaderSize + off_t(fHeader.dataSize);
  // All bytes count as present, so the bitmap can be detached again without a single write.
  fFilled = fSize;
}

// A read may draw on two sources. With the 32-byte header, 20 bytes from position 24 take 8 from
// fHeaderBytes and 12 from the start of the pixels.
ssize_t BBitmapStream::ReadAt(off_t position, void* buffer, size_t size) {
  if (fDetached) return B_ERROR;
  if (position < 0 || (size > 0 && buffer == nullptr)) return B_BAD_VALUE;
  off_t limit = Size();
  if (position >= limit || size == 0) return 0;
  off_t available = limit - position;
  size_t n = uint64(size) < uint64(available) ? size : size_t(available);
  if (n > size_t(SSIZE_MAX)) n = size_t(SSIZE_MAX);

  uint8* out = static_cast<uint8*>(buffer);
  size_t done = 0;
  if (position < kHeaderSize) {
    size_t part = size_t(kHeaderSize - position);
    if (part > n) part = n;
    std::memcpy(out, fHeaderBytes + position, part);
    done = part;
  }
  // While the header is still incomplete, Size() is below the header size, so the copy above uses
  // up n and the null fBitmap is not touched.
  if (done < n) {
    const uint8* bits = static_cast<const uint8*>(fBitmap->Bits());
    std::memcpy(out + done, bits + (position + off_t(done) - kHeaderSize), n - done);
  }
  return ssize_t(n);
}

ssize_t BBitmapStream::WriteAt(off_t position, const void* buffer, size_t size) {
  if (fDetached) return B_ERROR;
  if (position < 0 || (size > 0 && buffer == nullptr)) return B_BAD_VALUE;
  if (size == 0) return 0;
  if (size > size_t(SSIZE_MAX)) return B_BAD_VALUE;
  // An attached bitmap that failed to initialise has no buffer to copy into.
  if (fBitmap != nullptr && !fBitmap->IsValid()) return B_BAD_VALUE;
  off_t end = 0;
  if (__builtin_add_overflow(position, off_t(size), &end)) return B_BAD_VALUE;
  const uint8* in = static_cast<const uint8*>(buffer);

  if (fBitmap == nullptr) {
    // Still collecting the header; it must come without gaps.
    if (position > fFilled) return B_BAD_VALUE;
    off_t headerEnd = end < kHeaderSize ? end : kHeaderSize;
    if (position < headerEnd) {
      // Only the header's share is kept here; pixels in the same piece are copied further down,
      // once there is a bitmap to hold them.
      std::memcpy(fHeaderBytes + position, in, size_t(headerEnd - position));
      if (headerEnd > fFilled) fFilled = headerEnd;
    }
    // A header may come in pieces: 10 bytes and then 22 are both accepted, and the second one
    // triggers the build.
    if (fFilled < kHeaderSize) return ssize_t(size);

    TranslatorBitmap header;
    status_t status = unpack_flat_header(fHeaderBytes, &header);
    BBitmap* bitmap = status == B_OK ? bitmap_for_flat_header(header) : nullptr;
    if (bitmap == nullptr) {
      // Forget the bad header so nothing is built from it later.
      fFilled = 0;
      // A null bitmap after a good header means the allocation failed, hence the second status.
      return status != B_OK ? status : B_NO_MEMORY;
    }
    fHeader = header;
    fBitmap = bitmap;
    fSize = kHeaderSize + off_t(header.dataSize);
    // Only the header counts so far. If the first write brought 40 bytes, the code below copies 8
    // pixel bytes and moves the mark from 32 to 40.
    fFilled = kHeaderSize;
    if (end <= kHeaderSize) return ssize_t(size);
  } else if (position < kHeaderSize) {
    // The header of a made bitmap is fixed: rewriting it is allowed only
    // with the same bytes.
    off_t headerEnd = end < kHeaderSize ? end : kHeaderSize;
    if (std::memcmp(fHeaderBytes + position, in, size_t(headerEnd - position)) != 0)
      return B_BAD_VALUE;
  }

  // The header fixed the total size, so data beyond it is refused and the bitmap does not grow.
  if (end > fSize) return B_BAD_VALUE;
  off_t dataStart = position < kHeaderSize ? kHeaderSize : position;
  uint8* bits = static_cast<uint8*>(fBitmap->Bits());
  std::memcpy(bits + (dataStart - kHeaderSize), in + (dataStart - position),
              size_t(end - dataStart));
  // The mark moves only for a write that starts at or before it. With 100 bytes filled, a write
  // covering 200 to 300 is stored but the mark stays at 100.
  if (position <= fFilled && end > fFilled) fFilled = end;
  return ssize_t(size);
}

off_t BBitmapStream::Seek(off_t position, uint32 seekMode) {
  off_t base = 0;
  switch (seekMode) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = fPosition;
      break;
    case SEEK_END:
      base = Size();
      break;
    default:
      return B_BAD_VALUE;
  }
  off_t target = 0;
  // Only targets before the start or beyond off_t are refused; a position past the end is allowed
  // and reads there return 0.
  if (__builtin_add_overflow(base, position, &target) || target < 0) return B_BAD_VALUE;
  fPosition = target;
  return fPosition;
}

off_t BBitmapStream::Position() const { return fPosition; }

status_t BBitmapStream::SetSize(off_t size) {
  // The size follows from the header; it cannot be set apart from it.
  return size == Size() ? B_OK : B_NOT_SUPPORTED;
}

off_t BBitmapStream::Size() const {
  if (fDetached) return 0;
  // Once a bitmap exists this is the size its header promises, even if pixels are still to come.
  return fBitmap != nullptr ? fSize : fFilled;
}

status_t BBitmapStream::DetachBitmap(BBitmap** outBitmap) {
  if (outBitmap == nullptr) return B_BAD_VALUE;
  *outBitmap = nullptr;
  if (fDetached || fBitmap == nullptr || fFilled != fSize) return B_ERROR;
  *outBitmap = fBitmap;
  fBitmap = nullptr;
  fDetached = true;
  return B_OK;
}

namespace korvane_internal {

bool BitmapStreamAccess::Adopt(BBitmapStream* stream, BBitmap* bitmap) {
  if (stream == nullptr || bitmap == nullptr || !bitmap->IsValid()) return false;
  if (stream->fBitmap != nullptr || stream->fDetached || stream->fFilled != 0 ||
      stream->fPosition != 0)
    return false;
  // From here on the stream owns the bitmap and its destructor may delete it.
  stream->_Attach(bitmap);
  stream->fPosition = stream->fSize;
  return true;
}

const BBitmap* BitmapStreamAccess::CompleteBitmap(const BBitmapStream* stream) {
  if (stream == nullptr || stream->fDetached || stream->fBitmap == nullptr) return nullptr;
  if (!stream->fBitmap->IsValid() || stream->fFilled != stream->fSize || stream->fPosition != 0)
    return nullptr;
  return stream->fBitmap;
}

}  // namespace korvane_internal
