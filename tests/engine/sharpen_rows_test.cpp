// sharpen_to_file from a RowSource (rows decoded, measured while decoding,
// spilled and warped from the spill) against the image held whole: the
// same file byte for byte, for photographs and awkward sizes, at one
// thread and several; and failures half-way (a cut file, no temporary
// file, no room for it) are errors that leave no output.
#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/RowSource.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <string>

#include "../platform/temp_dir.h"

namespace {

using korvane::Image;
using korvane::SharpenOptions;

Image make(uint32_t w, uint32_t h, int channels, int depth,
           const std::function<int(uint32_t, uint32_t, int)>& value) {
  Image image = std::move(Image::Create(w, h, channels, depth)).value();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        const int v = value(x, y, c);
        if (depth == 16)
          reinterpret_cast<uint16_t*>(image.row(y))[size_t(x) * channels + c] = uint16_t(v);
        else
          image.row(y)[size_t(x) * channels + c] = uint8_t(v);
      }
  return image;
}

// Soft discs and stripes with some noise (8 bits a sample, times `scale`).
Image photo_like(uint32_t w, uint32_t h, int channels, int depth = 8) {
  const int scale = depth == 16 ? 257 : 1;
  return make(w, h, channels, depth, [=](uint32_t x, uint32_t y, int c) {
    const uint32_t noise = (x * 2654435761u ^ y * 40503u ^ uint32_t(c) * 977u) >> 29;
    const double d = std::hypot(double(x) - w / 2.0, double(y % 200) - 100.0);
    const int base = int(60 + 120 / (1 + std::exp((d - 40) / 3)) + ((x / 7 + y / 5) % 2) * 25);
    return std::min(255, base + c * 9 + int(noise)) * scale - (depth == 16 ? int(noise) : 0);
  });
}

// The file sharpen_to_file writes from the image read whole, and the one
// it writes reading `path` by rows; both must exist.
void expect_same(const TempDir& dir, const std::string& path, const SharpenOptions& o,
                 const std::string& name) {
  korvane::WriteOptions write;
  write.format = "png";
  auto image = korvane::read_image(path);
  ASSERT_TRUE(image.ok()) << image.status().message();
  const std::string want = dir / (name + "-want.png"), got = dir / (name + "-got.png");
  korvane::Status s = korvane::sharpen_to_file(image.value(), want, o, write);
  ASSERT_TRUE(s.ok()) << s.message();
  auto rows = korvane::RowSource::open(path);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_TRUE(rows.value()->streams());
  s = korvane::sharpen_to_file(*rows.value(), got, o, write);
  ASSERT_TRUE(s.ok()) << s.message();
  const std::string a = read_text(want), b = read_text(got);
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b) << name << ": the files differ";
}

TEST(SharpenRows, SameFileAsTheImageHeldWhole) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* name;
    Image image;
  };
  // A far-reaching map: a sharp step across a tall image, pulled as hard
  // as the settings go (lambda at its largest, mu tiny), moves positions
  // some 8 rows: further than a group of lines.
  Image step = make(23, 300, 1, 8, [](uint32_t, uint32_t y, int) { return y < 150 ? 230 : 20; });
  const Case cases[] = {
      {"tall", photo_like(97, 700, 3)},
      {"rgba16", photo_like(61, 90, 4, 16)},
      {"grey-alpha", photo_like(40, 77, 2)},
      {"one", make(1, 1, 3, 8, [](uint32_t, uint32_t, int c) { return 40 * c; })},
      {"row", photo_like(57, 1, 3)},
      {"column", photo_like(1, 57, 1)},
      {"flat", make(40, 40, 3, 8, [](uint32_t, uint32_t, int) { return 128; })},
      {"diagonal", make(3, 3, 1, 8, [](uint32_t x, uint32_t y, int) { return x == y ? 255 : 0; })},
      {"step", std::move(step)},
  };
  for (const Case& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".png");
    ASSERT_TRUE(korvane::write_image(path, c.image).ok());
    for (unsigned threads : {1u, 5u}) {
      SharpenOptions o;
      o.exact = true;
      o.threads = threads;
      if (std::string(c.name) == "step") o.lambda = 1000, o.mu = 1e-6f;
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      expect_same(dir, path, o, c.name + std::to_string(threads));
    }
  }
}

TEST(SharpenRows, SameFileForPhotographs) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const char* name : {"rocket.jpg", "chelsea.png"})
    for (unsigned threads : {1u, 0u}) {
      SharpenOptions o;
      o.exact = true;
      o.threads = threads;
      if (threads == 1) o.nms = true;
      SCOPED_TRACE(std::string(name) + ", threads " + std::to_string(threads));
      expect_same(dir, std::string(KORVANE_SAMPLES) + "/" + name, o,
                  name + std::to_string(threads));
    }
}

TEST(SharpenRows, FailuresLeaveNoOutput) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  SharpenOptions o;
  o.exact = true;
  korvane::WriteOptions write;
  write.format = "png";
  const std::string out = dir / "out.png";
  // Files cut short: the header reads, the rows end half-way.
  const std::string jpeg = read_text(std::string(KORVANE_SAMPLES) + "/rocket.jpg");
  const std::string png = dir / "whole.png";
  ASSERT_TRUE(korvane::write_image(png, photo_like(80, 400, 3)).ok());
  const std::string pngBytes = read_text(png);
  for (const std::string& cut : {dir.write("cut.jpg", jpeg.substr(0, jpeg.size() / 2)),
                                 dir.write("cut.png", pngBytes.substr(0, pngBytes.size() / 2))}) {
    SCOPED_TRACE(cut);
    auto rows = korvane::RowSource::open(cut);
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    const korvane::Status s = korvane::sharpen_to_file(*rows.value(), out, o, write);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.code(), korvane::ErrorCode::kCancelled) << s.message();
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  // No directory for the temporary file.
  const char* was = getenv("TMPDIR");
  const std::string saved = was != nullptr ? was : "";
  setenv("TMPDIR", (dir / "missing").c_str(), 1);
  auto rows = korvane::RowSource::open(png);
  ASSERT_TRUE(rows.ok());
  const korvane::Status s = korvane::sharpen_to_file(*rows.value(), out, o, write);
  if (was != nullptr)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(s.code(), korvane::ErrorCode::kIO) << s.message();
  EXPECT_NE(s.message().find("temporary file"), std::string::npos) << s.message();
  EXPECT_NE(access(out.c_str(), F_OK), 0);

  // No room for the rows: files of this process may not grow past 64 KiB
  // (the 96 KiB of rows do not fit; the output is not written before the
  // rows are all in).
  auto full = korvane::RowSource::open(png);
  ASSERT_TRUE(full.ok());
  struct rlimit was_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was_limit), 0);
  void (*was_signal)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was_limit;
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const korvane::Status filled = korvane::sharpen_to_file(*full.value(), out, o, write);
  setrlimit(RLIMIT_FSIZE, &was_limit);
  signal(SIGXFSZ, was_signal);
  EXPECT_EQ(filled.code(), korvane::ErrorCode::kIO) << filled.message();
  EXPECT_NE(filled.message().find("cannot write the decoded rows"), std::string::npos)
      << filled.message();
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

}  // namespace
