// Every bundled photograph through the whole library: decoding, the
// sharpening pipeline, the edge functions, and both warps with maps full of
// hostile positions. Run under the sanitizers, these catch out-of-bounds
// access and leaks on real image sizes and content (a grey PNG, colour PNGs
// and a JPEG) that the per-subsystem tests cover only on one photograph.
#include <korvane/filters/edge_data.h>
#include <korvane/filters/edge_map.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/manager/WarpManager.h>
#include <korvane/warp/warp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace {

struct Sample {
  const char* file;
  bool grey;  // every pixel has red == green == blue
};

const Sample kSamples[] = {
    {"chelsea.png", false}, {"coffee.png", false}, {"rocket.jpg", false}, {"camera.png", true}};

bool all_finite(const MapImage& map) {
  for (size_t i = 0; i < size_t(map.width) * map.height; ++i)
    if (!std::isfinite(map.pixels[i].real()) || !std::isfinite(map.pixels[i].imag())) return false;
  return true;
}

bool is_grey(const RGB8Image& image) {
  for (size_t i = 0; i < size_t(image.width) * image.height; ++i)
    if (image.red[i] != image.green[i] || image.green[i] != image.blue[i]) return false;
  return true;
}

// A map where most positions are ordinary (inside or just outside the
// image) and the rest are NaN, infinities, huge or past 32 bits.
std::unique_ptr<MapImage> hostile_map(uint32_t w, uint32_t h, unsigned seed) {
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             1e300,
                             -1e300,
                             4294967296.5,
                             -2147483649.0,
                             std::numeric_limits<double>::denorm_min(),
                             -0.0};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> ordinary(-2.0, double(w > h ? w : h) + 2.0);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_int_distribution<size_t> special(0, sizeof(specials) / sizeof(specials[0]) - 1);
  complex* p = new complex[size_t(w) * h];
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    double x = pick(rng) == 0 ? specials[special(rng)] : ordinary(rng);
    double y = pick(rng) == 0 ? specials[special(rng)] : ordinary(rng);
    p[i] = complex(x, y);
  }
  return std::make_unique<MapImage>(w, h, p);
}

class Photos : public testing::TestWithParam<Sample> {
 protected:
  void SetUp() override {
    photo.reset(new RGB8Image((std::string(KORVANE_SAMPLES) + "/" + GetParam().file).c_str()));
    ASSERT_TRUE(photo->IsValid()) << GetParam().file;
    ASSERT_EQ(is_grey(*photo), GetParam().grey) << GetParam().file;
  }
  std::unique_ptr<RGB8Image> photo;
};

TEST_P(Photos, SharpeningPipelineGivesAFiniteMapAndAChangedImageOfTheSameKind) {
  WarpManager manager;
  ASSERT_TRUE(manager.SetInputImage(photo.get()));
  std::unique_ptr<RGB8Image> sharp(manager.GetWarpedImage());
  ASSERT_NE(sharp, nullptr);
  ASSERT_TRUE(sharp->IsValid());
  EXPECT_EQ(sharp->width, photo->width);
  EXPECT_EQ(sharp->height, photo->height);
  ASSERT_NE(manager.SharpMap(), nullptr);
  EXPECT_TRUE(all_finite(*manager.SharpMap()));
  // Warping blends source pixels, so a grey photograph stays grey.
  EXPECT_EQ(is_grey(*sharp), GetParam().grey);
  size_t changed = 0;
  for (size_t i = 0; i < size_t(photo->width) * photo->height; ++i)
    changed += sharp->red[i] != photo->red[i] || sharp->blue[i] != photo->blue[i];
  EXPECT_GT(changed, 0u);

  std::unique_ptr<FloatImage> edges(manager.GetEdgeImage());
  ASSERT_NE(edges, nullptr);
  EXPECT_EQ(edges->width, photo->width);
  EXPECT_EQ(edges->height, photo->height);

  // The same pipeline at twice the size, with the other settings.
  manager.SetScale(2.0f);
  manager.SetUseTwoComponents(!manager.UseTwoComponents());
  manager.SetUseNonMaximalSupression(!manager.UseNonMaximalSupression());
  std::unique_ptr<RGB8Image> large(manager.GetWarpedImage());
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(large->width, photo->width * 2);
  EXPECT_EQ(large->height, photo->height * 2);
  EXPECT_EQ(is_grey(*large), GetParam().grey);
}

TEST_P(Photos, EdgeMapsAreFiniteAndSized) {
  FloatImage luminance(photo.get(), false);
  ASSERT_TRUE(luminance.IsValid());
  using MapFn = MapImage* (*)(FloatImage*, float, uint32_t);
  for (MapFn fn : {nms_edge_map, edge_map, nms_scan_edge_map, scan_edge_map}) {
    std::unique_ptr<MapImage> map(fn(&luminance, 10.0f, 3));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->width, photo->width);
    EXPECT_EQ(map->height, photo->height);
    EXPECT_TRUE(all_finite(*map));
  }
}

TEST_P(Photos, WarpsSurviveHostileMaps) {
  const uint32_t w = photo->width, h = photo->height;
  std::unique_ptr<MapImage> map = hostile_map(w, h, 17u + w);
  struct Backward {
    float scale;
    bool reverse;
    uint32_t width, height;
  } backward[] = {{1.0f, false, w, h}, {1.0f, true, w, h}, {0.5f, false, w / 2, h / 2}};
  for (const Backward& b : backward) {
    std::unique_ptr<RGB8Image> out(canonical_warp_b(photo.get(), *map, b.scale, b.reverse));
    ASSERT_NE(out, nullptr) << b.scale << " " << b.reverse;
    EXPECT_EQ(out->width, b.width);
    EXPECT_EQ(out->height, b.height);
  }
  std::unique_ptr<RGB8Image> forward(canonical_warp_f(photo.get(), *map, w, h, 2));
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(forward->width, w);

  // The manager warps with a supplied hostile map too, and leaves it alone.
  WarpManager manager;
  ASSERT_TRUE(manager.SetInputImage(photo.get()));
  ASSERT_TRUE(manager.SetSharpMap(map.get()));
  std::unique_ptr<RGB8Image> warped(manager.GetWarpedImage());
  ASSERT_NE(warped, nullptr);
  EXPECT_EQ(warped->width, w);
  manager.MakeEmpty();
  EXPECT_TRUE(map->IsValid());
}

INSTANTIATE_TEST_SUITE_P(Samples, Photos, testing::ValuesIn(kSamples),
                         [](const testing::TestParamInfo<Sample>& info) {
                           std::string name = info.param.file;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

}  // namespace
