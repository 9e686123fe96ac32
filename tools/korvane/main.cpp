// korvane: sharpen photographs by edge-dependent warping.
#include "commands.h"
#include "formats.h"
#include "input_limits.h"
#include "interrupt.h"
#include "outputs.h"

#include <korvane/engine/Amount.h>
#include <korvane/engine/SizeBox.h>
#include <korvane/version.h>

#include <CLI/CLI.hpp>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Exit status of a usage error.
const int kUsage = 2;

// Thrown by require and require_ok and caught at the end of main, which prints the message and
// returns kUsage. It does not derive from std::exception, so a handler for that type would let it
// pass.
struct UsageError {
  std::string message;
};

// The message is built before the call even when ok is true, so its expression must be valid
// either way.
void require(bool ok, const std::string& message) {
  if (!ok) throw UsageError{message};
}

// A check's message, when there is one, is a usage error.
void require_ok(const std::string& problem) {
  if (!problem.empty()) throw UsageError{problem};
}

// Above this lambda, --nms measurably staircases edges (bench/quality).
constexpr float kStaircaseLambda = 20.0f;

// Checks the values several commands share. The first block covers what add_sharpening_options and
// --deblur set, so main passes true for sharpen and map, false for edges and warp. The rest is
// checked on each call, at its default when the command lacks the option.
void check_settings(const Settings& s, bool sharpening) {
  if (sharpening) {
    // Tested before the range so that a NaN or infinity gets this message and not the one about 0
    // to 1000.
    require(std::isfinite(s.lambda), "--lambda must be a finite number");
    require(s.lambda >= 0 && s.lambda <= 1000, "--lambda must lie between 0 and 1000");
    require(std::isfinite(s.mu) && s.mu > 0, "--mu must be a finite number greater than 0");
    require(s.radius >= 1 && s.radius <= 100, "--radius must be a whole number from 1 to 100");
    char range[64];
    snprintf(range, sizeof range, "--amount must lie between 0 and %g",
             double(korvane::kMaxAmount));
    // Needs no isfinite: a NaN fails both comparisons and an infinity one of them, so require
    // throws.
    require(s.amount >= 0 && s.amount <= korvane::kMaxAmount, range);
    bool automatic = false;
    float sigma = 0;
    char deblur[96];
    snprintf(deblur, sizeof deblur,
             "--deblur must be auto, off or a blur sigma above 0 and at most %g",
             double(kMaxDeblurSigma));
    // Empty means --deblur was not given. Only the verdict of parse_deblur counts here; automatic
    // and sigma are dropped.
    require(s.deblur.empty() || parse_deblur(s.deblur, &automatic, &sigma), deblur);
  }
  require(std::isfinite(s.scale) && s.scale > 0, "--scale must be a finite number greater than 0");
  // -1 stands for not given and leaves the choice to the encoder, as for --compression below.
  require(s.quality == -1 || (s.quality >= 0 && s.quality <= 100),
          "--quality must be a whole number from 0 to 100");
  require(s.compression >= -1 && s.compression <= 9,
          "--compression must be a whole number from 0 to 9");
  require(s.threads <= 1024, "--threads must be a whole number from 0 (every CPU) to 1024");
  require(s.format.empty() || find_format(s.format) != nullptr,
          "--format " + s.format + " is not a known output format (see 'korvane formats')");
}

// Shared by sharpen and map. CLI11 keeps references to the fields and writes them during parse, so
// *s must live until parsing is over; capture_default_str reads the field now, so the defaults
// must be set before this call.
void add_sharpening_options(CLI::App* cmd, Settings* s) {
  cmd->add_option("--lambda", s->lambda, "edge strength factor")->capture_default_str();
  cmd->add_option("--mu", s->mu, "weight that holds pixels at their own position")
      ->capture_default_str();
  cmd->add_option("--radius", s->radius, "radius of the edge filter, in pixels")
      ->capture_default_str();
  cmd->add_flag("--nms", s->nms, "thin the edges by non-maximal suppression");
  cmd->add_option("--amount", s->amount,
                  "strength: the map's displacements times this, 0 (none) to 4; other than 1, "
                  "the map is kept from folding")
      ->capture_default_str();
  cmd->add_flag("--limit-folds", s->limitFolds,
                "keep the map from folding at --amount 1 too (it then differs from the plain "
                "result where the map would fold)");
}

// Shared by sharpen, edges and warp; map registers --overwrite by itself, as its output is no
// image.
void add_output_options(CLI::App* cmd, Settings* s) {
  cmd->add_option("--format", s->format,
                  "output format (png, jpeg, tiff, webp, ...: see 'korvane formats'); default: "
                  "from the output's extension, else the input's format");
  cmd->add_option("--quality", s->quality, "JPEG and WebP quality, 0 to 100 (JPEG 90, WebP 75)");
  cmd->add_flag("--overwrite", s->overwrite, "replace existing output files");
  cmd->add_option(
      "--compression", s->compression,
      "PNG and TIFF compression effort, 0 (fastest) to 9 (smallest); default: PNG run lengths "
      "(string matches where a band gains by them), TIFF 1");
}

// What happens to the file's metadata (kept by default).
void add_metadata_options(CLI::App* cmd, Settings* s, bool orient) {
  cmd->add_flag("--strip", s->strip,
                "write no metadata: no EXIF, XMP, IPTC, colour profile or orientation "
                "(metadata is kept otherwise; a block of more than 16 MiB is left out, with a "
                "warning)");
  // warp passes orient as false, so there --auto-orient is an unknown option.
  if (orient)
    cmd->add_flag("--auto-orient", s->autoOrient,
                  "turn the pixels upright by the orientation tag, then set the tag to 1");
}

// What the image commands take alike: threads and quiet, and where the
// input is checked before decoding (`limits`), memory and the pixel limit.
// `batch`: the command runs files in parallel (sharpen).
void add_resource_options(CLI::App* cmd, Settings* s, bool batch, bool limits = true) {
  // batch chooses between help texts only; parsing is the same either way.
  cmd->add_option("--threads", s->threads,
                  batch ? "threads for each image, 0 for the default: the CPUs the process may "
                          "use, shared out between the files in parallel"
                        : "threads to use; 0 (the default): every CPU the process may use");
  cmd->add_flag("-q,--quiet", s->quiet, "print nothing but errors");
  // warp stops here and so takes neither --memory nor --max-pixels.
  if (!limits) return;
  cmd->add_option("--memory", s->memoryMB,
                  batch ? "megabytes the files in parallel may use together; a file that needs "
                          "more waits for the others, and a file that needs more than all of it "
                          "fails at once (default: 80% of the available memory, within the "
                          "address-space limit)"
                        : "megabytes the command may use; an input that needs more fails before "
                          "it is decoded (default: 80% of the available memory, within the "
                          "address-space limit)");
  // PositiveNumber refuses 0 during parse; within_limits reads a maxPixels of 0 as no limit given
  // and falls back to kDefaultMaxPixels.
  cmd->add_option("--max-pixels", s->maxPixels,
                  "refuse inputs of more pixels than this, a guard against decompression "
                  "bombs (default: 268435456, 16384 x 16384); raise it for larger images, "
                  "as far as the formats hold them (JPEG 65500 pixels a side, WebP 16383, "
                  "PNG 2147483647, TIFF 4294967295) and the memory allows")
      ->check(CLI::PositiveNumber);
}

// Edit distance, for suggesting what a mistyped name meant.
size_t distance(const std::string& a, const std::string& b) {
  // Levenshtein distance in a single row: before step i, row[j] is the cost of turning the first i
  // - 1 letters of a into the first j of b. For "map" and "warp" the row goes 0 1 2 3 4, then 1 1
  // 2 3 4, then 2 2 1 2 3, then 3 3 2 2 2, so the distance is 2: m becomes w, and r is inserted.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    // Keeps the previous row's value to the upper left, which row[j - 1] no longer holds once
    // overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t above = row[j];
      // The cheapest of deleting a[i - 1], inserting b[j - 1], or replacing one by the other,
      // which is free when they are equal.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The name closest to `word`, when it is close enough to be a slip of the
// keyboard; "" otherwise.
std::string nearest(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  // One more than the largest distance accepted, since the test below is strict. A word of up to 8
  // letters may be 2 edits off, one of 12 letters 4; "shrpen" is 1 from "sharpen" and is matched.
  // Of equally near names the first wins.
  size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string& n : names) {
    const size_t d = distance(word, n);
    if (d < bestDistance) bestDistance = d, best = n;
  }
  return best;
}

// A usage error for a word that names no subcommand, or an option the
// subcommand does not have, with the nearest name; "" when there is none
// (CLI11's own message is used then).
std::string unknown_name(const CLI::App& app, int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return "";
  std::vector<std::string> commands;
  // An empty filter makes CLI11 return every registered subcommand, not only the parsed ones.
  for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
  const std::string word = argv[1];
  const auto found = std::find(commands.begin(), commands.end(), word);
  if (found == commands.end()) {
    std::string names;
    for (const std::string& c : commands) names += (names.empty() ? "" : ", ") + c;
    const std::string guess = nearest(word, commands);
    return "'" + word + "' is not a subcommand" +
           (guess.empty() ? " (" + names + ")" : "; did you mean '" + guess + "'?");
  }
  // get_subcommand throws for an unknown name, so it comes after the search above has found the
  // word.
  const CLI::App* sub = app.get_subcommand(word);
  std::vector<std::string> options;
  // get_lnames gives long names without dashes; short options are not collected, and the loop
  // below skips them.
  for (const CLI::Option* o : sub->get_options())
    for (const std::string& name : o->get_lnames()) options.push_back("--" + name);
  for (int i = 2; i < argc; i++) {
    const std::string arg = argv[i];
    // Everything after a bare -- is positional.
    if (arg == "--") break;
    if (arg.rfind("--", 0) != 0) continue;
    // Cuts an attached value: "--qualty=85" is looked up as "--qualty". Without '=' find returns
    // npos, and substr keeps the whole argument.
    const std::string name = arg.substr(0, arg.find('='));
    if (std::find(options.begin(), options.end(), name) != options.end()) continue;
    const std::string guess = nearest(name, options);
    return name + " is not an option of '" + word + "'" +
           (guess.empty() ? "" : "; did you mean " + guess + "?");
  }
  return "";
}

}  // namespace

// Registers the commands, parses, then checks what the parser cannot before a run_ function
// starts. A usage error returns kUsage; otherwise the run_ function's result is the exit status.
// The commands share one Settings and the same path variables, which works because a run takes a
// single subcommand.
int main(int argc, char** argv) {
  CLI::App app{
      "korvane: sharpen photographs by moving pixels towards their edges\n"
      "Pixels beside an edge are moved towards it, which sharpens without halos\n"
      "and without amplifying noise. Outputs are written atomically; an existing\n"
      "file is replaced only with --overwrite."};
  app.name("korvane");
  app.set_version_flag("--version", std::string("korvane ") + korvane::version());
  // Exactly one subcommand is taken; a run without one is a parse error.
  app.require_subcommand(1);

  // Filled before any option is added, because capture_default_str copies the values into the help
  // text at once.
  Settings s = default_settings();
  std::vector<std::string> inputs;
  std::string input, output, outputArg, mapPath;

  CLI::App* sharpen = app.add_subcommand(
      "sharpen", "sharpen images: one file to another, or many into a directory");
  sharpen
      ->add_option("INPUT", inputs,
                   "image files or directories ('-': standard input), then the output "
                   "unless -o gives it")
      ->required();
  sharpen->add_option("-o,--output", output,
                      "output file ('-': standard output), or directory for many inputs (an "
                      "existing one, or a new one ending in /)");
  add_sharpening_options(sharpen, &s);
  // The pointer is kept for count(), which tells an option given on the command line from one left
  // at its default.
  CLI::Option* scale =
      sharpen->add_option("--scale", s.scale, "size of the result relative to the input")
          ->capture_default_str();
  CLI::Option* size = sharpen->add_option(
      "--size", s.size,
      "WxH (or W, a W x W box): fit the result inside the box, aspect ratio kept, "
      "enlarging smaller images, in one pass (map solved at the result's scale, one "
      "low-passed resample, halo-free sharpening for that size). The box is for the image "
      "upright: a file whose EXIF orientation turns it fits a portrait box as a portrait "
      "whether or not --auto-orient turns its pixels; excludes --scale, --exact and --deblur");
  CLI::Option* deblur = sharpen->add_option(
      "--deblur", s.deblur,
      "the restoration after the warp: 'auto' (the default) measures how much the image "
      "needs (a light deconvolution on a sharp photograph, the blur's on a blurred one), a "
      "number undoes a Gaussian blur of that sigma in pixels, 'off' only warps; halo-free and "
      "noise-gated");
  CLI::Option* exact = sharpen->add_flag(
      "--exact", s.exact,
      "the library's WarpManager result byte for byte: bilinear warp, samples truncated, no "
      "restoration (the default resamples with a clamped cubic kernel and rounds)");
  add_output_options(sharpen, &s);
  add_metadata_options(sharpen, &s, true);
  CLI::Option* jobs =
      sharpen->add_option("-j,--jobs", s.jobs,
                          "files processed in parallel (default: as many as the CPUs the "
                          "process may use, divided by --threads)");
  add_resource_options(sharpen, &s, true);

  CLI::App* edges = app.add_subcommand("edges", "write the edge-strength image of an input");
  edges->add_option("INPUT", input, "image file ('-': standard input)")->required();
  // Not required, since -o may name the output instead; after parsing, main accepts one of the two
  // and refuses both or neither.
  edges->add_option("OUTPUT", outputArg, "output image file ('-': standard output), or -o");
  edges->add_option("-o,--output", output, "output image file ('-': standard output)");
  // Of the sharpening options edges takes the radius alone, so its range is checked apart from
  // check_settings further down.
  edges->add_option("--radius", s.radius, "radius of the edge filter, in pixels")
      ->capture_default_str();
  add_output_options(edges, &s);
  add_resource_options(edges, &s, false);

  CLI::App* map = app.add_subcommand("map", "compute the sharpening map of an input and save it");
  map->add_option("INPUT", input, "image file ('-': standard input)")->required();
  map->add_option("OUTPUT", outputArg, "map file to write (or -o)");
  map->add_option("-o,--output", output, "map file to write");
  add_sharpening_options(map, &s);
  map->add_flag("--overwrite", s.overwrite, "replace an existing map file");
  add_resource_options(map, &s, false);

  CLI::App* warp = app.add_subcommand("warp", "resample an input through a saved map");
  warp->add_option("INPUT", input, "image file ('-': standard input)")->required();
  warp->add_option("OUTPUT", outputArg, "output image file ('-': standard output), or -o");
  warp->add_option("--map", mapPath, "map file made by 'korvane map'")->required();
  warp->add_option("-o,--output", output, "output image file ('-': standard output)");
  warp->add_flag("--exact", s.exact,
                 "resample as WarpManager does (bilinear, truncated) instead of with the "
                 "clamped cubic kernel");
  warp->add_option("--scale", s.scale, "size of the result relative to the input")
      ->capture_default_str();
  add_output_options(warp, &s);
  add_metadata_options(warp, &s, false);
  add_resource_options(warp, &s, false, false);

  CLI::App* formats = app.add_subcommand("formats", "list the image formats and translators");

  // Set after the subcommands, which would otherwise inherit it.
  app.footer(
      "Exit status:\n"
      "  0                           every input was written\n"
      "  1                           some input failed; each is named on standard error\n"
      "  2                           usage error, found before anything is read or written\n"
      "\n"
      "Examples:\n"
      "  korvane sharpen photo.jpg photo-sharp.jpg\n"
      "  korvane sharpen holiday/ holiday-sharp/ --jobs 4\n"
      "  korvane sharpen *.png out/ --format webp --quality 85\n"
      "  korvane sharpen photo.jpg photo-soft.jpg --amount 0.5\n"
      "  cat photo.jpg | korvane sharpen - -o - --format png > photo-sharp.png\n"
      "\n"
      "Standard streams:\n"
      "'-' as an input reads standard input (the format told by the content); as the output\n"
      "it writes standard output, in --format or else the input's format, and nothing else\n"
      "goes there: progress and messages go to standard error.\n"
      "\n"
      "Run 'korvane COMMAND --help' for the options of each command.\n");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 raises --help and --version as exceptions too; exit prints their text and returns 0.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    const std::string unknown = unknown_name(app, argc, argv);
    if (!unknown.empty())
      fprintf(stderr, "korvane: %s\n", unknown.c_str());
    else
      fprintf(stderr, "korvane: %s (see 'korvane --help')\n", e.what());
    return kUsage;
  }

  // The order counts: the allocator has to be capped and the signals blocked before any thread
  // starts, and install_interrupt_guard starts a thread itself, the watcher.
  fit_allocator_to_address_limit();
  install_interrupt_guard();
  try {
    // The output: -o, or the name after the input(s).
    if (*sharpen) {
      std::string o;
      // take_output comes first because the checks after it need inputs and output already told
      // apart.
      require_ok(take_output(&inputs, output, &o));
      output = o;
      require_ok(
          check_streams(inputs, output, isatty(STDIN_FILENO) == 1, isatty(STDOUT_FILENO) == 1));
      require_ok(check_batch_output(inputs, output));
      // In a batch the output is a directory, whose name says nothing of a format.
      if (!is_batch(inputs, output)) require_ok(check_image_output(output, s.format));
    } else if (*edges || *map || *warp) {
      require(output.empty() || outputArg.empty(), "give the output once: as OUTPUT or as -o");
      if (output.empty()) output = outputArg;
      require(!output.empty(), "an output is required: give it after the input or as -o OUTPUT");
      // Reads as an implication: when the command is map, the output must not be "-". The next
      // line has the same shape.
      require(!*map || output != "-", "a map is written to a file, not to standard output");
      require(!*warp || mapPath != "-", "--map is read from a file, not from standard input");
      require_ok(
          check_streams({input}, output, isatty(STDIN_FILENO) == 1, isatty(STDOUT_FILENO) == 1));
      // A map file is no image, so its name is not held to the image formats.
      if (!*map) require_ok(check_image_output(output, s.format));
    }
    if (*sharpen) {
      // count() is asked because check_settings takes an empty s.deblur as not given, so --deblur
      // "" would pass there.
      require(deblur->count() == 0 || !s.deblur.empty(),
              "--deblur must be auto, off or a blur sigma, not empty");
      // Any use of --deblur conflicts, "off" included, since only its presence is tested.
      require(exact->count() == 0 || deblur->count() == 0,
              "--exact gives the library's result, which has no --deblur");
      check_settings(s, true);
      uint32_t boxW = 0, boxH = 0;
      // parse_size only validates here; boxW and boxH are not used further, and run_sharpen gets
      // the text in s.size. The || skips parsing when --size is absent.
      require(size->count() == 0 || parse_size(s.size, &boxW, &boxH),
              "--size must be WxH or W, whole numbers from 1 to " +
                  std::to_string(korvane::kMaxBoxSide));
      // Presence decides, not value: --scale 1 beside --size is refused too.
      require(size->count() == 0 || scale->count() == 0, "--size and --scale exclude each other");
      require(size->count() == 0 || exact->count() == 0,
              "--exact gives the library's result, which has no --size");
      require(size->count() == 0 || deblur->count() == 0,
              "--size restores at the result's scale itself; --deblur does not apply");
      // A value below 1 is an error only when typed; without -j the default in s.jobs stands.
      require(jobs->count() == 0 || s.jobs >= 1, "--jobs must be at least 1");
      // Thinned edges pulled hard turn smooth edges into steps.
      if (s.nms && s.lambda > kStaircaseLambda && !s.quiet)
        fprintf(stderr,
                "korvane: warning: --nms with --lambda above %g makes edges staircase; "
                "a lower --lambda or no --nms gives better results\n",
                double(kStaircaseLambda));
      return run_sharpen(inputs, output, s);
    }
    if (*edges) {
      check_settings(s, false);
      require(s.radius >= 1 && s.radius <= 100, "--radius must be a whole number from 1 to 100");
      return run_edges(input, output, s);
    }
    if (*map) {
      check_settings(s, true);
      return run_map(input, output, s);
    }
    if (*warp) {
      check_settings(s, false);
      return run_warp(input, mapPath, output, s);
    }
    if (*formats) return run_formats();
  } catch (const UsageError& e) {
    fprintf(stderr, "korvane: %s\n", e.message.c_str());
    return kUsage;
  }
  // Not reached while each registered subcommand has a branch above, as parse refuses a run
  // without one; a new command needs its own branch or ends here.
  return kUsage;
}
