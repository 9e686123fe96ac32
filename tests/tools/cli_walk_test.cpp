// Directory walks: what a walk takes, what it passes over and says so,
// where it never goes (out of its tree, into its own output), and how
// names are printed.
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <thread>

namespace {

#define REQUIRE_IMAGEMAGICK()                                     \
  if (!have_imagemagick())                                        \
  GTEST_SKIP() << "ImageMagick (convert, identify, compare) not " \
                  "installed"

std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> found;
  for (const std::string& l : lines(err))
    if (l.rfind("korvane: ", 0) == 0) found.push_back(l);
  return found;
}

// The output directory inside the walked tree is never walked, so a second
// run (with --overwrite) replaces the first one's results instead of
// sharpening them again; a GIF is walked like any readable format and
// written as PNG.
TEST(ToolWalk, OutputInsideTheTreeAndGif) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "album").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "album/sub").c_str(), 0755), 0);
  copy_file(fixture("photo.png"), dir / "album/a.png");
  ASSERT_TRUE(magick({fixture("photo.png"), dir / "album/sub/b.gif"}, dir.path()));
  const std::vector<std::string> expected = {"a.png", "sub/b.png"};

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--overwrite"}, {"--overwrite", "--format", "png"}}) {
    std::vector<std::string> args = {"sharpen", "album", "-o", "album/sharp/"};
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = korvane(args, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(messages(r.err).empty()) << r.err;
    EXPECT_EQ(list_files(dir / "album/sharp"), expected);
  }
  EXPECT_EQ(identify(dir / "album/sharp/sub/b.png", "%m %w %h"), "PNG 150 100");
  // A second run without --overwrite names each existing output.
  RunResult again = korvane({"sharpen", "album", "-o", "album/sharp/"}, dir.path());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(messages(again.err).size(), 2u) << again.err;
  EXPECT_NE(again.err.find("album/sharp/sub/b.png exists"), std::string::npos) << again.err;
}

// A directory goes into a directory: an existing one, or a new one named
// with a trailing '/'; anything else is a usage error and creates nothing.
TEST(ToolWalk, DirectoryIntoAFileNameIsAUsageError) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "holiday").c_str(), 0755), 0);
  copy_file(fixture("photo.png"), dir / "holiday/a.png");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"sharpen", "holiday", "o.png"},
                                             {"sharpen", "holiday", "-o", "o.png"},
                                             {"sharpen", "holiday", "holiday-sharp"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = korvane(args, dir.path());
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("holiday is a directory: its images need an output directory"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(list_files(dir.path()), std::vector<std::string>{"holiday/a.png"});
  }
  RunResult ok = korvane({"sharpen", "holiday", "holiday-sharp/"}, dir.path());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(list_files(dir / "holiday-sharp"), std::vector<std::string>{"a.png"});
}

// A walk stays inside its tree: a link is followed only to a file within
// it. Links out of the tree, links that loop or lead nowhere, directory
// links, special files with an image's name and images without an image
// extension are passed over, each named on one line (not with -q); other
// files are passed over silently. A name with a newline or an escape
// character is printed escaped, on its one line.
TEST(ToolWalk, StaysInsideItsTreeAndNamesWhatItSkips) {
  ScratchDir dir, elsewhere;
  copy_file(fixture("photo.png"), elsewhere / "secret.png");
  ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
  const std::string in = dir / "in";
  copy_file(fixture("photo.png"), in + "/a.png");
  copy_file(fixture("photo.png"), in + "/noext");
  copy_file(fixture("photo.png"), in + "/new\nline\033[2J.png");
  write_file(in + "/notes.txt", "not an image\n");
  ASSERT_EQ(symlink("a.png", (in + "/inside.png").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "secret.png").c_str(), (in + "/outside.png").c_str()), 0);
  ASSERT_EQ(symlink("loop2.png", (in + "/loop1.png").c_str()), 0);
  ASSERT_EQ(symlink("loop1.png", (in + "/loop2.png").c_str()), 0);
  ASSERT_EQ(symlink("nothing.png", (in + "/dangling.png").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (in + "/linked-dir").c_str()), 0);
  ASSERT_EQ(mkfifo((in + "/fifo.png").c_str(), 0644), 0);

  RunResult r = korvane({"sharpen", "in", "-o", "out/"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(list_files(dir / "out"),
            (std::vector<std::string>{"a.png", "inside.png", "new\nline\033[2J.png"}));
  const std::vector<std::string> expected = {
      "korvane: in/dangling.png: skipped: a link to nothing",
      "korvane: in/fifo.png: skipped: not a regular file",
      "korvane: in/linked-dir: skipped: a link to a directory (links to directories are not "
      "followed)",
      "korvane: in/loop1.png: skipped: a link that loops",
      "korvane: in/loop2.png: skipped: a link that loops",
      "korvane: in/noext: skipped: an image without an image file extension",
      "korvane: in/outside.png: skipped: a link to a file outside in"};
  EXPECT_EQ(messages(r.err), expected) << r.err;
  EXPECT_NE(r.err.find("in/new\\nline\\x1b[2J.png -> out/new\\nline\\x1b[2J.png"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find('\033'), std::string::npos) << r.err;
  EXPECT_EQ(lines(r.err).size(), expected.size() + 3) << r.err;

  RunResult quiet = korvane({"sharpen", "in", "-o", "quiet/", "-q"}, dir.path());
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(list_files(dir / "quiet"), list_files(dir / "out"));

  // A failure names the file escaped, once.
  write_file(in + "/bad\\name\n.png", "text");
  RunResult bad = korvane({"sharpen", "in", "-o", "bad/", "-q"}, dir.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(lines(bad.err),
            std::vector<std::string>{"korvane: in/bad\\\\name\\n.png: not an image in "
                                     "a supported format"});
}

// A file the walk found is opened beneath the walked directory when its
// turn comes: swapped meanwhile for a link out of the tree, it is not read.
// The first input, a FIFO, holds the tool between the walk and the file.
TEST(ToolWalk, AFileSwappedForALinkAfterTheWalkIsNotRead) {
  ScratchDir dir, elsewhere;
  copy_file(fixture("photo.png"), elsewhere / "secret.png");
  ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
  copy_file(fixture("photo.png"), dir / "in/b.png");
  ASSERT_EQ(mkfifo((dir / "first.png").c_str(), 0644), 0);
  pid_t pid =
      start_korvane({"sharpen", "first.png", "in", "-o", "out/", "--jobs", "1"}, dir.path());
  ASSERT_GT(pid, 0);
  // The tool opens the FIFO once it has walked the tree.
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0; i++) {
    fd = open((dir / "first.png").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(fd, 0) << "the tool never opened its first input";
  ASSERT_EQ(unlink((dir / "in/b.png").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "secret.png").c_str(), (dir / "in/b.png").c_str()), 0);
  ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
  const std::string image = read_file(fixture("photo.png"));
  ASSERT_EQ(write(fd, image.data(), image.size()), ssize_t(image.size()));
  close(fd);
  EXPECT_EQ(wait_status(pid), 1);
  EXPECT_EQ(list_files(dir / "out"), std::vector<std::string>{"first.png"});
}

}  // namespace
