// The formats of cameras and the web through the tool: a HEIC, AVIF or
// JPEG XL file sharpens to the same bytes as the PNG its own reference
// tool decodes, what the tool writes reads back with those tools, camera
// metadata goes along, and an animated GIF is said to be one.
#include "tool_harness.h"

#include <gtest/gtest.h>

namespace {

bool have_tools() {
  return have_imagemagick() && have_program("heif-enc") && have_program("heif-convert") &&
         have_program("cjxl") && have_program("djxl") && have_program("exiftool");
}

#define REQUIRE_TOOLS() \
  if (!have_tools())    \
  GTEST_SKIP() << "ImageMagick, libheif-examples, libjxl-tools or exiftool missing"

// A camera JPEG (EXIF with orientation 6, a Make, XMP, an ICC profile).
std::string camera_jpeg(const ScratchDir& dir) {
  const std::string jpeg = dir / "camera.jpg";
  const std::string icc = std::string(KORVANE_TEST_DATA) + "/srgb-lcms.icc";
  if (!magick({fixture("photo.png"), "-profile", icc, jpeg}, dir.path())) return "";
  if (run_program({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", "-Make=KorvaneCam",
                   "-XMP-dc:Title=Cat", jpeg},
                  dir.path())
          .status != 0)
    return "";
  return jpeg;
}

std::string exif_tag(const std::string& file, const std::string& tag, const std::string& cwd) {
  RunResult r = run_program({"exiftool", "-s3", "-" + tag, file}, cwd);
  return r.status == 0 ? r.out : "";
}

TEST(ToolNewFormats, SharpensLikeTheReferenceDecodersPng) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  const std::string jpeg = camera_jpeg(dir);
  ASSERT_FALSE(jpeg.empty());
  const struct {
    std::string file;
    std::vector<std::string> encode, decode;
  } cases[] = {
      {"in.heic",
       {"heif-enc", "-q", "80", jpeg, "-o", "in.heic"},
       {"heif-convert", "in.heic", "ref.png"}},
      {"in.avif",
       {"heif-enc", "-q", "80", jpeg, "-o", "in.avif"},
       {"heif-convert", "in.avif", "ref.png"}},
      {"in.jxl", {"cjxl", jpeg, "in.jxl"}, {"djxl", "in.jxl", "ref.png"}},
      {"lossy.jxl",
       {"cjxl", fixture("alpha.png"), "lossy.jxl", "-d", "1.5"},
       {"djxl", "lossy.jxl", "ref.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(run_program(c.encode, dir.path()).status, 0);
    ASSERT_EQ(run_program(c.decode, dir.path()).status, 0);
    ASSERT_EQ(korvane({"sharpen", c.file, "-o", "a.png", "--overwrite"}, dir.path()).status, 0);
    ASSERT_EQ(korvane({"sharpen", "ref.png", "-o", "b.png", "--overwrite"}, dir.path()).status, 0);
    EXPECT_EQ(differing_pixels(dir / "a.png", dir / "b.png"), 0);
  }
}

// HEIC and AVIF to themselves and to JPEG, JPEG XL to itself: the files
// read back with the formats' own tools, and the camera's metadata comes
// along; the image is shown the right way up.
TEST(ToolNewFormats, WritesFilesTheReferenceToolsReadWithMetadata) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  const std::string jpeg = camera_jpeg(dir);
  ASSERT_FALSE(jpeg.empty());
  ASSERT_EQ(run_program({"heif-enc", "-q", "80", jpeg, "-o", "in.heic"}, dir.path()).status, 0);
  ASSERT_EQ(run_program({"heif-enc", "-q", "80", jpeg, "-o", "in.avif"}, dir.path()).status, 0);
  ASSERT_EQ(run_program({"cjxl", jpeg, "in.jxl"}, dir.path()).status, 0);
  const struct {
    std::string in, out;
    std::vector<std::string> decode;
  } cases[] = {
      {"in.heic", "out.heic", {"heif-convert", "out.heic", "back.png"}},
      {"in.heic", "out.jpg", {"convert", "out.jpg", "back.png"}},
      {"in.avif", "out.avif", {"heif-convert", "out.avif", "back.png"}},
      {"in.avif", "out2.jpg", {"convert", "out2.jpg", "back.png"}},
      {"in.jxl", "out.jxl", {"djxl", "out.jxl", "back.png"}},
  };
  // JPEG output keeps metadata only where its writer does: the camera
  // JPEG itself shows whether it does.
  ASSERT_EQ(korvane({"sharpen", jpeg, "-o", "plain.jpg"}, dir.path()).status, 0);
  const bool jpegKeepsMetadata = exif_tag(dir / "plain.jpg", "Make", dir.path()) == "KorvaneCam\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " -> " + c.out);
    ASSERT_EQ(korvane({"sharpen", c.in, "-o", c.out}, dir.path()).status, 0);
    ASSERT_EQ(run_program(c.decode, dir.path()).status, 0);
    if (c.out.find(".jpg") != std::string::npos && !jpegKeepsMetadata) continue;
    EXPECT_EQ(exif_tag(dir / c.out, "Make", dir.path()), "KorvaneCam\n");
    if (c.out.find(".jxl") == std::string::npos) {  // exiftool reads no JPEG XL boxes here
      EXPECT_EQ(exif_tag(dir / c.out, "Title", dir.path()), "Cat\n");
      EXPECT_EQ(exif_tag(dir / c.out, "ProfileDescription", dir.path()), "sRGB built-in\n");
    }
    // Upright as displayed: the photo (150 x 100) turned a quarter.
    const std::string shown = identify(dir / "back.png", "%w %h");
    const std::string orientation = exif_tag(dir / c.out, "Orientation", dir.path());
    if (orientation == "Rotate 90 CW\n")
      EXPECT_EQ(shown, "150 100");  // stored as taken, turned by the viewer
    else
      EXPECT_EQ(shown, "100 150");
  }
}

// HEIF and AVIF files whose boxes and coded streams announce sizes that
// disagree (tests/data/heif): each is refused with the reason and its name,
// nothing is written, and the good file given with them is sharpened.
TEST(ToolNewFormats, RefusesHeifFilesWhoseSizesDisagree) {
  ScratchDir dir;
  const std::string data = std::string(KORVANE_TEST_DATA) + "/heif/";
  const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"sps16384.heic", "its HEVC parameter sets announce 16384 x 16384 pixels"},
      {"seq32768.avif", "its AV1 sequence header announces 32768 x 32768 pixels"},
      {"grid32767.avif", "its grid announces 32767 x 32767 pixels"},
  };
  std::vector<std::string> args = {"sharpen", data + "ok.heic"};
  for (const auto& c : cases) args.push_back(data + c.file);
  args.insert(args.end(), {dir / "out/", "--format", "png", "--memory", "1000"});
  const RunResult r = korvane(args, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_NE(r.err.find(std::string(c.file) + ": cannot decode: " + c.reason), std::string::npos)
        << r.err;
    const std::string stem = std::string(c.file).substr(0, std::string(c.file).find('.'));
    EXPECT_FALSE(exists(dir / ("out/" + stem + ".png")));
  }
  EXPECT_TRUE(exists(dir / "out/ok.png"));
}

TEST(ToolNewFormats, SaysAnAnimatedGifHasMoreFrames) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  ASSERT_TRUE(magick({"-delay", "10", fixture("photo.png"), "(", fixture("photo.png"), "-flip", ")",
                      "-loop", "0", dir / "anim.gif"},
                     dir.path()));
  ASSERT_TRUE(magick({fixture("photo.png"), dir / "still.gif"}, dir.path()));
  RunResult anim = korvane({"sharpen", "anim.gif", "-o", "anim.png"}, dir.path());
  EXPECT_EQ(anim.status, 0);
  EXPECT_NE(anim.err.find("korvane: anim.gif: animated image; only the first frame is sharpened"),
            std::string::npos)
      << anim.err;
  RunResult still = korvane({"sharpen", "still.gif", "-o", "still.png"}, dir.path());
  EXPECT_EQ(still.status, 0);
  EXPECT_EQ(still.err.find("animated"), std::string::npos) << still.err;
  RunResult piped = korvane({"sharpen", "-", "-o", "piped.png"}, dir.path(), dir / "anim.gif");
  EXPECT_NE(piped.err.find("only the first frame is sharpened"), std::string::npos) << piped.err;
  EXPECT_EQ(read_file(dir / "piped.png"), read_file(dir / "anim.png"));

  // GIF is read, not written.
  RunResult gif = korvane({"sharpen", "still.gif", "-o", "out.gif"}, dir.path());
  EXPECT_NE(gif.status, 0);
  EXPECT_FALSE(exists(dir / "out.gif"));
  RunResult list = korvane({"formats"}, dir.path());
  EXPECT_NE(list.out.find("GIF image"), std::string::npos);
  EXPECT_NE(list.out.find("(reads only)"), std::string::npos);
}

}  // namespace
