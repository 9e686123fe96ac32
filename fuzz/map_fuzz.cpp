// Fuzz target: arbitrary bytes as a map file.
//
// The bytes are written to a scratch file and read with MapImage(const
// char*); a map that loads is walked once, so that a size that disagrees
// with the array shows. Nothing may crash, hang, leak or touch memory it
// does not own.
#include <korvane/images/MapImage.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Inputs past this are cut off; a compressed map this size already holds
// far more records than any header path needs.
constexpr size_t kMaxInput = 1024 * 1024;

// One scratch file per process, removed at exit.
struct Scratch {
  std::string path;
  Scratch() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                          "/korvane-map-fuzz-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd >= 0) {
      close(fd);
      path = pattern;
    }
  }
  ~Scratch() {
    if (!path.empty()) unlink(path.c_str());
  }
};

bool write_all(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  if (scratch.path.empty()) std::abort();  // no scratch file: nothing can be tested
  if (size > kMaxInput) size = kMaxInput;
  if (!write_all(scratch.path, data, size)) std::abort();

  // mapdir is joined in front of the name; the scratch path is absolute.
  mapdir = "";
  MapImage map(scratch.path.c_str());
  if (map.IsValid()) {
    volatile double sink = 0;
    const size_t count = size_t(map.width) * map.height;
    for (size_t i = 0; i < count; ++i) sink = sink + map.pixels[i].real() + map.pixels[i].imag();
  }
  return 0;
}
