// sharpen_to_file against sharpen() then write_image(): the same file,
// byte for byte, whether the rows stream to the encoder (at scale 1, exact
// or the default) or not, at one thread and several, for an image taller than the sweeps'
// ring; and on failure the path is left as it was.
#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using korvane::Image;
using korvane::SharpenOptions;

// Soft discs and stripes with some noise, tall enough that the sweeps'
// ring of line groups is reused several times.
Image photo_like(uint32_t w, uint32_t h, int channels) {
  Image image = std::move(Image::Create(w, h, channels, 8)).value();
  uint32_t seed = 7;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      const double d = std::hypot(double(x) - w / 2.0, double(y % 200) - 100.0);
      const int base = int(60 + 120 / (1 + std::exp((d - 40) / 3)) + ((x / 7 + y / 5) % 2) * 25);
      for (int c = 0; c < channels; ++c)
        image.row(y)[size_t(x) * channels + c] =
            uint8_t(std::min(255, base + c * 9 + int(seed >> 29)));
    }
  return image;
}

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/korvane-to-file-XXXXXX";
    path = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SharpenToFile, SameFileAsSharpenThenWrite) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const Image input = photo_like(97, 700, 3);
  SharpenOptions exact;
  exact.exact = true;
  SharpenOptions scaled = exact;
  scaled.scale = 0.75f;
  SharpenOptions plain;  // the default: its restoration's rows streamed
  korvane::WriteOptions write;
  write.format = "png";
  int n = 0;
  for (const SharpenOptions* base : {&exact, &scaled, &plain})
    for (unsigned threads : {1u, 4u}) {
      SharpenOptions o = *base;
      o.threads = threads;
      SCOPED_TRACE("case " + std::to_string(n) + ", threads " + std::to_string(threads));
      auto sharp = korvane::sharpen(input, o);
      ASSERT_TRUE(sharp.ok()) << sharp.status().message();
      const std::string want = dir.path + "/want" + std::to_string(n) + ".png";
      const std::string got = dir.path + "/got" + std::to_string(n) + ".png";
      ++n;
      ASSERT_TRUE(korvane::write_image(want, sharp.value(), write).ok());
      const korvane::Status s = korvane::sharpen_to_file(input, got, o, write);
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(read_file(got), read_file(want));
    }
  // The default's rows leave in strips of tiles, several a strip when the
  // image is wider than a tile: the strips' ring is reused here too.
  const Image wide = photo_like(1100, 400, 3);
  for (unsigned threads : {1u, 5u}) {
    SharpenOptions o = plain;
    o.threads = threads;
    auto sharp = korvane::sharpen(wide, o);
    ASSERT_TRUE(sharp.ok()) << sharp.status().message();
    const std::string want = dir.path + "/wide-want.png", got = dir.path + "/wide-got.png";
    ASSERT_TRUE(korvane::write_image(want, sharp.value(), write).ok());
    ASSERT_TRUE(korvane::sharpen_to_file(wide, got, o, write).ok());
    EXPECT_EQ(read_file(got), read_file(want)) << threads << " threads";
  }
  EXPECT_TRUE(korvane::sharpen_streams(exact));
  EXPECT_FALSE(korvane::sharpen_streams(scaled));
  EXPECT_TRUE(korvane::sharpen_streams(plain));
  SharpenOptions softer;
  softer.amount = 0.5f;
  EXPECT_FALSE(korvane::sharpen_streams(softer));
}

// An existing file is kept when overwrite is off; a missing directory is an
// error of writing (kIO), not of the input; a sharpening that fails half
// way (no finite map) writes nothing; a cancel leaves no file either. Both
// streamed paths, the exact one and the default.
TEST(SharpenToFile, FailuresLeaveThePathAsItWas) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const Image input = photo_like(40, 300, 3);
  for (bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "exact" : "default");
    SharpenOptions o;
    o.exact = exact;
    korvane::WriteOptions write;
    write.overwrite = false;
    const std::string kept = dir.path + "/kept.png";
    { std::ofstream(kept) << "mine"; }
    korvane::Status s = korvane::sharpen_to_file(input, kept, o, write);
    EXPECT_EQ(s.code(), korvane::ErrorCode::kIO);
    EXPECT_EQ(read_file(kept), "mine");

    s = korvane::sharpen_to_file(input, dir.path + "/missing/out.png", o, write);
    EXPECT_EQ(s.code(), korvane::ErrorCode::kIO) << s.message();
    EXPECT_NE(access((dir.path + "/missing").c_str(), F_OK), 0);

    const std::string none = dir.path + "/none.png";
    SharpenOptions overflow = o;
    overflow.mu = 3.4e38f;
    s = korvane::sharpen_to_file(input, none, overflow, write);
    EXPECT_EQ(s.code(), korvane::ErrorCode::kInvalidArgument) << s.message();
    EXPECT_NE(access(none.c_str(), F_OK), 0);

    SharpenOptions stop = o;
    stop.progress = [](double done) { return done < 0.3; };
    s = korvane::sharpen_to_file(input, none, stop, write);
    EXPECT_EQ(s.code(), korvane::ErrorCode::kCancelled) << s.message();
    EXPECT_NE(access(none.c_str(), F_OK), 0);
  }
}

}  // namespace
