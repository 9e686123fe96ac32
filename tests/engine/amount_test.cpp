// Scaling a sharpening map's displacements: amount 1 leaves the map as it
// is, 0 gives the identity, other amounts scale and keep the map ordered
// and inside the image, on hand-made maps and on a photograph's map.
#include <korvane/engine/Amount.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/manager/WarpManager.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace korvane {
namespace {

// Row-major: pixel (c, r) lies at index r * w + c, its x holding the column and its y the row, so
// the displacement is position minus own index. The tests read maps back with the same indexing.
SharpeningMap identity(uint32_t w, uint32_t h) {
  SharpeningMap m;
  m.width = w;
  m.height = h;
  for (uint32_t r = 0; r < h; r++)
    for (uint32_t c = 0; c < w; c++) {
      m.x.push_back(float(c));
      m.y.push_back(float(r));
    }
  return m;
}

// Random displacements of up to `reach` pixels, with NaN and infinities
// sprinkled in: folds and positions outside the image everywhere.
SharpeningMap rough(uint32_t w, uint32_t h, float reach, unsigned seed) {
  // The displacements are added to the pixel's own position, so with reach 3 column 10 lands
  // somewhere from 7 to 13 and can pass its neighbours.
  SharpeningMap m = identity(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-reach, reach);
  // Both ends are included, so 3 of 41 outcomes, about 7 % of the pixels, pick an entry of odd. It
  // replaces x only; y stays finite.
  std::uniform_int_distribution<int> special(0, 40);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity(), -1e30f};
  for (size_t k = 0; k < m.x.size(); k++) {
    // Three draws are made per pixel whether or not the special value is used. Changing their
    // number or order changes the maps that the fixed seeds give.
    m.x[k] += d(rng);
    m.y[k] += d(rng);
    const int s = special(rng);
    if (s < 3) m.x[k] = odd[s];
  }
  return m;
}

// Compares bits rather than values, because a NaN from rough() is unequal even to itself and
// because 0 and -0 should count as different. The sizes are compared first, so memcmp stays within
// both arrays.
bool same_bits(const SharpeningMap& a, const SharpeningMap& b) {
  return a.width == b.width && a.height == b.height && a.x.size() == b.x.size() &&
         a.y.size() == b.y.size() &&
         std::memcmp(a.x.data(), b.x.data(), a.x.size() * sizeof(float)) == 0 &&
         std::memcmp(a.y.data(), b.y.data(), a.y.size() * sizeof(float)) == 0;
}

// Pairs of neighbours whose source positions are reversed.
size_t folds(const SharpeningMap& m) {
  // Only a strict reversal counts: equal neighbours pass, as they must, since a repaired fold
  // leaves a run of equal positions. x is compared along rows and y along columns. A comparison
  // with NaN is false, so NaN goes uncounted here and is left to the range test in expect_sound.
  size_t n = 0;
  for (uint32_t r = 0; r < m.height; r++)
    for (uint32_t c = 0; c < m.width; c++) {
      const size_t k = size_t(r) * m.width + c;
      if (c + 1 < m.width && m.x[k + 1] < m.x[k]) n++;
      if (r + 1 < m.height && m.y[k + m.width] < m.y[k]) n++;
    }
  return n;
}

void expect_sound(const SharpeningMap& m) {
  EXPECT_EQ(folds(m), 0u);
  for (size_t k = 0; k < m.x.size(); k++) {
    // Written as two tests that must hold, so NaN fails as well. A failed ASSERT leaves this
    // helper only; the calling test carries on.
    ASSERT_TRUE(m.x[k] >= 0 && m.x[k] <= float(m.width - 1)) << k << " x " << m.x[k];
    ASSERT_TRUE(m.y[k] >= 0 && m.y[k] <= float(m.height - 1)) << k << " y " << m.y[k];
  }
}

TEST(Amount, OneLeavesTheMapAsItIs) {
  // The first entry names the pair type because the list's type is deduced from it; a bare {1, 9}
  // could not supply it. Single pixels, rows and columns cover the sizes where one or both
  // directions have no neighbour.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 9}, {9, 1}, {37, 23}}) {
    const SharpeningMap before = rough(w, h, 3.0f, w * 100 + h);
    SharpeningMap m = before;
    ASSERT_TRUE(apply_amount(m, 1.0f).ok());
    // The folds, NaN and infinities of rough() must survive too: amount 1 is no repair, which is
    // what limit_folds is for.
    EXPECT_TRUE(same_bits(m, before)) << w << " x " << h;
  }
}

TEST(Amount, ZeroGivesTheIdentity) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 9}, {9, 1}, {37, 23}}) {
    SharpeningMap m = rough(w, h, 3.0f, w * 100 + h);
    ASSERT_TRUE(apply_amount(m, 0.0f).ok());
    // This holds for the NaN and infinite entries as well, where own + 0 * displacement would give
    // NaN, so the formula alone is not enough to pass.
    EXPECT_TRUE(same_bits(m, identity(w, h))) << w << " x " << h;
  }
}

// Without folds and inside the image, each position is own + F * displacement.
TEST(Amount, ScalesDisplacementsWhereNothingFolds) {
  const uint32_t w = 40, h = 30;
  SharpeningMap m = identity(w, h);
  for (uint32_t r = 0; r < h; r++)
    for (uint32_t c = 0; c < w; c++) {
      // Smooth, 0.3 px at most, zero on the border.
      const double s = std::sin(M_PI * c / (w - 1)) * std::sin(M_PI * r / (h - 1));
      // The cosine varies with the row only, and the sine below with the column only, so neither
      // wave changes the order along its own axis. What remains differs by about 0.03 between
      // neighbours, under 0.1 even at amount 3, so no fold appears and the plain formula applies.
      m.x[r * w + c] += float(0.3 * s * std::cos(0.2 * r));
      m.y[r * w + c] += float(0.3 * s * std::sin(0.3 * c));
    }
  for (float amount : {0.25f, 0.5f, 2.0f, 3.0f}) {
    SharpeningMap scaled = m;
    ASSERT_TRUE(apply_amount(scaled, amount).ok());
    for (uint32_t r = 0; r < h; r++)
      for (uint32_t c = 0; c < w; c++) {
        const size_t k = size_t(r) * w + c;
        // Exact equality: the expected value is worked out in double from the stored float
        // position and rounded to float once. Doing the product in float could differ in the last
        // bit.
        EXPECT_EQ(scaled.x[k], float(c + double(amount) * (double(m.x[k]) - c))) << amount << k;
        EXPECT_EQ(scaled.y[k], float(r + double(amount) * (double(m.y[k]) - r))) << amount << k;
      }
  }
}

// A folded run becomes its mean (the closest ordered positions); the
// positions around it stay as scaled.
TEST(Amount, FoldsBecomeTheClosestOrderedPositions) {
  SharpeningMap m = identity(5, 1);
  m.x = {0.0f, 1.75f, 1.25f, 3.0f, 4.0f};  // scaled by 2: 0, 2.5, 0.5, 3, 4
  ASSERT_TRUE(apply_amount(m, 2.0f).ok());
  // 2.5 and 0.5 are reversed, so both become (2.5 + 0.5) / 2 = 1.5, which fits between 0 and 3 and
  // stops the averaging there. The numbers are exact in binary, so the vectors can be compared
  // with ==.
  EXPECT_EQ(m.x, (std::vector<float>{0.0f, 1.5f, 1.5f, 3.0f, 4.0f}));

  SharpeningMap column = identity(1, 4);
  column.y = {0.5f, 0.25f, 2.0f, 3.0f};  // by 3: 1.5, -1.25 -> clamped 0, 2, 3
  ASSERT_TRUE(apply_amount(column, 3.0f).ok());
  // Shows that clamping comes before averaging: (1.5 + 0) / 2 = 0.75, whereas averaging 1.5 with
  // the unclamped -1.25 would give 0.125.
  EXPECT_EQ(column.y, (std::vector<float>{0.75f, 0.75f, 2.0f, 3.0f}));
}

TEST(Amount, RoughMapsComeOutSoundAtAnyThreadCount) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 50}, {50, 1}, {2, 2}, {301, 157}}) {
    // Amount 1 is left out because it keeps folds, which expect_sound would reject. At 4 a
    // displacement of up to 5 pixels becomes up to 20, so long runs fold and many positions reach
    // the border.
    for (float amount : {0.5f, 1.5f, 4.0f}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + " at " + std::to_string(amount));
      SharpeningMap one = rough(w, h, 5.0f, w + h), many = one;
      ASSERT_TRUE(apply_amount(one, amount, 1).ok());
      ASSERT_TRUE(apply_amount(many, amount, 7).ok());
      EXPECT_TRUE(same_bits(one, many));
      // Checking one map is enough, as the line above requires the other to have the same bits.
      expect_sound(one);
    }
  }
}

// limit_folds: the map at amount 1 made sound; a sound map stays as it is,
// bit for bit.
TEST(Amount, LimitFoldsAtOne) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 40}, {40, 1}, {120, 77}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    SharpeningMap rough_map = rough(w, h, 4.0f, w * 7 + h);
    ASSERT_TRUE(limit_folds(rough_map).ok());
    expect_sound(rough_map);
    // Sound already: small displacements that keep their order, inside.
    SharpeningMap sound = identity(w, h);
    for (size_t k = 0; k < sound.x.size(); k++) {
      // Border positions stay put and inner ones move by at most 0.3, so nothing leaves the image.
      // In x, neighbours are one step of k apart and keep a gap of about 0.97; in y they are w
      // steps apart, yet still at least 1 - 0.6 = 0.4.
      if (sound.x[k] > 0 && sound.x[k] < float(w - 1)) sound.x[k] += 0.3f * std::sin(0.1f * k);
      if (sound.y[k] > 0 && sound.y[k] < float(h - 1)) sound.y[k] -= 0.3f * std::cos(0.2f * k);
    }
    // Checks the premise: if this map folded, limit_folds would rightly change it and the
    // comparison below would mean nothing.
    ASSERT_EQ(folds(sound), 0u);
    const SharpeningMap before = sound;
    ASSERT_TRUE(limit_folds(sound, 3).ok());
    EXPECT_TRUE(same_bits(sound, before));
  }
  SharpeningMap shortMap = rough(5, 5, 1.0f, 1);
  // 24 x values for a 5 x 5 map: the array lengths must match width * height.
  shortMap.x.pop_back();
  EXPECT_EQ(limit_folds(shortMap).code(), ErrorCode::kInvalidArgument);
}

TEST(Amount, RefusesBadAmountsAndMaps) {
  const SharpeningMap before = rough(8, 6, 2.0f, 3);
  // The finite values lie just outside the accepted range, whose ends 0 and 4 are used by other
  // tests. NaN needs a check of its own kind, since both amount < 0 and amount > 4 are false for
  // it.
  for (float amount : {-0.01f, 4.01f, std::numeric_limits<float>::quiet_NaN(),
                       std::numeric_limits<float>::infinity()}) {
    SharpeningMap m = before;
    Status s = apply_amount(m, amount);
    EXPECT_EQ(s.code(), ErrorCode::kInvalidArgument) << amount;
    EXPECT_NE(s.message().find("between 0 and 4"), std::string::npos) << s.message();
    // A refusal must come before the first write, so that the caller still has the map as it was.
    EXPECT_TRUE(same_bits(m, before));
  }
  SharpeningMap shortMap = before;
  shortMap.y.pop_back();
  const SharpeningMap shortBefore = shortMap;
  EXPECT_EQ(apply_amount(shortMap, 2.0f).code(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(same_bits(shortMap, shortBefore));
  SharpeningMap empty;
  // A map without pixels is valid input, not an error.
  EXPECT_TRUE(apply_amount(empty, 2.0f).ok());
}

// A photograph's map at a setting that folds it: any amount but 1 removes
// the folds, and the displacement grows with the amount.
TEST(Amount, PhotographMapAtAFoldingSetting) {
  RGB8Image whole((std::string(KORVANE_SAMPLES) + "/camera.png").c_str());
  ASSERT_TRUE(whole.IsValid());
  // A crop keeps the solve short: the tripod and coat, full of edges.
  const uint32_t w = 160, h = 128, left = 200, top = 180;
  RGB8Image photo(w, h, false);
  for (uint32_t r = 0; r < h; r++)
    for (uint32_t c = 0; c < w; c++) {
      // Reads columns 200 to 359 and rows 180 to 307, so a replacement photograph must be at least
      // 360 x 308.
      const size_t from = size_t(top + r) * whole.width + left + c, to = size_t(r) * w + c;
      photo.red[to] = whole.red[from];
      photo.green[to] = whole.green[from];
      photo.blue[to] = whole.blue[from];
    }
  WarpManager manager;
  manager.SetLambda(1000);
  manager.SetEdgeRadius(1);
  // photo is declared before manager and so outlives it. The settings and the input come before
  // the solve, which takes the manager's luminance.
  ASSERT_TRUE(manager.SetInputImage(&photo));
  manager._ComputeSharpMap(manager.luminance);
  ASSERT_NE(manager.sharpMap, nullptr);
  const MapImage& solved = *manager.sharpMap;
  SharpeningMap map;
  map.width = solved.width;
  map.height = solved.height;
  for (size_t k = 0; k < size_t(solved.width) * solved.height; k++) {
    // The solved map stores a position as a complex number, x in the real part and y in the
    // imaginary part; it is narrowed to the floats of SharpeningMap.
    map.x.push_back(float(solved.pixels[k].real()));
    map.y.push_back(float(solved.pixels[k].imag()));
  }
  ASSERT_GT(folds(map), 0u) << "the setting no longer folds this photograph";
  {
    // Works on a copy, because the loop further down needs the map with its folds.
    SharpeningMap limited = map;
    ASSERT_TRUE(limit_folds(limited).ok());
    expect_sound(limited);
  }
  // Total distance in pixels between the positions and their own pixels; the identity gives 0.
  auto moved = [&](const SharpeningMap& m) {
    double sum = 0;
    for (uint32_t r = 0; r < m.height; r++)
      for (uint32_t c = 0; c < m.width; c++) {
        const size_t k = size_t(r) * m.width + c;
        sum += std::hypot(m.x[k] - double(c), m.y[k] - double(r));
      }
    return sum;
  };
  double previous = 0;
  // 0.999 is nearly the unchanged map, yet its folds must go. The amounts must stay in rising
  // order, since each sum is compared with the one before.
  for (float amount : {0.5f, 0.999f, 2.0f, 4.0f}) {
    SharpeningMap m = map;
    ASSERT_TRUE(apply_amount(m, amount).ok());
    expect_sound(m);
    const double now = moved(m);
    EXPECT_GT(now, previous) << amount;
    previous = now;
  }
}

// sharpen and sharpening_map apply options.amount: 0 gives every layout
// back unchanged, 1 is the default result, and any other amount is the
// default map through apply_amount.
TEST(Amount, SharpenAppliesTheOption) {
  for (auto [channels, depth] : {std::pair<int, int>{3, 8}, {1, 8}, {4, 8}, {3, 16}, {2, 16}}) {
    SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(depth) + " bit");
    Image input = std::move(Image::Create(41, 29, channels, depth).value());
    std::mt19937 rng(channels * depth);
    // Runs of 7 bytes, one bright (200 to 239) and then four dark (30 to 69), give edges with some
    // noise. The sum stays below 256, so nothing wraps. For 16-bit images this fills the two bytes
    // of a sample separately.
    for (size_t i = 0; i < input.sizeBytes(); i++)
      input.data()[i] = uint8_t(((i / 7) % 5 == 0 ? 200 : 30) + rng() % 40);
    SharpenOptions options;
    options.amount = 0;
    Result<Image> same = sharpen(input, options);
    ASSERT_TRUE(same.ok()) << same.status().message();
    EXPECT_EQ(std::memcmp(same->data(), input.data(), input.sizeBytes()), 0);

    options.amount = 1;
    Result<Image> plain = sharpen(input, SharpenOptions());
    Result<Image> one = sharpen(input, options);
    ASSERT_TRUE(plain.ok() && one.ok());
    // Pins the default: options with amount set to 1 and untouched options must give the same
    // bytes.
    EXPECT_EQ(std::memcmp(plain->data(), one->data(), plain->sizeBytes()), 0);

    options.limitFolds = true;
    Result<SharpeningMap> limited = sharpening_map(input, options);
    Result<SharpeningMap> plainMap = sharpening_map(input, SharpenOptions());
    ASSERT_TRUE(limited.ok() && plainMap.ok());
    ASSERT_TRUE(limit_folds(plainMap.value()).ok());
    EXPECT_TRUE(same_bits(limited.value(), plainMap.value()));
    // Switched off again so that the next maps differ from the default by the amount alone.
    options.limitFolds = false;

    options.amount = 2.5f;
    Result<SharpeningMap> base = sharpening_map(input, SharpenOptions());
    Result<SharpeningMap> strong = sharpening_map(input, options);
    ASSERT_TRUE(base.ok() && strong.ok());
    // Scales base in place; strong is left as sharpening_map returned it and is used for the warp
    // below.
    ASSERT_TRUE(apply_amount(base.value(), 2.5f).ok());
    EXPECT_TRUE(same_bits(base.value(), strong.value()));
    options.deblur = korvane::DeblurMode::kOff;  // warp does not restore
    Result<Image> sharp = sharpen(input, options);
    Result<Image> through = warp(input, strong.value());
    ASSERT_TRUE(sharp.ok() && through.ok());
    EXPECT_EQ(std::memcmp(sharp->data(), through->data(), sharp->sizeBytes()), 0);
  }
  for (float bad : {-1.0f, 4.5f, std::numeric_limits<float>::quiet_NaN()}) {
    SharpenOptions options;
    options.amount = bad;
    // validate needs no image, so a bad amount can be refused before any work, and the message
    // must name the option.
    const Status s = validate(options);
    EXPECT_EQ(s.code(), ErrorCode::kInvalidArgument);
    EXPECT_NE(s.message().find("amount"), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace korvane
