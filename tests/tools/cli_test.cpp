// The korvane tool's normal use: help and listings, every supported format
// one file at a time and as a directory, alpha, the map and warp pair,
// edges, quality and progress output.
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

#define REQUIRE_IMAGEMAGICK()                                     \
  if (!have_imagemagick())                                        \
  GTEST_SKIP() << "ImageMagick (convert, identify, compare) not " \
                  "installed"

TEST(ToolInfo, HelpVersionAndFormats) {
  ScratchDir dir;
  RunResult help = korvane({"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  for (const char* sub : {"sharpen", "edges", "map", "warp", "formats"})
    EXPECT_NE(help.out.find(sub), std::string::npos) << sub;

  RunResult version = korvane({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("korvane ") + KORVANE_TOOL_VERSION + "\n");

  // Each subcommand's help names its own options.
  const std::vector<std::pair<std::string, std::vector<std::string>>> options = {
      {"sharpen",
       {"--lambda", "--mu", "--radius", "--scale", "--nms", "--format", "--quality", "--jobs",
        "--threads", "--overwrite", "--quiet"}},
      {"edges", {"--radius", "--output"}},
      {"map", {"--lambda", "--mu", "--radius", "--nms", "--output"}},
      {"warp", {"--map", "--scale", "--output"}},
      {"formats", {}}};
  for (const auto& [sub, opts] : options) {
    RunResult r = korvane({sub, "--help"}, dir.path());
    EXPECT_EQ(r.status, 0) << sub;
    for (const std::string& o : opts) EXPECT_NE(r.out.find(o), std::string::npos) << sub << o;
  }

  RunResult formats = korvane({"formats"}, dir.path());
  EXPECT_EQ(formats.status, 0);
  for (const char* f : {"TGA image", "PNG image", "JPEG image", "BMP image", "PPM image",
                        "TIFF image", "WebP image", "image/png", "image/webp", ".jpg", ".tif"})
    EXPECT_NE(formats.out.find(f), std::string::npos) << f;
  EXPECT_TRUE(list_files(dir.path()).empty());
}

// Every supported format, colour, grey and with alpha, one file at a
// time: the output decodes with an independent decoder, keeps the size,
// stays close to the input (a flipped or shifted image does not), and has
// alpha exactly when the input has.
TEST(ToolSharpen, EveryFormatOneByOne) {
  REQUIRE_IMAGEMAGICK();
  const char* kinds[] = {"photo", "grey", "alpha"};
  const char* extensions[] = {"png", "jpg", "tga", "bmp", "ppm", "tif", "webp"};
  for (const char* kind : kinds) {
    for (const char* ext : extensions) {
      const std::string k = kind;
      if (k == "alpha" && (std::string(ext) == "jpg" || std::string(ext) == "ppm")) continue;
      const std::string name = k + "." + ext;
      SCOPED_TRACE(name);
      const std::string input = fixture(name);
      ASSERT_FALSE(input.empty());
      ScratchDir dir;
      const std::string before = read_file(input);
      RunResult r = korvane({"sharpen", input, "-o", dir / name}, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(input), before);
      EXPECT_EQ(list_files(dir.path()), std::vector<std::string>{name});
      EXPECT_EQ(identify(dir / name, "%w %h"), identify(input, "%w %h"));
      EXPECT_EQ(identify(dir / name, "%A"), k == "alpha" ? "True" : "False");
      const double db = psnr(input, dir / name);
      EXPECT_GT(db, 22.0);
      EXPECT_TRUE(std::isfinite(db)) << "output is the input unchanged";
    }
  }
}

// The threads of one image change nothing in the result: one thread, a
// few, the default (every CPU) and the default under a one-CPU affinity
// mask give the same bytes.
TEST(ToolSharpen, ThreadsGiveTheSameBytes) {
  ScratchDir dir;
  const std::string input = fixture("photo.png");
  ASSERT_FALSE(input.empty());
  const std::vector<std::vector<std::string>> runs = {
      {"--threads", "1"}, {"--threads", "3"}, {}, {"--threads", "7", "--jobs", "2"}};
  std::string first;
  for (size_t i = 0; i < runs.size(); ++i) {
    std::vector<std::string> args = {"sharpen", input, "-o",
                                     dir / ("out" + std::to_string(i) + ".png")};
    args.insert(args.end(), runs[i].begin(), runs[i].end());
    RunResult r = korvane(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string bytes = read_file(dir / ("out" + std::to_string(i) + ".png"));
    ASSERT_FALSE(bytes.empty());
    if (i == 0) first = bytes;
    EXPECT_EQ(bytes, first) << ::testing::PrintToString(runs[i]);
  }
  const std::string pinned = dir / "pinned.png";
  ASSERT_EQ(system(("taskset -c 0 " + std::string(KORVANE_TOOL) + " sharpen -q " + input + " -o " +
                    pinned)
                       .c_str()),
            0);
  EXPECT_EQ(read_file(pinned), first);
}

// The options every image command has mean the same everywhere: -q is
// taken by each, and --threads 0, the default, is every CPU, the same
// bytes as one thread.
TEST(ToolOptions, SameOptionsInEveryCommand) {
  ScratchDir dir;
  const std::string input = fixture("alpha.png");
  ASSERT_FALSE(input.empty());
  ASSERT_EQ(korvane({"map", input, "m.map", "-q"}, dir.path()).status, 0);
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"sharpen", input}, {"edges", input}, {"warp", input, "--map", "m.map"}}) {
    SCOPED_TRACE(command.front());
    std::string first;
    for (const char* threads : {"0", "1"}) {
      std::vector<std::string> args = command;
      const std::string out = dir / (command.front() + threads + ".png");
      args.insert(args.end(), {out, "--threads", threads, "-q"});
      RunResult r = korvane(args, dir.path());
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      if (first.empty()) first = read_file(out);
      EXPECT_EQ(read_file(out), first) << threads;
    }
  }
  RunResult limited = korvane({"map", input, "m2.map", "--max-pixels", "100"}, dir.path());
  EXPECT_EQ(limited.status, 1);
  EXPECT_NE(limited.err.find("more than the limit of 100 (--max-pixels)"), std::string::npos)
      << limited.err;
}

// The output format: --format, else the output's extension, else the
// input's format.
TEST(ToolSharpen, OutputFormatChoice) {
  REQUIRE_IMAGEMAGICK();
  struct Case {
    std::vector<std::string> extra;
    std::string output;
    std::string magick;
  };
  const Case cases[] = {
      {{}, "out.jpg", "JPEG"},
      {{}, "out.TIF", "TIFF"},
      {{"--format", "webp"}, "out.png", "WEBP"},
      {{"--format", "BMP image"}, "out", "BMP3"},
      {{}, "out", "PNG"},
      {{"--format", "png"}, "out.unknown", "PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ScratchDir dir;
    std::vector<std::string> args = {"sharpen", fixture("photo.png"), "-o", c.output};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = korvane(args, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identify(dir / c.output, "%m"), c.magick);
  }
}

TEST(ToolSharpen, QualityOfLossyFormats) {
  REQUIRE_IMAGEMAGICK();
  for (const char* ext : {"jpg", "webp"}) {
    SCOPED_TRACE(ext);
    ScratchDir dir;
    const std::string low = std::string("low.") + ext, high = std::string("high.") + ext;
    ASSERT_EQ(
        korvane({"sharpen", fixture("photo.png"), "-o", low, "--quality", "5"}, dir.path()).status,
        0);
    ASSERT_EQ(korvane({"sharpen", fixture("photo.png"), "-o", high, "--quality", "98"}, dir.path())
                  .status,
              0);
    EXPECT_LT(read_file(dir / low).size() * 2, read_file(dir / high).size());
    EXPECT_GT(psnr(fixture("photo.png"), dir / high), psnr(fixture("photo.png"), dir / low) + 3);
  }
}

// The alpha plane goes through the very map the colour goes through: it
// equals, within one level, the warp by a map computed from the colour
// alone of an opaque image holding the alpha; fully opaque and fully
// transparent areas stay exactly so; where all is opaque the colour is that
// of the opaque photo (at the edges colour is weighted by alpha, so what
// hides under transparent pixels does not show).
TEST(ToolSharpen, AlphaWarpedThroughTheColourMap) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  const std::string src = fixture("alpha.png");
  ASSERT_TRUE(magick({src, "-alpha", "off", "colour.png"}, dir.path()));
  ASSERT_TRUE(magick({src, "-alpha", "extract", "-type", "TrueColor", "alpha_in.png"}, dir.path()));
  ASSERT_EQ(korvane({"map", "colour.png", "-o", "colour.map"}, dir.path()).status, 0);
  ASSERT_EQ(
      korvane({"warp", "alpha_in.png", "--map", "colour.map", "-o", "alpha_warped.png", "--exact"},
              dir.path())
          .status,
      0);
  ASSERT_EQ(
      korvane({"sharpen", "colour.png", "-o", "colour_sharp.png", "--exact"}, dir.path()).status,
      0);
  ASSERT_EQ(korvane({"sharpen", src, "-o", "out.png", "--exact"}, dir.path()).status, 0);

  ASSERT_TRUE(magick({"out.png", "-alpha", "extract", "out_alpha.png"}, dir.path()));
  ASSERT_TRUE(magick({"out.png", "-alpha", "off", "out_colour.png"}, dir.path()));
  const double off = largest_difference(dir / "out_alpha.png", dir / "alpha_warped.png");
  EXPECT_GE(off, 0);
  EXPECT_LE(off, 1.0 + 1e-6);
  for (const char* f : {"out_colour.png", "colour_sharp.png"})
    ASSERT_TRUE(
        magick({f, "-crop", "60x40+70+50", "+repage", std::string("body_") + f}, dir.path()));
  EXPECT_EQ(differing_pixels(dir / "body_out_colour.png", dir / "body_colour_sharp.png"), 0);
  // Not flattened: the transparent band stays transparent, the rest opaque.
  ASSERT_TRUE(magick({"out_alpha.png", "-crop", "30x100+0+0", "band.png"}, dir.path()));
  EXPECT_EQ(identify(dir / "band.png", "%[fx:maxima]"), "0");
  ASSERT_TRUE(magick({"out_alpha.png", "-crop", "60x40+70+50", "+repage", "body.png"}, dir.path()));
  EXPECT_EQ(identify(dir / "body.png", "%[fx:minima]"), "1");
}

// A directory tree: images in every format at any depth come out under
// the same relative names; other files are passed over silently; bad
// images are named with their reason while the rest are still written;
// --jobs 1 and --jobs 4 give the same bytes.
TEST(ToolSharpen, DirectoryTreeInParallel) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  ASSERT_EQ(system(("mkdir -p " + dir / "in/a/b " + dir / "in/empty").c_str()), 0);
  const std::vector<std::string> images = {"photo.png",    "a/photo.jpg", "a/b/alpha.webp",
                                           "a/b/grey.tif", "a/photo.bmp", "photo.tga",
                                           "a/b/photo.ppm"};
  for (const std::string& rel : images)
    copy_file(fixture(rel.substr(rel.rfind('/') + 1)), dir / ("in/" + rel));
  write_file(dir / "in/notes.txt", "not an image\n");
  write_file(dir / "in/a/fake.png", "plain text with an image's name\n");
  write_file(dir / "in/a/cut.jpg", read_file(fixture("photo.jpg")).substr(0, 900));

  RunResult one = korvane({"sharpen", "in", "-o", "out1/", "--jobs", "1"}, dir.path());
  RunResult four = korvane({"sharpen", "in", "-o", "out4/", "--jobs", "4"}, dir.path());
  // A budget too small for any two files makes them wait for each other.
  RunResult tight =
      korvane({"sharpen", "in", "-o", "tight/", "--jobs", "4", "--memory", "2"}, dir.path());
  for (const RunResult* r : {&one, &four, &tight}) {
    EXPECT_EQ(r->status, 1);
    std::vector<std::string> errors;
    for (const std::string& l : lines(r->err))
      if (l.rfind("korvane: ", 0) == 0) errors.push_back(l);
    ASSERT_EQ(errors.size(), 2u) << r->err;
    EXPECT_NE(r->err.find("in/a/fake.png: not an image"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("in/a/cut.jpg: cannot decode"), std::string::npos) << r->err;
  }
  std::vector<std::string> expected = images;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_files(dir / "out1"), expected);
  EXPECT_EQ(list_files(dir / "out4"), expected);
  EXPECT_EQ(list_files(dir / "tight"), expected);
  for (const std::string& rel : images) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(read_file(dir / ("out1/" + rel)), read_file(dir / ("out4/" + rel)));
    EXPECT_EQ(read_file(dir / ("out1/" + rel)), read_file(dir / ("tight/" + rel)));
    EXPECT_EQ(identify(dir / ("out1/" + rel), "%w"), identify(dir / ("in/" + rel), "%w"));
  }
  // Several inputs into one directory, with a format that renames them.
  RunResult many = korvane(
      {"sharpen", "in/photo.png", "in/a/photo.jpg", "-o", "flat/", "--format", "tiff", "-q"},
      dir.path());
  EXPECT_EQ(many.status, 1) << "both are photo.tif";
  EXPECT_NE(many.err.find("also written to flat/photo.tif"), std::string::npos) << many.err;
  EXPECT_EQ(list_files(dir / "flat"), std::vector<std::string>{"photo.tif"});
}

// A map saved by 'map' and applied by 'warp' reproduces 'sharpen' byte for
// byte, with the library's defaults and with settings of the user's.
TEST(ToolMapWarp, ReproduceSharpen) {
  REQUIRE_IMAGEMAGICK();
  const std::vector<std::vector<std::string>> settings = {
      {}, {"--lambda", "25", "--mu", "0.05", "--radius", "3", "--nms"}};
  for (const auto& s : settings) {
    for (const char* scale : {"1", "1.5"}) {
      SCOPED_TRACE(std::string("scale ") + scale + (s.empty() ? " defaults" : " custom"));
      ScratchDir dir;
      std::vector<std::string> sharpen = {
          "sharpen", fixture("photo.png"), "-o", "s.png", "--scale", scale, "--deblur", "off"};
      std::vector<std::string> map = {"map", fixture("photo.png"), "-o", "m.map"};
      sharpen.insert(sharpen.end(), s.begin(), s.end());
      map.insert(map.end(), s.begin(), s.end());
      ASSERT_EQ(korvane(sharpen, dir.path()).status, 0);
      ASSERT_EQ(korvane(map, dir.path()).status, 0);
      RunResult w =
          korvane({"warp", fixture("photo.png"), "--map", "m.map", "-o", "w.png", "--scale", scale},
                  dir.path());
      ASSERT_EQ(w.status, 0) << w.err;
      EXPECT_EQ(read_file(dir / "w.png"), read_file(dir / "s.png"));
      EXPECT_EQ(run_program({"gzip", "-t", dir / "m.map"}, dir.path()).status, 0);
    }
  }
  // A map of another size is refused, naming both sizes.
  ScratchDir dir;
  ASSERT_EQ(korvane({"map", fixture("photo.png"), "-o", "m.map"}, dir.path()).status, 0);
  RunResult r = korvane({"warp", fixture("grey.png"), "--map", "m.map", "-o", "w.png"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("m.map: map is 150 x 100 but the image is 128 x 128"), std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(dir / "w.png"));
}

TEST(ToolEdges, StretchedEdgeImage) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  RunResult r = korvane({"edges", fixture("photo.png"), "-o", "e.png"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identify(dir / "e.png", "%w %h"), "150 100");
  // Grey, stretched to the full range.
  EXPECT_EQ(identify(dir / "e.png", "%[fx:maxima.r==maxima.g && minima.r==minima.b]"), "1");
  EXPECT_EQ(identify(dir / "e.png", "%[fx:minima] %[fx:maxima]"), "0 1");
  // A wider filter gives other edges.
  ASSERT_EQ(
      korvane({"edges", fixture("photo.png"), "-o", "e4.png", "--radius", "4"}, dir.path()).status,
      0);
  EXPECT_GT(differing_pixels(dir / "e.png", dir / "e4.png"), 0);
}

// Standard error: a bar on a terminal, one plain line per file otherwise,
// nothing but errors with --quiet.
TEST(ToolProgress, TerminalPlainAndQuiet) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  ASSERT_EQ(system(("mkdir -p " + dir / "in").c_str()), 0);
  for (const char* f : {"photo.png", "grey.png", "alpha.png"})
    copy_file(fixture(f), dir / ("in/" + std::string(f)));

  RunResult plain = korvane({"sharpen", "in", "-o", "plain/"}, dir.path());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(lines(plain.err).size(), 3u) << plain.err;
  EXPECT_NE(plain.err.find("in/grey.png -> plain/grey.png"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find('\r'), std::string::npos);
  EXPECT_EQ(plain.err.find('\033'), std::string::npos);

  write_file(dir / "in/bad.png", "text");
  RunResult quiet = korvane({"sharpen", "in", "-o", "quiet/", "--quiet"}, dir.path());
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(lines(quiet.err),
            std::vector<std::string>{"korvane: in/bad.png: not an image in a supported format"});
  EXPECT_EQ(quiet.out, "");

  if (!have_program("script"))
    GTEST_SKIP() << "script (util-linux) not installed: no pseudo-terminal";
  // script gives the tool a pseudo-terminal and copies what it shows.
  RunResult tty = run_program(
      {"script", "-qec", std::string(KORVANE_TOOL) + " sharpen in -o tty/", "/dev/null"},
      dir.path());
  EXPECT_EQ(tty.status, 1);
  EXPECT_NE(tty.out.find("\r\033[K["), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("] 100% "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("korvane: in/bad.png: not an image"), std::string::npos);
  EXPECT_EQ(list_files(dir / "tty"), list_files(dir / "plain"));
}

}  // namespace
