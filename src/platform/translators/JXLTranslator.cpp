// JPEG XL image translator over libjxl.
//
// Reading gives the first (coalesced) frame with the codestream's
// orientation applied, as djxl does; grey stays grey, alpha is kept
// (straight), more than 8 bits a sample decode to 16. EXIF and XMP come
// from the file's boxes (compressed ones included), and the colour profile
// is kept unless it is plain sRGB. Since the pixels are upright, an EXIF
// orientation tag is rewritten to 1.
//
// Writing is lossy (quality 0..100 mapped to a butteraugli distance as
// cjxl maps it, default 90) unless the quality is 100 or lossless is asked
// for; 8 and 16 bits, grey, alpha, EXIF, XMP and ICC are kept, and an EXIF
// orientation is moved into the codestream.
#include "ImageTranslator.h"

#include <korvane/platform/Message.h>

#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/resizable_parallel_runner.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_support.h"
#include "io/metadata.h"

namespace korvane_internal {
namespace {

using korvane::ErrorCode;
using korvane::Image;
using korvane::Status;

const CodecDescription kJXLDescription = {
    "JPEG XL images", "JPEG XL images (libjxl)", 100, 0x4A584C20, "image/jxl", "JPEG XL image",
};

// Largest file read into memory, and the largest metadata box kept.
constexpr uint64_t kMaxFileSize = uint64_t(1) << 30;
// Bounds a colour profile as well as an Exif or XMP box: all three end up in the same Metadata, so
// they share the limit.
constexpr size_t kMaxBoxSize = size_t(korvane::kMaxMetadataBlock);
// Colour and extra channels together: RGB, alpha and a few more (depth,
// black for CMYK) are real; each costs a full plane inside the decoder.
constexpr uint32_t kMaxChannels = 8;
// Taken when the caller's quality is negative; distance_for turns it into a distance of 0.1 + 10 *
// 0.09 = 1.0.
constexpr int kDefaultQuality = 90;

// Deleters that let unique_ptr own libjxl's C handles, so that the many early returns in Read and
// EncodeImage release them without cleanup code of their own.
struct DecoderFree {
  void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
struct EncoderFree {
  void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
// libjxl hands the runner out as a bare void*, which a default delete could not destroy.
struct RunnerFree {
  void operator()(void* r) const { JxlResizableParallelRunnerDestroy(r); }
};
using Runner = std::unique_ptr<void, RunnerFree>;

// Big-endian, whatever the host: the bytes 00 00 01 02 give 258. Widening before the shift keeps a
// top byte of 0x80 or more out of the sign bit of an int.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Accepts both forms of the format, the bare codestream and the box container. A prefix too short
// to tell counts as no match.
bool is_jxl(const uint8_t* data, size_t size) {
  const JxlSignature signature = JxlSignatureCheck(data, size);
  return signature == JXL_SIG_CODESTREAM || signature == JXL_SIG_CONTAINER;
}

// cjxl's mapping of a quality to a distance.
float distance_for(int quality) {
  // Two pieces meeting near quality 30: linear above it, exponential below. Quality 90 gives 1.0
  // and 30 gives 6.4; 20 gives 6.4 + 2.5^2 / 6.25 = 7.4; 0 would give about 45 and is cut to 15.
  const double q = quality;
  const double d = q >= 30 ? 0.1 + (100 - q) * 0.09 : 6.4 + std::pow(2.5, (30 - q) / 5.0) / 6.25;
  return float(std::min(d, 15.0));
}

// A metadata box being received.
struct Box {
  // The metadata field the box is meant for; null while no wanted box is being received, which is
  // what finish_box and the growth step test.
  std::vector<uint8_t>* target = nullptr;
  // The decoder writes straight into this storage, so it must be released with
  // JxlDecoderReleaseBoxBuffer before it is resized, moved or freed.
  std::vector<uint8_t> data;
};

class JXLTranslator : public ImageTranslator {
 public:
  JXLTranslator() : ImageTranslator(kJXLDescription) {}

  void Describe(korvane::FormatInfo* info) const override {
    ImageTranslator::Describe(info);
    info->extensions = {"jxl"};
    info->grey = info->depth16 = info->metadata = true;
  }

  bool Sniff(BPositionIO* source) override {
    uint8_t head[16];
    if (source == nullptr) return false;
    // Sixteen bytes cover the longer of the two signatures, the container's 12. A short read is
    // still judged if it has the 2 bytes of a codestream signature, and a negative result fails
    // the comparison before it is cast to a size.
    const ssize_t n = source->Read(head, sizeof head);
    return n >= 2 && is_jxl(head, size_t(n));
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override {
    // keepLayout is false here, so grey is expanded to colour and deep samples come out as 8 bits:
    // 3 channels, or 4 with alpha.
    return decode_bitmap(source, out, [&](const korvane::ReadOptions& options, Image* image) {
      return Read(source, options, false, true, image, nullptr);
    });
  }

  korvane::Status Probe(BPositionIO* source, korvane::ImageInfo* info) override {
    if (info == nullptr) return Status(ErrorCode::kInvalidArgument, "no info");
    korvane::ReadOptions options;
    // Lifts the pixel limit, so that the size of an image too large for a normal read can still be
    // reported. No pixels are allocated on this path.
    options.maxPixels = UINT64_MAX;
    // keepLayout is true as in DecodeImage, so the channels and bit depth reported are those a
    // decode would produce.
    return Read(source, options, true, false, nullptr, info);
  }

  korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                              Image* out) override {
    if (out == nullptr) return Status(ErrorCode::kInvalidArgument, "no image");
    return Read(source, options, true, true, out, nullptr);
  }

  status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                  const BMessage* settings) override {
    return encode_bitmap(*this, bitmap, destination, settings);
  }

  korvane::Status EncodeImage(const Image& image, BPositionIO* destination,
                              const korvane::WriteOptions& options) override;

 private:
  Status Read(BPositionIO* source, const korvane::ReadOptions& options, bool keepLayout,
              bool pixels, Image* out, korvane::ImageInfo* info);
};

Status corrupt(const char* what) { return Status(ErrorCode::kCorrupt, what); }

// Runs libjxl's event loop over a file held whole in memory. With pixels false it returns as soon
// as the header is known, and out may then be null. With pixels true, image and meta are filled by
// the events as they come and moved to *out at the very end, so a failed read leaves *out
// untouched.
Status JXLTranslator::Read(BPositionIO* source, const korvane::ReadOptions& options,
                           bool keepLayout, bool pixels, Image* out, korvane::ImageInfo* info) {
  if (source == nullptr) return Status(ErrorCode::kInvalidArgument, "no source");
  // The decoder keeps a pointer into this buffer instead of a copy. It has to outlive the decoding
  // loop and must not be resized after JxlDecoderSetInput.
  std::vector<uint8_t> file;
  Status status = read_stream(source, kMaxFileSize, &file);
  if (!status.ok()) return status;
  if (!is_jxl(file.data(), file.size()))
    return Status(ErrorCode::kUnknownFormat, "not a JPEG XL image");

  std::unique_ptr<JxlDecoder, DecoderFree> decoder(JxlDecoderCreate(nullptr));
  Runner runner(JxlResizableParallelRunnerCreate(nullptr));
  if (!decoder || !runner) return Status(ErrorCode::kNoMemory, "out of memory");
  JxlDecoder* dec = decoder.get();
  // A probe stops at the header, before any profile or box is wanted, so metadata is tied to
  // pixels.
  const bool metadata = pixels && options.metadata;
  int events = JXL_DEC_BASIC_INFO;
  if (pixels) events |= JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE;
  if (metadata) events |= JXL_DEC_BOX;
  // These settings have to be in place before the first JxlDecoderProcessInput. Unpremultiplying
  // gives straight alpha even for files stored premultiplied, and decompressing boxes lets
  // Brotli-packed Exif and XMP arrive as plain bytes.
  if (JxlDecoderSubscribeEvents(dec, events) != JXL_DEC_SUCCESS ||
      JxlDecoderSetParallelRunner(dec, JxlResizableParallelRunner, runner.get()) !=
          JXL_DEC_SUCCESS ||
      JxlDecoderSetUnpremultiplyAlpha(dec, JXL_TRUE) != JXL_DEC_SUCCESS ||
      (metadata && JxlDecoderSetDecompressBoxes(dec, JXL_TRUE) != JXL_DEC_SUCCESS) ||
      JxlDecoderSetInput(dec, file.data(), file.size()) != JXL_DEC_SUCCESS)
    return Status(ErrorCode::kNoMemory, "the decoder could not be set up");
  // Tells the decoder that no more input will follow, so it can tell a finished file from a cut
  // one. A request for more input in the loop therefore means truncation.
  JxlDecoderCloseInput(dec);

  JxlBasicInfo basic;
  std::memset(&basic, 0, sizeof basic);
  // The channel count and sample type are filled in from the header event. The last 0 asks for
  // rows without padding, the layout the size check below compares with.
  JxlPixelFormat format = {0, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  Image image;
  korvane::Metadata meta;
  Box box;
  bool haveImage = false;
  // Ends the box being received, if there is one: takes the buffer back and trims it to what was
  // written. With 65536 bytes and 60000 unused, 5536 are kept. Clearing target makes a second call
  // harmless.
  auto finish_box = [&] {
    if (box.target == nullptr) return;
    const size_t unused = JxlDecoderReleaseBoxBuffer(dec);
    box.data.resize(box.data.size() - std::min(unused, box.data.size()));
    if (box.target->empty()) *box.target = std::move(box.data);
    box.target = nullptr;
    box.data.clear();
  };

  for (;;) {
    const JxlDecoderStatus event = JxlDecoderProcessInput(dec);
    if (event == JXL_DEC_ERROR) return corrupt("corrupt JPEG XL data");
    if (event == JXL_DEC_NEED_MORE_INPUT) {
      // Cut after the image: what follows (metadata boxes) is lost only.
      if (haveImage) break;
      return Status(ErrorCode::kTruncated, "the file is truncated");
    }
    if (event == JXL_DEC_SUCCESS) break;

    if (event == JXL_DEC_BASIC_INFO) {
      if (JxlDecoderGetBasicInfo(dec, &basic) != JXL_DEC_SUCCESS)
        return corrupt("unreadable header");
      // The decoder turns the image upright: orientations 5..8 swap the sides.
      uint64_t width = basic.xsize, height = basic.ysize;
      // The header holds the sides as stored. A 4000 x 3000 image with orientation 6 is decoded as
      // 3000 x 4000, so the swap has to come before the size check, the info and the allocation.
      if (basic.orientation >= JXL_ORIENT_TRANSPOSE) std::swap(width, height);
      status = check_image_size(width, height, options.maxPixels);
      if (!status.ok()) return status;
      if (basic.num_color_channels != 1 && basic.num_color_channels != 3)
        return corrupt("unexpected number of colour channels");
      if (basic.num_color_channels + basic.num_extra_channels > kMaxChannels)
        return Status(ErrorCode::kUnsupported, "too many extra channels");
      const bool alpha = basic.alpha_bits > 0;
      const bool grey = basic.num_color_channels == 1;
      // A 10-bit or floating-point file becomes 16 bits a sample when the layout is kept;
      // otherwise the output is 8 bits whatever the file holds.
      const bool deep =
          keepLayout && (basic.bits_per_sample > 8 || basic.exponent_bits_per_sample > 0);
      // With the layout kept: grey 1, grey and alpha 2, RGB 3, RGBA 4. Without it grey counts as
      // RGB, leaving 3 or 4. Extra channels other than alpha get no place in the output.
      const int channels = keepLayout ? (grey ? 1 : 3) + (alpha ? 1 : 0) : (alpha ? 4 : 3);
      if (info != nullptr) {
        info->format = kJXLDescription.formatName;
        info->width = uint32_t(width);
        info->height = uint32_t(height);
        info->channels = channels;
        info->bitDepth = deep ? 16 : 8;
        info->animated = basic.have_animation != 0;
      }
      if (!pixels) return Status::Ok();
      // The thread count waits for the header because the suggestion depends on the image's size.
      JxlResizableParallelRunnerSetThreads(
          runner.get(), JxlResizableParallelRunnerSuggestThreads(basic.xsize, basic.ysize));
      auto made = Image::Create(uint32_t(width), uint32_t(height), channels, deep ? 16 : 8);
      if (!made.ok()) return made.status();
      image = std::move(made).value();
      // Must agree with the Image just created, since the decoder writes into its memory by this
      // description.
      format.num_channels = uint32_t(channels);
      format.data_type = deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8;
    } else if (event == JXL_DEC_COLOR_ENCODING) {
      if (!metadata) continue;
      // Plain sRGB needs no profile; anything else keeps the one of the
      // decoded samples.
      JxlColorEncoding encoding;
      // Grey has no primaries, so they are compared for colour images only. If the encoding cannot
      // be expressed as enumerated values, the first call fails and the image counts as not sRGB,
      // which leads to the ICC path.
      const bool srgb =
          JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                             &encoding) == JXL_DEC_SUCCESS &&
          encoding.color_space != JXL_COLOR_SPACE_UNKNOWN &&
          encoding.white_point == JXL_WHITE_POINT_D65 &&
          (encoding.color_space == JXL_COLOR_SPACE_GRAY ||
           encoding.primaries == JXL_PRIMARIES_SRGB) &&
          encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
      // Stays 0 when no profile can be had. A missing or oversized profile leaves icc empty and
      // does not stop the decode.
      size_t size = 0;
      if (!srgb &&
          JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
              JXL_DEC_SUCCESS &&
          size > 0 && size <= kMaxBoxSize) {
        meta.icc.resize(size);
        if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                           meta.icc.data(), size) != JXL_DEC_SUCCESS)
          meta.icc.clear();
      }
    } else if (event == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
      // The decoder's own figure must equal the allocation before it gets the pointer. A 100 x 50
      // RGB image at 16 bits needs 100 * 50 * 3 * 2 = 30000 bytes on both sides.
      size_t size = 0;
      if (JxlDecoderImageOutBufferSize(dec, &format, &size) != JXL_DEC_SUCCESS ||
          size != image.sizeBytes())
        return corrupt("the image is not of the size announced");
      if (JxlDecoderSetImageOutBuffer(dec, &format, image.data(), size) != JXL_DEC_SUCCESS)
        return corrupt("the image could not be decoded");
    } else if (event == JXL_DEC_FULL_IMAGE) {
      // From here on a cut file is accepted. A still image read with metadata stays in the loop,
      // because boxes may follow the codestream.
      haveImage = true;
      // Later frames of an animation are not read; metadata boxes after
      // them are given up with them.
      if (!metadata || basic.have_animation) break;
    } else if (event == JXL_DEC_BOX) {
      // The start of a box is also the sign that the one before it has ended, so that one is
      // closed before box is reused.
      finish_box();
      JxlBoxType type;
      // JXL_TRUE asks for the type inside a compressed box, so a packed Exif box is matched by its
      // real name and not by that of its wrapper.
      if (JxlDecoderGetBoxType(dec, type, JXL_TRUE) != JXL_DEC_SUCCESS) continue;
      std::vector<uint8_t>* target = nullptr;
      if (std::memcmp(type, "Exif", 4) == 0) target = &meta.exif;
      if (std::memcmp(type, "xml ", 4) == 0) target = &meta.xmp;
      // The first box of a kind wins. Without a buffer set, the decoder passes over the contents
      // of the box.
      if (target == nullptr || !target->empty()) continue;
      box.target = target;
      // A starting size, as the final one is not known here; the branch below doubles it whenever
      // the decoder runs out of room.
      box.data.resize(64 * 1024);
      JxlDecoderSetBoxBuffer(dec, box.data.data(), box.data.size());
    } else if (event == JXL_DEC_BOX_NEED_MORE_OUTPUT) {
      if (box.target == nullptr) continue;
      // The buffer has to be taken back before the resize, which may move the storage the decoder
      // is writing to.
      const size_t unused = JxlDecoderReleaseBoxBuffer(dec);
      const size_t used = box.data.size() - unused;
      // Tests the size after doubling, so the buffer itself never exceeds kMaxBoxSize.
      if (box.data.size() * 2 > kMaxBoxSize) {
        // Too large to keep: the rest is skipped, and said.
        meta.warnings.push_back(std::string("metadata left out: its ") +
                                (box.target == &meta.exif ? "Exif" : "xml") +
                                " box holds more than " + std::to_string(kMaxBoxSize >> 20) +
                                " MB, the most a metadata block may hold");
        // With no target and no new buffer the rest of this box is dropped. The metadata field
        // stays empty, so a later box of the same kind may still fill it.
        box.target = nullptr;
        box.data.clear();
        continue;
      }
      box.data.resize(box.data.size() * 2);
      // Continues where the decoder stopped: a full 65536-byte buffer grows to 131072, and the
      // decoder is given the second half.
      JxlDecoderSetBoxBuffer(dec, box.data.data() + used, box.data.size() - used);
    }
  }
  // The last box has no box event after it to close it, so it is closed here, whichever way the
  // loop ended.
  finish_box();
  if (!haveImage) return Status(ErrorCode::kTruncated, "the file holds no complete image");

  if (metadata) {
    // The Exif box starts with the offset of the TIFF header after it.
    if (meta.exif.size() >= 4) {
      // The offset counts from the end of its own 4 bytes. In a 100-byte box, offset 0 leaves 96
      // bytes of TIFF data and offset 96 leaves none; 97 points outside, and the EXIF is dropped.
      // Having at least 4 bytes keeps the subtraction from wrapping.
      const uint64_t offset = be32(meta.exif.data());
      if (offset <= meta.exif.size() - 4)
        meta.exif = exif_tiff_part(meta.exif.data() + 4 + offset, meta.exif.size() - 4 - offset);
      else
        meta.exif.clear();
    } else {
      meta.exif.clear();
    }
    // Has to follow the step above, which strips the offset so that exif starts at the TIFF
    // header.
    if (set_exif_orientation(&meta.exif, 1)) meta.orientation = 1;
    image.metadata = std::move(meta);
  }
  *out = std::move(image);
  return Status::Ok();
}

// Follows the order libjxl asks for: runner, basic info, extra channel, colour, frame settings,
// boxes and frame, then closing the input and draining the output. Nothing reaches destination
// before the final loop, so a setup failure leaves it unwritten.
korvane::Status JXLTranslator::EncodeImage(const Image& image, BPositionIO* destination,
                                           const korvane::WriteOptions& options) {
  if (image.empty() || destination == nullptr)
    return Status(ErrorCode::kInvalidArgument, "nothing to encode");
  // Negative means not set and gives the default; 0 is a real quality and is kept; 250 becomes
  // 100, which then selects lossless.
  const int quality = options.quality < 0     ? kDefaultQuality
                      : options.quality > 100 ? 100
                                              : options.quality;
  const bool lossless = options.lossless || quality == 100;
  const bool deep = image.bitDepth() == 16;
  const bool alpha = image.hasAlpha();
  const bool grey = image.isGrey();

  std::unique_ptr<JxlEncoder, EncoderFree> encoder(JxlEncoderCreate(nullptr));
  Runner runner(JxlResizableParallelRunnerCreate(nullptr));
  if (!encoder || !runner) return Status(ErrorCode::kNoMemory, "out of memory");
  JxlEncoder* enc = encoder.get();
  JxlResizableParallelRunnerSetThreads(
      runner.get(), JxlResizableParallelRunnerSuggestThreads(image.width(), image.height()));
  // Reads the encoder's last error, so it is to be called right after the call that failed. Errors
  // other than lack of memory or support are reported as an invalid argument.
  auto failed = [&](const char* what) {
    const JxlEncoderError error = JxlEncoderGetError(enc);
    const ErrorCode code = error == JXL_ENC_ERR_OOM             ? ErrorCode::kNoMemory
                           : error == JXL_ENC_ERR_NOT_SUPPORTED ? ErrorCode::kUnsupported
                                                                : ErrorCode::kInvalidArgument;
    return Status(code, what);
  };
  if (JxlEncoderSetParallelRunner(enc, JxlResizableParallelRunner, runner.get()) != JXL_ENC_SUCCESS)
    return failed("the encoder could not be set up");

  // A copy, because the orientation and the XMP are rewritten below while the caller's image is
  // const.
  korvane::Metadata meta;
  if (options.metadata) meta = image.metadata;
  // The explicit field comes first and the EXIF tag is asked only when that is 0. A value outside
  // 1..8 has no meaning as an orientation and counts as upright.
  int orientation = meta.orientation;
  if (orientation == 0) orientation = exif_orientation(meta.exif);
  if (orientation < 1 || orientation > 8) orientation = 1;
  // The rotation now lives in the codestream. A tag still saying 6 could make a reader that
  // honours both turn the image twice.
  set_exif_orientation(&meta.exif, 1);
  // The codestream turns the image: the XMP packet says 1 as the EXIF does.
  meta.orientation = 1;
  meta.xmp = korvane::detail::updated_xmp(meta, image.width(), image.height());

  JxlBasicInfo basic;
  JxlEncoderInitBasicInfo(&basic);
  // The sides as stored, before orientation is applied; they match the rows handed over below, so
  // they are not swapped for orientations 5..8.
  basic.xsize = image.width();
  basic.ysize = image.height();
  basic.bits_per_sample = deep ? 16 : 8;
  basic.num_color_channels = grey ? 1 : 3;
  basic.num_extra_channels = alpha ? 1 : 0;
  basic.alpha_bits = alpha ? basic.bits_per_sample : 0;
  // Lossless coding requires the original colour space. Lossy coding lets libjxl convert to its
  // own internal one.
  basic.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  basic.orientation = JxlOrientation(orientation);
  const bool boxes = !meta.exif.empty() || !meta.xmp.empty();
  // Box mode has to be switched on before boxes are added, and is asked for only when there is
  // EXIF or XMP to write.
  if (boxes && JxlEncoderUseBoxes(enc) != JXL_ENC_SUCCESS) return failed("no metadata boxes");
  if (JxlEncoderSetBasicInfo(enc, &basic) != JXL_ENC_SUCCESS)
    return failed("the image cannot be written as JPEG XL");
  // Alpha is extra channel 0 to libjxl, and its depth follows that of the colour samples.
  if (alpha) {
    JxlExtraChannelInfo extra;
    JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_ALPHA, &extra);
    extra.bits_per_sample = basic.bits_per_sample;
    if (JxlEncoderSetExtraChannelInfo(enc, 0, &extra) != JXL_ENC_SUCCESS)
      return failed("alpha cannot be written");
  }
  // A refused ICC profile is not an error: the flag stays false and the sRGB encoding is set
  // instead, as the encoder needs some colour encoding before the frame.
  bool profiled = false;
  if (!meta.icc.empty())
    profiled = JxlEncoderSetICCProfile(enc, meta.icc.data(), meta.icc.size()) == JXL_ENC_SUCCESS;
  if (!profiled) {
    // No profile, or one libjxl refuses: the samples are taken as sRGB.
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, grey ? JXL_TRUE : JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc, &srgb) != JXL_ENC_SUCCESS)
      return failed("the colour space cannot be written");
  }

  // The settings belong to the encoder and are freed with it, so they need no deleter here.
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (settings == nullptr) return Status(ErrorCode::kNoMemory, "out of memory");
  if (lossless) {
    if (JxlEncoderSetFrameLossless(settings, JXL_TRUE) != JXL_ENC_SUCCESS)
      return failed("no lossless mode");
  } else if (JxlEncoderSetFrameDistance(settings, distance_for(quality)) != JXL_ENC_SUCCESS) {
    return failed("bad quality");
  }
  if (boxes) {
    if (!meta.exif.empty()) {
      // Four zero bytes are the offset field that Read strips again: 0 means the TIFF data begins
      // right behind it.
      std::vector<uint8_t> exif(4, 0);  // the TIFF header follows at once
      exif.insert(exif.end(), meta.exif.begin(), meta.exif.end());
      if (JxlEncoderAddBox(enc, "Exif", exif.data(), exif.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
        return failed("the EXIF data could not be kept");
    }
    if (!meta.xmp.empty() && JxlEncoderAddBox(enc, "xml ", meta.xmp.data(), meta.xmp.size(),
                                              JXL_FALSE) != JXL_ENC_SUCCESS)
      return failed("the XMP data could not be kept");
    JxlEncoderCloseBoxes(enc);
  }
  // Describes the samples as Image holds them: interleaved, in native byte order and without row
  // padding.
  const JxlPixelFormat format = {uint32_t(image.channels()),
                                 deep ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  if (JxlEncoderAddImageFrame(settings, &format, image.data(), image.sizeBytes()) !=
      JXL_ENC_SUCCESS)
    return failed("the image could not be encoded");
  // Marks the frame as the last. It must come before the output is drained, or the encoder could
  // not finish the file.
  JxlEncoderCloseInput(enc);

  // One 64 KiB buffer is reused for all output, so the finished file is not gathered in memory
  // here.
  std::vector<uint8_t> buffer(size_t(1) << 16);
  for (;;) {
    uint8_t* next = buffer.data();
    size_t avail = buffer.size();
    const JxlEncoderStatus result = JxlEncoderProcessOutput(enc, &next, &avail);
    const size_t produced = buffer.size() - avail;
    // Written before the result is looked at, because the final bytes can arrive together with
    // JXL_ENC_SUCCESS. A write error ends the encode with what was already written left in
    // destination.
    if (produced > 0) {
      const status_t written = destination->WriteExactly(buffer.data(), produced);
      if (written != B_OK) return Status(ErrorCode::kIO, status_text(written));
    }
    if (result == JXL_ENC_SUCCESS) return Status::Ok();
    if (result != JXL_ENC_NEED_MORE_OUTPUT) return failed("encoding failed");
  }
}

}  // namespace

BTranslator* make_jxl_translator() { return new JXLTranslator; }

}  // namespace korvane_internal
