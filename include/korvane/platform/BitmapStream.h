// BBitmapStream: a stream that presents a bitmap in the flat bitmap form
// (TranslatorFormats.h), or that builds a bitmap from such a form written
// into it.
//
// A stream made from a bitmap owns it until DetachBitmap() hands it back;
// a stream that is destroyed with its bitmap still attached deletes it.
#ifndef KORVANE_PLATFORM_BITMAPSTREAM_H
#define KORVANE_PLATFORM_BITMAPSTREAM_H

#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/TranslatorFormats.h>

class BBitmapStream : public BPositionIO {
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
  BBitmap* fBitmap;
  TranslatorBitmap fHeader;
  uint8 fHeaderBytes[kTranslatorBitmapHeaderSize];
  off_t fPosition;
  off_t fSize;
  bool fDetached;
};

#endif
