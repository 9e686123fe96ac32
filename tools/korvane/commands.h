// The tool's subcommands. Each returns the process exit status: 0 when all
// went well, 1 when some input failed (each named on standard error).
#ifndef KORVANE_TOOL_COMMANDS_H
#define KORVANE_TOOL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

struct Settings {
  // Sharpening, with the library's defaults filled in by default_settings().
  unsigned radius = 0;
  float lambda = 0;
  float mu = 0;
  float scale = 0;
  bool nms = false;
  float amount = 1;  // displacement factor of the map; 1: as solved
  bool limitFolds = false;  // keep the map from folding at amount 1 too
  std::string size;    // --size: "WxH" or "W" (a W x W box), or empty (none)
  std::string deblur;  // --deblur: "auto", "off", a blur sigma in pixels, or empty (auto)
  bool exact = false;  // --exact: the library's WarpManager result, byte for byte
  // Output.
  std::string format;
  int quality = -1;
  int compression = -1;     // PNG/TIFF effort 0..9; -1: the format's default
  bool strip = false;       // write no metadata (EXIF, XMP, IPTC, profile)
  bool autoOrient = false;  // turn the pixels upright by the orientation tag first
  bool overwrite = false;
  bool quiet = false;
  unsigned jobs = 0;     // files in parallel; 0: chosen with threads from the CPUs
  unsigned threads = 0;  // threads per image; 0: the CPUs shared out between the jobs
  unsigned memoryMB = 0;  // for files in parallel; 0: most of what is available
  uint64_t maxPixels = 0;  // larger inputs are refused; 0: kDefaultMaxPixels
};

Settings default_settings();

// Reads a --deblur value: "auto", "off" (*sigma 0, not automatic), or a
// blur sigma above 0 and at most kMaxDeblurSigma pixels. False for
// anything else.
constexpr float kMaxDeblurSigma = 6.0f;
bool parse_deblur(const std::string& text, bool* automatic, float* sigma);

// Reads a --size value, "WxH" or "W" (a W x W box), each side a whole
// number from 1 to korvane::kMaxBoxSide. False for anything else.
bool parse_size(const std::string& text, uint32_t* width, uint32_t* height);

int run_sharpen(const std::vector<std::string>& inputs, const std::string& output,
                const Settings& settings);
int run_edges(const std::string& input, const std::string& output, const Settings& settings);
int run_map(const std::string& input, const std::string& output, const Settings& settings);
int run_warp(const std::string& input, const std::string& map, const std::string& output,
             const Settings& settings);
int run_formats();

#endif
