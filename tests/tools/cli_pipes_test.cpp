// The korvane tool as shells use it: the output named after the input,
// outputs and formats that no writer has, inputs in formats it does not read.
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>

namespace {

// GTEST_SKIP returns from the enclosing function, so this must stand directly in a test body,
// ahead of the work that needs ImageMagick. In a helper it would leave only the helper.
#define REQUIRE_IMAGEMAGICK()                                     \
  if (!have_imagemagick())                                        \
  GTEST_SKIP() << "ImageMagick (convert, identify, compare) not " \
                  "installed"

// `korvane CMD IN OUT` writes what `korvane CMD IN -o OUT` writes.
TEST(ToolPositionalOutput, SameAsDashO) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  // The copy gives the input a short relative name, resolved against the scratch directory each
  // command is run in.
  copy_file(fixture("photo.png"), dir / "in.png");
  const std::vector<std::vector<std::string>> commands = {
      {"sharpen", "in.png"}, {"edges", "in.png"}, {"map", "in.png"}};
  for (const auto& cmd : commands) {
    SCOPED_TRACE(cmd[0]);
    const std::string ext = cmd[0] == "map" ? ".map" : ".png";
    // Both lists start from the same command, so only the way the output is named differs: sharpen
    // in.png sharpen-positional.png against sharpen in.png -o sharpen-option.png. The -option
    // files are used again below.
    std::vector<std::string> positional = cmd, option = cmd;
    positional.push_back(cmd[0] + "-positional" + ext);
    option.insert(option.end(), {"-o", cmd[0] + "-option" + ext});
    ASSERT_EQ(korvane(positional, dir.path()).status, 0);
    ASSERT_EQ(korvane(option, dir.path()).status, 0);
    // Comparing with == inside EXPECT_TRUE keeps a failure from printing two whole binary files,
    // as EXPECT_EQ would.
    EXPECT_TRUE(read_file(dir / (cmd[0] + "-positional" + ext)) ==
                read_file(dir / (cmd[0] + "-option" + ext)));
  }
  // Reads the map the loop's last command wrote. Warping by it is expected to match sharpening
  // with the deblur step turned off, so that is the reference made next.
  ASSERT_EQ(korvane({"warp", "in.png", "warp.png", "--map", "map-option.map"}, dir.path()).status,
            0);
  ASSERT_EQ(korvane({"sharpen", "in.png", "plain.png", "--deblur", "off"}, dir.path()).status, 0);
  EXPECT_TRUE(read_file(dir / "warp.png") == read_file(dir / "plain.png"));

  // Many inputs go into a directory: an existing one, or a new one named with '/'.
  RunResult many = korvane({"sharpen", "in.png", "edges-option.png", "new/"}, dir.path());
  // Each output keeps its input's file name inside new/, so sharpen-option.png, made from the same
  // in.png with default settings, serves as the reference for new/in.png.
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_TRUE(read_file(dir / "new/in.png") == read_file(dir / "sharpen-option.png"));
  EXPECT_TRUE(exists(dir / "new/edges-option.png"));
  // No trailing slash this time: new now exists as a directory, so the output is again new/in.png,
  // which the run above left there.
  ASSERT_EQ(korvane({"sharpen", "in.png", "new"}, dir.path()).status, 1)
      << "new/in.png exists, no --overwrite";
  // The format also decides the extension: in.png becomes new/in.tif, and identify confirms that
  // the content is TIFF and not just the name.
  ASSERT_EQ(
      korvane({"sharpen", "in.png", "new", "--overwrite", "--format", "tiff"}, dir.path()).status,
      0);
  EXPECT_EQ(identify(dir / "new/in.tif", "%m"), "TIFF");
}

// A file in a format the tool recognises but does not read is refused
// with the format's name; nothing is written.
TEST(ToolUnsupportedInput, NamesTheFormat) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  ASSERT_TRUE(magick({fixture("photo.png"), dir / "in.psd"}, dir.path()));
  // Signatures only: the tool must not need more to name them.
  write_file(dir / "in.jp2", std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + "rest of the file");
  // The byte count is passed explicitly here and for in.jp2 above, whose signature starts with a
  // NUL: built from the bare literal, that string would end before its first byte.
  write_file(dir / "in.exr", std::string("\x76\x2f\x31\x01", 4) + "rest of the file");
  struct Case {
    std::string file, name;
  };
  // The second member is the exact wording expected in the error message, so a renamed format has
  // to be changed here too.
  std::vector<Case> cases = {
      {"in.psd", "Photoshop PSD"}, {"in.jp2", "JPEG 2000"}, {"in.exr", "OpenEXR"}};
  // GIF until a GIF reader is built in.
  if (korvane({"formats"}, dir.path()).out.find("GIF") == std::string::npos) {
    // Added only while the tool's own list of formats does not mention GIF. Once it does, the
    // refusal expected below would no longer be the right outcome.
    ASSERT_TRUE(magick({fixture("photo.png"), dir / "in.gif"}, dir.path()));
    cases.push_back({"in.gif", "GIF"});
  }
  for (const Case& c : cases) {
    for (const char* cmd : {"sharpen", "edges", "map"}) {
      SCOPED_TRACE(c.file + " " + cmd);
      RunResult r = korvane({cmd, c.file, "out.png"}, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("korvane: " + c.file + ": " + c.name +
                           " image, a format this build does not read"),
                std::string::npos)
          << r.err;
      // All cases share the name out.png, so a file left by one case makes the later ones fail as
      // well; the first failure is the one to look at.
      EXPECT_FALSE(exists(dir / "out.png"));
    }
  }
}

// --amount: 0 gives the input back, 1 (the default) today's result byte
// for byte, and the change grows with the amount; map --amount and warp
// give what sharpen --amount gives.
TEST(ToolAmount, ZeroOneAndMore) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  for (const char* kind : {"photo", "alpha"}) {
    SCOPED_TRACE(kind);
    const std::string input = fixture(std::string(kind) + ".png");
    // Builds names such as photoplain.png and photo2.png. The checks after the loop read those two
    // files by name, so a change to this pattern must be carried there.
    const auto out = [&](const std::string& amount) { return dir / (kind + amount + ".png"); };
    ASSERT_EQ(korvane({"sharpen", input, out("plain"), "--exact", "-q"}, dir.path()).status, 0);
    double previous = INFINITY;
    // The order matters: from 0.5 on, each result is compared with the one before it, so the
    // amounts must rise.
    for (const std::string amount : {"0", "0.5", "1", "2", "4"}) {
      RunResult r =
          korvane({"sharpen", input, out(amount), "--amount", amount, "--exact"}, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      // PSNR is measured against the input, not against the plain result, so a lower value means a
      // stronger change.
      const double db = psnr(input, out(amount));
      if (amount == "0") {
        EXPECT_EQ(differing_pixels(input, out(amount)), 0);
        EXPECT_EQ(largest_difference(input, out(amount)), 0.0);
      } else {
        // Each step must lose more than 1 dB: if amount 0.5 gave 40 dB, amount 1 would have to
        // come out below 39.
        EXPECT_LT(db, previous - 1) << "amount " << amount << " changes too little";
      }
      previous = db;
    }
    EXPECT_TRUE(read_file(out("1")) == read_file(out("plain")));
  }
  const std::string input = fixture("photo.png");
  // The amount is given only to map, not to warp, so the match with photo2.png shows that the map
  // itself carries the doubled shift.
  ASSERT_EQ(korvane({"map", input, "m.map", "--amount", "2"}, dir.path()).status, 0);
  ASSERT_EQ(korvane({"warp", input, "w.png", "--map", "m.map", "--exact"}, dir.path()).status, 0);
  EXPECT_TRUE(read_file(dir / "w.png") == read_file(dir / "photo2.png"));

  // --limit-folds changes nothing where the map does not fold (the
  // defaults), and the result where it does (extreme settings).
  ASSERT_EQ(korvane({"sharpen", input, "limited.png", "--limit-folds", "--exact", "-q"}, dir.path())
                .status,
            0);
  EXPECT_TRUE(read_file(dir / "limited.png") == read_file(dir / "photoplain.png"));
  const std::vector<std::string> extreme = {"--lambda", "1000", "--radius", "1", "--mu", "0.001"};
  std::vector<std::string> plain = {"sharpen", input, "extreme.png", "--exact", "-q"};
  plain.insert(plain.end(), extreme.begin(), extreme.end());
  std::vector<std::string> limited = plain;
  // The copy is taken after the extreme settings were added, so the two runs differ only in the
  // output name, which sits at index 2, and in the last option.
  limited[2] = "extreme-limited.png";
  limited.push_back("--limit-folds");
  ASSERT_EQ(korvane(plain, dir.path()).status, 0);
  ASSERT_EQ(korvane(limited, dir.path()).status, 0);
  // Shows that the option really acts at these settings; without this, the last comparison could
  // pass even if --limit-folds were ignored everywhere.
  EXPECT_GT(differing_pixels(dir / "extreme.png", dir / "extreme-limited.png"), 0);
  // As with the amount, warp is not told about the limit: it has to be in the map already.
  std::vector<std::string> map = {"map", input, "limited.map", "--limit-folds"};
  map.insert(map.end(), extreme.begin(), extreme.end());
  ASSERT_EQ(korvane(map, dir.path()).status, 0);
  ASSERT_EQ(korvane({"warp", input, "w-limited.png", "--map", "limited.map", "--exact"}, dir.path())
                .status,
            0);
  EXPECT_TRUE(read_file(dir / "w-limited.png") == read_file(dir / "extreme-limited.png"));

  // One value beyond each end, then two that are not finite. NaN compares false with both bounds,
  // so a test for "below 0 or above 4" alone would let it through. The ends 0 and 4 themselves are
  // accepted in the loop above.
  for (const std::string bad : {"-0.5", "4.5", "nan", "inf"}) {
    RunResult r = korvane({"sharpen", input, "bad.png", "--amount", bad}, dir.path());
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("--amount must lie between 0 and 4"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "bad.png"));
  }
}

// "-" reads standard input (by content) and -o - writes standard output,
// which gets the image and nothing else: the bytes are those the same
// command writes to a file, in --format or else the input's format.
TEST(ToolStreams, PipeInAndOut) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  for (const char* ext : {"png", "jpg", "tif", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string input = fixture(std::string("photo.") + ext);
    const std::string file = dir / (std::string("file.") + ext);
    ASSERT_EQ(korvane({"sharpen", input, file, "-q"}, dir.path()).status, 0);
    // The PNG reference for every input format. In the png pass it is the very file written one
    // line earlier, and in later passes it is left from the pass before, hence --overwrite.
    ASSERT_EQ(korvane({"sharpen", input, dir / "file.png", "-q", "--overwrite"}, dir.path()).status,
              0);
    // Taken once both references exist, so the check at the end of the pass notices any extra
    // file.
    const std::vector<std::string> files = list_files(dir.path());

    // The last argument of korvane is the file fed to standard input.
    RunResult piped = korvane({"sharpen", "-", "-o", "-", "--format", "png"}, dir.path(), input);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(piped.out == read_file(dir / "file.png"));
    // Without -q the progress text goes to standard error, leaving standard output to the image.
    // Only the first 33 characters are checked (14 + 4 + 15 for the two names and the arrow); the
    // rest is taken from the message itself, so the number must follow the wording.
    EXPECT_EQ(piped.err, "standard input -> standard output" + piped.err.substr(33)) << piped.err;
    // Without --format: the format standard input came in.
    RunResult same = korvane({"sharpen", "-", "-o", "-", "-q"}, dir.path(), input);
    ASSERT_EQ(same.status, 0) << same.err;
    // Standard input has no extension to go by, yet the bytes must equal those of the file named
    // with the input's own extension.
    EXPECT_TRUE(same.out == read_file(file));
    EXPECT_EQ(same.err, "");
    // A file to standard output, and standard input to a file.
    RunResult out = korvane({"sharpen", input, "-o", "-", "-q"}, dir.path());
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == read_file(file));
    RunResult in = korvane({"sharpen", "-", "in.png", "-q"}, dir.path(), input);
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, "");
    // Here the output's name sets the format: whatever came in, in.png must equal the PNG
    // reference.
    EXPECT_TRUE(read_file(dir / "in.png") == read_file(dir / "file.png"));
    // Removed so that the directory matches the list taken before the piped runs.
    ASSERT_EQ(unlink((dir / "in.png").c_str()), 0);
    EXPECT_EQ(list_files(dir.path()), files) << "no file named '-'";
  }

  // edges, map and warp take them too.
  const std::string photo = fixture("photo.png");
  ASSERT_EQ(korvane({"sharpen", photo, "ref.png", "--deblur", "off", "-q"}, dir.path()).status, 0);
  ASSERT_EQ(korvane({"edges", photo, "e.png"}, dir.path()).status, 0);
  RunResult edges = korvane({"edges", "-", "-o", "-", "--format", "png"}, dir.path(), photo);
  ASSERT_EQ(edges.status, 0) << edges.err;
  EXPECT_TRUE(edges.out == read_file(dir / "e.png"));
  ASSERT_EQ(korvane({"map", photo, "file.map"}, dir.path()).status, 0);
  ASSERT_EQ(korvane({"map", "-", "stdin.map"}, dir.path(), photo).status, 0);
  EXPECT_TRUE(read_file(dir / "stdin.map") == read_file(dir / "file.map"));
  // Uses the map that was itself made from standard input, and gives no --format, so the output
  // follows the PNG that came in. The reference has deblurring off, as in the test of positional
  // outputs.
  RunResult warp = korvane({"warp", "-", "-o", "-", "--map", "stdin.map"}, dir.path(), photo);
  ASSERT_EQ(warp.status, 0) << warp.err;
  EXPECT_TRUE(warp.out == read_file(dir / "ref.png"));
}

// Each bad use of the streams must give its exit status, a single line on standard error, nothing
// on standard output and no new file.
TEST(ToolStreams, Errors) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "text", "just some text\n");
  // The first 3000 bytes keep the PNG signature, so this input is recognised and fails in
  // decoding, whereas "text" is not recognised at all.
  write_file(dir / "cut.png", read_file(fixture("photo.png")).substr(0, 3000));
  ASSERT_TRUE(magick({fixture("photo.png"), dir / "in.psd"}, dir.path()));
  struct Case {
    std::vector<std::string> args;
    std::string input;  // standard input, in the scratch directory
    // 1 when the input itself fails, 2 when the command line is refused.
    int status;
    std::string message;
  };
  // The cases expecting 2 are fed cut.png, which would end in status 1 if it were decoded, so they
  // also show that the command line is judged before the input.
  const Case cases[] = {
      {{"sharpen", "-", "-o", "-", "--format", "png"},
       "empty",
       1,
       "korvane: standard input: empty"},
      {{"sharpen", "-", "-o", "-", "--format", "png"},
       "text",
       1,
       "korvane: standard input: not an image in a supported format"},
      {{"sharpen", "-", "-o", "-", "--format", "png"},
       "cut.png",
       1,
       "korvane: standard input: cannot decode"},
      {{"edges", "-", "-o", "-", "--format", "png"},
       "in.psd",
       1,
       "korvane: standard input: Photoshop PSD image, a format this build does not read"},
      {{"sharpen", "-", "-o", "-", "--format", "xyz"}, "cut.png", 2, "--format xyz is not a known"},
      {{"sharpen", "-", "-", "out/"}, "cut.png", 2, "standard input (-) can only be the one input"},
      {{"sharpen", "in.psd", "in.psd", "-o", "-"},
       "cut.png",
       2,
       "standard output (-o -) takes one image"},
      {{"map", "-", "-o", "-"}, "cut.png", 2, "a map is written to a file"},
      {{"warp", "cut.png", "-o", "w.png", "--map", "-"}, "cut.png", 2, "--map is read from a file"},
      {{"sharpen", "-", "new/"}, "cut.png", 2, "standard input (-) has no file name to keep"},
      {{"sharpen", "-", "."}, "cut.png", 2, "standard input (-) has no file name to keep"},
  };
  // Listed after the inputs are made; no case may add to it, which also covers the names w.png,
  // out/ and new/.
  const std::vector<std::string> files = list_files(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = korvane(c.args, dir.path(), dir / c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "") << "standard output gets nothing but an image";
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(list_files(dir.path()), files);
  }
  // An image is not written to a terminal, nor read from one.
  if (have_program("script")) {
    // in.psd is an input that cannot be read, which alone would give status 1; the 2 expected
    // below shows that the terminal is noticed first.
    const std::pair<std::string, std::string> terminal[] = {
        {"sharpen in.psd -o - --format png", "standard output is a terminal"},
        {"sharpen - out.png", "standard input is a terminal"}};
    for (const auto& [args, message] : terminal) {
      SCOPED_TRACE(args);
      // script runs the command on a pseudo-terminal, and -e passes on its exit status. Whatever
      // the tool prints there, errors included, comes back through script's standard output, so
      // the message is looked for in r.out and not in r.err.
      RunResult r = run_program(
          {"script", "-qec", std::string(KORVANE_TOOL) + " " + args, "/dev/null"}, dir.path());
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
    }
    EXPECT_EQ(list_files(dir.path()), files);
  }
}

// The top-level help lists each command on one line with what it does,
// and each listed command has help of its own.
TEST(ToolHelp, OneLinePerCommand) {
  ScratchDir dir;
  RunResult help = korvane({"--help"}, dir.path());
  ASSERT_EQ(help.status, 0);
  const std::string text = help.out;
  const size_t start = text.find("\nSubcommands:\n");
  ASSERT_NE(start, std::string::npos) << text;
  // The list ends at the first blank line. The 14 used below is the length of the heading with its
  // two newlines.
  const size_t end = text.find("\n\n", start + 1);
  std::vector<std::string> listed;
  for (const std::string& l : lines(text.substr(start + 14, end - start - 14))) {
    const size_t name = l.find_first_not_of(' ');
    // Two spaces part the name from its description, since single ones occur within the text. In "
    // map  Writes" the name starts at 2 and the gap at 5, so 3 characters are taken.
    const size_t gap = l.find("  ", name);
    ASSERT_NE(gap, std::string::npos) << "no description: " << l;
    EXPECT_GT(l.find_first_not_of(' ', gap), gap) << l;
    listed.push_back(l.substr(name, gap - name));
  }
  // Names and order are both fixed, so a new command has to be added here as well.
  EXPECT_EQ(listed, (std::vector<std::string>{"sharpen", "edges", "map", "warp", "formats"}));
  for (const std::string& sub : listed) {
    RunResult r = korvane({sub, "--help"}, dir.path());
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_NE(r.out.find("Usage: korvane " + sub), std::string::npos) << r.out;
  }
  for (const char* part : {"Exit status:", "Examples:"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

}  // namespace
