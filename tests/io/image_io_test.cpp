// read_image / write_image and friends: the format table, round trips
// through every writable format, reading from files, memory and FIFOs, and
// writing atomically (nothing left behind on failure, links followed,
// permissions kept, FIFOs written in place).
#include <korvane/io/ImageIO.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "../platform/temp_dir.h"

namespace {

using korvane::ErrorCode;
using korvane::Image;

// Random bytes suit the lossless formats, where one lost or swapped sample shows in an exact
// comparison. The same seed gives the same picture on every run.
Image Noise(uint32_t w, uint32_t h, int channels, unsigned seed) {
  auto made = Image::Create(w, h, channels, 8);
  EXPECT_TRUE(made.ok());
  Image image = std::move(made).value();
  std::mt19937 rng(seed);
  for (size_t i = 0; i < image.sizeBytes(); ++i) image.data()[i] = uint8_t(rng());
  return image;
}

// A smooth picture, which lossy codecs keep within a few levels.
Image Smooth(uint32_t w, uint32_t h, int channels = 3) {
  // At the 37 x 23 used below no sample wraps: the first channel ends at 40 + 3 * 36 = 148, the
  // third stays within 106 to 164, and alpha falls no lower than 250 - 72 - 22 = 156. A much
  // larger picture would wrap and put sharp edges into it, which lossy codecs keep less well.
  Image image = std::move(Image::Create(w, h, channels, 8)).value();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = image.row(y) + channels * x;
      p[0] = uint8_t(40 + 3 * x);
      p[1] = uint8_t(60 + 2 * y);
      p[2] = uint8_t(128 + x - y);
      if (channels == 4) p[3] = uint8_t(250 - 2 * x - y);
    }
  return image;
}

// Counts the entries directly inside dir, whatever their kind: links, FIFOs, subdirectories and
// hidden names count too, so a leftover temporary file raises the number.
size_t Files(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.path().empty() ? 0 : 1;
  return n;
}

TEST(ImageIO, FormatTableAndLookup) {
  const auto list = korvane::formats();
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f.name);
  const std::vector<std::string> firsts = {"TGA image", "PNG image",  "JPEG image", "BMP image",
                                           "PPM image", "TIFF image", "WebP image"};
  // Only the first seven names and their order are fixed; more formats may follow them. The size
  // must be asserted first, because the next line steps that far into names.
  ASSERT_GE(names.size(), firsts.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + firsts.size()), firsts);

  // A key may be an extension with or without its dot, a MIME type or the full name, in either
  // case. Aliases lead to the shared entry, so "pgm" finds the PPM image.
  struct {
    const char* key;
    const char* name;
  } cases[] = {{"jpg", "JPEG image"},  {"JPEG", "JPEG image"},     {"jpeg image", "JPEG image"},
               {".PNG", "PNG image"},  {"image/png", "PNG image"}, {"tif", "TIFF image"},
               {"webp", "WebP image"}, {"pgm", "PPM image"}};
  for (const auto& c : cases) {
    const korvane::FormatInfo* f = korvane::find_format(c.key);
    ASSERT_NE(f, nullptr) << c.key;
    EXPECT_EQ(f->name, c.name) << c.key;
  }
  for (const char* none : {"", ".", "gifx", "image", "png.bak"})
    EXPECT_EQ(korvane::find_format(none), nullptr) << none;
}

// Grey, grey with alpha and 16-bit samples come back as they went in where
// the format holds them (FormatInfo says which), exactly for the lossless
// formats; elsewhere as RGB or 8 bits.
TEST(ImageIO, GreyAndSixteenBitRoundTrips) {
  for (const auto& f : korvane::formats()) {
    if (!f.canWrite) continue;
    const bool lossy = f.name == "JPEG image";
    for (int channels : {1, 2, 3, 4})
      for (int depth : {8, 16}) {
        // JPEG takes part only as 8-bit grey; its colour is covered by
        // RoundTripsEveryWritableFormat.
        if (lossy && (depth == 16 || channels != 1)) continue;
        SCOPED_TRACE(f.name + " " + std::to_string(channels) + " channels, " +
                     std::to_string(depth) + " bits");
        Image src = std::move(Image::Create(19, 7, channels, depth)).value();
        std::mt19937 rng(channels * 10 + depth);
        // Filling by bytes gives 16-bit samples random high and low halves, so a dropped low byte
        // or a swapped byte order shows up.
        for (size_t i = 0; i < src.sizeBytes(); ++i) src.data()[i] = uint8_t(rng());
        if (lossy) {  // smooth, for the lossy codec
          for (uint32_t y = 0; y < 7; ++y)
            for (uint32_t x = 0; x < 19; ++x) src.row(y)[x] = uint8_t(40 + 5 * x + 3 * y);
        }
        korvane::WriteOptions options;
        options.format = f.extensions.front();
        options.lossless = true;
        auto bytes = korvane::encode_image(src, options);
        ASSERT_TRUE(bytes.ok()) << bytes.status().message();
        auto back = korvane::read_image_memory(bytes->data(), bytes->size());
        ASSERT_TRUE(back.ok()) << back.status().message();
        // An even channel count means the last channel is alpha. Two channels written to a format
        // with alpha but no grey should come back as 3 + 1 = 4, and to one with neither as 3.
        const bool grey = channels <= 2 && f.grey;
        const bool alpha = channels % 2 == 0 && f.alpha;
        EXPECT_EQ(back->channels(), (grey ? 1 : 3) + (alpha ? 1 : 0));
        EXPECT_EQ(back->bitDepth(), depth == 16 && f.depth16 ? 16 : 8);
        // Probing must report the layout that decoding really gives, so a caller can rely on it
        // before reading the pixels.
        auto info = korvane::probe_image_memory(bytes->data(), bytes->size());
        ASSERT_TRUE(info.ok());
        EXPECT_EQ(info->channels, back->channels());
        EXPECT_EQ(info->bitDepth, back->bitDepth());
        // The formats of other codecs (HEIF, AVIF, JPEG XL) are checked for
        // their layout only here.
        const bool known = lossy || f.name == "PNG image" || f.name == "TIFF image" ||
                           f.name == "PPM image" || f.name == "TGA image" ||
                           f.name == "BMP image" || f.name == "WebP image";
        // Samples are compared by index, which only lines up when neither the channels nor the
        // depth were converted.
        if (known && back->channels() == channels && back->bitDepth() == depth) {
          int worst = 0;
          for (size_t i = 0; i < src.sizeBytes(); ++i)
            worst = std::max(worst, std::abs(int(back->data()[i]) - int(src.data()[i])));
          EXPECT_LE(worst, lossy ? 8 : 0);
        }
      }
  }
}

// A .pgm file is a greymap: colour written to one becomes its luma (alpha
// over white first), at 8 and 16 bits; .ppm and .pnm keep the colour.
TEST(ImageIO, PgmNamesGetGrey) {
  TempDir dir;
  for (int depth : {8, 16}) {
    Image rgba = std::move(Image::Create(3, 1, 4, depth)).value();
    // The pixels are opaque red, opaque blue and fully transparent black, given as 8-bit values.
    const uint16_t pixels[3][4] = {{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 0}};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 4; ++k) {
        // Multiplying by 257 stretches 8 bits over the full 16-bit range: 255 * 257 = 65535.
        const uint16_t v = depth == 8 ? pixels[i][k] : uint16_t(pixels[i][k] * 257);
        if (depth == 8)
          rgba.data()[i * 4 + k] = uint8_t(v);
        else
          rgba.data16()[i * 4 + k] = v;
      }
    for (const char* name : {"a.pgm", "b.PGM", "c.ppm", "d.pnm"}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(depth));
      const std::string path = dir.path() + "/" + name;
      ASSERT_TRUE(korvane::write_image(path, rgba).ok());
      auto back = korvane::read_image(path);
      ASSERT_TRUE(back.ok()) << back.status().message();
      // Index 3 is the second letter of the extension: 'g' in "a.pgm", but 'p' in "c.ppm" and 'n'
      // in "d.pnm".
      const bool grey = name[3] == 'g' || name[3] == 'G';
      ASSERT_EQ(back->channels(), grey ? 1 : 3);
      if (!grey) continue;
      // Red, blue, and transparent black over white.
      const int want8[3] = {76, 29, 255}, want16[3] = {19595, 7471, 65535};
      // With luma weights 0.299 for red and 0.114 for blue, 255 gives 76.2 and 29.1, and 65535
      // gives 19595 and 7471 after rounding. Scaling the 8-bit result up would give 76 * 257 =
      // 19532 instead, so the 16-bit case must be computed at full depth. The transparent pixel
      // takes the white behind it.
      for (int i = 0; i < 3; ++i) {
        const int v = depth == 8 ? back->data()[i] : back->data16()[i];
        EXPECT_EQ(v, depth == 8 ? want8[i] : want16[i]) << i;
      }
    }
  }
}

// Every writable format: what it writes reads back with the same size and,
// for the lossless ones, the same pixels; alpha where the table says it is
// kept. Memory and file paths give the same bytes.
TEST(ImageIO, RoundTripsEveryWritableFormat) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const auto& f : korvane::formats()) {
    if (!f.canWrite) continue;
    const bool lossy = f.name == "JPEG image" || f.name == "HEIF image" || f.name == "AVIF image";
    for (int channels : {3, 4}) {
      if (channels == 4 && !f.alpha) continue;
      // Noise would lose far more than the tolerance in a lossy codec, so those formats get the
      // smooth picture and the rest get the harder one.
      const Image src = lossy ? Smooth(37, 23, channels) : Noise(37, 23, channels, 7);
      korvane::WriteOptions options;
      options.format = f.extensions.front();
      options.lossless = true;
      auto bytes = korvane::encode_image(src, options);
      ASSERT_TRUE(bytes.ok()) << f.name << ": " << bytes.status().message();

      const std::string path = dir / ("out." + f.extensions.front());
      // The other options stay as they were, lossless included; otherwise the file could rightly
      // differ from the bytes encoded in memory.
      options.format.clear();  // from the extension
      ASSERT_TRUE(korvane::write_image(path, src, options).ok()) << f.name;
      EXPECT_EQ(read_text(path), std::string(bytes->begin(), bytes->end())) << f.name;

      auto info = korvane::probe_image(path);
      ASSERT_TRUE(info.ok()) << f.name << ": " << info.status().message();
      EXPECT_EQ(info->format, f.name);
      EXPECT_EQ(info->width, 37u);
      EXPECT_EQ(info->height, 23u);

      auto back = korvane::read_image_memory(bytes->data(), bytes->size());
      ASSERT_TRUE(back.ok()) << f.name << ": " << back.status().message();
      ASSERT_EQ(back->width(), 37u) << f.name;
      ASSERT_EQ(back->height(), 23u) << f.name;
      // Parity tells whether alpha survived, and the next check rules out grey: a three-channel
      // source must not come back as one channel, which parity alone would accept.
      ASSERT_EQ(back->channels() % 2 == 0, channels == 4) << f.name;
      ASSERT_GE(back->channels(), 3) << f.name;
      int worst = 0;
      // Each side is indexed with its own channel count, and only the channels of the source are
      // compared.
      for (size_t i = 0; i < src.pixelCount(); ++i)
        for (int c = 0; c < channels; ++c)
          worst = std::max(worst, std::abs(int(back->data()[i * back->channels() + c]) -
                                           int(src.data()[i * channels + c])));
      EXPECT_LE(worst, lossy ? 12 : 0) << f.name << " with " << channels << " channels";
    }
  }
}

TEST(ImageIO, ReadErrorsSayWhy) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image src = Noise(9, 8, 3, 1);
  auto png = korvane::encode_image(src, {"png"});
  ASSERT_TRUE(png.ok());
  const std::string good(png->begin(), png->end());

  // The last two files are named .png and still give kUnknownFormat, so the contents decide the
  // format when reading, not the extension.
  struct {
    const char* what;
    std::string path;
    ErrorCode code;
  } cases[] = {
      {"missing", dir / "missing.png", ErrorCode::kNotFound},
      {"directory", dir.path(), ErrorCode::kInvalidArgument},
      {"empty path", "", ErrorCode::kInvalidArgument},
      {"empty file", dir.write("empty.png", ""), ErrorCode::kUnknownFormat},
      {"text", dir.write("text.png", "hello, this is no image at all\n"),
       ErrorCode::kUnknownFormat},
  };
  for (const auto& c : cases) {
    auto r = korvane::read_image(c.path);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.status().code(), c.code) << c.what << ": " << r.status().message();
    EXPECT_FALSE(r.status().message().empty()) << c.what;
    EXPECT_FALSE(korvane::probe_image(c.path).ok()) << c.what;
  }
  // A PNG cut short anywhere after its signature is an error, not a crash.
  for (size_t keep : {size_t(8), size_t(40), good.size() / 2, good.size() - 13}) {
    const std::string cut = good.substr(0, keep);
    auto r = korvane::read_image_memory(cut.data(), cut.size());
    EXPECT_FALSE(r.ok()) << "kept " << keep;
  }
  EXPECT_FALSE(korvane::read_image_memory(nullptr, 10).ok());
  // The limit is checked against the header.
  korvane::ReadOptions small;
  // The picture has 9 * 8 = 72 pixels, so a limit of 71 is exceeded by just one.
  small.maxPixels = 71;
  auto r = korvane::read_image_memory(good.data(), good.size(), small);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), ErrorCode::kTooLarge);
}

TEST(ImageIO, ReadsFromAFifo) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image src = Noise(16, 5, 3, 2);
  auto png = korvane::encode_image(src, {"png"});
  ASSERT_TRUE(png.ok());
  const std::string fifo = dir / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  std::thread writer([&] {
    std::ofstream(fifo, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), png->size());
  });
  auto back = korvane::read_image(fifo);
  // Join before any assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable terminates the program.
  writer.join();
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(0, std::memcmp(back->data(), src.data(), src.sizeBytes()));
}

TEST(ImageIO, WriteErrorsLeaveNothingBehind) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image src = Noise(6, 4, 3, 3);
  const std::string kept = dir.write("kept.png", "not replaced");
  // The directory case names its format, so that the missing extension cannot be what is refused.
  struct {
    const char* what;
    std::string path;
    korvane::WriteOptions options;
    ErrorCode code;
  } cases[] = {
      {"unknown extension", dir / "out.xyz", {}, ErrorCode::kUnsupported},
      {"no extension", dir / "out", {}, ErrorCode::kInvalidArgument},
      {"unknown format", dir / "out.png", {"nope"}, ErrorCode::kUnsupported},
      {"quality out of range", dir / "out.jpg", {"", 101}, ErrorCode::kInvalidArgument},
      {"missing directory", dir / "no/such/out.png", {}, ErrorCode::kNotFound},
      {"a directory", dir.path(), {"png"}, ErrorCode::kInvalidArgument},
  };
  for (const auto& c : cases) {
    korvane::Status s = korvane::write_image(c.path, src, c.options);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.code(), c.code) << c.what << ": " << s.message();
  }
  korvane::WriteOptions noOverwrite;
  noOverwrite.overwrite = false;
  EXPECT_FALSE(korvane::write_image(kept, src, noOverwrite).ok());
  EXPECT_EQ(read_text(kept), "not replaced");
  EXPECT_FALSE(korvane::write_image(dir / "x.png", Image(), {}).ok());
  // The missing directory must not have been created either, since it would count as an entry.
  EXPECT_EQ(Files(dir.path()), 1u);  // kept.png alone: no temporary files
}

TEST(ImageIO, WritingReplacesWholeKeepsModeFollowsLinksAndFeedsFifos) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image src = Noise(6, 4, 3, 4);
  auto png = korvane::encode_image(src, {"png"});
  ASSERT_TRUE(png.ok());
  const std::string expected(png->begin(), png->end());

  // The old content is long, so writing over it without cutting the rest off would leave a tail of
  // x behind.
  const std::string file = dir.write("old.png", std::string(5000, 'x'));
  // 0640 differs from the 0600 that mkstemp gives and the 0644 common for new files, so only a
  // mode carried over passes.
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(korvane::write_image(file, src).ok());
  EXPECT_EQ(read_text(file), expected);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  const std::string target = dir.write("target.png", "old");
  const std::string link = dir / "link.png";
  // The link holds a relative name, which is resolved from the link's own directory and not from
  // the working directory.
  ASSERT_EQ(symlink("target.png", link.c_str()), 0);
  ASSERT_TRUE(korvane::write_image(link, src).ok());
  // lstat looks at the link itself, where stat would follow it and could not tell whether it had
  // been replaced by a plain file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_text(target), expected);

  const std::string fifo = dir / "out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = read_text(fifo); });
  // The format is set because ".fifo" names none.
  korvane::WriteOptions toFifo;
  toFifo.format = "png";
  // This check must not return early, or the reader would never be joined. The join also has to
  // come before got is read, as the other thread fills it.
  EXPECT_TRUE(korvane::write_image(fifo, src, toFifo).ok());
  reader.join();
  EXPECT_EQ(got, expected);
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The four are old.png, target.png, link.png and out.fifo, so no temporary file remains.
  EXPECT_EQ(Files(dir.path()), 4u);
}

}  // namespace
