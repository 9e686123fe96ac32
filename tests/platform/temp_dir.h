// A scratch directory for one test, removed with its contents afterwards.
#ifndef KORVANE_TESTS_PLATFORM_TEMP_DIR_H
#define KORVANE_TESTS_PLATFORM_TEMP_DIR_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <ftw.h>
#include <unistd.h>

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/korvane-platform-XXXXXX";
    const char* made = mkdtemp(pattern);
    fPath = made ? made : "";
  }
  ~TempDir() {
    if (!fPath.empty())
      nftw(
          fPath.c_str(),
          [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 8,
          FTW_DEPTH | FTW_PHYS);
  }
  bool ok() const { return !fPath.empty(); }
  std::string file(const std::string& name) const { return fPath + "/" + name; }
  const std::string& path() const { return fPath; }

  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  std::string fPath;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#endif
