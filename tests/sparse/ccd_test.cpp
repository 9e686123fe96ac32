/*
 * Checks the matrix that AssembleCCDMatrix builds for one colour channel of an image. A fixed
 * pixel gets a row holding only a 1 on the diagonal, and a free one gets a stencil of 13 or 5
 * entries. Size, channel and stencil decide which pixels are free; pixel values do not enter. The
 * builder functions work in steps: the row lengths and their total come first, then columns and
 * values are made from them, and the two must agree.
 */
#include <korvane/images/RGB8Image.h>
#include <korvane/sparse/SparseMatrix.h>
#include <korvane/sparse/ccd_sparse.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sparse/sparse_test_util.h"

namespace {

using Matrix = std::unique_ptr<SparseMatrix>;

// The image is gone on return, so the matrix has to stand without it. The result may be null,
// which callers check before use.
Matrix Assemble(uint32_t w, uint32_t h, bool fivePoint, uint32_t channel) {
  RGB8Image image(w, h, true);
  EXPECT_TRUE(image.IsValid());
  return Matrix(SparseMatrix::AssembleCCDMatrix(&image, fivePoint, channel));
}

void ExpectIdentity(const SparseMatrix& m, uint32_t n) {
  // The sizes are fatal checks because the loop below would otherwise read past the arrays.
  ASSERT_EQ(m.dimension, n);
  ASSERT_EQ(m.entry_count, n);
  for (uint32_t k = 0; k < n; k++) {
    EXPECT_EQ(m.n_entry[k], 1u);
    EXPECT_EQ(m.entries[k], int32_t(k));
    EXPECT_EQ(m.data[k], 1.0f);
  }
}

TEST(CCDMatrixTest, ThirteenPointRowOnFiveByFive) {
  for (uint32_t channel : {0u, 2u}) {
    Matrix m = Assemble(5, 5, false, channel);
    ASSERT_NE(m, nullptr);
    // The 13-point stencil reaches two pixels each way, so on 5 x 5 only the centre, pixel 12, has
    // room for it: 24 rows of one entry plus 13 make 37.
    EXPECT_EQ(m->entry_count, 37u);
    Rows r = RowsOf(*m);
    for (uint32_t k = 0; k < 25; k++) EXPECT_EQ(r.n_entry[k], k == 12 ? 13u : 1u) << k;
    // The twelve rows before it hold one entry each, so row 12 fills places 12 to 24.
    const std::vector<int32_t> columns(r.entries.begin() + 12, r.entries.begin() + 25);
    const std::vector<float> values(r.data.begin() + 12, r.data.begin() + 25);
    // The diagonal comes first, then the others by rising column. Direct neighbours weigh -8,
    // those two steps along an axis 1.5 and the corners 0.25, which sums to zero: 25 - 32 + 6 + 1.
    EXPECT_EQ(columns, (std::vector<int32_t>{12, 0, 2, 4, 7, 10, 11, 13, 14, 17, 20, 22, 24}));
    EXPECT_EQ(values, (std::vector<float>{25.0f, 0.25f, 1.5f, 0.25f, -8.0f, 1.5f, -8.0f, -8.0f,
                                          1.5f, -8.0f, 0.25f, 1.5f, 0.25f}));
    EXPECT_EQ(r.entries[11], 11);
    EXPECT_EQ(r.entries[25], 13);
  }
  Matrix green = Assemble(5, 5, false, 1);
  ASSERT_NE(green, nullptr);
  ExpectIdentity(*green, 25);
}

TEST(CCDMatrixTest, FreePixelsFollowTheMosaic) {
  struct Case {
    uint32_t w, h, channel;
    bool fivePoint;
    // Written as x + y * width. The cases fit one pattern: channel 1 is fixed where x + y is even,
    // channel 0 where x is odd and y even, channel 2 where x is even and y odd. Other pixels are
    // free if the stencil fits inside the image.
    std::vector<uint32_t> free;
  } cases[] = {
      {6, 6, 1, false, {3 + 2 * 6, 2 + 3 * 6}},
      {6, 6, 0, false, {2 + 2 * 6, 2 + 3 * 6, 3 + 3 * 6}},
      {6, 6, 2, false, {2 + 2 * 6, 3 + 2 * 6, 3 + 3 * 6}},
      {3, 3, 0, true, {4}},
      {4, 4, 1, true, {6, 9}},
      {4, 4, 2, true, {5, 9, 10}},
  };
  for (const Case& c : cases) {
    Matrix m = Assemble(c.w, c.h, c.fivePoint, c.channel);
    ASSERT_NE(m, nullptr);
    const uint32_t stencil = c.fivePoint ? 5 : 13;
    // Each free pixel adds stencil - 1 entries to the one that every row has: 36 + 2 * 12 = 60 for
    // the first case.
    EXPECT_EQ(m->entry_count, c.w * c.h + c.free.size() * (stencil - 1));
    std::vector<uint32_t> got;
    for (uint32_t k = 0; k < c.w * c.h; k++) {
      if (m->n_entry[k] != 1) {
        EXPECT_EQ(m->n_entry[k], stencil);
        got.push_back(k);
      }
    }
    EXPECT_EQ(got, c.free) << c.w << "x" << c.h << " channel " << c.channel;
  }
}

TEST(CCDMatrixTest, FivePointRowOnThreeByThree) {
  Matrix m = Assemble(3, 3, true, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->entry_count, 13u);
  Rows r = RowsOf(*m);
  // Rows 0 to 3 hold one entry each, so the centre row starts at 4. After the diagonal come the
  // pixels above, left, right and below.
  EXPECT_EQ(std::vector<int32_t>(r.entries.begin() + 4, r.entries.begin() + 9),
            (std::vector<int32_t>{4, 1, 3, 5, 7}));
  EXPECT_EQ(std::vector<float>(r.data.begin() + 4, r.data.begin() + 9),
            (std::vector<float>{-4.0f, 1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(CCDMatrixTest, IdentityWhenNoPixelIsFree) {
  // On 3 x 3 the centre is fixed for channel 1, the narrow images leave no room for the stencil,
  // and channels 3 and 99 do not exist; these give an identity and not null.
  struct Case {
    uint32_t w, h, channel;
    bool fivePoint;
  } cases[] = {{3, 3, 1, true},  {2, 9, 0, true},  {9, 2, 2, true},  {4, 9, 0, false},
               {9, 4, 2, false}, {7, 7, 3, false}, {7, 7, 99, true}, {1, 1, 0, false}};
  for (const Case& c : cases) {
    Matrix m = Assemble(c.w, c.h, c.fivePoint, c.channel);
    ASSERT_NE(m, nullptr);
    ExpectIdentity(*m, c.w * c.h);
  }
}

TEST(CCDMatrixTest, PixelValuesNeverEnter) {
  RGB8Image black(7, 6, true), colour(7, 6, true);
  colour.SetAllPixels(200, 13, 77);
  // One interior pixel differs from its surroundings, so a dependence on contrast would show as
  // well as one on brightness.
  colour.SetPixel(3, 3, rgb_color{1, 2, 3, 255});
  for (bool fivePoint : {false, true}) {
    Matrix a(SparseMatrix::AssembleCCDMatrix(&black, fivePoint, 0));
    Matrix b(SparseMatrix::AssembleCCDMatrix(&colour, fivePoint, 0));
    ASSERT_TRUE(a && b);
    Rows ra = RowsOf(*a), rb = RowsOf(*b);
    EXPECT_EQ(ra.n_entry, rb.n_entry);
    EXPECT_EQ(ra.entries, rb.entries);
    EXPECT_EQ(ra.data, rb.data);
  }
}

TEST(CCDMatrixTest, UnusableInputsGiveNull) {
  RGB8Image empty, image(6, 6, true);
  // Preset so that the checks below can tell a reset to 0 from a count left untouched.
  uint32_t count = 5;
  EXPECT_EQ(ccd_sparse_martix_n_entry(nullptr, 0, count), nullptr);
  EXPECT_EQ(count, 0u);
  count = 5;
  EXPECT_EQ(ccd_sparse_martix_n_entry1(&empty, 0, count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SparseMatrix::AssembleCCDMatrix(nullptr, true, 0), nullptr);
  EXPECT_EQ(SparseMatrix::AssembleCCDMatrix(&empty, false, 0), nullptr);

  std::unique_ptr<uint32_t[]> lengths(ccd_sparse_martix_n_entry(&image, 1, count));
  ASSERT_NE(lengths, nullptr);
  ASSERT_EQ(count, 60u);
  EXPECT_EQ(ccd_sparse_martix_entries(&image, nullptr, count), nullptr);
  EXPECT_EQ(ccd_s_sparse_data(&image, lengths.get(), 0), nullptr);
  EXPECT_EQ(ccd_sparse_martix_entries(&empty, lengths.get(), count), nullptr);
  // A count that the lengths do not fill would make the builders write past
  // their arrays (too small) or leave values unset (too large).
  EXPECT_EQ(ccd_sparse_martix_entries(&image, lengths.get(), count - 1), nullptr);
  EXPECT_EQ(ccd_s_sparse_data(&image, lengths.get(), count + 1), nullptr);
  // The 5-point builders read the same lengths as 5-entry rows.
  EXPECT_EQ(ccd_sparse_martix_entries1(&image, lengths.get(), count), nullptr);
  // Any row longer than one counts as five entries here, so the two free pixels give 44 in all,
  // not the 60 refused above.
  std::unique_ptr<float[]> data(ccd_s_sparse_data1(&image, lengths.get(), 36 + 2 * 4));
  ASSERT_NE(data, nullptr);
  // Pixel 15, at (3, 2), is the first free one, and the 15 rows before it hold one entry each, so
  // its diagonal is at 15.
  EXPECT_EQ(data[15], -4.0f);
}

}  // namespace
