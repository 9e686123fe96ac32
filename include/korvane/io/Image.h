// korvane::Image: a decoded image as the file holds it (grey or colour, with
// or without alpha, 8 or 16 bits a sample) together with its metadata.
//
// Samples are interleaved, rows top to bottom without padding: channel c of
// pixel (x, y) is sample (y * width + x) * channels + c. 16-bit samples are
// uint16_t in native byte order. Channel layouts: 1 grey, 2 grey + alpha,
// 3 RGB, 4 RGBA; alpha is straight (not premultiplied). An image owns its
// samples, or refers to samples it does not own (Image::View); copies are
// deep and own theirs either way. An empty image has width 0 and no samples.
#ifndef KORVANE_IO_IMAGE_H
#define KORVANE_IO_IMAGE_H

#include <korvane/export.h>
#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace korvane {

namespace detail {
// Samples come from calloc, which hands large blocks over as fresh pages
// that are zero already, so sizing a new image writes nothing: its pages
// are first touched by whichever thread fills them.
template <typename T>
struct ZeroedAllocator {
  using value_type = T;
  ZeroedAllocator() = default;
  template <typename U>
  ZeroedAllocator(const ZeroedAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = n <= SIZE_MAX / sizeof(T) ? std::calloc(n, sizeof(T)) : nullptr;
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  // Value-initialisation leaves the zeroed memory as it is (the samples are
  // sized once, when the image is made); copies are constructed.
  template <typename U>
  void construct(U*) noexcept {}
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }
  template <typename U>
  bool operator==(const ZeroedAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const ZeroedAllocator<U>&) const {
    return false;
  }
};
}  // namespace detail

// The largest metadata block read (an EXIF block, an XMP packet, IPTC, an
// ICC profile; decompressed, where the file compresses it): 16 MiB, far
// above what cameras and editors write. A larger one is not read at all; it
// and what would have been read with it are left out, and
// Metadata::warnings says so. The pixels are read as ever.
constexpr uint64_t kMaxMetadataBlock = uint64_t(16) << 20;

// What a file says about its image beside the pixels. Payloads are kept as
// the bytes of the standard blocks so that they can be written back into any
// container that holds them.
struct Metadata {
  std::vector<uint8_t> exif;  // TIFF-structured EXIF ("II*\0" or "MM\0*"...), no "Exif\0\0" prefix
  std::vector<uint8_t> xmp;   // the XMP packet (UTF-8 XML)
  std::vector<uint8_t> iptc;  // IPTC-IIM records
  std::vector<uint8_t> icc;   // the ICC colour profile
  int orientation = 0;        // EXIF orientation 1..8; 0 when the file states none
  double xDpi = 0, yDpi = 0;  // resolution in pixels per inch; 0 when unknown
  // What reading found damaged in the file's metadata and left out (a block
  // cut short, a tag whose data is not there), a sentence each; the pixels
  // and the rest are whole. Never written to a file.
  std::vector<std::string> warnings;

  bool empty() const {
    return exif.empty() && xmp.empty() && iptc.empty() && icc.empty() && orientation == 0 &&
           xDpi == 0 && yDpi == 0;
  }
};

class KORVANE_API Image {
 public:
  Image() = default;

  // A zeroed image; kInvalidArgument for a zero size, channels outside 1..4
  // or a depth other than 8 and 16, kTooLarge for samples of more than a
  // terabyte, kNoMemory when they cannot be allocated. There is no pixel
  // limit here: reading has ReadOptions::maxPixels.
  static Result<Image> Create(uint32_t width, uint32_t height, int channels, int bitDepth);

  // An image that reads the caller's samples in place, in the layout above
  // (rows packed, 16-bit samples native and 2-byte aligned), instead of a
  // copy of them: for handing memory someone else owns (a numpy array) to
  // functions that take a const Image&. Errors as Create, and
  // kInvalidArgument for a null or misaligned pointer.
  //
  // Lifetime: the samples are not copied, so they must stay where they are
  // and unchanged for as long as the view or anything that reads through
  // it is in use; the view never frees them. A view is read-only: the
  // const accessors read the caller's memory, while the first non-const
  // data() or row() copies the samples into memory of the image's own
  // (which can throw std::bad_alloc), so nothing is ever written through
  // to the caller. Copying a view copies the samples; moving one moves the
  // reference. isView() tells which kind an image is.
  static Result<Image> View(const void* samples, uint32_t width, uint32_t height, int channels,
                            int bitDepth);

  Image(const Image& other);
  Image& operator=(const Image& other);
  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;
  ~Image() = default;

  uint32_t width() const { return fWidth; }
  uint32_t height() const { return fHeight; }
  int channels() const { return fChannels; }
  int bitDepth() const { return fBitDepth; }
  bool empty() const { return fWidth == 0; }
  bool hasAlpha() const { return fChannels == 2 || fChannels == 4; }
  bool isGrey() const { return fChannels <= 2; }
  size_t pixelCount() const { return size_t(fWidth) * fHeight; }
  size_t bytesPerSample() const { return fBitDepth / 8; }
  size_t rowBytes() const { return size_t(fWidth) * fChannels * bytesPerSample(); }
  size_t sizeBytes() const { return fView != nullptr ? rowBytes() * fHeight : fSamples.size(); }
  bool isView() const { return fView != nullptr; }

  // On a view, the non-const accessors first give the image samples of its
  // own (see View).
  uint8_t* data() {
    if (fView != nullptr) own();
    return fSamples.data();
  }
  const uint8_t* data() const { return fView != nullptr ? fView : fSamples.data(); }
  uint8_t* row(uint32_t y) { return data() + y * rowBytes(); }
  const uint8_t* row(uint32_t y) const { return data() + y * rowBytes(); }
  uint16_t* data16() { return reinterpret_cast<uint16_t*>(data()); }
  const uint16_t* data16() const { return reinterpret_cast<const uint16_t*>(data()); }

  Metadata metadata;

 private:
  // The view's samples copied into fSamples.
  void own();

  uint32_t fWidth = 0, fHeight = 0;
  int fChannels = 0, fBitDepth = 0;
  std::vector<uint8_t, detail::ZeroedAllocator<uint8_t>> fSamples;
  const uint8_t* fView = nullptr;  // the caller's samples of a view, else null
};

}  // namespace korvane

#endif
