// The one atomic output writer: nothing visible before Commit, nothing left
// after Abandon, links written through, devices and FIFOs written in place.
#include "io/OutputFile.h"

#include <korvane/io/PendingOutputs.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/temp_dir.h"

using korvane::detail::OutputFile;

namespace {

// Sorted because readdir promises no order and callers compare the whole list. Names starting with
// a dot are kept, apart from "." and "..", so a leftover hidden temporary fails those comparisons.
// A directory that cannot be opened gives an empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened gives "<missing>", which tells it apart from an empty one, which
// gives "". On a FIFO the open waits for a writer and the loop reads until the write end is
// closed; FifoIsWrittenInPlace depends on both.
std::string contents(const std::string& path) {
  std::string data;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, size_t(n));
  close(fd);
  return data;
}

status_t put(OutputFile* file, const std::string& text) {
  return file->WriteExactly(text.data(), text.size());
}

// Runs every case with unnamed temporaries and with the named fallback.
class OutputFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // This setting lives outside the fixture and outlasts it, so it has to be made before a test
    // body opens an output.
    korvane::detail::set_unnamed_temporaries(GetParam());
  }
  // Goes back to true whatever the parameter was, so the named fallback does not carry over into
  // tests that run later in the same process.
  void TearDown() override { korvane::detail::set_unnamed_temporaries(true); }
  TempDir dir;
};

TEST_P(OutputFileTest, NewFileAppearsOnlyAtCommit) {
  const std::string path = dir / "out.png";
  OutputFile file;
  ASSERT_EQ(file.Open(path, false), B_OK) << file.Reason();
  ASSERT_EQ(put(&file, "hello world"), B_OK);
  // An encoder may go back and patch what it wrote.
  ASSERT_EQ(file.Seek(0, SEEK_SET), 0);
  // Overwrites one byte and leaves the length alone: "hello world" becomes "Jello world", still 11
  // bytes. "world" starts at offset 6, which is where the read below begins.
  ASSERT_EQ(put(&file, "J"), B_OK);
  char back[5] = {};
  EXPECT_EQ(file.ReadAt(6, back, 5), 5);
  EXPECT_EQ(std::string(back, 5), "world");
  off_t size = 0;
  EXPECT_EQ(file.GetSize(&size), B_OK);
  EXPECT_EQ(size, 11);
  // All the data is written by now, yet the path must not exist until Commit.
  EXPECT_EQ(access(path.c_str(), F_OK), -1);

  ASSERT_EQ(file.Commit(), B_OK) << file.Reason();
  EXPECT_EQ(contents(path), "Jello world");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"out.png"});
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask can be read only by setting it, so it is set to 0 and put straight back. With a mask
  // of 022 the new file should have mode 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// Covers both ways to drop an output: `fresh` by calling Abandon, `file` by its destructor. The
// inner scope must end before the checks, or `file` would still be open when the directory is
// listed.
TEST_P(OutputFileTest, AbandonedOutputsLeaveTheDirectoryAsItWas) {
  const std::string kept = dir.write("kept.png", "old");
  {
    OutputFile file;
    ASSERT_EQ(file.Open(kept, true), B_OK) << file.Reason();
    ASSERT_EQ(put(&file, "new data"), B_OK);
    OutputFile fresh;
    ASSERT_EQ(fresh.Open(dir / "fresh.png", false), B_OK);
    ASSERT_EQ(put(&fresh, "x"), B_OK);
    fresh.Abandon();
    // `file` goes out of scope uncommitted.
  }
  EXPECT_EQ(contents(kept), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"kept.png"});
}

TEST_P(OutputFileTest, ExistingFileNeedsOverwriteAndKeepsItsPermissions) {
  const std::string path = dir.write("a.tif", "old");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  OutputFile file;
  EXPECT_EQ(file.Open(path, false), B_FILE_EXISTS);
  EXPECT_FALSE(file.Reason().empty());
  EXPECT_EQ(contents(path), "old");

  // The refused Open above must leave the object usable, since the same one is opened again here.
  ASSERT_EQ(file.Open(path, true), B_OK) << file.Reason();
  ASSERT_EQ(put(&file, "new"), B_OK);
  ASSERT_EQ(file.Commit(), B_OK) << file.Reason();
  EXPECT_EQ(contents(path), "new");
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // A new file would get 0644 under a mask of 022, so 0640 shows that the mode came from the file
  // that was replaced.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.tif"});
}

TEST_P(OutputFileTest, ReadOnlyFileIsNotReplacedEvenByRoot) {
  const std::string path = dir.write("ro.png", "old");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  OutputFile file;
  // The kernel lets root write to a 0444 file, so a refusal under root has to come from a look at
  // the mode bits.
  EXPECT_NE(file.Open(path, true), B_OK);
  EXPECT_FALSE(file.Reason().empty());
  EXPECT_EQ(contents(path), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"ro.png"});
}

TEST_P(OutputFileTest, SymbolicLinkIsWrittenThroughAndDanglingOneRefused) {
  const std::string target = dir.write("target.png", "old");
  const std::string link = dir / "link.png";
  // The link text is relative, so it is resolved from the link's own directory and not from the
  // working directory.
  ASSERT_EQ(symlink("target.png", link.c_str()), 0);
  OutputFile file;
  ASSERT_EQ(file.Open(link, true), B_OK) << file.Reason();
  ASSERT_EQ(put(&file, "new"), B_OK);
  ASSERT_EQ(file.Commit(), B_OK) << file.Reason();
  struct stat info;
  // lstat looks at the link itself. stat would follow it, and could not tell a kept link from a
  // regular file put in its place.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(contents(target), "new");

  const std::string dangling = dir / "dangling.png";
  ASSERT_EQ(symlink("nowhere.png", dangling.c_str()), 0);
  EXPECT_EQ(file.Open(dangling, true), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(file.Reason(), "dangling symbolic link");
  EXPECT_EQ(access((dir / "nowhere.png").c_str(), F_OK), -1);
}

TEST_P(OutputFileTest, FifoIsWrittenInPlace) {
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Reading needs its own thread because each end of a FIFO waits for the other to open. The join
  // further down must come before `received` is looked at. It happens while `file` is still alive,
  // so Commit has to close the write end, or the reader would wait for end of file for good.
  std::thread reader([&] { received = contents(fifo); });
  OutputFile file;
  ASSERT_EQ(file.Open(fifo, false), B_OK) << file.Reason();
  EXPECT_TRUE(file.InPlace());
  ASSERT_EQ(put(&file, "abcdef"), B_OK);
  // A pipe cannot seek, yet going back must work here as well. For the reader to get "abXdef",
  // byte 2 must not have gone into the pipe before this patch.
  ASSERT_EQ(file.Seek(2, SEEK_SET), 2);
  ASSERT_EQ(put(&file, "X"), B_OK);
  ASSERT_EQ(file.Commit(), B_OK) << file.Reason();
  reader.join();
  EXPECT_EQ(received, "abXdef");
  struct stat info;
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"pipe"});
}

TEST_P(OutputFileTest, CharacterDeviceIsWrittenInPlace) {
  // A null device made here, never the system's.
  const std::string device = dir / "null";
  // Making a device node takes privileges that a normal user lacks, so the test is skipped without
  // them. On Linux, major 1 and minor 3 are the null device.
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here";
  OutputFile file;
  ASSERT_EQ(file.Open(device, true), B_OK) << file.Reason();
  ASSERT_EQ(put(&file, "data"), B_OK);
  ASSERT_EQ(file.Commit(), B_OK) << file.Reason();
  struct stat info;
  ASSERT_EQ(lstat(device.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"null"});
}

TEST_P(OutputFileTest, DirectoriesAndSocketsAreRefused) {
  const std::string sub = dir / "sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  OutputFile file;
  EXPECT_EQ(file.Open(sub, true), B_IS_A_DIRECTORY);

  const std::string socketPath = dir / "sock";
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below adds no terminator: the zeroed address must keep at
  // least one byte after the path.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  // bind is what creates the socket's entry in the directory, so it has to come before the Open
  // that must refuse it.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(file.Open(socketPath, true), B_NOT_SUPPORTED);
  EXPECT_FALSE(file.Reason().empty());
  close(s);
  EXPECT_EQ(file.Open("", true), B_BAD_VALUE);
  EXPECT_EQ(file.Open(dir / "missing/dir/out.png", false), -ENOENT);
}

TEST_P(OutputFileTest, LongestNamesWork) {
  for (size_t length : {249u, 255u}) {
    // The suffix takes 4 characters: length 255 means 251 times 'n' plus ".png". 255 is the
    // longest name Linux file systems commonly allow, so a temporary named by adding to the leaf
    // would not fit.
    std::string leaf(length - 4, 'n');
    leaf += ".png";
    const std::string path = dir / leaf;
    // The first round creates the file and the second replaces it, so both ways of committing meet
    // the long name.
    for (bool replace : {false, true}) {
      OutputFile file;
      ASSERT_EQ(file.Open(path, replace), B_OK) << length << ": " << file.Reason();
      ASSERT_EQ(put(&file, replace ? "second" : "first"), B_OK);
      ASSERT_EQ(file.Commit(), B_OK) << length << ": " << file.Reason();
      EXPECT_EQ(contents(path), replace ? "second" : "first");
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{leaf});
    // Clears the directory for the next length, whose check expects a single entry.
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

TEST_P(OutputFileTest, AbandonOutputsDropsPendingFilesAndRefusesCommits) {
  // abandon_outputs() cannot be undone: it runs in a child process.
  const std::string kept = dir.write("kept.png", "old");
  // Text still buffered at the fork is copied into the child and would appear twice if the child
  // flushed it too.
  fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    OutputFile replace, fresh;
    // The child reports through its exit status, one bit for each failed step, because failures
    // recorded there would not reach the parent's test result. A status of 12, for example, is 4 +
    // 8: files were left over and a commit was not refused with -EINTR.
    int code = 0;
    if (replace.Open(kept, true) != B_OK || put(&replace, "new") != B_OK) code |= 1;
    if (fresh.Open(dir / "fresh.png", false) != B_OK || put(&fresh, "new") != B_OK) code |= 2;
    korvane::abandon_outputs();
    // The temporaries are gone already, before the objects are.
    if (entries(dir.path()) != std::vector<std::string>{"kept.png"}) code |= 4;
    if (replace.Commit() != -EINTR || fresh.Commit() != -EINTR) code |= 8;
    OutputFile later;
    // Either call may refuse. It counts as a failure only if both succeed, since that would make a
    // new file visible after the outputs were abandoned.
    if (later.Open(dir / "later.png", false) == B_OK && later.Commit() == B_OK) code |= 16;
    // _exit runs no destructors, so the child does not tear down the fixture's `dir` while the
    // parent still has to inspect it.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(kept), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"kept.png"});
}

// The generator puts the mode into the test names. Without it the two runs would end in plain
// index numbers.
INSTANTIATE_TEST_SUITE_P(Temporaries, OutputFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Unnamed" : "Named";
                         });

}  // namespace
