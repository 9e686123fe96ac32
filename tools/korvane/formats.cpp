/*
 * Finds the image formats that can be written and matches them to a name, a path's extension or a
 * file's contents. The lookups search one list, built from the translator roster on first use and
 * then kept, and return a pointer into it or null when nothing matches. A table of type codes adds
 * the short names and extensions. The extension test for inputs asks the korvane library instead,
 * and the printed table walks the roster again so that it can also show formats that are only
 * read.
 */
#include "formats.h"

#include <korvane/io/ImageIO.h>
#include <korvane/platform/File.h>
#include <korvane/platform/TranslatorRoster.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char can hold for
// bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Short names and file extensions by type code; the first extension is
// the one written.
struct Alias {
  uint32 type;
  // Lower case and without the dot, since they are compared with lowered text. Unused slots are
  // null, so loops must test for that.
  const char* names[4];
};

const Alias kAliases[] = {
    {0x54474120, {"tga", "targa", nullptr, nullptr}},   // 'TGA '
    {0x504E4720, {"png", nullptr, nullptr, nullptr}},   // 'PNG '
    {0x4A504547, {"jpg", "jpeg", "jpe", nullptr}},      // 'JPEG'
    {0x424D5020, {"bmp", "dib", nullptr, nullptr}},     // 'BMP '
    {0x50504D20, {"ppm", "pnm", "pgm", nullptr}},       // 'PPM '
    {0x54494646, {"tif", "tiff", nullptr, nullptr}},    // 'TIFF'
    {0x57454250, {"webp", nullptr, nullptr, nullptr}},  // 'WEBP'
    {0x48454946, {"heic", "heif", "hif", nullptr}},     // 'HEIF'
    {0x41564946, {"avif", nullptr, nullptr, nullptr}},  // 'AVIF'
    {0x4A584C20, {"jxl", nullptr, nullptr, nullptr}},   // 'JXL '
    {0x47494666, {"gif", nullptr, nullptr, nullptr}},   // 'GIFf'
};

const Alias* alias_for(uint32 type) {
  for (const Alias& a : kAliases)
    if (a.type == type) return &a;
  return nullptr;
}

// Built once, so translators added later are not seen, and a failed first query leaves the list
// empty for the whole run. The vector is never changed afterwards, which keeps the pointers handed
// out valid.
const std::vector<OutputFormat>& cached_formats() {
  static const std::vector<OutputFormat> formats = output_formats();
  return formats;
}

}  // namespace

// Lower case, without the dot. A dot before the last slash belongs to a directory: "a.b/c" gives
// "", while "a.b/c.PNG" gives "png".
std::string extension_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lower(path.substr(dot + 1));
}

std::vector<OutputFormat> output_formats() {
  std::vector<OutputFormat> result;
  BTranslatorRoster* roster = BTranslatorRoster::Default();
  translator_id* ids = nullptr;
  int32 count = 0;
  if (roster->GetAllTranslators(&ids, &count) < 0) return result;
  for (int32 i = 0; i < count; i++) {
    const translation_format* in = nullptr;
    int32 inCount = 0;
    if (roster->GetInputFormats(ids[i], &in, &inCount) < 0) continue;
    // A translator can write its format only if it accepts the bitmap type as input, so others are
    // left out.
    bool readsBitmaps = std::any_of(in, in + inCount, [](const translation_format& f) {
      return f.type == B_TRANSLATOR_BITMAP;
    });
    const translation_format* out = nullptr;
    int32 outCount = 0;
    if (!readsBitmaps || roster->GetOutputFormats(ids[i], &out, &outCount) < 0) continue;
    for (int32 j = 0; j < outCount; j++) {
      // The bitmap type is what translators exchange in memory, not a file format to offer.
      if (out[j].type == B_TRANSLATOR_BITMAP) continue;
      OutputFormat f;
      f.translator = ids[i];
      f.type = out[j].type;
      f.name = out[j].name;
      f.mime = out[j].MIME;
      const Alias* a = alias_for(f.type);
      // A type without an alias gets an empty extension but can still be found by its name.
      f.extension = a != nullptr ? std::string(".") + a->names[0] : "";
      result.push_back(f);
    }
  }
  // The id array is the caller's to free; the format lists belong to the roster.
  delete[] ids;
  return result;
}

// Ignores case and tries the full name, its first word, then the aliases, one format at a time.
// The earliest format in roster order that matches in any of these ways wins.
const OutputFormat* find_format(const std::string& name) {
  const std::string wanted = lower(name);
  for (const OutputFormat& f : cached_formats()) {
    if (lower(f.name) == wanted) return &f;
    // "PNG image" is also "png".
    std::string first = lower(f.name.substr(0, f.name.find(' ')));
    if (first == wanted) return &f;
    if (const Alias* a = alias_for(f.type)) {
      for (const char* n : a->names)
        if (n != nullptr && wanted == n) return &f;
    }
  }
  return nullptr;
}

const OutputFormat* format_for_path(const std::string& path) {
  std::string ext = extension_of(path);
  if (ext.empty()) return nullptr;
  for (const OutputFormat& f : cached_formats()) {
    const Alias* a = alias_for(f.type);
    if (a == nullptr) continue;
    for (const char* n : a->names)
      if (n != nullptr && ext == n) return &f;
  }
  return nullptr;
}

// Goes by the contents, not the extension. Only the type is compared, so the result may name
// another translator than the one that identified the file, and is null for a format that can be
// read but not written.
const OutputFormat* format_of_file(const std::string& path) {
  BFile file(path.c_str(), B_READ_ONLY);
  if (file.InitCheck() != B_OK) return nullptr;
  translator_info info;
  if (BTranslatorRoster::Default()->Identify(&file, nullptr, &info) != B_OK) return nullptr;
  for (const OutputFormat& f : cached_formats())
    if (f.type == info.type) return &f;
  return nullptr;
}

// Looks only at the name; the file is not opened.
bool has_image_extension(const std::string& path) {
  const std::string ext = extension_of(path);
  if (ext.empty()) return false;
  static const std::vector<korvane::FormatInfo> known = korvane::formats();
  for (const korvane::FormatInfo& f : known)
    if (f.canRead && std::find(f.extensions.begin(), f.extensions.end(), ext) != f.extensions.end())
      return true;
  return false;
}

void print_formats() {
  BTranslatorRoster* roster = BTranslatorRoster::Default();
  translator_id* ids = nullptr;
  int32 count = 0;
  if (roster->GetAllTranslators(&ids, &count) < 0) return;
  printf("%-14s %-12s %-26s %-6s %s\n", "translator", "format", "MIME type", "type", "extensions");
  for (int32 i = 0; i < count; i++) {
    const char* name = nullptr;
    const char* info = nullptr;
    int32 version = 0;
    roster->GetTranslatorInfo(ids[i], &name, &info, &version);
    const translation_format* out = nullptr;
    int32 outCount = 0;
    if (roster->GetOutputFormats(ids[i], &out, &outCount) < 0) continue;
    for (int32 j = 0; j < outCount; j++) {
      if (out[j].type == B_TRANSLATOR_BITMAP) continue;
      char code[5];
      // Takes the type code apart from the highest byte down: 0x504E4720 gives 0x50, 0x4E, 0x47,
      // 0x20, printed as 'PNG '.
      for (int k = 0; k < 4; k++) code[k] = char((out[j].type >> (24 - 8 * k)) & 0xff);
      code[4] = '\0';
      std::string exts;
      if (const Alias* a = alias_for(out[j].type)) {
        for (const char* n : a->names) {
          if (n == nullptr) continue;
          if (!exts.empty()) exts += " ";
          exts += std::string(".") + n;
        }
      }
      // A translator that takes no bitmaps in cannot write its format.
      const translation_format* in = nullptr;
      int32 inCount = 0;
      const bool writes = roster->GetInputFormats(ids[i], &in, &inCount) == B_OK &&
                          std::any_of(in, in + inCount, [](const translation_format& f) {
                            return f.type == B_TRANSLATOR_BITMAP;
                          });
      printf("%-14s %-12s %-26s '%s' %s%s\n", name != nullptr ? name : "?", out[j].name,
             out[j].MIME, code, exts.c_str(), writes ? "" : " (reads only)");
    }
  }
  delete[] ids;
}
