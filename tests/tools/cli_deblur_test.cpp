// korvane sharpen --deblur as a user runs it: the mode works on a real
// photograph (also with --scale), bad values are usage errors, and --nms
// with a high --lambda warns.
#include "tool_harness.h"

#include <gtest/gtest.h>

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body; inside a helper it would leave only the helper and the test would run on.
#define REQUIRE_IMAGEMAGICK()                                                              \
  if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick (convert, identify, compare) not " \
                                           "installed"

TEST(ToolDeblur, SharpensAndResizesAPhotograph) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  const std::string photo = fixture("photo.png");
  ASSERT_FALSE(photo.empty());
  // The baseline for the pixel comparisons below: same photograph and options, with only the
  // --deblur value changed.
  RunResult plain =
      korvane({"sharpen", photo, "-o", "plain.png", "--deblur", "off", "-q"}, dir.path());
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* mode : {"auto", "1.2"}) {
    const std::string out = std::string("deblur-") + mode + ".png";
    RunResult r = korvane({"sharpen", photo, "-o", out, "--deblur", mode, "-q"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identify(dir / out, "%wx%h"), "150x100");
    EXPECT_GT(differing_pixels(dir / "plain.png", dir / out), 0) << mode;
  }
  // Halving both sides of the 150x100 photograph gives 75x50.
  RunResult half =
      korvane({"sharpen", photo, "-o", "half.png", "--deblur", "auto", "--scale", "0.5", "-q"},
              dir.path());
  ASSERT_EQ(half.status, 0) << half.err;
  EXPECT_EQ(identify(dir / "half.png", "%wx%h"), "75x50");
}

TEST(ToolDeblur, BadValuesAreUsageErrors) {
  ScratchDir dir;
  const std::string photo = std::string(KORVANE_SAMPLES) + "/chelsea.png";
  // "1.5x" begins with a usable number, so the whole argument has to be parsed; nan compares false
  // with everything, so a range test of the form v < lo || v > hi would let it through.
  for (const char* bad : {"0", "-1", "6.5", "abc", "nan", "inf", "1.5x", ""}) {
    RunResult r = korvane({"sharpen", photo, "-o", "out.png", "--deblur", bad}, dir.path());
    EXPECT_EQ(r.status, 2) << "'" << bad << "': " << r.err;
    EXPECT_NE(r.err.find("--deblur"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "out.png")) << bad;
  }
  // --exact is the library's result, which has no restoration to choose.
  for (const char* mode : {"auto", "off", "1.5"}) {
    // "auto" and "off" are accepted without --exact in the first test, so here the combination is
    // refused, even when the value asks for no deblurring.
    RunResult r =
        korvane({"sharpen", photo, "-o", "out.png", "--exact", "--deblur", mode}, dir.path());
    EXPECT_EQ(r.status, 2) << mode << ": " << r.err;
    EXPECT_NE(r.err.find("--exact"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "out.png")) << mode;
  }
}

TEST(ToolDeblur, NmsWithHighLambdaWarns) {
  ScratchDir dir;
  const std::string photo = std::string(KORVANE_SAMPLES) + "/chelsea.png";
  // Lambda 50 is over the limit of 20 named in the message, yet the run still succeeds.
  RunResult high = korvane({"sharpen", photo, "-o", "a.png", "--nms", "--lambda", "50"}, dir.path());
  ASSERT_EQ(high.status, 0) << high.err;
  EXPECT_NE(high.err.find("warning: --nms with --lambda above 20"), std::string::npos) << high.err;
  // The same run with -q must leave stderr completely empty.
  RunResult quiet =
      korvane({"sharpen", photo, "-o", "b.png", "--nms", "--lambda", "50", "-q"}, dir.path());
  ASSERT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  // Lambda 10 is under the limit. Without -q other messages may appear, so only the word "warning"
  // is ruled out.
  RunResult low = korvane({"sharpen", photo, "-o", "c.png", "--nms", "--lambda", "10"}, dir.path());
  ASSERT_EQ(low.status, 0);
  EXPECT_EQ(low.err.find("warning"), std::string::npos) << low.err;
}

}  // namespace
