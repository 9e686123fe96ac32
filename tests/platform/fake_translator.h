// A tiny codec on the library's translator frame, for testing the frame,
// the roster and GetBitmap without depending on any real file format.
//
// Its format: the four bytes of its magic, width and height as one byte
// each, then width * height pixels of four bytes (blue, green, red, alpha),
// rows unpadded. A magic ending in 'A' decodes to B_RGBA32.
#ifndef KORVANE_TESTS_PLATFORM_FAKE_TRANSLATOR_H
#define KORVANE_TESTS_PLATFORM_FAKE_TRANSLATOR_H

#include <korvane/platform/Bitmap.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/translators/ImageTranslator.h"

class FakeTranslator : public korvane_internal::ImageTranslator {
 public:
  // magic is four characters; the type code is made of them.
  FakeTranslator(const char* magic, const char* formatName)
      : ImageTranslator(Describe(magic, formatName)) {
    std::memcpy(fMagic, magic, 4);
  }

  static uint32 TypeOf(const char* magic) {
    return (uint32(uint8(magic[0])) << 24) | (uint32(uint8(magic[1])) << 16) |
           (uint32(uint8(magic[2])) << 8) | uint32(uint8(magic[3]));
  }

  bool Sniff(BPositionIO* source) override {
    char head[4];
    return source->ReadExactly(head, 4) == B_OK && std::memcmp(head, fMagic, 4) == 0;
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override {
    ++decodes;
    uint8 head[6];
    status_t status = source->ReadExactly(head, 6);
    if (status != B_OK) return status;
    if (std::memcmp(head, fMagic, 4) != 0 || head[4] == 0 || head[5] == 0) return B_ILLEGAL_DATA;
    color_space space = fMagic[3] == 'A' ? B_RGBA32 : B_RGB32;
    BBitmap* bitmap = new BBitmap(BRect(0, 0, head[4] - 1, head[5] - 1), space);
    for (int y = 0; y < head[5]; ++y) {
      uint8* row = static_cast<uint8*>(bitmap->Bits()) + y * bitmap->BytesPerRow();
      status = source->ReadExactly(row, size_t(head[4]) * 4);
      if (status != B_OK) {
        delete bitmap;
        return status;
      }
    }
    *out = bitmap;
    return B_OK;
  }

  status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                  const BMessage* settings) override {
    int32 width = bitmap->Bounds().IntegerWidth();
    int32 height = bitmap->Bounds().IntegerHeight();
    if (width > 255 || height > 255) return B_TOO_LARGE;
    int32 marker = 0;
    if (settings != nullptr && settings->FindInt32("quality", &marker) == B_OK)
      lastQuality = marker;
    uint8 head[6];
    std::memcpy(head, fMagic, 4);
    head[4] = uint8(width);
    head[5] = uint8(height);
    status_t status = destination->WriteExactly(head, 6);
    for (int32 y = 0; y < height && status == B_OK; ++y) {
      const uint8* row = static_cast<const uint8*>(bitmap->Bits()) + y * bitmap->BytesPerRow();
      status = destination->WriteExactly(row, size_t(width) * 4);
    }
    return status;
  }

  // A file of this format holding w x h pixels with a fixed pattern.
  std::string MakeFile(int w, int h) const {
    std::string out(fMagic, 4);
    out.push_back(char(w));
    out.push_back(char(h));
    for (int i = 0; i < w * h * 4; ++i) out.push_back(char(i * 3 + 1));
    return out;
  }

  std::atomic<int> decodes{0};
  int32 lastQuality = -1;

 private:
  static korvane_internal::CodecDescription Describe(const char* magic, const char* formatName) {
    korvane_internal::CodecDescription d;
    d.translatorName = "Fake images";
    d.translatorInfo = "test codec";
    d.version = 7;
    d.type = TypeOf(magic);
    d.mime = "image/x-fake";
    d.formatName = formatName;
    return d;
  }

  char fMagic[4];
};

#endif
