/*
 * Tests the float and the integer convolution kernels, which are built either by sampling a
 * function or by copying a table, and are applied to an image with operator*. The result is a new
 * image owned by the caller, with zeros where the kernel would reach past the edge, or null if
 * kernel or image is invalid. The symmetry field decides which weights are read and how pixels are
 * paired, and horizontal decides the axis. Most cases are single-row images whose sums can be
 * followed by hand. The float tests depend on the order of rounding, the integer tests on
 * arithmetic modulo 256.
 */
#include <korvane/filters/FloatKernel.h>
#include <korvane/filters/IntegerKernel.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/Gray8Image.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "test_images.h"

namespace {

// Builds an image one pixel high, so a horizontal kernel acts on exactly the listed values.
std::unique_ptr<FloatImage> row(std::vector<float> v) {
  return make_image(uint32_t(v.size()), 1, [&](uint32_t x, uint32_t) { return v[x]; });
}

// Each value is narrowed to a byte, so the inputs have to lie in 0 to 255.
std::unique_ptr<Gray8Image> gray_row(std::vector<int> v) {
  std::unique_ptr<Gray8Image> image(new Gray8Image(uint32_t(v.size()), 1));
  for (size_t i = 0; i < v.size(); ++i) image->pixels[i] = (unsigned char)v[i];
  return image;
}

std::vector<float> pixels_of(const FloatImage& image) {
  return std::vector<float>(image.pixels, image.pixels + size_t(image.width) * image.height);
}

TEST(FloatKernel, SamplesTheFunctionOverMinusThreeToThree) {
  // Radius 2 gives 2 * 2 + 1 = 5 samples, at -3, -1.5, 0, 1.5 and 3. The Gaussian is exp(-x * x),
  // so the value at 1.5 is exp(-2.25) = 0.105399.
  FloatKernel g(gaussian, 2, true);
  ASSERT_TRUE(g.IsValid());
  ASSERT_EQ(g.size, 5);
  // Sampling marks the kernel symmetric whatever the function is, so a derivative kernel needs its
  // symmetry set afterwards.
  EXPECT_EQ(g.symmetry, kSymmetric);
  // Six significant digits, as the values print.
  auto g6 = [](float v) {
    char text[32];
    snprintf(text, sizeof text, "%g", double(v));
    return std::string(text);
  };
  const char* gv[] = {"0.00012341", "0.105399", "1", "0.105399", "0.00012341"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g6(g.values[i]), gv[i]) << i;

  FloatKernel d(Dgaussian, 2, true);
  // The derivative is -2x * exp(-x * x): at -1.5 that is 3 * 0.105399 = 0.316198. The sign is
  // positive on the left, which is why a rising ramp gives a negative result.
  const char* dv[] = {"0.000740459", "0.316198", "-0", "-0.316198", "-0.000740459"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g6(d.values[i]), dv[i]) << i;
  // An ordinary comparison treats -0 and 0 as equal, so the sign bit has to be read directly.
  EXPECT_TRUE(std::signbit(d.values[2])) << "the centre of the derivative is -0";

  // A larger radius samples the same curve more finely: still +-3 at the ends.
  FloatKernel fine(gaussian, 6, false);
  EXPECT_FLOAT_EQ(fine.values[0], float(std::exp(-9.0)));
  // Index 7 is one step right of the centre at 6; a step is 3 / 6 = 0.5, and exp(-0.25) follows.
  EXPECT_FLOAT_EQ(fine.values[7], float(std::exp(-0.25)));
}

TEST(FloatKernel, InvalidConstructionGivesNoKernelAndNoResult) {
  float table[] = {1, 2, 3};
  auto image = row({1, 2, 3});
  std::vector<std::unique_ptr<FloatKernel>> bad;
  bad.emplace_back(new FloatKernel(gaussian, -1, true));
  bad.emplace_back(new FloatKernel(nullptr, 2, true));
  // Radius r asks for 2r + 1 weights, which overflows 32 bits here. In the next case the count
  // still fits, but it is refused because of kMaxKernelSize.
  bad.emplace_back(new FloatKernel(gaussian, std::numeric_limits<int32_t>::max(), true));
  bad.emplace_back(new FloatKernel(gaussian, int32_t(kMaxKernelSize / 2), true));
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_FALSE(bad[i]->IsValid()) << i;
    EXPECT_EQ(bad[i]->size, 0) << i;
    EXPECT_EQ(bad[i]->values, nullptr) << i;
    EXPECT_EQ(*bad[i] * image.get(), nullptr) << i;
  }
  // A table kernel keeps the size it was given even when there is nothing
  // to copy; without values it is invalid all the same, and so are its
  // copies, which keep that size too.
  struct TableCase {
    float* table;
    int32_t size;
  };
  for (const TableCase& c : {TableCase{nullptr, 3}, TableCase{table, 0}, TableCase{table, -3}}) {
    FloatKernel k(c.table, c.size, false, kAntisymmetric);
    EXPECT_FALSE(k.IsValid()) << c.size;
    // A size of 3 can go with null values, so code that reads the weights has to ask IsValid and
    // not look at size.
    EXPECT_EQ(k.size, c.size);
    EXPECT_EQ(k.values, nullptr) << c.size;
    EXPECT_FALSE(k.horizontal);
    EXPECT_EQ(k.symmetry, kAntisymmetric);
    EXPECT_EQ(k * image.get(), nullptr) << c.size;
    testing::internal::CaptureStderr();
    k.PrintToStream();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.size;
    FloatKernel copied(k);
    EXPECT_EQ(copied.size, c.size);
    EXPECT_EQ(copied.values, nullptr);
    // The target starts out valid, which shows that assignment also drops the weights it held
    // before.
    FloatKernel assigned(table, 3, true, kGeneral);
    assigned = k;
    EXPECT_EQ(assigned.size, c.size);
    EXPECT_EQ(assigned.values, nullptr);
    EXPECT_FALSE(assigned.IsValid());
  }
  FloatKernel good(table, 3, true, kGeneral);
  FloatImage empty;
  EXPECT_EQ(good * (FloatImage*)nullptr, nullptr);
  EXPECT_EQ(good * &empty, nullptr);
}

// Each case: kernel table and form, input row, expected output row.
struct RowCase {
  const char* name;
  std::vector<float> table;
  // A plain number and not an enum, so a case can pass 3, which names no form; the result is then
  // an image of zeros, not null.
  uint32_t symmetry;
  std::vector<float> in;
  std::vector<float> out;
};

// Comparisons are exact because the order of rounding is part of the contract. With e = 2^-24,
// adding 1, e, e in float gives 1, but a running sum kept in double would give 1 + 2e and fail
// "general order". Regrouping the terms would break the same cases.
TEST(FloatKernel, SumFormsAreCorrelationsRoundedAfterEveryTerm) {
  const float e = std::ldexp(1.0f, -24);  // half an ulp of 1.0
  const std::vector<RowCase> cases = {
      // The weight at +t multiplies the pixel at +t (no mirroring).
      {"general correlates", {1, 10, 100}, kGeneral, {1, 2, 3, 4}, {0, 321, 432, 0}},
      // Terms are added from -half up, rounding to float after each one:
      // 1 + e rounds back to 1, and so does the next + e.
      {"general order", {1, 1, 1}, kGeneral, {1, e, e}, {0, 1, 0}},
      {"general reversed order", {1, 1, 1}, kGeneral, {e, e, 1}, {0, 1 + 2 * e, 0}},
      // The pair is summed before it meets the running sum.
      {"symmetric pair first", {1, 1, 1}, kSymmetric, {e, 1, e}, {0, 1 + 2 * e, 0}},
      // Only the centre and the positive half are read.
      {"symmetric reads right half", {1000, 2, 3}, kSymmetric, {1, 10, 100}, {0, 20 + 303, 0}},
      {"antisymmetric ignores centre", {1000, 1000, 3}, kAntisymmetric, {1, 10, 100}, {0, 297, 0}},
      {"no such form", {1, 1, 1}, 3, {1, 2, 3}, {0, 0, 0}},
  };
  for (const RowCase& c : cases) {
    std::vector<float> table = c.table;
    // The loop element is const, so the local copy supplies a writable pointer. The kernel keeps
    // its own copy of the weights.
    FloatKernel k(table.data(), int32_t(table.size()), true, c.symmetry);
    auto in = row(c.in);
    std::unique_ptr<FloatImage> out(k * in.get());
    ASSERT_NE(out, nullptr) << c.name;
    // Traces: "general correlates" at pixel 1 is 1 * 1 + 10 * 2 + 100 * 3 = 321, the symmetric
    // form is 2 * 10 + 3 * (1 + 100) = 323, and the antisymmetric form is 3 * (100 - 1) = 297.
    EXPECT_EQ(pixels_of(*out), c.out) << c.name;
  }
}

TEST(FloatKernel, DerivativeOfARampToTheRight) {
  auto ramp = make_image(9, 3, [](uint32_t x, uint32_t) { return x; });
  FloatKernel d(Dgaussian, 2, true);
  // Needed because sampling left the kernel symmetric, which would add the two sides instead of
  // subtracting them.
  d.symmetry = kAntisymmetric;
  std::unique_ptr<FloatImage> out(d * ramp.get());
  ASSERT_NE(out, nullptr);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      // Only the two columns at either end are left at zero. A horizontal kernel needs no rows
      // above or below, so all three rows are computed.
      if (x < 2 || x > 6)
        EXPECT_EQ(at(*out, x, y), 0.0f) << x;
      else
        EXPECT_NEAR(at(*out, x, y), -0.635357f, 5e-7f) << x;
    }
}

TEST(FloatKernel, UncomputedBorderAndDirection) {
  // Radius 0: size 1, value 1; symmetric copies, antisymmetric has no terms.
  auto image = make_image(4, 3, [](uint32_t x, uint32_t y) { return 1 + x + 7 * y; });
  FloatKernel unit(gaussian, 0, true);
  ASSERT_EQ(unit.size, 1);
  std::unique_ptr<FloatImage> copyOut(unit * image.get());
  EXPECT_EQ(pixels_of(*copyOut), pixels_of(*image));
  // symmetry is read when the kernel is applied, so changing the field affects the next product
  // without rebuilding the kernel.
  unit.symmetry = kAntisymmetric;
  std::unique_ptr<FloatImage> zero(unit * image.get());
  EXPECT_EQ(pixels_of(*zero), std::vector<float>(12, 0.0f));

  // Size 5 along a 4-pixel row computes nothing.
  FloatKernel g(gaussian, 2, true);
  std::unique_ptr<FloatImage> narrow(g * image.get());
  EXPECT_EQ(pixels_of(*narrow), std::vector<float>(12, 0.0f));

  // Vertically on 5 rows only row 2 is computed; every column of it.
  float ones[] = {1, 1, 1, 1, 1};
  FloatKernel v(ones, 5, false, kGeneral);
  auto tall = make_image(3, 5, [](uint32_t x, uint32_t y) { return 10 * x + y; });
  std::unique_ptr<FloatImage> out(v * tall.get());
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 3; ++x)
      EXPECT_EQ(at(*out, x, y), y == 2 ? 50.0f * x + 10 : 0.0f) << x << "," << y;
}

// The centre is at index size / 2 = 2, and the kernel still claims two pixels on both sides, so in
// a row of five only pixel 2 is computed. Reading a weight for offset +2 would go past the end of
// the table.
TEST(FloatKernel, EvenTableHasNoWeightBeyondItsValues) {
  // Offsets -2..+1 carry 1, 2, 3, 4; offset +2 has no value and adds nothing.
  float table[] = {1, 2, 3, 4};
  FloatKernel general(table, 4, true, kGeneral);
  auto in = row({1, 10, 100, 1000, 10000});
  std::unique_ptr<FloatImage> out(general * in.get());
  EXPECT_EQ(pixels_of(*out), (std::vector<float>{0, 0, 1 + 20 + 300 + 4000, 0, 0}));
  FloatKernel sym(table, 4, true, kSymmetric);
  out.reset(sym * in.get());
  // The symmetric form takes the centre 3 * 100 and then offset 1 as 4 * (1000 + 10); the pair at
  // offset 2 has no weight, so 1 and 10000 are left out.
  EXPECT_EQ(pixels_of(*out), (std::vector<float>{0, 0, 300 + (1000 + 10) * 4, 0, 0}));

  testing::internal::CaptureStderr();
  general.PrintToStream();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "(-2, 1)\n(-1, 2)\n(0, 3)\n(1, 4)\n");
}

TEST(FloatKernel, PrintToStreamWritesOffsetAndValue) {
  FloatKernel d(Dgaussian, 2, true);
  testing::internal::CaptureStderr();
  d.PrintToStream();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "(-2, 0.000740459)\n(-1, 0.316198)\n(0, -0)\n(1, -0.316198)\n(2, -0.000740459)\n");
}

TEST(FloatKernel, CopiesAreDeep) {
  float table[] = {1, 2, 3};
  FloatKernel a(table, 3, false, kAntisymmetric);
  // Changing the caller's table after construction must not reach the kernel.
  table[0] = 99;
  EXPECT_EQ(a.values[0], 1.0f);
  FloatKernel b(a);
  a.values[0] = 5;
  EXPECT_EQ(b.values[0], 1.0f);
  EXPECT_FALSE(b.horizontal);
  EXPECT_EQ(b.symmetry, kAntisymmetric);
  FloatKernel c(gaussian, 4, true);
  // The target had nine weights and the source has three, so both the storage and the size must be
  // replaced.
  c = b;
  EXPECT_EQ(c.size, 3);
  EXPECT_NE(c.values, b.values);
  EXPECT_EQ(c.values[2], 3.0f);
  FloatKernel& self = c;
  // Self-assignment must not release the weights before copying them. Going through a reference
  // hides it from the compiler, which may warn about a plain c = c.
  c = self;
  EXPECT_EQ(c.size, 3);
  EXPECT_EQ(c.values[1], 2.0f);
}

struct GrayCase {
  const char* name;
  std::vector<int32_t> table;
  uint32_t symmetry;
  std::vector<int> in;
  // Expected values are the sums after reduction to a byte.
  std::vector<int> out;
};

// The result is the low byte of the exact sum: 100 + 200 + 100 = 400 gives 400 - 256 = 144, and 1
// * (10 - 30) = -20 gives 236. For "huge pair", 510 * (2^31 - 1) has the same low byte as -510,
// which is 2. The products therefore need more than signed 32-bit arithmetic.
TEST(IntegerKernel, SumsModulo256) {
  const int32_t big = std::numeric_limits<int32_t>::max();
  const std::vector<GrayCase> cases = {
      {"general", {1, 2, 1}, kGeneral, {10, 20, 30}, {0, 80, 0}},
      {"wraps", {1, 2, 1}, kGeneral, {100, 100, 100}, {0, 144, 0}},
      {"correlates", {1, 0, 3}, kGeneral, {10, 20, 30}, {0, 100, 0}},
      {"negative difference", {-1, 0, 1}, kAntisymmetric, {30, 20, 10}, {0, 236, 0}},
      {"symmetric", {0, 3, 2}, kSymmetric, {1, 50, 7}, {0, 166, 0}},
      // 255 * (2^31 - 1) overflows 32 bits; the low byte of the exact sum is 1.
      {"huge weight", {0, big, 0}, kGeneral, {0, 255, 0}, {0, 1, 0}},
      {"huge pair", {0, 0, big}, kSymmetric, {255, 0, 255}, {0, 2, 0}},
      {"no such form", {1, 1, 1}, 7, {1, 2, 3}, {0, 0, 0}},
      // Offsets -1, 0 carry 5, 1; offset +1 has no value.
      {"even table", {5, 1}, kGeneral, {2, 3, 4}, {0, 13, 0}},
  };
  for (const GrayCase& c : cases) {
    std::vector<int32_t> table = c.table;
    IntegerKernel k(table.data(), int32_t(table.size()), true, c.symmetry, 42);
    // The expected rows consist of weights times pixels alone, so extra is carried along without
    // entering the sum.
    EXPECT_EQ(k.extra, 42);
    auto in = gray_row(c.in);
    std::unique_ptr<Gray8Image> out(k * in.get());
    ASSERT_NE(out, nullptr) << c.name;
    std::vector<int> got(out->pixels, out->pixels + out->width);
    EXPECT_EQ(got, c.out) << c.name;
  }
}

TEST(IntegerKernel, SampledKernelTruncatesAndComputesTheInnerPixels) {
  IntegerKernel g(gaussian, 2, true);
  ASSERT_EQ(g.size, 5);
  // Truncation to integers turns 0.105399 into 0 and leaves only the centre 1, so this kernel
  // copies the pixels it computes: columns 2 and 3 of 6.
  EXPECT_EQ(std::vector<int32_t>(g.values, g.values + 5), (std::vector<int32_t>{0, 0, 1, 0, 0}));
  auto in = gray_row({9, 8, 7, 6, 5, 4});
  std::unique_ptr<Gray8Image> out(g * in.get());
  EXPECT_EQ(std::vector<int>(out->pixels, out->pixels + 6), (std::vector<int>{0, 0, 7, 6, 0, 0}));

  // Results outside the 32-bit range saturate instead of overflowing.
  IntegerKernel wild([](double x) { return x > 0 ? 1e30 : (x < 0 ? -1e30 : std::nan("")); }, 1,
                     true);
  // Radius 1 samples -3, 0 and 3. Converting a double that is out of range or not a number to an
  // integer is undefined in C++, so such values must be caught before the cast; the NaN becomes 0.
  EXPECT_EQ(std::vector<int32_t>(wild.values, wild.values + 3),
            (std::vector<int32_t>{INT32_MIN, 0, INT32_MAX}));

  int32_t t3[] = {1, 1, 1};
  IntegerKernel v(t3, 3, false, kGeneral, 0);
  std::unique_ptr<Gray8Image> tall(new Gray8Image(2, 3));
  for (int i = 0; i < 6; ++i) tall->pixels[i] = (unsigned char)(i + 1);
  out.reset(v * tall.get());
  // Only the middle row has a neighbour on both sides: 1 + 3 + 5 = 9 and 2 + 4 + 6 = 12.
  EXPECT_EQ(std::vector<int>(out->pixels, out->pixels + 6), (std::vector<int>{0, 0, 9, 12, 0, 0}));
}

TEST(IntegerKernel, InvalidKernelsAndImages) {
  int32_t t[] = {1, 2, 1};
  IntegerKernel ok(t, 3, true, kGeneral, 0);
  IntegerKernel noFn(nullptr, 1, true), negative(gaussian, -1, true),
      huge(gaussian, std::numeric_limits<int32_t>::max(), true);
  auto in = gray_row({1, 2, 3});
  for (IntegerKernel* k : {&noFn, &negative, &huge}) {
    EXPECT_FALSE(k->IsValid());
    // Failed sampling resets the size to 0, unlike the table kernels below.
    EXPECT_EQ(k->size, 0);
    EXPECT_EQ(*k * in.get(), nullptr);
  }
  // Table kernels keep the size given, with or without values to copy.
  for (int32_t size : {3, 0, -3}) {
    // Only one thing is wrong in each round: size 3 comes with no table, while 0 and -3 come with
    // a real table.
    IntegerKernel k(size == 3 ? nullptr : t, size, false, kSymmetric, 9);
    EXPECT_FALSE(k.IsValid()) << size;
    EXPECT_EQ(k.size, size);
    EXPECT_EQ(k.values, nullptr);
    EXPECT_EQ(k.extra, 9);
    EXPECT_EQ(k * in.get(), nullptr);
    testing::internal::CaptureStderr();
    k.PrintToStream();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << size;
    IntegerKernel copied(k);
    EXPECT_EQ(copied.size, size);
    EXPECT_EQ(copied.values, nullptr);
    IntegerKernel assigned(t, 3, true, kGeneral, 0);
    assigned = k;
    EXPECT_EQ(assigned.size, size);
    EXPECT_EQ(assigned.values, nullptr);
    EXPECT_EQ(assigned.extra, 9);
  }
  Gray8Image empty;
  EXPECT_EQ(ok * &empty, nullptr);
  EXPECT_EQ(ok * (Gray8Image*)nullptr, nullptr);
}

TEST(IntegerKernel, PrintAndCopy) {
  int32_t t[] = {1, 2, 1};
  IntegerKernel k(t, 3, false, kSymmetric, -7);
  testing::internal::CaptureStderr();
  k.PrintToStream();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "(-1, 1)\n(0, 2)\n(1, 1)\n");
  IntegerKernel c(k);
  // Changed after the copy was made, so c must still hold the old weight 2.
  k.values[1] = 50;
  EXPECT_EQ(c.values[1], 2);
  EXPECT_EQ(c.extra, -7);
  EXPECT_FALSE(c.horizontal);
  IntegerKernel d(gaussian, 3, true);
  // The target starts with seven sampled weights, so the assignment has to change size, extra and
  // storage together.
  d = c;
  EXPECT_EQ(d.size, 3);
  EXPECT_EQ(d.extra, -7);
  EXPECT_NE(d.values, c.values);
  IntegerKernel& self = d;
  d = self;
  EXPECT_EQ(d.values[1], 2);
}

}  // namespace
