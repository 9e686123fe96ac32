/*
 * Reads and writes images by two routes. load_image decodes through BTranslationUtils into
 * separate colour and alpha planes, which save_image joins again in one bitmap and hands to
 * save_bitmap_file. read_image_file and write_image_file instead carry a whole korvane::Image
 * through the library. No state is kept between calls: a failure returns false with its text in
 * *reason, which success leaves untouched. The writing routes need settings.format to be set.
 */
#include "image_file.h"

#include "unsupported.h"

#include <korvane/io/ImageIO.h>
#include <korvane/output/write_bitmap_file.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/File.h>
#include <korvane/platform/Message.h>
#include <korvane/platform/TranslationUtils.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

bool load_image(const std::string& path, LoadedImage* image, std::string* reason) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *reason = strerror(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *reason = strerror(EISDIR);
    return false;
  }
  {
    // stat succeeds on a file the user may not read, so opening it is tried as well; the scope
    // closes the probe before decoding starts.
    BFile probe(path.c_str(), B_READ_ONLY);
    if (probe.InitCheck() != B_OK) {
      *reason = status_text(probe.InitCheck());
      return false;
    }
  }
  if (info.st_size == 0) {
    *reason = "empty file";
    return false;
  }
  std::unique_ptr<BBitmap> bitmap(BTranslationUtils::GetBitmap(path.c_str()));
  // A null bitmap says nothing of the cause; whether the content matches a known format decides
  // between the two messages.
  if (!bitmap) {
    *reason = format_of_file(path) == nullptr
                  ? unreadable_reason(path)
                  : "cannot decode: corrupt, truncated, or larger than the pixel limit";
    return false;
  }
  image->colour.reset(new RGB8Image(bitmap.get()));
  if (!image->colour->IsValid()) {
    *reason = "out of memory";
    return false;
  }
  // Clears what an earlier load into the same LoadedImage left, since an opaque file sets no alpha
  // below.
  image->alpha.reset();
  if (bitmap->ColorSpace() == B_RGBA32) {
    const uint32_t w = image->colour->width;
    const uint32_t h = image->colour->height;
    std::unique_ptr<RGB8Image> alpha(new RGB8Image(w, h, false));
    if (!alpha->IsValid()) {
      *reason = "out of memory";
      return false;
    }
    bool opaque = true;
    const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
    for (uint32_t y = 0; y < h; y++) {
      // Rows are stepped by BytesPerRow, which may include padding; the planes are indexed without
      // any. With w = 100, the pixel x = 5, y = 2 has its alpha at byte 23 of the third row and
      // goes to k = 205.
      const uint8* row = bits + size_t(y) * bitmap->BytesPerRow();
      for (uint32_t x = 0; x < w; x++) {
        const uint8 a = row[4 * x + 3];
        const size_t k = size_t(y) * w + x;
        alpha->red[k] = alpha->green[k] = alpha->blue[k] = a;
        opaque = opaque && a == 255;
      }
    }
    // A fully opaque alpha channel carries nothing worth warping.
    if (!opaque) image->alpha = std::move(alpha);
  }
  return true;
}

bool save_image(const std::string& path, const RGB8Image& colour, const RGB8Image* alpha,
                const SaveSettings& settings, std::string* reason) {
  // Alpha of another size is left out and the bitmap made B_RGB32, because the loop below indexes
  // it by colour's width and height.
  const bool withAlpha =
      alpha != nullptr && alpha->width == colour.width && alpha->height == colour.height;
  // BRect bounds are inclusive, so a width of 100 spans 0 to 99.
  std::unique_ptr<BBitmap> bitmap(
      new BBitmap(BRect(0, 0, float(colour.width) - 1, float(colour.height) - 1),
                  withAlpha ? B_RGBA32 : B_RGB32));
  if (!bitmap->IsValid() || !colour.CopyIntoBitmap(bitmap.get())) {
    *reason = "out of memory";
    return false;
  }
  // Runs after CopyIntoBitmap so that these alpha bytes are the last written; red suffices, as
  // load_image puts the same value in all three planes.
  if (withAlpha) {
    uint8* bits = static_cast<uint8*>(bitmap->Bits());
    for (uint32_t y = 0; y < colour.height; y++) {
      uint8* row = bits + size_t(y) * bitmap->BytesPerRow();
      for (uint32_t x = 0; x < colour.width; x++)
        row[4 * x + 3] = alpha->red[size_t(y) * colour.width + x];
    }
  }
  return save_bitmap_file(path, bitmap.get(), settings, reason);
}

bool save_bitmap_file(const std::string& path, BBitmap* bitmap, const SaveSettings& settings,
                      std::string* reason) {
  BMessage options;
  // A negative quality is not passed on, which leaves the encoder its default.
  if (settings.quality >= 0) options.AddInt32("quality", settings.quality);
  save_stage stage = kSaveCreate;
  std::string why;
  status_t s =
      write_bitmap_file(bitmap, path.c_str(), settings.format->type, settings.format->translator,
                        &options, settings.overwrite, &stage, &why);
  if (s == B_OK) return true;
  if (stage == kSaveSetType) return true;  // the image is in place; only the attribute failed
  if (s == B_FILE_EXISTS) {
    *reason = "exists (use --overwrite to replace it)";
  } else {
    *reason = std::string(stage == kSaveCreate ? "cannot create: " : "cannot write: ") + why;
  }
  return false;
}

bool read_image_file(const std::string& path, korvane::Image* image, std::string* reason,
                     korvane::Result<korvane::Image>* decoded) {
  // The same checks and words as load_image for what is no image at all.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *reason = strerror(errno);
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    *reason = strerror(EISDIR);
    return false;
  }
  // Only a regular file is judged by its size: a FIFO or device may report 0 and still deliver
  // data, and CheckedInput::Read comes here with such names.
  if (S_ISREG(info.st_mode) && info.st_size == 0) {
    *reason = "empty file";
    return false;
  }
  // A result handed in is moved from, so the caller cannot use it again; the file checks above
  // still apply.
  korvane::Result<korvane::Image> read =
      decoded != nullptr ? std::move(*decoded) : korvane::read_image(path);
  if (!read.ok()) {
    switch (read.status().code()) {
      case korvane::ErrorCode::kUnknownFormat:
        *reason = format_of_file(path) == nullptr ? unreadable_reason(path)
                                                  : "cannot decode: " + read.status().message();
        break;
      case korvane::ErrorCode::kNotFound:
      case korvane::ErrorCode::kIO: {
        // The message is "cannot open: <reason>"; the tool says the reason.
        const std::string& m = read.status().message();
        // "cannot open: Permission denied" has its colon at 11, so the text from 13 on,
        // "Permission denied", is kept.
        const size_t colon = m.find(": ");
        *reason = colon == std::string::npos ? m : m.substr(colon + 2);
        break;
      }
      case korvane::ErrorCode::kNoMemory:
        *reason = "out of memory";
        break;
      default:
        *reason = "cannot decode: " + read.status().message();
    }
    return false;
  }
  *image = std::move(read).value();
  return true;
}

korvane::WriteOptions write_options(const std::string& shown, const korvane::Image& image,
                                    const SaveSettings& settings) {
  return write_options(shown, image.hasAlpha(), image.isGrey(), settings);
}

korvane::WriteOptions write_options(const std::string& shown, bool alpha, bool grey,
                                    const SaveSettings& settings) {
  korvane::WriteOptions options;
  options.format = settings.format->name;
  options.quality = settings.quality;
  options.compression = settings.compression;
  options.metadata = !settings.strip;
  options.overwrite = settings.overwrite;
  options.threads = int(settings.threads);
  const korvane::FormatInfo* info = korvane::find_format(options.format);
  // These notes go out at each call, so one call per output says them once; they change nothing in
  // the options.
  if (info != nullptr && alpha && !info->alpha)
    fprintf(stderr, "korvane: %s: %s has no alpha channel; flattened onto white\n", shown.c_str(),
            info->name.c_str());
  if (info != nullptr && !grey && info->name == "PPM image" && extension_of(shown) == "pgm")
    fprintf(stderr, "korvane: %s: a .pgm file holds grey; the colour is written as its luma\n",
            shown.c_str());
  return options;
}

bool write_image_file(const std::string& path, const korvane::Image& image,
                      const SaveSettings& settings, std::string* reason) {
  const korvane::Status s = korvane::write_image(path, image, write_options(path, image, settings));
  if (s.ok()) return true;
  *reason = write_failure(s);
  return false;
}

std::string write_failure(const korvane::Status& s) {
  // The clash is recognised by the library's exact message, so this text must stay equal to it.
  if (s.code() == korvane::ErrorCode::kIO && s.message() == "the output exists")
    return "exists (use --overwrite to replace it)";
  return s.message();  // "cannot create: ..." or "cannot write: ..."
}
