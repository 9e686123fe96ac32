// The tool reads a JPEG, PNG or TIFF going to an exact, banded output by
// rows: the file is the one it writes from the image read whole (standard
// input), also where the input is turned upright first or is progressive
// (whose coefficients the memory need counts); a file cut short fails with
// its reason and leaves no output.
#include <gtest/gtest.h>

#include <string>

#include "tool_harness.h"

namespace {

TEST(ToolRows, SameFileAsFromTheWholeImage) {
  ScratchDir dir;
  const std::string samples = KORVANE_SAMPLES;
  int n = 0;
  for (const std::string& input : {samples + "/rocket.jpg", samples + "/coffee.png"})
    for (const char* output : {"out.jpg", "out.png", "out.tif"}) {
      SCOPED_TRACE(input + " to " + output);
      const std::string name = std::to_string(n++) + output;
      const std::string rows = dir / ("rows-" + name), whole = dir / ("whole-" + name);
      RunResult r =
          korvane({"sharpen", input, rows, "--exact", "--threads", "3", "-q"}, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      r = korvane({"sharpen", "-", whole, "--exact", "-q"}, dir.path(), input);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(read_file(rows) == read_file(whole));
    }
}

TEST(ToolRows, TurnedUprightOrCutShort) {
  ScratchDir dir;
  // An orientation to apply: the image is taken whole, turned, sharpened.
  const std::string tagged = std::string(KORVANE_TEST_DATA) + "/tagged.jpg";
  RunResult r = korvane({"sharpen", tagged, "a.png", "--exact", "--auto-orient", "-q"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = korvane({"sharpen", "-", "b.png", "--exact", "--auto-orient", "-q"}, dir.path(), tagged);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir / "a.png") == read_file(dir / "b.png"));

  const std::string jpeg = read_file(std::string(KORVANE_SAMPLES) + "/rocket.jpg");
  write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  r = korvane({"sharpen", "cut.jpg", "cut-sharp.jpg", "--exact"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cut.jpg"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(dir / "cut-sharp.jpg"));
  EXPECT_EQ(list_files(dir.path()).size(), 3u) << "only the inputs and outputs";
}

// A progressive JPEG's decoder holds the coefficients of the whole image:
// the memory it needs counts them, and its result is the same bytes.
TEST(ToolRows, ProgressiveJpegCountsItsCoefficients) {
  if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick not installed";
  ScratchDir dir;
  const std::string photo = std::string(KORVANE_SAMPLES) + "/coffee.png";
  ASSERT_TRUE(magick({photo, "-resize", "1800x1200!", "-quality", "90", "base.jpg"}, dir.path()));
  ASSERT_TRUE(magick({"base.jpg", "-interlace", "JPEG", "-quality", "90", "prog.jpg"}, dir.path()));
  auto need = [&](const std::string& input, const std::string& memory) {
    const RunResult r = korvane({"sharpen", input, "out.jpg", "--exact", "--threads", "1",
                                 "--memory", memory, "-q", "--overwrite"},
                                dir.path());
    const std::string head = "needs about ";
    const size_t at = r.err.find(head);
    return at == std::string::npos ? 0l : std::stol(r.err.substr(at + head.size()));
  };
  // The header's need, the same for both; with a little more memory than
  // that the baseline file goes through and the progressive one, whose
  // 1800 x 1200 at 4:2:0 are 50 625 blocks of 128 bytes (6.5 MB), does not.
  const long header = need("base.jpg", "1");
  ASSERT_GT(header, 0);
  EXPECT_EQ(need("prog.jpg", "1"), header);
  const std::string some = std::to_string(header + 3);
  EXPECT_EQ(need("base.jpg", some), 0);
  EXPECT_GE(need("prog.jpg", some), header + 6);
  RunResult r = korvane({"sharpen", "prog.jpg", "rows.jpg", "--exact", "-q"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  r = korvane({"sharpen", "-", "whole.jpg", "--exact", "-q"}, dir.path(), dir / "prog.jpg");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir / "rows.jpg") == read_file(dir / "whole.jpg"));
}

// An interlaced PNG is decoded only whole: its whole-image need is checked
// before a pixel is decoded. A file that claims 3000 x 2000 pixels and is
// cut short is refused for memory (not for its data) under a limit that
// the same image by rows fits in, and nothing is written; with room, the
// result is the bytes of the same image not interlaced.
TEST(ToolRows, InterlacedPngCheckedWholeBeforeDecoding) {
  if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick not installed";
  ScratchDir dir;
  const std::string photo = std::string(KORVANE_SAMPLES) + "/coffee.png";
  ASSERT_TRUE(magick({photo, "-resize", "3000x2000!", "plain.png"}, dir.path()));
  ASSERT_TRUE(magick({"plain.png", "-interlace", "PNG", "laced.png"}, dir.path()));
  const std::string laced = read_file(dir / "laced.png");
  write_file(dir / "cut.png", laced.substr(0, laced.size() / 2));
  const auto run = [&](const std::string& input, const std::string& output,
                       const std::string& memory) {
    return korvane({"sharpen", input, output, "--exact", "--threads", "2", "--memory", memory, "-q",
                    "--overwrite"},
                   dir.path());
  };
  RunResult r = run("plain.png", "rows.png", "1");
  const std::string head = "needs about ";
  const size_t at = r.err.find(head);
  ASSERT_NE(at, std::string::npos) << r.err;
  const long rows = std::stol(r.err.substr(at + head.size()));
  const std::string room = std::to_string(rows + 8);
  r = run("plain.png", "rows.png", room);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* input : {"laced.png", "cut.png"}) {
    SCOPED_TRACE(input);
    r = run(input, "out.png", room);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--memory"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "out.png"));
  }
  r = run("laced.png", "whole.png", "4000");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir / "whole.png") == read_file(dir / "rows.png"));
}

}  // namespace
