// BBitmapStream: a stream that presents a bitmap in the flat bitmap form
// (TranslatorFormats.h), or that builds a bitmap from such a form written
// into it.
//
// A stream made from a bitmap owns it until DetachBitmap() hands it back;
// a stream that is destroyed with its bitmap still attached deletes it.
// A stream made empty takes the form written into it in order: once its
// 32-byte header is complete it is checked (magic, bounds, colour space,
// row length, data size, pixel limit) and the bitmap is made; a bad header
// fails the write. Writes may overwrite pixels, never change the header or
// run past the data. A stream made from an invalid bitmap is empty.
#ifndef KORVANE_PLATFORM_BITMAPSTREAM_H
#define KORVANE_PLATFORM_BITMAPSTREAM_H

#include <korvane/export.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/TranslatorFormats.h>

namespace korvane_internal {
class BitmapStreamAccess;
}

class KORVANE_API BBitmapStream : public BPositionIO {
 public:
  explicit BBitmapStream(BBitmap* bitmap = nullptr);
  ~BBitmapStream() override;

  ssize_t ReadAt(off_t position, void* buffer, size_t size) override;
  ssize_t WriteAt(off_t position, const void* buffer, size_t size) override;
  off_t Seek(off_t position, uint32 seekMode) override;
  off_t Position() const override;
  status_t SetSize(off_t size) override;
  off_t Size() const;

  // Gives up the bitmap: *outBitmap receives it (null when none was made)
  // and the stream no longer touches it. B_ERROR when already detached or
  // when no complete bitmap has been written.
  status_t DetachBitmap(BBitmap** outBitmap);

 private:
  // Lets the library's translators hand over or borrow a whole bitmap
  // without copying its pixels through the stream.
  friend class korvane_internal::BitmapStreamAccess;

  void _Attach(BBitmap* bitmap);

  BBitmap* fBitmap;
  TranslatorBitmap fHeader;
  uint8 fHeaderBytes[kTranslatorBitmapHeaderSize];
  off_t fPosition;
  off_t fSize;    // bytes the stream holds: header plus data once known
  off_t fFilled;  // length of the prefix written so far (or all of it)
  bool fDetached;
};

#endif
