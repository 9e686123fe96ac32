// Replay driver for compilers without libFuzzer: runs the fuzz target once
// on each file named on the command line (directories are walked one level).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Read at most a little more than the target looks at.
constexpr size_t kMaxRead = 4 * 1024 * 1024 + 1;

bool run_file(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes(kMaxRead);
  size_t n = std::fread(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  LLVMFuzzerTestOneInput(bytes.data(), n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    struct stat st;
    if (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      DIR* dir = opendir(arg.c_str());
      if (dir == nullptr) {
        ++failures;
        continue;
      }
      while (dirent* entry = readdir(dir)) {
        std::string path = arg + "/" + entry->d_name;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        failures += run_file(path) ? 0 : 1;
        ++runs;
      }
      closedir(dir);
    } else {
      failures += run_file(arg) ? 0 : 1;
      ++runs;
    }
  }
  std::printf("replayed %d input(s), %d unreadable\n", runs, failures);
  return failures == 0 ? 0 : 1;
}
