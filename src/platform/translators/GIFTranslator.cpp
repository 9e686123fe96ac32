// GIF image translator over giflib; it reads only.
//
// The first frame is drawn on a canvas of the file's screen size, as a
// browser shows it: pixels the frame does not cover, and those of its
// transparent colour, are transparent, and the image then has alpha. A
// palette of greys only gives a grey image. Probe walks the rest of the
// file (skipping the compressed data) to say whether there are more
// frames. XMP and an ICC profile in the application extensions of
// ImageMagick and Adobe ("XMP DataXMP", "ICCRGBG1012") are kept.
//
// There is no encoder: the translator accepts no bitmaps, and Encode is
// B_NOT_SUPPORTED.
#include "ImageTranslator.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codec_support.h"
#include "decode_guard.h"

namespace korvane_internal {
namespace {

using korvane::ErrorCode;
using korvane::Image;
using korvane::Status;

CodecDescription gif_description() {
  CodecDescription d = {
      "GIF images", "GIF images (giflib, reads only)", 100, 0x47494666, "image/gif", "GIF image"};
  d.writes = false;
  return d;
}

// The canvas value of a pixel that shows the screen's background colour.
constexpr uint16_t kBackground = 257;

// Metadata blocks larger than this are dropped (and said) rather than kept.
constexpr size_t kMaxMetadataSize = size_t(korvane::kMaxMetadataBlock);

int read_from_stream(GifFileType* gif, GifByteType* buffer, int size) {
  BPositionIO* io = static_cast<BPositionIO*>(gif->UserData);
  if (size <= 0) return 0;
  ssize_t done = 0;
  while (done < size) {
    const ssize_t n = io->Read(buffer + done, size_t(size - done));
    if (n <= 0) break;
    done += n;
  }
  return int(done);
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using Gif = std::unique_ptr<GifFileType, GifClose>;

Status gif_status(int error) {
  switch (error) {
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON:
      return Status(ErrorCode::kTruncated, "the file is truncated");
    case D_GIF_ERR_NOT_ENOUGH_MEM:
      return Status(ErrorCode::kNoMemory, "out of memory");
    case D_GIF_ERR_NOT_GIF_FILE:
      return Status(ErrorCode::kUnknownFormat, "not a GIF image");
    default: {
      const char* text = GifErrorString(error);
      return Status(ErrorCode::kCorrupt, std::string("corrupt GIF data") +
                                             (text != nullptr ? std::string(": ") + text : ""));
    }
  }
}

bool is_gif(const uint8_t* head, size_t size) {
  return size >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
}

// Sub-blocks of an application extension after its identifier, joined.
struct Application {
  std::vector<uint8_t>* target = nullptr;
  bool xmp = false;
  std::vector<uint8_t> data;
};

class GIFTranslator : public ImageTranslator {
 public:
  GIFTranslator() : ImageTranslator(gif_description()) {}

  void Describe(korvane::FormatInfo* info) const override {
    ImageTranslator::Describe(info);
    info->extensions = {"gif"};
    info->canWrite = false;
    info->alpha = false;
  }

  bool Sniff(BPositionIO* source) override {
    uint8_t head[6];
    return source != nullptr && source->ReadExactly(head, sizeof head) == B_OK &&
           is_gif(head, sizeof head);
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override {
    return decode_bitmap(source, out, [&](const korvane::ReadOptions& options, Image* image) {
      return Read(source, options, true, image, nullptr);
    });
  }

  status_t Encode(const BBitmap*, BPositionIO*, const BMessage*) override {
    return B_NOT_SUPPORTED;
  }

  korvane::Status Probe(BPositionIO* source, korvane::ImageInfo* info) override {
    if (info == nullptr) return Status(ErrorCode::kInvalidArgument, "no info");
    korvane::ReadOptions options;
    options.maxPixels = UINT64_MAX;
    options.metadata = false;
    return Read(source, options, false, nullptr, info);
  }

  korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                              Image* out) override {
    if (out == nullptr) return Status(ErrorCode::kInvalidArgument, "no image");
    return Read(source, options, true, out, nullptr);
  }

  korvane::Status EncodeImage(const Image&, BPositionIO*, const korvane::WriteOptions&) override {
    return Status(ErrorCode::kUnsupported, "GIF images are read only");
  }

 private:
  Status Read(BPositionIO* source, const korvane::ReadOptions& options, bool pixels, Image* out,
              korvane::ImageInfo* info);
};

Status GIFTranslator::Read(BPositionIO* stream, const korvane::ReadOptions& options, bool pixels,
                           Image* out, korvane::ImageInfo* info) {
  if (stream == nullptr) return Status(ErrorCode::kInvalidArgument, "no source");
  // giflib reads a block's byte count, then the block: a buffer between.
  BufferedSource source(stream);
  int error = 0;
  Gif gif(DGifOpen(&source, read_from_stream, &error));
  if (!gif) return gif_status(error);
  const uint32_t width = uint32_t(gif->SWidth), height = uint32_t(gif->SHeight);
  Status status = check_image_size(width, height, options.maxPixels);
  if (!status.ok()) return status;

  korvane::Metadata meta;
  Application app;
  int transparent = -1;
  int frames = 0;
  bool alpha = false, grey = false;
  // Per pixel: 0 transparent, 1..256 a palette index + 1, or kBackground.
  std::vector<uint16_t> canvas;
  struct {
    bool has = false;
    GifColorType colour{0, 0, 0};
    void operator=(const GifColorType& c) {
      has = true;
      colour = c;
    }
  } background;
  std::vector<GifColorType> palette;

  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
      // Damage after the first frame costs only what follows it.
      if (frames > 0) break;
      return gif_status(gif->Error);
    }
    if (record == TERMINATE_RECORD_TYPE) break;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
        if (frames > 0) break;
        return gif_status(gif->Error);
      }
      bool first = true;
      while (block != nullptr) {
        const size_t n = block[0];
        if (frames == 0 && code == GRAPHICS_EXT_FUNC_CODE && first && n >= 4)
          transparent = (block[1] & 1) ? int(block[4]) : -1;
        if (frames == 0 && code == APPLICATION_EXT_FUNC_CODE && options.metadata) {
          if (first) {
            app = Application();
            if (n == 11 && std::memcmp(block + 1, "XMP DataXMP", 11) == 0 && meta.xmp.empty()) {
              app.target = &meta.xmp;
              app.xmp = true;
            } else if (n == 11 && std::memcmp(block + 1, "ICCRGBG1012", 11) == 0 &&
                       meta.icc.empty()) {
              app.target = &meta.icc;
            }
          } else if (app.target != nullptr) {
            // XMP is stored with the length bytes as part of the text.
            if (app.xmp) app.data.push_back(block[0]);
            app.data.insert(app.data.end(), block + 1, block + 1 + n);
            if (app.data.size() > kMaxMetadataSize) {
              meta.warnings.push_back(std::string("metadata left out: its ") +
                                      (app.xmp ? "XMP packet" : "colour profile") +
                                      " holds more than " + std::to_string(kMaxMetadataSize >> 20) +
                                      " MB, the most a metadata block may hold");
              app.target = nullptr;
            }
          }
        }
        first = false;
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
          if (frames > 0) break;
          return gif_status(gif->Error);
        }
      }
      if (app.target != nullptr) {
        if (app.xmp) {
          // The packet is followed by a "magic trailer" of 0x01, 0xFF
          // down to 0x00, there so that readers taking the text as
          // sub-blocks skip it.
          static const uint8_t kTrailer[] = {0x01, 0xFF, 0xFE, 0xFD, 0xFC};
          auto at = std::search(app.data.begin(), app.data.end(), std::begin(kTrailer),
                                std::end(kTrailer));
          app.data.erase(at, app.data.end());
          while (!app.data.empty() && app.data.back() == 0) app.data.pop_back();
        }
        *app.target = std::move(app.data);
        app = Application();
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
      if (frames > 0) break;
      return gif_status(gif->Error);
    }
    if (++frames > 1) break;  // an animation: the first frame is all we read

    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr || map->ColorCount <= 0)
      return Status(ErrorCode::kCorrupt, "the frame has no colour table");
    palette.assign(map->Colors, map->Colors + map->ColorCount);
    const uint64_t left = uint64_t(desc.Left), top = uint64_t(desc.Top);
    const uint64_t fw = uint64_t(desc.Width), fh = uint64_t(desc.Height);
    if (desc.Width <= 0 || desc.Height <= 0)
      return Status(ErrorCode::kCorrupt, "the frame has no pixels");
    const bool covers = left == 0 && top == 0 && fw >= width && fh >= height;
    // The screen around a smaller frame shows the background colour, or
    // nothing when the frame has a transparent colour (as ImageMagick
    // composes it) or there is no global colour table to take it from.
    if (transparent < 0 && gif->SColorMap != nullptr &&
        gif->SBackGroundColor < gif->SColorMap->ColorCount)
      background = gif->SColorMap->Colors[gif->SBackGroundColor];
    const bool opaqueScreen = covers || background.has;
    alpha = transparent >= 0 || !opaqueScreen;
    grey = true;
    for (const GifColorType& c : palette)
      if (c.Red != c.Green || c.Green != c.Blue) grey = false;
    if (!covers && background.has &&
        (background.colour.Red != background.colour.Green ||
         background.colour.Green != background.colour.Blue))
      grey = false;

    if (!pixels) {
      // Skip the compressed data to find what comes after the frame.
      int codeSize = 0;
      GifByteType* block = nullptr;
      if (DGifGetCode(gif.get(), &codeSize, &block) == GIF_ERROR) return gif_status(gif->Error);
      while (block != nullptr)
        if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) return gif_status(gif->Error);
      continue;
    }

    try {
      canvas.assign(size_t(width) * height, background.has ? kBackground : 0);
    } catch (const std::bad_alloc&) {
      return Status(ErrorCode::kNoMemory, "out of memory");
    }
    std::vector<GifPixelType> line(static_cast<size_t>(fw));
    // Rows in the order they come: interlaced frames in four passes.
    static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; pass++) {
      const uint64_t start = desc.Interlace ? uint64_t(kStart[pass]) : 0;
      const uint64_t step = desc.Interlace ? uint64_t(kStep[pass]) : 1;
      for (uint64_t r = start; r < fh; r += step) {
        if (DGifGetLine(gif.get(), line.data(), int(fw)) == GIF_ERROR)
          return gif_status(gif->Error);
        const uint64_t y = top + r;
        if (y >= height) continue;
        uint16_t* row = canvas.data() + size_t(y) * width;
        for (uint64_t c = 0; c < fw && left + c < width; c++) {
          const int index = line[size_t(c)];
          if (index == transparent) continue;
          // An index past the palette shows its first colour.
          row[size_t(left + c)] = uint16_t((index < int(palette.size()) ? index : 0) + 1);
        }
      }
    }
  }

  if (info != nullptr) {
    info->format = "GIF image";
    info->width = width;
    info->height = height;
    info->channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
    info->bitDepth = 8;
    info->animated = frames > 1;
  }
  if (!pixels)
    return frames > 0 ? Status::Ok() : Status(ErrorCode::kCorrupt, "no image in the file");
  if (frames == 0) return Status(ErrorCode::kCorrupt, "no image in the file");

  const int channels = (grey ? 1 : 3) + (alpha ? 1 : 0);
  auto made = Image::Create(width, height, channels, 8);
  if (!made.ok()) return made.status();
  Image& image = made.value();
  uint8_t* dst = image.data();
  for (size_t i = 0; i < canvas.size(); i++) {
    const uint16_t v = canvas[i];
    const GifColorType c = v == kBackground ? background.colour
                           : v != 0         ? palette[size_t(v) - 1]
                                            : GifColorType{0, 0, 0};
    *dst++ = c.Red;
    if (!grey) {
      *dst++ = c.Green;
      *dst++ = c.Blue;
    }
    if (alpha) *dst++ = v != 0 ? 255 : 0;
  }
  image.metadata = std::move(meta);
  *out = std::move(image);
  return Status::Ok();
}

}  // namespace

BTranslator* make_gif_translator() { return new GIFTranslator; }

}  // namespace korvane_internal
