// Builds flat bitmap forms byte by byte, independently of the library's own
// packing, so tests can check the layout and feed hostile headers.
#ifndef KORVANE_TESTS_PLATFORM_FLAT_FORM_UTIL_H
#define KORVANE_TESTS_PLATFORM_FLAT_FORM_UTIL_H

#include <korvane/platform/Bitmap.h>
#include <korvane/platform/TranslatorFormats.h>

#include <cstring>
#include <string>

struct FlatHeader {
  uint32 magic = B_TRANSLATOR_BITMAP;
  float left = 0, top = 0, right = 0, bottom = 0;
  uint32 rowBytes = 0;
  uint32 colors = B_RGB32;
  uint32 dataSize = 0;
};

inline void append_be32(std::string* out, uint32 v) {
  out->push_back(char(v >> 24));
  out->push_back(char(v >> 16));
  out->push_back(char(v >> 8));
  out->push_back(char(v));
}

inline void append_float(std::string* out, float f) {
  uint32 v;
  std::memcpy(&v, &f, 4);
  append_be32(out, v);
}

inline std::string flat_header_bytes(const FlatHeader& h) {
  std::string out;
  append_be32(&out, h.magic);
  append_float(&out, h.left);
  append_float(&out, h.top);
  append_float(&out, h.right);
  append_float(&out, h.bottom);
  append_be32(&out, h.rowBytes);
  append_be32(&out, h.colors);
  append_be32(&out, h.dataSize);
  return out;
}

// Header of a w x h image with the given row length, data size to match.
inline FlatHeader flat_header(int w, int h, uint32 rowBytes, uint32 colors = B_RGB32) {
  FlatHeader f;
  f.right = float(w - 1);
  f.bottom = float(h - 1);
  f.rowBytes = rowBytes;
  f.colors = colors;
  f.dataSize = rowBytes * uint32(h);
  return f;
}

// Fills every byte of the bitmap, padding included, with a pattern that
// differs from row to row and byte to byte.
inline void fill_pattern(BBitmap* bitmap) {
  uint8* bits = static_cast<uint8*>(bitmap->Bits());
  for (int32 i = 0; i < bitmap->BitsLength(); ++i) bits[i] = uint8(i * 7 + i / 13);
}

inline std::string bits_of(const BBitmap& bitmap) {
  return std::string(static_cast<const char*>(bitmap.Bits()), size_t(bitmap.BitsLength()));
}

#endif
