/*
 * Turns the first bytes of a file that could not be read into a one-line refusal, naming the
 * format when a signature matches. The path overload loads a short head and hands it to the buffer
 * overload, which searches the table through recognised_format. An empty name coming back selects
 * the general message.
 */
#include "unsupported.h"

#include <sys/stat.h>
#include <cstdio>
#include <cstring>

namespace {

struct Signature {
  size_t offset;
  // Stored because some signatures begin with zero bytes, where strlen would give 0.
  size_t length;
  const char* bytes;
  const char* name;
};

// Formats korvane may meet in a photographer's folder. ISO base media files
// (HEIF, AVIF, JPEG 2000, CR3) are told apart by the major brand after "ftyp".
const Signature kSignatures[] = {
    {0, 6, "GIF87a", "GIF"},
    {0, 6, "GIF89a", "GIF"},
    {4, 8, "ftypheic", "HEIF"},
    {4, 8, "ftypheix", "HEIF"},
    {4, 8, "ftypheim", "HEIF"},
    {4, 8, "ftypheis", "HEIF"},
    {4, 8, "ftyphevc", "HEIF"},
    {4, 8, "ftyphevx", "HEIF"},
    {4, 8, "ftypmif1", "HEIF"},
    {4, 8, "ftypmsf1", "HEIF"},
    {4, 8, "ftypavif", "AVIF"},
    {4, 8, "ftypavis", "AVIF"},
    {4, 8, "ftypjp2 ", "JPEG 2000"},
    {4, 8, "ftypcrx ", "Canon CR3 raw"},
    {0, 2, "\xff\x0a", "JPEG XL"},
    {0, 12, "\x00\x00\x00\x0cJXL \x0d\x0a\x87\x0a", "JPEG XL"},
    {0, 12, "\x00\x00\x00\x0cjP  \x0d\x0a\x87\x0a", "JPEG 2000"},
    {0, 4, "\xff\x4f\xff\x51", "JPEG 2000"},
    {0, 4, "8BPS", "Photoshop PSD"},
    {0, 4, "\x76\x2f\x31\x01", "OpenEXR"},
    {0, 4, "qoif", "QOI"},
    {0, 4, "DDS ", "DirectDraw Surface"},
    {0, 8, "gimp xcf", "GIMP XCF"},
    {0, 10, "#?RADIANCE", "Radiance HDR"},
    {0, 6, "#?RGBE", "Radiance HDR"},
    {0, 5, "%PDF-", "PDF"},
};

}  // namespace

std::string recognised_format(const unsigned char* data, size_t size) {
  for (const Signature& s : kSignatures) {
    // The bounds test must come first, since it keeps memcmp inside data: "ftypheic" needs 4 + 8 =
    // 12 bytes, so an 11-byte input skips it.
    if (s.offset + s.length <= size && memcmp(data + s.offset, s.bytes, s.length) == 0)
      return s.name;
  }
  return "";
}

std::string unreadable_reason(const unsigned char* data, size_t size) {
  const std::string name = recognised_format(data, size);
  if (name.empty()) return "not an image in a supported format";
  return name + " image, a format this build does not read (see 'korvane formats')";
}

std::string unreadable_reason(const std::string& path) {
  // Must cover the furthest offset plus length in the table, now 12; a longer signature would
  // never match here.
  unsigned char head[16] = {};
  size_t got = 0;
  // Only a regular file can be read again from its start.
  struct stat info;
  // Passing size 0 matches no signature, so a FIFO or missing path gets the general message
  // without being opened.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return unreadable_reason(head, 0);
  if (FILE* f = fopen(path.c_str(), "rb")) {
    got = fread(head, 1, sizeof head, f);
    fclose(f);
  }
  // If fopen fails, got is still 0; after a short read, only the bytes obtained are compared.
  return unreadable_reason(head, got);
}
