// The tool reads a JPEG, PNG or TIFF going to an exact, banded output by
// rows: the file is the one it writes from the image read whole (standard
// input), also where the input is turned upright first; a file cut short
// fails with its reason and leaves no output.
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

}  // namespace
