// The fast path against WarpManager, byte for byte: the map (every float of
// both solutions) and the warped colour, on crops of real photographs and
// on the awkward cases, at several thread counts.
#include <korvane/engine/Sharpen.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/manager/WarpManager.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "sanitizer.h"

namespace {

using korvane::ErrorCode;
using korvane::Image;
using korvane::SharpenOptions;

// Returns null when the file does not load or the crop would reach past its edge, so callers
// assert on the pointer before they use it.
std::unique_ptr<RGB8Image> load_crop(const char* file, uint32_t x0, uint32_t y0, uint32_t w,
                                     uint32_t h) {
  RGB8Image full((std::string(KORVANE_SAMPLES) + "/" + file).c_str());
  if (!full.IsValid() || x0 + w > full.width || y0 + h > full.height) return nullptr;
  std::unique_ptr<RGB8Image> crop(new RGB8Image(w, h, false));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The source index steps by the full picture's width and the target index by the crop's.
      // Widening to size_t first keeps the products out of 32-bit arithmetic.
      const size_t s = size_t(full.width) * (y0 + y) + x0 + x, d = size_t(w) * y + x;
      crop->red[d] = full.red[s];
      crop->green[d] = full.green[s];
      crop->blue[d] = full.blue[s];
    }
  return crop;
}

// A deterministic image with edges of every direction and some noise.
std::unique_ptr<RGB8Image> synthetic(uint32_t w, uint32_t h, unsigned seed) {
  std::unique_ptr<RGB8Image> image(new RGB8Image(w, h, false));
  // The standard fixes the output of mt19937 for a given seed, and the plain remainders below
  // avoid library distributions, whose results may differ between implementations. The same seed
  // therefore gives the same picture everywhere.
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t(w) * y + x;
      // The disc is centred at (w/2, h/3) with a radius of sqrt(w * h) / 3. For 40 x 31 that is
      // centre (20, 10.3) and radius about 11.7. Dividing by 2.0 makes the differences doubles, so
      // pixels left of or above the centre do not wrap as unsigned values would.
      const bool disc = (x - w / 2.0) * (x - w / 2.0) + (y - h / 3.0) * (y - h / 3.0) < w * h / 9.0;
      // A ramp that falls back at every multiple of 97 gives slanted edges, the disc adds curved
      // ones and the 5 x 4 checks straight ones. The sum is at most 96 + 120 + 20 = 236.
      const int base = (x * 7 + y * 3) % 97 + (disc ? 120 : 0) + ((x / 5 + y / 4) % 2 ? 20 : 0);
      image->red[i] = uint8_t(std::min(255, base + int(rng() % 9)));
      // The row number is added, so tall images run into the clamp: with base 236 and no noise,
      // 118 + y passes 255 from row 138 on. Without the clamp the value would wrap to dark.
      image->green[i] = uint8_t(std::min(255, base / 2 + int(rng() % 5) + int(y)));
      image->blue[i] = uint8_t(std::min(255, 255 - base + int(rng() % 3)));
    }
  return image;
}

// The three planes get different values, 90, 45 and 165 for v = 90, so swapped channels would show
// even in a picture without edges.
std::unique_ptr<RGB8Image> flat(uint32_t w, uint32_t h, uint8_t v) {
  std::unique_ptr<RGB8Image> image(new RGB8Image(w, h, false));
  image->SetAllPixels(v, uint8_t(v / 2), uint8_t(255 - v));
  return image;
}

// channels 3 or 4 (opaque alpha); 16 bits as v * 257.
Image to_image(const RGB8Image& rgb, int channels = 3, int depth = 8) {
  Image image = std::move(Image::Create(rgb.width, rgb.height, channels, depth).value());
  const size_t n = size_t(rgb.width) * rgb.height;
  // Pixels are addressed by one running index across the whole image, which relies on interleaved
  // channels and rows that follow each other without padding.
  for (size_t i = 0; i < n; ++i) {
    const uint8_t v[4] = {rgb.red[i], rgb.green[i], rgb.blue[i], 255};
    for (int c = 0; c < channels; ++c) {
      if (depth == 16)
        image.data16()[i * channels + c] = uint16_t(v[c] * 257);
      else
        image.data()[i * channels + c] = v[c];
    }
  }
  return image;
}

// What WarpManager produced for one input: the warped picture, owned here, and the two map
// components in pixel order. The vectors stay empty when there was no map.
struct Reference {
  std::unique_ptr<RGB8Image> warped;
  std::vector<double> x, y;
};

// Runs WarpManager with the settings it shares with SharpenOptions; the thread count is not among
// them. The map is copied out while the manager is still alive. Checks here are EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
Reference reference(RGB8Image& input, const SharpenOptions& o) {
  WarpManager manager;
  manager.SetEdgeRadius(o.radius);
  manager.SetLambda(o.lambda);
  manager.SetMu(o.mu);
  manager.SetScale(o.scale);
  manager.SetUseNonMaximalSupression(o.nms);
  EXPECT_TRUE(manager.SetInputImage(&input));
  Reference r;
  r.warped.reset(manager.GetWarpedImage());
  const MapImage* map = manager.SharpMap();
  EXPECT_NE(map, nullptr);
  if (map != nullptr)
    for (size_t i = 0; i < size_t(map->width) * map->height; ++i) {
      // The map stores each position as one complex number, real part for x and imaginary part for
      // y.
      r.x.push_back(map->pixels[i].real());
      r.y.push_back(map->pixels[i].imag());
    }
  return r;
}

// Index of the first map value that differs, or -1.
long first_map_difference(const korvane::SharpeningMap& map, const Reference& r) {
  // A size mismatch is reported as a difference at index 0, which also keeps the loop below from
  // reading past the shorter vector.
  if (map.x.size() != r.x.size() || map.y.size() != r.y.size()) return 0;
  // Widening a float to double is exact, so there is no tolerance here: a reference value that no
  // float can hold counts as different, and so does a NaN on either side.
  for (size_t i = 0; i < map.x.size(); ++i)
    if (double(map.x[i]) != r.x[i] || double(map.y[i]) != r.y[i]) return long(i);
  return -1;
}

// Compares colour only and steps by the output's channel count, so it takes RGB and RGBA alike. It
// returns void because ASSERT needs that; a failed ASSERT leaves only this helper, and the calling
// test goes on.
void expect_same_colour(const Image& out, const RGB8Image& ref) {
  ASSERT_EQ(out.width(), ref.width);
  ASSERT_EQ(out.height(), ref.height);
  const int ch = out.channels();
  const size_t n = size_t(ref.width) * ref.height;
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = out.data() + i * ch;
    if (p[0] != ref.red[i] || p[1] != ref.green[i] || p[2] != ref.blue[i]) {
      // Only the first bad index is kept while all are counted, so a broken picture gives one
      // message rather than one per pixel.
      if (bad++ == 0) first = i;
    }
  }
  EXPECT_EQ(bad, 0u) << "first at pixel " << first;
}

// The picture comes from a function pointer, to which lambdas without captures convert, so files
// are read when a test runs and not while the table is initialised. The name becomes part of the
// test name and has to be unique and made of letters, digits and underscores.
struct Case {
  const char* name;
  std::unique_ptr<RGB8Image> (*make)();
  SharpenOptions options;
};

SharpenOptions with(float lambda, float mu, uint32_t radius, bool nms, float scale) {
  SharpenOptions o;
  o.lambda = lambda;
  o.mu = mu;
  o.radius = radius;
  o.nms = nms;
  o.scale = scale;
  return o;
}

const Case kCases[] = {
    {"chelsea", [] { return load_crop("chelsea.png", 180, 60, 96, 80); }, SharpenOptions()},
    {"rocket_nms", [] { return load_crop("rocket.jpg", 200, 100, 90, 70); },
     with(10, 0.01f, 2, true, 1)},
    {"coffee_scaled", [] { return load_crop("coffee.png", 250, 150, 64, 48); },
     with(10, 0.01f, 3, false, 1.7f)},
    {"coffee_reduced", [] { return load_crop("coffee.png", 100, 100, 64, 48); },
     with(10, 0.01f, 2, false, 0.5f)},
    {"one_pixel", [] { return synthetic(1, 1, 1); }, SharpenOptions()},
    {"one_row", [] { return synthetic(37, 1, 2); }, SharpenOptions()},
    {"one_column", [] { return synthetic(1, 29, 3); }, SharpenOptions()},
    {"two_by_two", [] { return synthetic(2, 2, 3); }, SharpenOptions()},
    {"three_by_three", [] { return synthetic(3, 3, 4); }, with(1000, 0.01f, 1, false, 1)},
    {"flat", [] { return flat(23, 17, 90); }, SharpenOptions()},
    // Wider than several of the solver's hand-off blocks, and lines that do
    // not fill its last group of lines.
    {"wide", [] { return synthetic(611, 23, 9); }, SharpenOptions()},
    {"tall", [] { return synthetic(5, 157, 10); }, with(20, 0.01f, 1, false, 1)},
    {"lambda_0", [] { return synthetic(40, 31, 5); }, with(0, 0.01f, 2, false, 1)},
    {"lambda_1000", [] { return synthetic(40, 31, 6); }, with(1000, 0.01f, 2, false, 1)},
    // The smallest diagonals the settings allow: a tiny data term and the
    // strongest edges.
    {"mu_tiny", [] { return synthetic(33, 35, 7); }, with(1000, 1e-30f, 1, true, 1)},
    {"radius_large", [] { return synthetic(30, 26, 8); }, with(10, 0.5f, 9, false, 1)},
    {"radius_over_size", [] { return synthetic(12, 40, 8); }, with(10, 0.01f, 7, false, 1)},
    {"extreme", [] { return load_crop("rocket.jpg", 300, 0, 40, 60); },
     with(1000, 0.001f, 1, false, 1)},
    // Taller than the ring of line groups the sweeps stream through, so
    // that its slots are reused: a photograph, suppression with a radius
    // that makes chunks larger, and the map in row order for scaling.
    {"ring_photo", [] { return load_crop("coffee.png", 200, 0, 90, 400); },
     with(4, 0.01f, 2, false, 1)},
    {"ring_camera", [] { return load_crop("camera.png", 0, 0, 512, 512); }, SharpenOptions()},
    {"ring_tall", [] { return synthetic(64, 900, 11); }, SharpenOptions()},
    {"ring_nms", [] { return synthetic(50, 700, 12); }, with(5, 0.01f, 9, true, 1)},
    {"ring_scaled", [] { return synthetic(40, 800, 13); }, with(10, 0.01f, 2, false, 1.3f)},
    // Lines of more than 8192 columns, which the edge stage takes in
    // shorter bands, with and without suppression.
    {"very_wide", [] { return synthetic(8200, 70, 14); }, SharpenOptions()},
    {"very_wide_nms", [] { return synthetic(8300, 45, 15); }, with(10, 0.01f, 2, true, 1)},
};

class Engine : public ::testing::TestWithParam<std::tuple<size_t, unsigned>> {};

TEST_P(Engine, SameMapAndBytesAsWarpManager) {
  const Case& c = kCases[std::get<0>(GetParam())];
  std::unique_ptr<RGB8Image> rgb = c.make();
  ASSERT_TRUE(rgb && rgb->IsValid());
  SharpenOptions o = c.options;
  o.exact = true;
  o.threads = std::get<1>(GetParam());
  const Reference ref = reference(*rgb, o);
  ASSERT_TRUE(ref.warped);

  const Image input = to_image(*rgb);
  auto map = korvane::sharpening_map(input, o);
  ASSERT_TRUE(map.ok()) << map.status().message();
  EXPECT_EQ(first_map_difference(map.value(), ref), -1);

  auto out = korvane::sharpen(input, o);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(out->channels(), 3);
  expect_same_colour(out.value(), *ref.warped);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<size_t, unsigned>>& info) {
  return std::string(kCases[std::get<0>(info.param)].name) + "_threads" +
         std::to_string(std::get<1>(info.param));
}

// Each of the 17 cases is paired with each of three thread counts, giving 51 tests with names such
// as chelsea_threads2.
INSTANTIATE_TEST_SUITE_P(Cases, Engine,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kCases)),
                                            ::testing::Values(1u, 2u, 7u)),
                         case_name);

// Grey is the colour image with three equal planes; 16 bits use the map of
// the 8-bit reduction; alpha does not enter the map, and opaque alpha
// leaves the colour as without it.
TEST(EngineLayouts, GreySixteenBitAndAlphaShareTheColourMap) {
  std::unique_ptr<RGB8Image> rgb = load_crop("camera.png", 100, 80, 70, 60);
  ASSERT_TRUE(rgb);
  std::memcpy(rgb->green, rgb->red, size_t(rgb->width) * rgb->height);
  std::memcpy(rgb->blue, rgb->red, size_t(rgb->width) * rgb->height);
  SharpenOptions o;
  o.exact = true;
  const Reference ref = reference(*rgb, o);

  Image grey = std::move(Image::Create(rgb->width, rgb->height, 1, 8).value());
  std::memcpy(grey.data(), rgb->red, grey.sizeBytes());
  auto greyMap = korvane::sharpening_map(grey, o);
  ASSERT_TRUE(greyMap.ok());
  EXPECT_EQ(first_map_difference(greyMap.value(), ref), -1);
  auto greyOut = korvane::sharpen(grey, o);
  ASSERT_TRUE(greyOut.ok());
  ASSERT_EQ(greyOut->channels(), 1);
  EXPECT_EQ(std::memcmp(greyOut->data(), ref.warped->red, greyOut->sizeBytes()), 0);

  for (int channels : {3, 4}) {
    const Image deep = to_image(*rgb, channels, 16);
    auto deepMap = korvane::sharpening_map(deep, o);
    ASSERT_TRUE(deepMap.ok());
    EXPECT_EQ(first_map_difference(deepMap.value(), ref), -1) << channels << " channels";
  }
  const Image rgba = to_image(*rgb, 4, 8);
  auto rgbaOut = korvane::sharpen(rgba, o);
  ASSERT_TRUE(rgbaOut.ok());
  ASSERT_EQ(rgbaOut->channels(), 4);
  expect_same_colour(rgbaOut.value(), *ref.warped);
}

TEST(EngineSettings, RefusedWithAReason) {
  const float nan = std::nanf("");
  // Each entry spoils one setting and leaves the others acceptable, so the word found in the
  // message must come from that setting. The limits are probed closely: lambda 1001 is refused
  // while 1000 runs in the table above.
  struct Bad {
    SharpenOptions options;
    const char* word;  // the reason names the setting
  } bad[] = {
      {with(nan, 0.01f, 2, false, 1), "lambda"},  {with(-1, 0.01f, 2, false, 1), "lambda"},
      {with(1001, 0.01f, 2, false, 1), "lambda"}, {with(10, 0, 2, false, 1), "mu"},
      {with(10, nan, 2, false, 1), "mu"},         {with(10, -1, 2, false, 1), "mu"},
      {with(10, INFINITY, 2, false, 1), "mu"},    {with(10, 0.01f, 0, false, 1), "radius"},
      {with(10, 0.01f, 101, false, 1), "radius"}, {with(10, 0.01f, 2, false, 0), "scale"},
      {with(10, 0.01f, 2, false, nan), "scale"},  {with(10, 0.01f, 2, false, -2), "scale"},
  };
  const Image input = to_image(*synthetic(8, 8, 1));
  for (const Bad& b : bad) {
    const korvane::Status status = korvane::validate(b.options);
    EXPECT_EQ(status.code(), ErrorCode::kInvalidArgument) << b.word;
    EXPECT_NE(status.message().find(b.word), std::string::npos) << status.message();
    EXPECT_EQ(korvane::sharpen(input, b.options).status().code(), ErrorCode::kInvalidArgument);
  }
  EXPECT_TRUE(korvane::validate(SharpenOptions()).ok());
  EXPECT_EQ(korvane::sharpen(Image(), SharpenOptions()).status().code(),
            ErrorCode::kInvalidArgument);
  SharpenOptions small;
  // The 8 x 8 input has 64 pixels, one more than this limit.
  small.maxPixels = 63;
  EXPECT_EQ(korvane::sharpen(input, small).status().code(), ErrorCode::kTooLarge);
}

TEST(EngineProgress, ReportsRisingFractionsAndCancels) {
  const Image input = to_image(*synthetic(64, 48, 2));
  SharpenOptions o;
  std::vector<double> seen;
  o.progress = [&](double f) {
    seen.push_back(f);
    return true;
  };
  ASSERT_TRUE(korvane::sharpen(input, o).ok());
  ASSERT_FALSE(seen.empty());
  // Equal neighbours are allowed: progress may repeat a fraction but not fall back.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
  EXPECT_EQ(seen.back(), 1.0);

  for (int stopAt : {0, 3}) {
    int calls = 0;
    // With stopAt 0 the first call already cancels; with 3, three calls pass and the fourth
    // cancels. The counter is not reset between the two functions, so sharpening_map is cancelled
    // at its first report.
    o.progress = [&](double) { return calls++ < stopAt; };
    EXPECT_EQ(korvane::sharpen(input, o).status().code(), ErrorCode::kCancelled);
    EXPECT_EQ(korvane::sharpening_map(input, o).status().code(), ErrorCode::kCancelled);
  }
}

// Resident memory of this process in MB.
double resident_mb() {
  // The second field of statm is the resident size in pages, hence the page size factor; 25600
  // pages of 4096 bytes give about 104.9 MB. If the file cannot be opened or parsed, the result is
  // 0.
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

// Memory readied for an image is what the next call works in (the same
// bytes as without it) and is given back when that call ends, also when
// the call is for another image; sizes without a pixel do nothing.
TEST(EnginePrepare, ReadiedMemoryGivesTheSameBytesAndIsGivenBack) {
  const Image input = to_image(*synthetic(900, 700, 12));
  auto plain = korvane::sharpen(input);
  ASSERT_TRUE(plain.ok());
  korvane::prepare_sharpen(900, 700);
  auto prepared = korvane::sharpen(input);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(std::memcmp(plain->data(), prepared->data(), plain->sizeBytes()), 0);

  // The restoration's six planes of the image's size. (The small call runs
  // on one thread: the stacks of new threads, which AddressSanitizer makes
  // large, are no memory of the call's.)
  const double before = resident_mb();
  korvane::prepare_sharpen(3000, 4000);
  EXPECT_GT(resident_mb() - before, 250.0);
  SharpenOptions one;
  one.threads = 1;
  ASSERT_TRUE(korvane::sharpen(to_image(*synthetic(40, 30, 13)), one).ok());
  EXPECT_LT(resident_mb() - before, 20.0);

  korvane::prepare_sharpen(0, 4000);
  SharpenOptions few;
  few.maxPixels = 1000;
  korvane::prepare_sharpen(3000, 4000, few);
  EXPECT_LT(resident_mb() - before, 20.0);
}

// The deblurring works in the mappings the sweeps' rings leave and those readied
// for it, readied for this image, a smaller or a larger one, with a scale
// or without: the same bytes as in fresh memory, and every mapping given
// back when the call ends.
TEST(EnginePrepare, DeblurringInKeptMappingsGivesTheSameBytes) {
  const Image input = to_image(*synthetic(900, 700, 12));
  SharpenOptions deblur;
  deblur.deblur = korvane::DeblurMode::kSigma;
  deblur.deblurSigma = 1.2f;
  deblur.threads = 3;
  SharpenOptions scaled = deblur;
  scaled.scale = 1.5f;
  // Both expected pictures are made before this test readies any memory, one for each scale.
  auto fresh = korvane::sharpen(input, deblur);
  auto freshScaled = korvane::sharpen(input, scaled);
  ASSERT_TRUE(fresh.ok() && freshScaled.ok());
  const double before = resident_mb();
  // The same size, the sides swapped with an equal pixel count, a smaller image, and one with four
  // times the pixels.
  const uint32_t sizes[][2] = {{900, 700}, {700, 900}, {300, 200}, {1800, 1400}};
  for (const auto& size : sizes) {
    for (const SharpenOptions* o : {&deblur, &scaled}) {
      korvane::prepare_sharpen(size[0], size[1], *o);
      auto again = korvane::sharpen(input, *o);
      ASSERT_TRUE(again.ok());
      const Image& want = o == &deblur ? *fresh : *freshScaled;
      // The sizes must agree first, since memcmp reads want.sizeBytes() bytes from both.
      ASSERT_EQ(again->sizeBytes(), want.sizeBytes());
      EXPECT_EQ(std::memcmp(again->data(), want.data(), want.sizeBytes()), 0)
          << size[0] << " x " << size[1] << " readied, scale " << o->scale;
    }
  }
#if !KORVANE_TEST_ASAN
  // AddressSanitizer keeps freed heap blocks in quarantine, so the resident
  // size says nothing about the mappings there.
  EXPECT_LT(resident_mb() - before, 30.0);
#endif
}

// The edge image is the stretched magnitude of WarpManager::GetEdgeImage.
TEST(EngineEdges, StretchedMagnitudeOfTheLuminance) {
  std::unique_ptr<RGB8Image> rgb = load_crop("chelsea.png", 40, 40, 50, 45);
  ASSERT_TRUE(rgb);
  WarpManager manager;
  manager.SetEdgeRadius(3);
  ASSERT_TRUE(manager.SetInputImage(rgb.get()));
  std::unique_ptr<FloatImage> g(manager.GetEdgeImage());
  ASSERT_TRUE(g);
  const size_t n = size_t(g->width) * g->height;
  // Starting from the first pixel avoids made-up extremes, and needs an image with at least one
  // pixel.
  float lo = g->pixels[0], hi = g->pixels[0];
  for (size_t i = 0; i < n; ++i) {
    lo = std::min(lo, g->pixels[i]);
    hi = std::max(hi, g->pixels[i]);
  }
  for (unsigned threads : {1u, 3u}) {
    auto e = korvane::edges(to_image(*rgb), 3, threads);
    ASSERT_TRUE(e.ok());
    ASSERT_EQ(e->channels(), 1);
    for (size_t i = 0; i < n; ++i) {
      // The smallest magnitude maps to 0 and the largest to 255, and the cast cuts off the
      // fraction, so a value halfway gives 127 and not 128. The formula needs hi above lo, which a
      // picture without edges would not provide.
      const long double v = ((long double)g->pixels[i] - lo) * 255.0L / ((long double)hi - lo);
      ASSERT_EQ(e->data()[i], uint8_t(int(v))) << i;
    }
  }
}

TEST(EngineThreads, AvailableThreadsFollowsTheAffinity) {
  EXPECT_GE(korvane::available_threads(), 1u);
  // The estimate has to exceed the 36 million bytes that the 8-bit RGB pixels take by themselves.
  EXPECT_GT(korvane::sharpen_memory_estimate(4000, 3000, 3, 8), 4000ull * 3000 * 3);
}

// The by-rows need follows the width and the threads, not the height, and
// never counts less than the sweeps' eight ring planes (at 4096 columns
// 48 groups of 8 lines, mapped in whole 2 MiB pages: 8 MiB each).
TEST(EngineMemory, RowsEstimateFollowsTheWidthNotTheHeight) {
  korvane::SharpenOptions o;
  o.exact = true;
  o.threads = 8;
  const uint64_t base = korvane::sharpen_rows_memory_estimate(4096, 3072, 3, 8, o);
  EXPECT_GE(base, 8 * (uint64_t(8) << 20));
  EXPECT_EQ(korvane::sharpen_rows_memory_estimate(4096, 4 * 3072, 3, 8, o), base);
  EXPECT_GT(korvane::sharpen_rows_memory_estimate(2 * 4096, 3072, 3, 8, o), base * 3 / 2);
  o.threads = 15;
  EXPECT_GT(korvane::sharpen_rows_memory_estimate(4096, 3072, 3, 8, o), base);
  EXPECT_LT(korvane::sharpen_rows_memory_estimate(4096, 3072, 3, 8, o), 2 * base);
  // The whole-image estimate holds the input at least; the rows one does not.
  EXPECT_LT(base, korvane::sharpen_memory_estimate(4096, 3072, 3, 8, o));
}

}  // namespace
