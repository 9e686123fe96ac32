// <korvane/korvane.h> declares nothing in the global namespace: a program
// that uses namespace std and <complex> compiles with it, and may name its
// own classes as the classic interface names its.
#include <cmath>
#include <complex>
using namespace std;

#include <korvane/korvane.h>

#include <gtest/gtest.h>

// Each of these would clash with a declaration of the classic interface.
struct RGB8Image {
  int mine = 1;
};
struct WarpManager {
  int mine = 2;
};
struct BBitmap {
  int mine = 3;
};
static int gradient_norm(int v) { return v; }

namespace {

TEST(UmbrellaHeader, NoGlobalNamesBesideNamespaceStd) {
  const complex<double> c(3, 4);  // std::complex, not ambiguous
  EXPECT_EQ(norm(c), 25.0);
  EXPECT_EQ(abs(c), 5.0);
  EXPECT_EQ(real(conj(c)), 3.0);
  EXPECT_EQ(min(2, 3) + max(2, 3), 5);
  EXPECT_EQ(RGB8Image().mine + WarpManager().mine + BBitmap().mine + gradient_norm(4), 10);

  // The namespace korvane interface is all there.
  korvane::Result<korvane::Image> image = korvane::Image::Create(4, 3, 3, 8);
  ASSERT_TRUE(image.ok());
  korvane::Result<korvane::Image> sharp = korvane::sharpen(*image, korvane::SharpenOptions());
  ASSERT_TRUE(sharp.ok()) << sharp.status().message();
  EXPECT_EQ(sharp->width(), 4u);
  EXPECT_NE(korvane::find_format("png"), nullptr);
  EXPECT_STRNE(korvane::version(), "");
}

}  // namespace
