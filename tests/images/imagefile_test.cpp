/*
 * Loads one PNG photograph into the three image classes and checks them against each other, and
 * against an external decoder when there is one. RGB8Image is compared with the reference bytes
 * first; after that it serves as the expected source for the luminance and the white mask. A
 * second test feeds in paths that cannot be decoded and expects empty images.
 */
#include <korvane/images/FloatImage.h>
#include <korvane/images/Gray8Image.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/platform/TranslationUtils.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

const std::string kPhoto = std::string(KORVANE_SAMPLES) + "/chelsea.png";

// The decoders land separately; until the PNG one works these tests skip.
bool PhotoDecodes() {
  std::unique_ptr<BBitmap> b(BTranslationUtils::GetBitmap(kPhoto.c_str(), nullptr));
  return b && b->IsValid();
}

// Interleaved RGB bytes of the photograph from ImageMagick, an independent
// decoder; empty when it is not available.
std::string ReferenceRgb(uint32_t* w, uint32_t* h) {
  // The size is asked for in a separate run because raw RGB output carries no header. The outputs
  // w and h are written only once both numbers have been parsed.
  std::string cmd = "/usr/bin/convert '" + kPhoto + "' -format '%w %h' info:- 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::string();
  unsigned pw = 0, ph = 0;
  int got = std::fscanf(p, "%u %u", &pw, &ph);
  pclose(p);
  if (got != 2) return std::string();
  *w = pw;
  *h = ph;
  cmd = "/usr/bin/convert '" + kPhoto + "' -depth 8 rgb:- 2>/dev/null";
  p = popen(cmd.c_str(), "r");
  if (!p) return std::string();
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  // A stream of the wrong length counts as no reference at all, so a failed conversion cannot pass
  // for a decoding error.
  return out.size() == size_t(pw) * ph * 3 ? out : std::string();
}

TEST(ImageFile, PhotographLoadsIntoEveryImageKind) {
  if (!PhotoDecodes()) GTEST_SKIP() << "PNG decoding is not available yet";
  RGB8Image rgb(kPhoto.c_str());
  ASSERT_TRUE(rgb.IsValid());

  uint32_t w = 0, h = 0;
  const std::string ref = ReferenceRgb(&w, &h);
  if (!ref.empty()) {
    ASSERT_EQ(rgb.width, w);
    ASSERT_EQ(rgb.height, h);
    size_t mismatches = 0;
    // Mismatches are counted so that a bad decode gives one failure and not one for each pixel.
    // The casts matter where char is signed: a byte of 200 would otherwise compare as -56.
    for (size_t i = 0; i < size_t(w) * h; ++i)
      mismatches += rgb.red[i] != uint8_t(ref[3 * i]) || rgb.green[i] != uint8_t(ref[3 * i + 1]) ||
                    rgb.blue[i] != uint8_t(ref[3 * i + 2]);
    EXPECT_EQ(mismatches, 0u);
  }

  FloatImage luma(kPhoto.c_str());
  FloatImage fromRgb(&rgb, false);
  ASSERT_TRUE(luma.IsValid());
  ASSERT_EQ(luma.width, rgb.width);
  ASSERT_EQ(luma.height, rgb.height);
  size_t n = size_t(rgb.width) * rgb.height;
  size_t differ = 0;
  // Loading directly and going through RGB8Image must agree to the last bit, hence no tolerance.
  for (size_t i = 0; i < n; ++i) differ += luma.pixels[i] != fromRgb.pixels[i];
  EXPECT_EQ(differ, 0u);

  Gray8Image grey(kPhoto.c_str());
  ASSERT_TRUE(grey.IsValid());
  ASSERT_EQ(grey.width, rgb.width);
  ASSERT_EQ(grey.height, rgb.height);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) {
    bool white = rgb.red[i] == 255 && rgb.green[i] == 255 && rgb.blue[i] == 255;
    wrong += grey.pixels[i] != (white ? 1 : 0);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(ImageFile, UnreadableFilesGiveEmptyImages) {
  const std::string notImage = std::string(KORVANE_SAMPLES) + "/../CMakeLists.txt";
  // The paths cover a missing file, a readable file that is no image, a directory and a null
  // pointer.
  for (const char* path :
       {"/nonexistent/photo.png", notImage.c_str(), "/tmp", static_cast<const char*>(nullptr)}) {
    RGB8Image rgb(path);
    FloatImage luma(path);
    Gray8Image grey(path);
    EXPECT_FALSE(rgb.IsValid());
    EXPECT_EQ(rgb.width, 0u);
    EXPECT_FALSE(luma.IsValid());
    EXPECT_EQ(luma.width, 0u);
    EXPECT_FALSE(grey.IsValid());
    EXPECT_EQ(grey.width, 0u);
  }
}

}  // namespace
