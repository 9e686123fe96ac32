// The compiled part of the korvane package: numpy arrays in and out of the
// library's fast path and image files. Arguments are checked (and copied
// where an array is not in the library's layout) with the GIL held; the
// work itself runs without it, so Python threads sharpen in parallel.
#include <korvane/engine/Sharpen.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/Orientation.h>
#include <korvane/io/RowSource.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include "convert.h"
#include "docstrings.h"

namespace py = pybind11;
using namespace korvane_python;

namespace {

// Upper bound for an explicit request; 0 is passed through and leaves the number to the library.
constexpr long long kMaxThreads = 1024;

// The parameter is a signed long long so that -1 reaches this check and gets a ValueError naming
// the range. With an unsigned parameter pybind11 would refuse it earlier with a TypeError about
// the arguments.
unsigned thread_count(long long threads) {
  if (threads < 0 || threads > kMaxThreads) {
    throw py::value_error("threads: " + std::to_string(threads) +
                          " is out of range; expected 0 (all cores) to " +
                          std::to_string(kMaxThreads));
  }
  return unsigned(threads);
}

// Checked before narrowing: 4294967298 would otherwise become 2 as a uint32_t and pass for a valid
// radius.
uint32_t radius_value(long long radius) {
  if (radius < 1 || radius > 100) {
    throw py::value_error("radius: " + std::to_string(radius) +
                          " is out of range; expected 1 to 100");
  }
  return uint32_t(radius);
}

// A negative number cast to uint64_t would turn into a huge limit, in effect none, so it is
// refused first.
uint64_t max_pixels_value(long long maxPixels) {
  if (maxPixels <= 0) throw py::value_error("max_pixels: must be above 0");
  return uint64_t(maxPixels);
}

// Radius and threads are checked here because they are narrowed here; the other settings are left
// to validate(). Size, deblur and exact are set by the callers afterwards, so validate() does not
// see them at this point, and set_size and set_deblur do their own checks.
korvane::SharpenOptions sharpen_options(const char* function, float lambda, float mu,
                                        long long radius, bool nms, float scale, float amount,
                                        long long threads) {
  korvane::SharpenOptions o;
  o.lambda = lambda;
  o.mu = mu;
  o.radius = radius_value(radius);
  o.nms = nms;
  o.scale = scale;
  o.amount = amount;
  o.threads = thread_count(threads);
  korvane::Status status = korvane::validate(o);
  if (!status.ok()) throw py::value_error(std::string(function) + ": " + status.message());
  return o;
}

// Ctrl-C during a long call: on the main thread the progress callback
// takes the GIL now and then to run Python's signal handlers, and a
// KeyboardInterrupt they raise cancels the call. Only the calling thread
// does so (the pool's workers may report progress too), and calls from
// other Python threads never take the GIL while they work.
class Interruptible {
 public:
  // Construct it with the GIL held, on the thread that will make the library call, since that
  // thread's id is stored. The callback keeps `this`, so the object has to stay in place until the
  // call has returned.
  explicit Interruptible(korvane::SharpenOptions& options) {
    py::object threading = py::module_::import("threading");
    // Python runs signal handlers on its main thread only. On other threads the callback would
    // have nothing to do, so none is set.
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
    options.progress = [this, caller = std::this_thread::get_id()](double) {
      // Returning true lets the work go on. A pool worker leaves here without waiting for the GIL.
      if (std::this_thread::get_id() != caller) return true;
      py::gil_scoped_acquire hold;
      // A nonzero result means that a handler raised and its exception is now pending in the
      // interpreter.
      if (PyErr_CheckSignals() == 0) return true;
      fInterrupted = true;
      // error_already_set takes the pending exception out of the interpreter and keeps it, so none
      // is left set while the library winds up and the GIL is given back. It has to be made while
      // `hold` lives.
      fError = std::make_unique<py::error_already_set>();
      return false;
    };
  }
  // After the call, with the GIL held: raise what the signal handler raised.
  void check() {
    // Callers do this before looking at the status. The exception from the handler, which need not
    // be a KeyboardInterrupt, then wins over the general one raise_status would make of a
    // cancelled call.
    if (fInterrupted) throw std::move(*fError);
  }

 private:
  // Written and read by the calling thread alone, because workers return before reaching it, so it
  // needs no lock.
  bool fInterrupted = false;
  std::unique_ptr<py::error_already_set> fError;
};

// fn runs without the GIL and must not touch Python objects, not even reference counts; callers
// convert their arguments first and capture plain C++ values.
template <class T, class Fn>
korvane::Result<T> without_gil(Fn&& fn) {
  // Declared before `release` so that it outlives it: on return the GIL is taken back first. If fn
  // throws, the destructor of `release` takes it back too, before the exception reaches pybind11.
  korvane::Result<T> result{korvane::Status()};
  py::gil_scoped_release release;
  result = fn();
  return result;
}

// deblur: None (the library's default, "auto": the strength measured on
// the image), False or "off" (no restoration), or the sigma of the
// Gaussian blur to undo, as the tool's --deblur takes them.
constexpr double kMaxDeblurSigma = 6.0;

// The order of the tests matters, because Python's bool is a subclass of int. False is caught
// first as "off", then strings, then True is refused; otherwise True would be taken as a sigma of
// 1.0.
void set_deblur(korvane::SharpenOptions& o, const py::object& deblur) {
  if (deblur.is_none()) return;
  if (py::isinstance<py::bool_>(deblur) && !deblur.cast<bool>()) {
    o.deblur = korvane::DeblurMode::kOff;
    return;
  }
  if (py::isinstance<py::str>(deblur)) {
    const std::string mode = deblur.cast<std::string>();
    if (mode != "auto" && mode != "off")
      throw py::value_error("deblur: '" + mode + "'; expected None, 'auto', 'off' or a blur sigma");
    o.deblur = mode == "auto" ? korvane::DeblurMode::kAuto : korvane::DeblurMode::kOff;
    return;
  }
  // A type that only offers `__float__`, such as a numpy.float32 scalar, is accepted like a Python
  // number.
  if (py::isinstance<py::bool_>(deblur) ||
      !(py::isinstance<py::float_>(deblur) || py::isinstance<py::int_>(deblur) ||
        py::hasattr(deblur, "__float__"))) {
    throw py::type_error("deblur: expected None, 'auto', 'off' or a number, got " +
                         type_name(deblur));
  }
  const double sigma = deblur.cast<double>();
  // Written as a negated condition so that NaN is refused too: each comparison with NaN is false,
  // which makes the whole test true.
  if (!(sigma > 0 && sigma <= kMaxDeblurSigma)) {
    throw py::value_error("deblur: sigma " + py::repr(py::float_(sigma)).cast<std::string>() +
                          " is out of range; expected above 0 and at most 6");
  }
  o.deblur = korvane::DeblurMode::kSigma;
  o.deblurSigma = float(sigma);
}

// size: None, a whole number W (a W x W box) or a pair (W, H).
void set_size(korvane::SharpenOptions& o, const py::object& size, const char* function) {
  if (size.is_none()) return;
  const std::string prefix = std::string(function) + ": size: ";
  std::vector<long long> sides;
  // bool is excluded because it would pass as an int, and size=True would ask for a 1 x 1 box.
  if (py::isinstance<py::int_>(size) && !py::isinstance<py::bool_>(size)) {
    sides = {size.cast<long long>(), size.cast<long long>()};
  } else if (py::isinstance<py::tuple>(size) || py::isinstance<py::list>(size)) {
    // Each element is checked before the count, so (640, 'a', 3) reports the string and (640,)
    // reports the missing side.
    for (const py::handle& side : size) {
      if (!py::isinstance<py::int_>(side) || py::isinstance<py::bool_>(side))
        throw py::type_error(prefix + "expected whole numbers, got " + type_name(side));
      sides.push_back(side.cast<long long>());
    }
    if (sides.size() != 2) throw py::value_error(prefix + "expected (width, height)");
  } else {
    throw py::type_error(prefix + "expected None, W or (W, H), got " + type_name(size));
  }
  // Tested while still long long, so the casts to uint32_t below cannot wrap.
  for (long long side : sides)
    if (side < 1 || side > (long long)korvane::kMaxBoxSide)
      throw py::value_error(prefix + std::to_string(side) + " is out of range; expected 1 to " +
                            std::to_string(korvane::kMaxBoxSide));
  // Compares with the default value, so scale=1.0 given explicitly together with size is accepted;
  // only another scale conflicts.
  if (o.scale != 1.0f)
    throw py::value_error(std::string(function) + ": size and scale exclude each other");
  o.size.width = uint32_t(sides[0]);
  o.size.height = uint32_t(sides[1]);
}

// Settings are checked before the image is touched, so a bad value fails without converting an
// array. After that the order is fixed: convert, hook up Ctrl-C, work without the GIL, raise a
// pending interrupt, then look at the status.
py::array sharpen(const py::handle& image, float lambda, float mu, long long radius, bool nms,
                  float scale, const py::object& size, float amount, const py::object& deblur,
                  bool exact, long long threads) {
  korvane::SharpenOptions o =
      sharpen_options("sharpen", lambda, mu, radius, nms, scale, amount, threads);
  set_size(o, size, "sharpen");
  set_deblur(o, deblur);
  o.exact = exact;
  // Uses the library's default limit, so an array that is too large is refused before its rows are
  // packed into a copy. `arg` stays alive to the end of the function because the Image may be a
  // view of the caller's array.
  const ImageArgument arg = image_from_array(image, "image", korvane::SharpenOptions().maxPixels);
  const korvane::Image& input = arg.image;
  Interruptible interrupt(o);
  auto result = without_gil<korvane::Image>([&] { return korvane::sharpen(input, o); });
  interrupt.check();
  if (!result) raise_status(result.status(), "sharpen");
  // The input's layout goes along so that an H x W x 1 image comes back with its third axis.
  return array_from_image(std::move(result).value(), arg.layout);
}

// Follows the steps of sharpen() with scale fixed at 1, as the map holds one position for each
// pixel of the input.
py::array sharpening_map(const py::handle& image, float lambda, float mu, long long radius,
                         bool nms, float amount, long long threads) {
  korvane::SharpenOptions o =
      sharpen_options("sharpening_map", lambda, mu, radius, nms, 1.0f, amount, threads);
  const ImageArgument arg = image_from_array(image, "image", korvane::SharpenOptions().maxPixels);
  const korvane::Image& input = arg.image;
  Interruptible interrupt(o);
  auto result =
      without_gil<korvane::SharpeningMap>([&] { return korvane::sharpening_map(input, o); });
  interrupt.check();
  if (!result) raise_status(result.status(), "sharpening_map");
  return array_from_map(std::move(result).value());
}

py::array edges(const py::handle& image, long long radius, long long threads) {
  const uint32_t r = radius_value(radius);
  const unsigned n = thread_count(threads);
  const ImageArgument arg = image_from_array(image, "image", korvane::SharpenOptions().maxPixels);
  const korvane::Image& input = arg.image;
  auto result = without_gil<korvane::Image>([&] { return korvane::edges(input, r, n); });
  if (!result) raise_status(result.status(), "edges");
  // An empty Layout has no channel axis, so the one-channel result is H x W even for an H x W x 1
  // or RGB input.
  return array_from_image(std::move(result).value(), Layout{});
}

py::array warp(const py::handle& image, const py::handle& map, float scale, bool exact,
               long long threads) {
  const unsigned n = thread_count(threads);
  const ImageArgument arg = image_from_array(image, "image", korvane::SharpenOptions().maxPixels);
  const korvane::Image& input = arg.image;
  // Checked against the input's size and copied while the GIL is held, so changes another Python
  // thread makes to the map array afterwards do not reach the call.
  korvane::SharpeningMap positions = map_from_array(map, input.width(), input.height());
  auto result = without_gil<korvane::Image>([&] {
    return korvane::warp(input, positions, scale, n,
                         exact ? korvane::Resampler::kBilinear : korvane::Resampler::kCubic);
  });
  if (!result) raise_status(result.status(), "warp");
  return array_from_image(std::move(result).value(), arg.layout);
}

// --- files

// A grey file reads as H x W, everything else as H x W x C.
py::object image_result(korvane::Image&& image, bool withMetadata) {
  // The metadata is taken out before the Image goes into the array's capsule. Otherwise its EXIF
  // and ICC blocks would stay in memory as long as the array lives, even when nobody asked for
  // them.
  korvane::Metadata metadata = std::move(image.metadata);
  // A moved-from object may hold anything valid; this sets it to a known, empty state.
  image.metadata = korvane::Metadata();
  py::array array = array_from_image(std::move(image), Layout{});
  if (!withMetadata) return std::move(array);
  return py::make_tuple(array, py::cast(std::move(metadata)));
}

py::object read_file(const py::handle& path, bool withMetadata, long long maxPixels,
                     long long threads) {
  // From here on the path is a plain std::string, so it can be used without the GIL.
  const std::string p = path_argument(path);
  korvane::ReadOptions o;
  o.threads = int(thread_count(threads));
  o.maxPixels = max_pixels_value(maxPixels);
  // Metadata is requested from the reader only when it will be returned.
  o.metadata = withMetadata;
  auto result = without_gil<korvane::Image>([&] { return korvane::read_image(p, o); });
  if (!result) raise_file_status(result.status(), p);
  return image_result(std::move(result).value(), withMetadata);
}

py::object decode(const py::bytes& data, bool withMetadata, long long maxPixels,
                  long long threads) {
  korvane::ReadOptions o;
  o.threads = int(thread_count(threads));
  o.maxPixels = max_pixels_value(maxPixels);
  o.metadata = withMetadata;
  // The view points into the Python bytes object and copies nothing. That holds without the GIL
  // because bytes cannot change and the caller's reference keeps the object alive for the whole
  // call.
  std::string_view bytes = data;
  auto result = without_gil<korvane::Image>(
      [&] { return korvane::read_image_memory(bytes.data(), bytes.size(), o); });
  if (!result) raise_status(result.status(), "decode");
  return image_result(std::move(result).value(), withMetadata);
}

korvane::WriteOptions write_options(const std::string& format, int quality, int compression,
                                    bool lossless, bool overwrite, long long threads = 0) {
  korvane::WriteOptions o;
  o.threads = int(thread_count(threads));
  // An empty format means "not given" and passes; writing then goes by the path, and sharpen_file
  // may fill it in later. encode() has no path and refuses it beforehand.
  if (!format.empty() && korvane::find_format(format) == nullptr)
    throw py::value_error("format: " + format + " is not a format korvane knows");
  // The lower bound is -1, not 0, because -1 stands for the format's own default and is passed on
  // as it is.
  if (quality < -1 || quality > 100)
    throw py::value_error("quality: " + std::to_string(quality) +
                          " is out of range; expected 0 to 100");
  if (compression < -1 || compression > 9)
    throw py::value_error("compression: " + std::to_string(compression) +
                          " is out of range; expected 0 to 9");
  o.format = format;
  o.quality = quality;
  o.compression = compression;
  o.lossless = lossless;
  o.overwrite = overwrite;
  return o;
}

// A write that failed because the output exists (and overwriting was not
// asked for) is FileExistsError; anything else as its status says.
[[noreturn]] void raise_write_error(const korvane::Status& status, const std::string& path,
                                    bool overwrite) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link at the path also counts as existing.
  // The look happens after the write has failed and only picks the exception.
  if (!overwrite && status.code() == korvane::ErrorCode::kIO && ::lstat(path.c_str(), &st) == 0)
    raise_os_error("FileExistsError", EEXIST, status.message(), path);
  raise_file_status(status, path);
}

void write_file(const py::handle& path, const py::handle& image, const std::string& format,
                int quality, int compression, bool lossless, const py::object& metadata,
                bool overwrite, long long threads) {
  const std::string p = path_argument(path);
  korvane::WriteOptions o =
      write_options(format, quality, compression, lossless, overwrite, threads);
  // No pixel limit is given, so the default UINT64_MAX applies: the pixels are already in memory,
  // unlike those of a file still to be decoded.
  ImageArgument arg = image_from_array(image, "image");
  korvane::Image& input = arg.image;
  // The metadata belongs to the Image object and not to its samples, so setting it leaves the
  // caller's array alone even when the Image is a view.
  if (!metadata.is_none()) input.metadata = metadata.cast<korvane::Metadata>();
  korvane::Status status;
  {
    // The block ends the release before the status is turned into an exception and before `arg` is
    // destroyed, both of which need the GIL.
    py::gil_scoped_release release;
    status = korvane::write_image(p, input, o);
  }
  if (!status.ok()) raise_write_error(status, p, overwrite);
}

py::bytes encode(const py::handle& image, const std::string& format, int quality, int compression,
                 bool lossless, const py::object& metadata, long long threads) {
  // Refused here because write_options lets an empty format through as "not given".
  if (format.empty()) throw py::value_error("format: needed to encode");
  // overwrite is passed as true only to fill the parameter; no file is written.
  korvane::WriteOptions o = write_options(format, quality, compression, lossless, true, threads);
  ImageArgument arg = image_from_array(image, "image");
  korvane::Image& input = arg.image;
  if (!metadata.is_none()) input.metadata = metadata.cast<korvane::Metadata>();
  auto result = without_gil<std::vector<uint8_t>>([&] { return korvane::encode_image(input, o); });
  if (!result) raise_status(result.status(), "encode");
  // Copies the encoded bytes into a Python object, so the vector can go when the function returns.
  return py::bytes(reinterpret_cast<const char*>(result->data()), result->size());
}

// Arguments are converted with the GIL held, then reading, sharpening and writing run in one
// stretch without it. The steps only record a status and the path it belongs to; the exception is
// raised at the end, when the GIL is held again.
void sharpen_file(const py::handle& src, const py::handle& dst, float lambda, float mu,
                  long long radius, bool nms, float scale, const py::object& size, float amount,
                  const py::object& deblur, bool exact, long long threads,
                  const std::string& format, int quality, int compression, bool lossless,
                  bool strip, bool autoOrient, bool overwrite, long long maxPixels) {
  const std::string in = path_argument(src), out = path_argument(dst);
  korvane::SharpenOptions so =
      sharpen_options("sharpen_file", lambda, mu, radius, nms, scale, amount, threads);
  set_size(so, size, "sharpen_file");
  set_deblur(so, deblur);
  so.exact = exact;
  // One limit serves both stages: the reader gets it through `ro` below, the sharpener through
  // `so`.
  so.maxPixels = max_pixels_value(maxPixels);
  korvane::WriteOptions wo =
      write_options(format, quality, compression, lossless, overwrite, threads);
  wo.metadata = !strip;
  korvane::ReadOptions ro;
  ro.maxPixels = so.maxPixels;
  ro.metadata = !strip;
  ro.threads = int(so.threads);
  // Made after the settings are complete and before the GIL is released, as its constructor calls
  // into Python.
  Interruptible interrupt(so);

  // Names the file the status belongs to, so that the error shows src or dst; it stays empty on
  // success.
  std::string failedPath;
  korvane::Status status;
  {
    py::gil_scoped_release release;
    // A lambda called on the spot, so that `return` leaves the remaining steps early while the
    // code after the block still runs.
    [&] {
      // Without a format or a known extension the output takes the input's.
      if (wo.format.empty()) {
        // The dot counts only after the last slash. "out.d/result" has its dot at 3 and its slash
        // at 5, so it has no extension and src is probed; "a/b.png" gives "png".
        const size_t slash = out.find_last_of('/'), dot = out.find_last_of('.');
        const bool known = dot != std::string::npos &&
                           (slash == std::string::npos || dot > slash) &&
                           korvane::find_format(out.substr(dot + 1)) != nullptr;
        if (!known) {
          korvane::Result<korvane::ImageInfo> info = korvane::probe_image(in);
          // The comma expression sets the path and the status in one statement; the cast to void
          // makes it fit a lambda that returns nothing.
          if (!info) return (void)(failedPath = in, status = info.status());
          wo.format = info->format;
        }
      }
      if (!so.size.empty()) {
        // A JPEG much larger than the result is decoded smaller.
        korvane::Result<korvane::ImageInfo> info = korvane::probe_image(in);
        // A failed probe is passed over here: the input is opened again below, and a failure there
        // is recorded with its path.
        if (info) {
          korvane::decode_minimum(info->width, info->height, so.size, &ro.minWidth, &ro.minHeight);
          // Keeps the dimensions of the file itself, since the decoded image may be smaller than
          // that.
          so.fullWidth = info->width;
          so.fullHeight = info->height;
        }
      }
      // Only a placeholder, so that either branch below can assign the image.
      korvane::Result<korvane::Image> image = korvane::Status();
      if (korvane::sharpen_streams(so)) {
        // The rows come from the decoder and go to the encoder as they are
        // finished: neither image is whole in memory, unless the input
        // must be turned upright first.
        korvane::Result<std::unique_ptr<korvane::RowSource>> rows =
            korvane::RowSource::open(in, ro);
        if (!rows) return (void)(failedPath = in, status = rows.status());
        // Orientation 0 means none is stated and 1 means already upright; in both cases there is
        // nothing to turn and the rows can be streamed.
        if (!autoOrient || rows.value()->metadata().orientation <= 1) {
          status = korvane::sharpen_to_file(*rows.value(), out, so, wo);
          if (!status.ok()) failedPath = status.code() == korvane::ErrorCode::kIO ? out : in;
          return;
        }
        // Turning needs the pixels as a whole, so the opened source is read out into an Image
        // instead of opening the file a second time.
        image = rows.value()->take_image();
      } else {
        image = korvane::read_image(in, ro);
      }
      if (!image) return (void)(failedPath = in, status = image.status());
      if (autoOrient) {
        // Replaces the image by the turned one, so the sharpening below works on upright pixels
        // and a size box is applied to the upright sides.
        image = korvane::auto_orient(image.value());
        if (!image) return (void)(failedPath = in, status = image.status());
      }
      // Reached with streaming only after the image had to be turned, since the branch above has
      // returned in the other case. The input is then whole in memory, but the output still is
      // not.
      if (korvane::sharpen_streams(so)) {
        // The rows are encoded as they are finished.
        status = korvane::sharpen_to_file(image.value(), out, so, wo);
        // By now the input is decoded, so an I/O error is reported with the output path and any
        // other error with the input path.
        if (!status.ok()) failedPath = status.code() == korvane::ErrorCode::kIO ? out : in;
        return;
      }
      korvane::Result<korvane::Image> sharp = korvane::sharpen(image.value(), so);
      if (!sharp) return (void)(failedPath = in, status = sharp.status());
      // Frees the input's pixels before encoding, so that the input and the result are not both
      // held while the encoder works.
      image = korvane::Status();  // the input is not needed while encoding
      status = korvane::write_image(out, sharp.value(), wo);
      if (!status.ok()) failedPath = out;
    }();
  }
  // Comes before the status check, so a pending exception from a signal handler is raised whatever
  // the status says.
  interrupt.check();
  if (status.ok()) return;
  if (failedPath == out) raise_write_error(status, out, overwrite);
  raise_file_status(status, failedPath);
}

// Gives the sizes of the blocks instead of their contents, which keeps the line short however
// large a profile is. The resolutions go through Python's repr, so 300 shows as 300.0.
std::string metadata_repr(const korvane::Metadata& m) {
  return "korvane.Metadata(exif=" + std::to_string(m.exif.size()) +
         " bytes, xmp=" + std::to_string(m.xmp.size()) +
         " bytes, iptc=" + std::to_string(m.iptc.size()) +
         " bytes, icc=" + std::to_string(m.icc.size()) +
         " bytes, orientation=" + std::to_string(m.orientation) +
         ", x_dpi=" + py::repr(py::float_(m.xDpi)).cast<std::string>() +
         ", y_dpi=" + py::repr(py::float_(m.yDpi)).cast<std::string>() + ")";
}

// The member is a template parameter, so the two lambdas need no capture and one definition serves
// all four byte fields. Reading returns a copy; to change a field, assign new bytes to it.
template <std::vector<uint8_t> korvane::Metadata::*field>
void bytes_property(py::class_<korvane::Metadata>& cls, const char* name, const char* doc) {
  cls.def_property(
      name,
      [](const korvane::Metadata& m) {
        const std::vector<uint8_t>& v = m.*field;
        return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
      },
      [](korvane::Metadata& m, const py::bytes& value) {
        // The parameter type py::bytes makes pybind11 refuse a str with a TypeError, which the
        // Metadata constructor below relies on.
        std::string_view s = value;
        (m.*field).assign(s.begin(), s.end());
      },
      doc);
}

}  // namespace

PYBIND11_MODULE(_korvane, m) {
  m.doc() = "Compiled core of korvane; use the korvane package.";
  // Each docstring starts with the Python signature in CPython's form for
  // built-ins ("name(args)\n--\n\n"), which help() and inspect.signature
  // read; pybind11's own would show the C++ argument types.
  py::options options;
  // Takes effect for functions defined while `options` is alive, so it has to come before the
  // first def and stay in scope to the end of the module's setup.
  options.disable_function_signatures();

  py::class_<korvane::Metadata> metadata(m, "Metadata", kMetadataDoc);
  // Metadata(exif=..., orientation=6, ...): the fields by keyword. A name
  // that is no field, or a value of the wrong type, is a one-line
  // TypeError that never prints the bytes given.
  metadata.def(py::init([](const py::args& positional, const py::kwargs& fields) {
    if (!positional.empty())
      throw py::type_error(
          "Metadata() takes its fields by keyword only (exif=, xmp=, iptc=, "
          "icc=, orientation=, x_dpi=, y_dpi=)");
    // These names are set as attributes below, so each must match a writable property bound on the
    // class. A new field has to be added both here and there.
    static const char* const kFields[] = {"exif",        "xmp",   "iptc", "icc",
                                          "orientation", "x_dpi", "y_dpi"};
    py::list names;
    for (const char* f : kFields) names.append(f);
    // Works on a Python object and not on the C++ struct, so that each value passes through the
    // property setters and their type conversion.
    py::object m = py::cast(korvane::Metadata());
    for (const auto& [key, value] : fields) {
      const std::string name = py::str(key);
      // Checked before setting, so that a read-only or unrelated attribute name is reported as an
      // unknown keyword.
      if (!names.contains(key)) {
        // Asks for at most one suggestion: 'orientaton' is answered with 'orientation', while a
        // name close to none of the fields gets no hint.
        py::list near = py::module_::import("difflib").attr("get_close_matches")(key, names, 1);
        throw py::type_error("Metadata() got an unexpected keyword argument '" + name + "'" +
                             (near.empty()
                                  ? std::string()
                                  : "; did you mean '" + near[0].cast<std::string>() + "'?"));
      }
      try {
        m.attr(name.c_str()) = value;
      } catch (const py::error_already_set& e) {
        // Only a TypeError from the setter is reworded; anything else goes on unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        throw py::type_error("Metadata(): " + name + " takes " +
                             (name == "orientation"              ? "an int"
                              : name[0] == 'x' || name[0] == 'y' ? "a number"
                                                                 : "bytes") +
                             ", not " + type_name(value));
      }
    }
    return m.cast<korvane::Metadata>();
  }));
  bytes_property<&korvane::Metadata::exif>(metadata, "exif",
                                           "EXIF block, TIFF-structured (no Exif prefix)");
  bytes_property<&korvane::Metadata::xmp>(metadata, "xmp", "XMP packet (UTF-8 XML)");
  bytes_property<&korvane::Metadata::iptc>(metadata, "iptc", "IPTC-IIM records");
  bytes_property<&korvane::Metadata::icc>(metadata, "icc", "ICC colour profile");
  metadata.def_readwrite("orientation", &korvane::Metadata::orientation,
                         "EXIF orientation 1..8; 0 when the file states none");
  metadata.def_readwrite("x_dpi", &korvane::Metadata::xDpi, "pixels per inch; 0 when unknown");
  metadata.def_readwrite("y_dpi", &korvane::Metadata::yDpi, "pixels per inch; 0 when unknown");
  metadata.def_readonly("warnings", &korvane::Metadata::warnings,
                        "what reading found damaged in the file's metadata and left out, a "
                        "sentence each; never written");
  metadata.def("__repr__", &metadata_repr);
  // Makes `if metadata:` in Python test whether there is anything to write.
  metadata.def("__bool__", [](const korvane::Metadata& md) { return !md.empty(); });

  // No constructor is bound and all fields are read-only, so Python code can inspect Format
  // objects but not make or change them.
  py::class_<korvane::FormatInfo>(m, "Format", "An image format the library reads or writes.")
      .def_readonly("name", &korvane::FormatInfo::name, "\"PNG image\"")
      .def_readonly("mime", &korvane::FormatInfo::mime, "\"image/png\"")
      .def_readonly("extensions", &korvane::FormatInfo::extensions,
                    "lower case, without the dot; the first is preferred")
      .def_readonly("can_read", &korvane::FormatInfo::canRead)
      .def_readonly("can_write", &korvane::FormatInfo::canWrite)
      .def_readonly("alpha", &korvane::FormatInfo::alpha, "its writer keeps alpha")
      .def_readonly("grey", &korvane::FormatInfo::grey, "its writer keeps grey as grey")
      .def_readonly("depth16", &korvane::FormatInfo::depth16, "its writer keeps 16 bits")
      .def_readonly("metadata", &korvane::FormatInfo::metadata, "EXIF/XMP/ICC kept when written")
      .def("__repr__",
           [](const korvane::FormatInfo& f) { return "korvane.Format(" + f.name + ")"; });

  // Keyword calls go by the py::arg names, while help() shows the hand-written signature, so a
  // parameter changed here must be changed in the docstring too. The py::arg entries must follow
  // the order of the C++ parameters.
  m.def("sharpen", &sharpen, py::arg("image"), py::kw_only(), py::arg("lambda_") = 10.0f,
        py::arg("mu") = 0.01f, py::arg("radius") = 2, py::arg("nms") = false,
        py::arg("scale") = 1.0f, py::arg("size") = py::none(), py::arg("amount") = 1.0f,
        py::arg("deblur") = py::none(), py::arg("exact") = false, py::arg("threads") = 0,
        kSharpenDoc);
  m.def("sharpening_map", &sharpening_map, py::arg("image"), py::kw_only(),
        py::arg("lambda_") = 10.0f, py::arg("mu") = 0.01f, py::arg("radius") = 2,
        py::arg("nms") = false, py::arg("amount") = 1.0f, py::arg("threads") = 0,
        kSharpeningMapDoc);
  m.def("edges", &edges, py::arg("image"), py::arg("radius") = 2, py::kw_only(),
        py::arg("threads") = 0, kEdgesDoc);
  m.def("warp", &warp, py::arg("image"), py::arg("map"), py::arg("scale") = 1.0f, py::kw_only(),
        py::arg("exact") = false, py::arg("threads") = 0, kWarpDoc);
  // The limit is cast to the wrapper's own parameter type, long long, which lets max_pixels_value
  // see and refuse negative numbers.
  m.def("read", &read_file, py::arg("path"), py::kw_only(), py::arg("with_metadata") = false,
        py::arg("max_pixels") = (long long)korvane::kDefaultMaxPixels, py::arg("threads") = 0,
        kReadDoc);
  m.def("decode", &decode, py::arg("data"), py::kw_only(), py::arg("with_metadata") = false,
        py::arg("max_pixels") = (long long)korvane::kDefaultMaxPixels, py::arg("threads") = 0,
        kDecodeDoc);
  m.def("write", &write_file, py::arg("path"), py::arg("image"), py::kw_only(),
        py::arg("format") = "", py::arg("quality") = -1, py::arg("compression") = -1,
        py::arg("lossless") = false, py::arg("metadata") = py::none(), py::arg("overwrite") = true,
        py::arg("threads") = 0, kWriteDoc);
  m.def("encode", &encode, py::arg("image"), py::arg("format"), py::kw_only(),
        py::arg("quality") = -1, py::arg("compression") = -1, py::arg("lossless") = false,
        py::arg("metadata") = py::none(), py::arg("threads") = 0, kEncodeDoc);
  // overwrite defaults to false here, unlike write(), so an existing dst is kept unless the caller
  // asks for it to be replaced.
  m.def("sharpen_file", &sharpen_file, py::arg("src"), py::arg("dst"), py::kw_only(),
        py::arg("lambda_") = 10.0f, py::arg("mu") = 0.01f, py::arg("radius") = 2,
        py::arg("nms") = false, py::arg("scale") = 1.0f, py::arg("size") = py::none(),
        py::arg("amount") = 1.0f, py::arg("deblur") = py::none(), py::arg("exact") = false,
        py::arg("threads") = 0, py::arg("format") = "", py::arg("quality") = -1,
        py::arg("compression") = -1, py::arg("lossless") = false, py::arg("strip") = false,
        py::arg("auto_orient") = false, py::arg("overwrite") = false,
        py::arg("max_pixels") = (long long)korvane::kDefaultMaxPixels, kSharpenFileDoc);
  // These last two are bound without a wrapper: they take no arguments to check, and they run with
  // the GIL held.
  m.def("formats", &korvane::formats, kFormatsDoc);
  m.def("available_threads", &korvane::available_threads, kAvailableThreadsDoc);
}
