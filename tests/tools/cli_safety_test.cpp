// The korvane tool with bad input: usage errors, unusable files, outputs
// that cannot be written, existing files, interruption. Each failure is one
// line naming the file and the reason, the exit status says what went
// wrong, and no partial or replaced file is left behind.
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>
#include <csignal>

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body, before any set-up the skip should avoid. The caller supplies the closing semicolon.
#define REQUIRE_IMAGEMAGICK()                                     \
  if (!have_imagemagick())                                        \
  GTEST_SKIP() << "ImageMagick (convert, identify, compare) not " \
                  "installed"

// Absurd settings are usage errors (status 2) found before anything is
// read or written; a scale is checked against each input's size.
TEST(ToolErrors, UsageErrors) {
  REQUIRE_IMAGEMAGICK();
  struct Case {
    std::vector<std::string> args;
    // Looked for as a substring of standard error, so a case can give only the part that tells it
    // apart, down to the bare option name.
    std::string message;
  };
  // Only in.png exists when a case runs. A case naming missing.png or missing.map that still
  // expects status 2 therefore checks order: had the input been opened first, it would have failed
  // with status 1, as missing.png does in the next test.
  const Case cases[] = {
      {{"sharpen", "in.png", "-o", "out.png", "--lambda", "nan"},
       "--lambda must be a finite number"},
      {{"sharpen", "in.png", "-o", "out.png", "--mu", "inf"}, "--mu must be a finite number"},
      {{"sharpen", "in.png", "-o", "out.png", "--mu", "0"}, "--mu must be"},
      {{"sharpen", "in.png", "-o", "out.png", "--radius", "-1"}, "--radius"},
      {{"sharpen", "in.png", "-o", "out.png", "--radius", "0"}, "--radius must be"},
      {{"sharpen", "in.png", "-o", "out.png", "--scale", "0"}, "--scale must be"},
      {{"sharpen", "in.png", "-o", "out.png", "--scale", "-2"}, "--scale must be"},
      {{"sharpen", "in.png", "-o", "out.png", "--scale", "nan"}, "--scale must be"},
      {{"sharpen", "in.png", "-o", "out.jpg", "--quality", "101"}, "--quality must be"},
      {{"sharpen", "in.png", "-o", "out.png", "--jobs", "0"}, "--jobs must be at least 1"},
      {{"sharpen", "in.png", "-o", "out.png", "--threads", "5000"}, "--threads must be"},
      {{"sharpen", "in.png", "-o", "out.png", "--format", "gif"}, "--format gif is not a known"},
      {{"sharpen", "in.png", "-o", "out.png", "--bogus"}, "--bogus"},
      {{"sharpen", "in.png"}, "an output is required"},
      {{"map", "in.png"}, "an output is required"},
      // Outputs are checked before any input is read.
      {{"sharpen", "missing.png", "-o", "out.xyz"}, "out.xyz: no format is written as .xyz"},
      {{"sharpen", "in.png", "out.gif"}, "out.gif: no format is written as .gif"},
      {{"edges", "in.png", "-o", "e.Bogus"}, "e.Bogus: no format is written as .Bogus"},
      {{"warp", "in.png", "w.xyz", "--map", "missing.map"}, "no format is written as .xyz"},
      {{"edges", "in.png", "a.png", "-o", "b.png"}, "give the output once"},
      {{"sharpen", "in.png", "in.png", "-o", "single.png"},
       "2 inputs need an output directory: single.png does not exist (end it with '/'"},
      {{"sharpen", "in.png", "missing.png", "single.png"}, "2 inputs need an output directory"},
      {{"sharpen", "in.png", "in.png", "in.png"}, "in.png is not a directory"},
      {{"warp", "in.png", "-o", "out.png"}, "--map is required"},
      {{"edges", "in.png", "-o", "out.png", "--radius", "1000"}, "--radius must be"},
      {{"map", "in.png", "m.map", "--threads", "1025"}, "--threads must be"},
      {{}, "A subcommand is required"},
      {{"blur", "in.png"},
       "korvane: 'blur' is not a subcommand (sharpen, edges, map, warp, formats)"},
      {{"sharpeen", "in.png", "out.png"},
       "korvane: 'sharpeen' is not a subcommand; did you mean 'sharpen'?"},
      {{"sharpen", "in.png", "out.png", "--lamda", "5"},
       "korvane: --lamda is not an option of 'sharpen'; did you mean --lambda?"},
      {{"warp", "in.png", "out.png", "--map=m.map", "--scael=2"},
       "korvane: --scael is not an option of 'warp'; did you mean --scale?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new directory for each case, so a file wrongly written by one case cannot upset the
    // listing check of the next.
    ScratchDir dir;
    copy_file(fixture("photo.png"), dir / "in.png");
    RunResult r = korvane(c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    // ASSERT ends the whole test here, so the cases after a failing one do not run; the trace
    // above names the arguments that were being tried.
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    // rfind with position 0 can match only at the start of the string, so a result of 0 means
    // "begins with korvane: " and anything else gives npos.
    EXPECT_EQ(r.err.rfind("korvane: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Comparing the whole listing, not just asking whether the named output is absent, also
    // catches temporary files under names the test does not know.
    EXPECT_EQ(list_files(dir.path()), std::vector<std::string>{"in.png"});
  }
  // A scale whose result needs more memory than there is, or that the
  // output format cannot hold, fails that input (status 1) before decoding.
  ScratchDir dir;
  // The photo is 150 x 100, so scale 3000 asks for 450000 x 300000 pixels. That is 135 billion,
  // about 405 GB at three bytes a pixel, which the test counts on being more than the machine has.
  RunResult r =
      korvane({"sharpen", fixture("photo.png"), "-o", "out.png", "--scale", "3000"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("photo.png: needs about "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("MB of memory"), std::string::npos) << r.err;
  // Here the format is the limit: 150 x 200 = 30000 and 100 x 200 = 20000 both pass 16383. This
  // run shares its directory with the one before, so the empty listing below speaks for both.
  r = korvane({"sharpen", fixture("photo.png"), "-o", "out.webp", "--scale", "200"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("photo.png: --scale 200 gives 30000 x 20000 pixels, more than a WebP "
                       "image holds (16383 a side)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(list_files(dir.path()).empty());
}

// Bad inputs and outputs, one file at a time: status 1, one line that
// names the file and the reason, every file as it was and nothing new.
TEST(ToolErrors, BadFilesLeaveEverythingAsItWas) {
  REQUIRE_IMAGEMAGICK();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The names refer to files built afresh in the loop below. An output such as
  // existing.png/sub.png uses a regular file as if it were a directory, and "dir" is a real
  // directory already holding in.png, so the clash is found at dir/in.png and not at the name
  // given.
  const Case cases[] = {
      {{"sharpen", "missing.png", "-o", "out.png"},
       "korvane: missing.png: No such file or directory"},
      {{"sharpen", "text.png", "-o", "out.png"},
       "korvane: text.png: not an image in a supported format"},
      {{"sharpen", "cut.png", "-o", "out.png"}, "korvane: cut.png: cannot decode"},
      {{"sharpen", "cut.webp", "-o", "out.png"}, "korvane: cut.webp: cannot decode"},
      {{"sharpen", "empty.jpg", "-o", "out.png"}, "korvane: empty.jpg: empty file"},
      {{"sharpen", "hollow", "-o", "out/"}, "korvane: hollow: no images in a supported format"},
      {{"sharpen", "in.png", "-o", "existing.png"}, "existing.png exists (use --overwrite"},
      {{"sharpen", "in.png", "-o", "in.png"}, "in.png exists (use --overwrite"},
      {{"sharpen", "in.png", "-o", "existing.png/sub.png"},
       "existing.png/sub.png: cannot create: Not a directory"},
      {{"sharpen", "in.png", "-o", "nowhere/out.png"},
       "nowhere/out.png: cannot create: No such file"},
      {{"sharpen", "in.png", "-o", "dir"}, "dir/in.png exists"},
      {{"edges", "text.png", "-o", "out.png"}, "korvane: text.png: not an image"},
      {{"edges", "in.png", "-o", "existing.png"}, "korvane: existing.png: exists"},
      {{"map", "cut.png", "-o", "out.map"}, "korvane: cut.png: cannot decode"},
      {{"map", "in.png", "-o", "existing.png"}, "korvane: existing.png: exists"},
      {{"map", "in.png", "-o", "existing.png/x.map"},
       "existing.png/x.map: cannot write the map file: Not a directory"},
      {{"warp", "in.png", "--map", "text.png", "-o", "out.png"},
       "korvane: text.png: not a readable map file"},
      {{"warp", "in.png", "--map", "cut.map", "-o", "out.png"},
       "korvane: cut.map: not a readable map file"},
      {{"warp", "missing.png", "--map", "good.map", "-o", "out.png"},
       "korvane: missing.png: No such file"},
  };
  // The map is computed once, outside the loop, and kept as bytes; each case then gets its own
  // whole copy and a copy cut to half its length.
  ScratchDir made;
  ASSERT_EQ(korvane({"map", fixture("photo.png"), "-o", "good.map"}, made.path()).status, 0);
  const std::string map = read_file(made / "good.map");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScratchDir dir;
    copy_file(fixture("photo.png"), dir / "in.png");
    copy_file(fixture("photo.png"), dir / "existing.png");
    write_file(dir / "text.png", "just some text\n");
    // The first 4000 bytes keep the PNG signature, so the file is recognised and fails later, in
    // decoding, unlike text.png, which is not recognised at all. The fixture must be longer than
    // 4000 bytes: substr on a shorter string returns all of it and nothing would be cut.
    write_file(dir / "cut.png", read_file(fixture("photo.png")).substr(0, 4000));
    write_file(dir / "cut.webp", read_file(fixture("photo.webp")).substr(0, 4000));
    write_file(dir / "empty.jpg", "");
    write_file(dir / "good.map", map);
    write_file(dir / "cut.map", map.substr(0, map.size() / 2));
    // Operator / binds tighter than +, so dir / "dir && cp " is joined first and the rest of the
    // shell command rides along inside the path literal. The result reads: mkdir <dir>/dir && cp
    // <photo> <dir>/dir/in.png.
    ASSERT_EQ(
        system(("mkdir " + dir / "dir && cp " + fixture("photo.png") + " " + dir / "dir/in.png")
                   .c_str()),
        0);
    ASSERT_EQ(system(("mkdir " + dir / "hollow").c_str()), 0);
    write_file(dir / "hollow/notes.txt", "no image here\n");
    // The listing reaches into subdirectories but names files only, as the expected lists in
    // OverwriteRules show. It is taken after all set-up and before the tool runs, and contents[i]
    // holds the bytes of before[i].
    const std::vector<std::string> before = list_files(dir.path());
    std::vector<std::string> contents;
    for (const std::string& f : before) contents.push_back(read_file(dir / f));

    RunResult r = korvane(c.args, dir.path());
    EXPECT_EQ(r.status, 1);
    // More than one line is allowed here, but each must carry the tool's prefix, so a stray
    // message from a library would fail the loop below.
    EXPECT_GE(lines(r.err).size(), 1u);
    for (const std::string& l : lines(r.err)) EXPECT_EQ(l.rfind("korvane: ", 0), 0u) << l;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(list_files(dir.path()), before) << "a file was left behind";
    for (size_t i = 0; i < before.size(); i++)
      EXPECT_EQ(read_file(dir / before[i]), contents[i]) << before[i];
  }
}

// An existing output is replaced only with --overwrite; an input only when
// it is itself named as the output, never because an output directory
// holds it.
TEST(ToolErrors, OverwriteRules) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  copy_file(fixture("photo.png"), dir / "in.png");
  // d/in.png is a copy of the same photo as in.png, so the one string read below serves to check
  // both files.
  ASSERT_EQ(
      system(("mkdir " + dir / "d && cp " + fixture("photo.png") + " " + dir / "d/in.png").c_str()),
      0);
  const std::string original = read_file(dir / "in.png");

  // Two ways for an output directory to hold an input. In the first, d/in.png would be written
  // onto itself; in the second, in.png maps to ./in.png, and so does d/in.png, whose path is taken
  // relative to d.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"sharpen", "d", "-o", "d", "--overwrite"},
           {"sharpen", "in.png", "d", "-o", ".", "--overwrite"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = korvane(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is an input; it is replaced only when named as the output"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / "d/in.png"), original);
    EXPECT_EQ(read_file(dir / "in.png"), original);
    EXPECT_EQ(list_files(dir.path()), (std::vector<std::string>{"d/in.png", "in.png"}));
  }

  // The same kind of collision, now with the file named outright. Changed bytes show it was
  // replaced, and the format and size show a complete image took its place. The commands below go
  // on with this sharpened in.png.
  RunResult named = korvane({"sharpen", "in.png", "-o", "in.png", "--overwrite"}, dir.path());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(read_file(dir / "in.png"), original);
  EXPECT_EQ(identify(dir / "in.png", "%m %w %h"), "PNG 150 100");

  // The same goes for edges, map and warp outputs.
  ASSERT_EQ(korvane({"map", "in.png", "-o", "m.map"}, dir.path()).status, 0);
  // Not an image on purpose: the four bytes show at once whether a refused command touched the
  // file, and a later answer of PNG can only come from a real replacement.
  write_file(dir / "keep.png", "mine");
  EXPECT_EQ(korvane({"warp", "in.png", "--map", "m.map", "-o", "keep.png"}, dir.path()).status, 1);
  EXPECT_EQ(korvane({"map", "in.png", "-o", "keep.png"}, dir.path()).status, 1);
  EXPECT_EQ(read_file(dir / "keep.png"), "mine");
  // The same warp command as the refused one above with only --overwrite added, so the flag alone
  // accounts for the different result.
  EXPECT_EQ(
      korvane({"warp", "in.png", "--map", "m.map", "-o", "keep.png", "--overwrite"}, dir.path())
          .status,
      0);
  EXPECT_EQ(identify(dir / "keep.png", "%m"), "PNG");
  EXPECT_EQ(list_files(dir.path()),
            (std::vector<std::string>{"d/in.png", "in.png", "keep.png", "m.map"}));
}

// A full disk fails the file with the system's reason and leaves no
// partial file, in every command that writes.
TEST(ToolErrors, FullDisk) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  const std::string disk = dir / "disk";
  ASSERT_EQ(system(("mkdir " + disk).c_str()), 0);
  // Mounting needs privileges an ordinary test run lacks, hence a skip and not a failure. Only
  // outputs go onto this 64 KB file system; big.tif is written beside it, in the scratch
  // directory.
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  // Larger than the disk, uncompressed in every output format.
  ASSERT_TRUE(magick({std::string(KORVANE_SAMPLES) + "/coffee.png", "-compress", "none", "big.tif"},
                     dir.path()));
  const std::vector<std::vector<std::string>> commands = {
      {"sharpen", "big.tif", "-o", "disk/out.tif"},
      {"sharpen", "big.tif", "-o", "disk/many/"},
      {"edges", "big.tif", "-o", "disk/edges.bmp"},
      {"map", "big.tif", "-o", "disk/out.map"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = korvane(args, dir.path());
    // The checks in this loop are EXPECT, so a failing command does not return from the test
    // before the umount below.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    // Also a condition for the next command: a partial file left here would use up part of the 64
    // KB it is meant to fill by itself.
    EXPECT_TRUE(list_files(disk).empty());
  }
  // A mount is not undone when the process ends, so it has to be taken down explicitly.
  umount(disk.c_str());
}

// Permissions are seen through a process without the capabilities that let
// root pass them by.
TEST(ToolErrors, UnreadableInputAndReadOnlyOutput) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  // A trial run of "true" with the very options used below. Dropping from the bounding set itself
  // needs a capability, so this fails for an ordinary user and the test is skipped.
  if (!have_program("setpriv") ||
      run_program({"setpriv", "--bounding-set=-dac_override,-dac_read_search", "true"}, dir.path())
              .status != 0)
    GTEST_SKIP() << "setpriv cannot drop capabilities here";
  copy_file(fixture("photo.png"), dir / "in.png");
  copy_file(fixture("photo.png"), dir / "locked.png");
  // Done after the copies, since these modes bind the owner too once the two capabilities are
  // gone: 000 forbids reading the file, and 555 lets the directory be entered and listed but not
  // written to.
  ASSERT_EQ(system(("chmod 000 " + dir / "locked.png" + " && mkdir -m 555 " + dir / "ro").c_str()),
            0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"sharpen", "locked.png", "-o", "out.png"}, "korvane: locked.png: Permission denied"},
      {{"sharpen", "in.png", "-o", "ro/out.png"}, "ro/out.png: cannot create: Permission denied"},
      {{"sharpen", "in.png", "-o", "ro/"}, "ro/in.png: cannot create: Permission denied"},
      {{"map", "in.png", "-o", "ro/out.map"},
       "ro/out.map: cannot write the map file: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // setpriv must come first, because the reduced bounding set takes effect when it executes the
    // tool in its own place.
    std::vector<std::string> argv = {"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                     KORVANE_TOOL};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The empty directory ro does not appear because only files are listed; anything created
    // inside it would show up as ro/ and a name.
    EXPECT_EQ(list_files(dir.path()), (std::vector<std::string>{"in.png", "locked.png"}));
  }
}

// Interrupted at any moment, a batch leaves only complete outputs: no
// temporary file, nothing that does not decode.
TEST(ToolErrors, InterruptedBatchLeavesOnlyCompleteFiles) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  ASSERT_EQ(system(("mkdir " + dir / "in").c_str()), 0);
  // Enlarged to 1200 pixels wide, the width checked at the end, so that each file takes long
  // enough for a signal to arrive in the middle of the work.
  ASSERT_TRUE(magick({std::string(KORVANE_SAMPLES) + "/coffee.png", "-resize", "200%", "big.tif"},
                     dir.path()));
  for (int i = 0; i < 6; i++)
    copy_file(dir / "big.tif", dir / ("in/p" + std::to_string(i) + ".tif"));
  int interrupted = 0;
  // One delay could fall before the first output or after the last, depending on the machine, so
  // several are tried. Each has its own output directory, which keeps one round's files out of the
  // next round's listing.
  for (int delayMs : {150, 400, 700, 1000}) {
    SCOPED_TRACE(delayMs);
    const std::string out = "out" + std::to_string(delayMs) + "/";
    pid_t pid = start_korvane({"sharpen", "in", "-o", out, "--jobs", "3"}, dir.path());
    ASSERT_GT(pid, 0);
    usleep(useconds_t(delayMs) * 1000);
    // Sent before the process is waited for: until then its pid cannot pass to another process,
    // even if the batch has already finished.
    kill(pid, SIGINT);
    const int status = wait_status(pid);
    // 128 + SIGINT is 130, the shell's convention for a process ended by that signal; 0 means the
    // batch was done before the signal came.
    EXPECT_TRUE(status == 128 + SIGINT || status == 0) << status;
    interrupted += status != 0;
    for (const std::string& f : list_files(dir / out)) {
      // p0.tif to p5.tif are six characters long, so a temporary name of any other length is
      // caught here.
      EXPECT_EQ(f.size(), 6u) << "left behind: " << f;  // "pN.tif"
      EXPECT_EQ(identify(dir / (out + "/" + f), "%w"), "1200") << f;
    }
  }
  // Without at least one interrupted run the checks above would have seen only finished batches
  // and proved nothing about interruption.
  EXPECT_GT(interrupted, 0) << "the batch always finished before the signal";
}

}  // namespace
