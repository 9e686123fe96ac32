/*
 * Reads and writes HEIF and AVIF images through libheif, with the flavour given at construction
 * selecting the brand accepted on reading and the compression used on writing. Probe, DecodeImage
 * and Decode all go through Read, which loads the stream into memory, checks its brand and
 * announced sizes, opens it with libheif and then either reports the image's properties or decodes
 * its pixels and metadata. EncodeImage goes the other way: it converts the pixels, fills a libheif
 * picture, encodes it, attaches EXIF and XMP to the result and only then writes to the
 * destination. Errors from libheif become Status values through one mapping, and its objects are
 * held by owning pointers, so an early return releases them.
 */
#include "HEIFCodec.h"

#include <korvane/platform/Message.h>

#include <libheif/heif.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HEIFStructure.h"
#include "codec_support.h"
#include "io/metadata.h"

namespace korvane_internal {

using korvane::ErrorCode;
using korvane::Image;
using korvane::Status;

namespace {

// Largest file read into memory: far more than any photograph of the
// pixel limit needs, and a bound on what a hostile stream can make us hold.
constexpr uint64_t kMaxFileSize = uint64_t(1) << 30;
// libheif's own bound on a side, checked while it parses (grids and tiles
// included) and before it allocates; the pixel limit is checked on top.
constexpr int kMaxSide = 32768;
// Used when the write options carry a negative quality.
constexpr int kDefaultQuality = 90;

// Each high byte is widened to uint32_t before its shift; as a plain int, a byte of 0x80 or more
// shifted by 24 would reach the sign bit.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Compares exactly four bytes with no terminator, so p must have four readable bytes. It serves
// box types as well as brands.
bool is_brand(const uint8_t* p, const char* brand) { return std::memcmp(p, brand, 4) == 0; }

// Turns a libheif result into a Status whose message is `what`, followed by libheif's own text
// when there is some. The code starts as kCorrupt, which is what an error code not listed in the
// switch keeps.
Status heif_status(const heif_error& error, const char* what) {
  if (error.code == heif_error_Ok) return Status::Ok();
  ErrorCode code = ErrorCode::kCorrupt;
  switch (error.code) {
    case heif_error_Input_does_not_exist:
      code = ErrorCode::kIO;
      break;
    case heif_error_Invalid_input:
    // Decoder failures are treated like invalid input: data that ends early is kTruncated,
    // anything else kCorrupt.
    case heif_error_Decoder_plugin_error:
      code =
          error.subcode == heif_suberror_End_of_data ? ErrorCode::kTruncated : ErrorCode::kCorrupt;
      break;
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
    case heif_error_Encoder_plugin_error:
    case heif_error_Plugin_loading_error:
      code = ErrorCode::kUnsupported;
      break;
    case heif_error_Usage_error:
      code = ErrorCode::kInvalidArgument;
      break;
    case heif_error_Memory_allocation_error:
      code = ErrorCode::kNoMemory;
      break;
    // write_to_stream reports a failed write with this code, so it comes out as an I/O error.
    case heif_error_Encoding_error:
      code = ErrorCode::kIO;
      break;
    default:
      break;
  }
  // Comes after the switch because the subcode outranks the main code: an exceeded limit is
  // reported as kTooLarge whichever error libheif files it under.
  if (error.subcode == heif_suberror_Security_limit_exceeded) code = ErrorCode::kTooLarge;
  std::string message = what;
  if (error.message != nullptr && *error.message != '\0')
    message += std::string(": ") + error.message;
  return Status(code, message);
}

// Owners of libheif's objects.
struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleFree {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageFree {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderFree {
  void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct DecodingOptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct EncodingOptionsFree {
  void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleFree>;
using HeifImage = std::unique_ptr<heif_image, ImageFree>;

// Gives a null Context when allocation fails, which callers must check. The side limit has to be
// set before a file is read into the context, since libheif applies it while parsing.
Context new_context() {
  Context context(heif_context_alloc());
  if (context) heif_context_set_maximum_image_size_limit(context.get(), kMaxSide);
  return context;
}

// The boxes of an ISO media file between begin and end: calls visit(type,
// payload, payload size) for each until it returns true; false when none did
// or the boxes run past end.
template <class Visit>
bool find_box(const uint8_t* begin, const uint8_t* end, Visit visit) {
  const uint8_t* at = begin;
  // Fewer than eight bytes cannot hold a box header, so a short tail ends the walk without a
  // match.
  while (end - at >= 8) {
    uint64_t size = be32(at);
    size_t header = 8;
    // A size of 1 means that the real size is a 64-bit number after the type, which makes the
    // header 16 bytes long.
    if (size == 1) {
      if (end - at < 16) return false;
      size = uint64_t(be32(at + 8)) << 32 | be32(at + 12);
      header = 16;
    } else if (size == 0) {
      // A size of 0 means that the box runs to the end of the enclosing range.
      size = uint64_t(end - at);
    }
    // Comparing with the bytes left, rather than computing at + size, avoids forming a pointer
    // past the end. A size below the header would make the payload size wrap around; refusing it
    // also means that each step moves on by at least 8 bytes, so the loop ends.
    if (size < header || size > uint64_t(end - at)) return false;
    if (visit(at + 4, at + header, size_t(size - header))) return true;
    at += size;
  }
  return false;
}

// Whether the file rotates or mirrors an image by its own properties
// ('irot', 'imir' in meta/iprp/ipco), which libheif applies when decoding.
bool has_transform_properties(const uint8_t* file, size_t size) {
  // Builds a visitor for find_box that enters boxes of the wanted type and runs `inner` on their
  // payload. It returns what `inner` found, so a matching box without the property does not stop
  // the search among its siblings.
  auto child = [](const char* wanted, auto inner) {
    return [wanted, inner](const uint8_t* type, const uint8_t* payload, size_t n) {
      return is_brand(type, wanted) && inner(payload, payload + n);
    };
  };
  auto properties = [](const uint8_t* b, const uint8_t* e) {
    return find_box(b, e, [](const uint8_t* type, const uint8_t*, size_t) {
      return is_brand(type, "irot") || is_brand(type, "imir");
    });
  };
  auto iprp = [&](const uint8_t* b, const uint8_t* e) {
    return find_box(b, e, child("ipco", properties));
  };
  auto meta = [&](const uint8_t* b, const uint8_t* e) {
    // A full box: version and flags before the children.
    return e - b >= 4 && find_box(b + 4, e, child("iprp", iprp));
  };
  // The search descends from the top level through meta, iprp and ipco, each level handing its
  // payload range to the next. A malformed box at one level counts as no match there.
  return find_box(file, file + size, child("meta", meta));
}

// The block's size is rounded up to whole megabytes, so one just over the limit does not read as
// equal to it: 1048577 bytes give (1048577 + 1048575) >> 20 = 2.
std::string too_large(const char* block, size_t size) {
  return std::string("metadata left out: its ") + block + " holds " +
         std::to_string((size + (1 << 20) - 1) >> 20) + " MB, more than the " +
         std::to_string(korvane::kMaxMetadataBlock >> 20) + " MB a metadata block may hold";
}

// Fills metadata from the image's EXIF, XMP and ICC blocks. It has no failure result: a block that
// is oversized, malformed or unreadable is left out and the picture is still delivered, with a
// warning in the oversized case. `transformed` says whether the file has rotation or mirror
// properties, which decides how the EXIF orientation is treated.
void read_metadata(const heif_image_handle* handle, bool transformed, korvane::Metadata* metadata) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
  if (count > 0) {
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    const int n =
        heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), count);
    // Goes by the number of IDs actually filled in, not by the count asked for.
    for (int i = 0; i < n; i++) {
      const char* type = heif_image_handle_get_metadata_type(handle, ids[i]);
      const char* content = heif_image_handle_get_metadata_content_type(handle, ids[i]);
      const bool exif = type != nullptr && std::strcmp(type, "Exif") == 0;
      const bool xmp = type != nullptr && std::strcmp(type, "mime") == 0 && content != nullptr &&
                       std::strcmp(content, "application/rdf+xml") == 0;
      if (!exif && !xmp) continue;
      // The first usable block of each kind wins; later ones are ignored.
      if ((exif && !metadata->exif.empty()) || (xmp && !metadata->xmp.empty())) continue;
      const size_t size = heif_image_handle_get_metadata_size(handle, ids[i]);
      if (size == 0) continue;
      // Checked before the buffer is allocated, because the size comes from the file.
      if (size > korvane::kMaxMetadataBlock) {
        metadata->warnings.push_back(too_large(xmp ? "XMP packet" : "EXIF block", size));
        continue;
      }
      std::vector<uint8_t> data(size);
      if (heif_image_handle_get_metadata(handle, ids[i], data.data()).code != heif_error_Ok)
        continue;
      if (xmp) {
        metadata->xmp = std::move(data);
        continue;
      }
      // The block starts with the offset of the TIFF header after it.
      if (size < 4) continue;
      const uint64_t offset = be32(data.data());
      // The subtraction cannot wrap, as size is at least 4 here. In a block of 20 bytes with
      // offset 6, the copy starts at byte 4 + 6 = 10 and keeps 10 bytes; an offset of 17 exceeds
      // 16 and the block is dropped.
      if (offset > size - 4) continue;
      metadata->exif.assign(data.begin() + 4 + ptrdiff_t(offset), data.end());
      // Narrows the block to the part exif_tiff_part picks out, replacing the vector only when the
      // length differs.
      if (exif_tiff_part(metadata->exif.data(), metadata->exif.size()).size() !=
          metadata->exif.size())
        metadata->exif = exif_tiff_part(metadata->exif.data(), metadata->exif.size());
    }
  }
  // When the file turns the image by its own properties, libheif has done
  // so and the pixels are upright whatever the EXIF tag says (it only
  // repeats the turn). Without them the EXIF tag holds, as for a JPEG.
  if (transformed) {
    if (set_exif_orientation(&metadata->exif, 1)) metadata->orientation = 1;
  } else {
    metadata->orientation = exif_orientation(metadata->exif);
  }

  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle);
  // Only these two types carry raw ICC data. For any other type the icc field is left alone.
  if (type == heif_color_profile_type_prof || type == heif_color_profile_type_rICC) {
    const size_t size = heif_image_handle_get_raw_color_profile_size(handle);
    if (size > korvane::kMaxMetadataBlock)
      metadata->warnings.push_back(too_large("colour profile", size));
    else if (size > 0) {
      std::vector<uint8_t> icc(size);
      if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
        metadata->icc = std::move(icc);
    }
  }
}

// Callback for heif_context_write; userdata is the destination stream EncodeImage passes there.
// The messages are string literals, so they stay valid after the callback returns.
heif_error write_to_stream(heif_context*, const void* data, size_t size, void* userdata) {
  BPositionIO* io = static_cast<BPositionIO*>(userdata);
  if (io->WriteExactly(data, size) != B_OK)
    return heif_error{heif_error_Encoding_error, heif_suberror_Cannot_write_output_data,
                      "the output could not be written"};
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

// Needs at least 16 bytes: size, type, major brand and minor version. On false, *flavour is not
// written.
bool heif_flavour_of(const uint8_t* head, size_t size, HeifFlavour* flavour) {
  if (size < 16 || !is_brand(head + 4, "ftyp")) return false;
  size_t boxSize = be32(head);
  if (boxSize < 16) return false;
  // The caller may pass only the start of the file, so a longer box is judged by the brands that
  // are present.
  if (boxSize > size) boxSize = size;
  // The major brand, then the compatible ones.
  bool hevc = false, av1 = false, mif1 = false;
  for (size_t at = 8; at + 4 <= boxSize; at += 4) {
    if (at == 12) continue;  // the minor version
    const uint8_t* b = head + at;
    if (is_brand(b, "heic") || is_brand(b, "heix") || is_brand(b, "heim") || is_brand(b, "heis") ||
        is_brand(b, "hevc") || is_brand(b, "hevx"))
      hevc = true;
    else if (is_brand(b, "avif") || is_brand(b, "avis"))
      av1 = true;
    else if (is_brand(b, "mif1") || is_brand(b, "msf1"))
      mif1 = true;
    // A general major brand such as mif1 does not stop the loop, so the compatible brands can
    // still settle the flavour: mif1 followed by avif gives kAV1.
    if (at == 8 && (hevc || av1)) break;  // the major brand decides
  }
  // Past the major brand both kinds may have been seen, and then HEVC wins. A file with only mif1
  // or msf1 is taken as HEVC too.
  if (av1 && !hevc) {
    *flavour = HeifFlavour::kAV1;
    return true;
  }
  if (hevc || mif1) {
    *flavour = HeifFlavour::kHEVC;
    return true;
  }
  return false;
}

HEIFCodec::HEIFCodec(const CodecDescription& description, HeifFlavour flavour)
    : ImageTranslator(description), fFlavour(flavour) {}

// The base class fills the description first, so that the fields set here replace its values. For
// AVIF depth16 is false because EncodeImage writes it with 8 bits, though DecodeImage can still
// return 16-bit samples from a deeper AVIF file.
void HEIFCodec::Describe(korvane::FormatInfo* info) const {
  ImageTranslator::Describe(info);
  const bool hevc = fFlavour == HeifFlavour::kHEVC;
  if (hevc)
    info->extensions = {"heic", "heif", "hif"};
  else
    info->extensions = {"avif"};
  info->depth16 = hevc;  // as 10 bits
  info->metadata = true;
}

bool HEIFCodec::Sniff(BPositionIO* source) {
  if (source == nullptr) return false;
  // Room for the 16 leading bytes and 60 compatible brands.
  uint8_t head[256];
  const ssize_t n = source->Read(head, sizeof head);
  HeifFlavour flavour;
  // n is tested first, since a negative error result would become a huge size_t in the next call.
  return n > 0 && heif_flavour_of(head, size_t(n), &flavour) && flavour == fFlavour;
}

// Common path of Probe, DecodeImage and Decode. `wide` allows 16-bit output for images deeper than
// 8 bits; without it they are reduced to 8. With `pixels` false it stops once info is filled and
// out may be null; with it true, out must be valid and is assigned only on success. info may be
// null in either case.
Status HEIFCodec::Read(BPositionIO* source, const korvane::ReadOptions& options, bool wide,
                       bool pixels, Image* out, korvane::ImageInfo* info) {
  if (source == nullptr) return Status(ErrorCode::kInvalidArgument, "no source");
  // libheif reads from this buffer without copying it, so it must outlive the context. Being
  // declared before the context, it is destroyed after it; keep that order, and do not resize the
  // buffer once the context has read it.
  std::vector<uint8_t> file;
  Status status = read_stream(source, kMaxFileSize, &file);
  if (!status.ok()) return status;
  HeifFlavour flavour;
  if (!heif_flavour_of(file.data(), file.size(), &flavour) || flavour != fFlavour)
    return Status(ErrorCode::kUnknownFormat, std::string("not a ") + Description().formatName);

  // Every size the file announces, before libheif or a decoder sizes a
  // buffer by any of them.
  status = check_heif_sizes(file.data(), file.size(), options.maxPixels);
  if (!status.ok()) return status;

  Context context = new_context();
  if (!context) return Status(ErrorCode::kNoMemory, "out of memory");
  status = heif_status(
      heif_context_read_from_memory_without_copy(context.get(), file.data(), file.size(), nullptr),
      "unreadable file");
  if (!status.ok()) return status;
  heif_image_handle* rawHandle = nullptr;
  status = heif_status(heif_context_get_primary_image_handle(context.get(), &rawHandle),
                       "no primary image");
  // Takes ownership before the status is looked at, so that whatever the call handed back is
  // released on the error path as well.
  Handle handle(rawHandle);
  if (!status.ok()) return status;

  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (width <= 0 || height <= 0) return Status(ErrorCode::kCorrupt, "the image has no pixels");
  // These are the sizes libheif reports after its transformations, so they are checked in their
  // own right even though the file's announced sizes have already passed.
  status = check_image_size(uint64_t(width), uint64_t(height), options.maxPixels);
  if (!status.ok()) return status;
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;
  const int bits = heif_image_handle_get_luma_bits_per_pixel(handle.get());
  // A 10-bit image gives 16-bit samples when `wide` is set and 8-bit ones otherwise. The flag then
  // fixes the reported depth, the chroma layout and the copy loop, which must agree.
  const bool deep = wide && bits > 8;
  if (info != nullptr) {
    info->format = Description().formatName;
    info->width = uint32_t(width);
    info->height = uint32_t(height);
    info->channels = alpha ? 4 : 3;
    info->bitDepth = deep ? 16 : 8;
    info->animated = false;
  }
  if (!pixels) return Status::Ok();

  std::unique_ptr<heif_decoding_options, DecodingOptionsFree> decoding(
      heif_decoding_options_alloc());
  if (!decoding) return Status(ErrorCode::kNoMemory, "out of memory");
  decoding->convert_hdr_to_8bit = deep ? 0 : 1;
  // The deep layouts hold each sample in two bytes, low byte first, which is how the widening loop
  // below puts them together.
  const heif_chroma chroma =
      deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* rawImage = nullptr;
  status = heif_status(
      heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, chroma, decoding.get()),
      "undecodable image");
  HeifImage decoded(rawImage);
  if (!status.ok()) return status;
  // Damage libheif worked around (it notes what it could not decode on the
  // image) fails the decode rather than giving a picture with made-up
  // parts. (Its strict mode would say the same as an error, but leaks the
  // picture on that path in libheif 1.15.)
  // (libheif 1.15 fills in every warning whatever room it is given: the
  // count first, then room for all.)
  const int warnings = heif_image_get_decoding_warnings(decoded.get(), 0, nullptr, 0);
  if (warnings > 0) {
    std::vector<heif_error> said(static_cast<size_t>(warnings));
    heif_image_get_decoding_warnings(decoded.get(), 0, said.data(), warnings);
    // The first warning names the failure. Should it carry an Ok code, the next line still fails
    // the decode.
    status = heif_status(said[0], "damaged image");
    return status.ok() ? Status(ErrorCode::kCorrupt, "damaged image") : status;
  }
  // The copy loops index the decoded plane with the handle's width and height, so a smaller
  // picture would be read past its end.
  if (heif_image_get_width(decoded.get(), heif_channel_interleaved) != width ||
      heif_image_get_height(decoded.get(), heif_channel_interleaved) != height)
    return Status(ErrorCode::kCorrupt, "the decoded image is not of the size announced");
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr) return Status(ErrorCode::kCorrupt, "undecodable image");
  const int channels = alpha ? 4 : 3;

  auto made = Image::Create(uint32_t(width), uint32_t(height), channels, deep ? 16 : 8);
  if (!made.ok()) return made.status();
  Image& image = made.value();
  if (deep) {
    // Samples of `range` bits widened to 16 by a shift, as libheif's own
    // heif-convert writes them to PNG, so that the same file gives the same
    // samples here and there.
    int range = heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved);
    // When libheif gives no usable range for the plane, the depth from the handle is used if it
    // lies between 9 and 16, otherwise 16, which means no shift.
    if (range <= 8 || range > 16) range = bits > 8 && bits <= 16 ? bits : 16;
    const int shift = 16 - range;
    const uint32_t top = (uint32_t(1) << range) - 1;
    for (int y = 0; y < height; y++) {
      const uint8_t* src = plane + size_t(y) * size_t(stride);
      uint16_t* dst = image.data16() + size_t(y) * size_t(width) * channels;
      for (size_t i = 0; i < size_t(width) * channels; i++) {
        uint32_t v = uint32_t(src[2 * i]) | uint32_t(src[2 * i + 1]) << 8;
        // Clamping keeps the shifted value within 16 bits. With range 10, top is 1023 and shift is
        // 6, so a stored 2000 becomes 1023 and then 65472, while 512 becomes 32768.
        if (v > top) v = top;
        dst[i] = uint16_t(v << shift);
      }
    }
  } else {
    // Rows are copied one at a time because libheif's stride may include padding that the Image's
    // rows do not share.
    for (int y = 0; y < height; y++)
      std::memcpy(image.row(uint32_t(y)), plane + size_t(y) * size_t(stride), image.rowBytes());
  }
  if (options.metadata)
    read_metadata(handle.get(), has_transform_properties(file.data(), file.size()),
                  &image.metadata);
  *out = std::move(image);
  return Status::Ok();
}

// Lifts the pixel limit, so the size of an image that DecodeImage would refuse under its caller's
// limit can still be reported; the bounds on a side still hold. `wide` is true so that the bit
// depth matches what DecodeImage would deliver.
korvane::Status HEIFCodec::Probe(BPositionIO* source, korvane::ImageInfo* info) {
  if (info == nullptr) return Status(ErrorCode::kInvalidArgument, "no info");
  korvane::ReadOptions options;
  options.maxPixels = UINT64_MAX;
  return Read(source, options, true, false, nullptr, info);
}

korvane::Status HEIFCodec::DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                                       Image* out) {
  if (out == nullptr) return Status(ErrorCode::kInvalidArgument, "no image");
  return Read(source, options, true, true, out, nullptr);
}

// Passes `wide` as false, so the image handed on for the bitmap has 8-bit samples. decode_bitmap
// supplies the read options and the image to fill.
status_t HEIFCodec::Decode(BPositionIO* source, BBitmap** out) {
  return decode_bitmap(source, out, [&](const korvane::ReadOptions& options, Image* image) {
    return Read(source, options, false, true, image, nullptr);
  });
}

status_t HEIFCodec::Encode(const BBitmap* bitmap, BPositionIO* destination,
                           const BMessage* settings) {
  return encode_bitmap(*this, bitmap, destination, settings);
}

// Encodes a converted copy and leaves the input as it was. Nothing is written to the destination
// until the final heif_context_write, so a failure before that leaves it untouched, while a
// failure during it may leave partial output.
korvane::Status HEIFCodec::EncodeImage(const Image& input, BPositionIO* destination,
                                       const korvane::WriteOptions& options) {
  if (input.empty() || destination == nullptr)
    return Status(ErrorCode::kInvalidArgument, "nothing to encode");
  if (input.width() > uint32_t(kMaxSide) || input.height() > uint32_t(kMaxSide))
    return Status(ErrorCode::kTooLarge, std::string("a ") + Description().formatName +
                                            " is at most " + std::to_string(kMaxSide) +
                                            " pixels a side");
  const bool alpha = input.hasAlpha();
  // libaom (3.6) aborts the process on 10-bit 4:2:0 input, so AVIF files
  // are written with 8 bits.
  const bool deep = input.bitDepth() == 16 && fFlavour == HeifFlavour::kHEVC;
  // Grey input becomes RGB here, as the layouts below have only three or four channels. `image`
  // refers into this result, which must therefore live until the end of the function.
  auto converted = convert_image(input, alpha ? 4 : 3, deep ? 16 : 8);
  if (!converted.ok()) return converted.status();
  const Image& image = converted.value();
  const int width = int(image.width()), height = int(image.height());

  Context context = new_context();
  if (!context) return Status(ErrorCode::kNoMemory, "out of memory");
  heif_encoder* rawEncoder = nullptr;
  const heif_compression_format format =
      fFlavour == HeifFlavour::kAV1 ? heif_compression_AV1 : heif_compression_HEVC;
  Status status = heif_status(
      heif_context_get_encoder_for_format(context.get(), format, &rawEncoder), "no encoder");
  std::unique_ptr<heif_encoder, EncoderFree> encoder(rawEncoder);
  if (!status.ok()) return status;
  // A negative quality selects the default and values above 100 are capped: -1 gives 90 and 150
  // gives 100.
  int quality = options.quality < 0     ? kDefaultQuality
                : options.quality > 100 ? 100
                                        : options.quality;
  status = heif_status(heif_encoder_set_lossy_quality(encoder.get(), quality), "bad quality");
  if (!status.ok()) return status;
  // An encoder that refuses lossless mode fails the write, rather than quietly producing a lossy
  // file.
  if (options.lossless) {
    status = heif_status(heif_encoder_set_lossless(encoder.get(), 1), "no lossless mode");
    if (!status.ok()) return status;
  }

  heif_image* rawImage = nullptr;
  const heif_chroma chroma =
      deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  status = heif_status(heif_image_create(width, height, heif_colorspace_RGB, chroma, &rawImage),
                       "out of memory");
  HeifImage picture(rawImage);
  if (!status.ok()) return status;
  status = heif_status(
      heif_image_add_plane(picture.get(), heif_channel_interleaved, width, height, deep ? 10 : 8),
      "out of memory");
  if (!status.ok()) return status;
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(picture.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr) return Status(ErrorCode::kNoMemory, "out of memory");
  // Samples in a row, which for 8-bit images is also the number of bytes to copy. Rows of data16()
  // follow one another without padding, while the destination goes by libheif's stride.
  const size_t samples = size_t(width) * image.channels();
  for (int y = 0; y < height; y++) {
    uint8_t* dst = plane + size_t(y) * size_t(stride);
    if (!deep) {
      std::memcpy(dst, image.row(uint32_t(y)), samples);
      continue;
    }
    const uint16_t* src = image.data16() + size_t(y) * samples;
    for (size_t i = 0; i < samples; i++) {
      // Scales 0..65535 to 0..1023 with rounding to nearest: 32768 gives 512 and 65535 gives 1023.
      // The largest intermediate value is 67075072, well within 32 bits.
      const uint32_t v = (uint32_t(src[i]) * 1023 + 32767) / 65535;
      dst[2 * i] = uint8_t(v);
      dst[2 * i + 1] = uint8_t(v >> 8);
    }
  }

  // A separate copy, because the orientation and XMP are rewritten below. With options.metadata
  // off, the image's own metadata is not carried over.
  korvane::Metadata metadata;
  if (options.metadata) metadata = image.metadata;
  if (!metadata.icc.empty()) {
    // The profile belongs to the picture, so it has to be set before the picture is encoded.
    status = heif_status(heif_image_set_raw_color_profile(picture.get(), "prof",
                                                          metadata.icc.data(), metadata.icc.size()),
                         "the colour profile could not be kept");
    if (!status.ok()) return status;
  }
  std::unique_ptr<heif_encoding_options, EncodingOptionsFree> encoding(
      heif_encoding_options_alloc());
  if (!encoding) return Status(ErrorCode::kNoMemory, "out of memory");
  encoding->save_alpha_channel = alpha ? 1 : 0;
  // The pixels are stored as they are, and the file's rotation boxes say
  // how to show them; the EXIF tag then says 1 so that nothing turns twice.
  int orientation = metadata.orientation;
  // An orientation of 0 is taken as not set, and the EXIF tag is asked instead. This must happen
  // before the tag is overwritten below.
  if (orientation == 0) orientation = exif_orientation(metadata.exif);
  // heif_orientation uses the same numbers 1 to 8 as EXIF, so the value converts directly.
  // Anything outside that range leaves the option at libheif's default.
  if (orientation >= 1 && orientation <= 8)
    encoding->image_orientation = heif_orientation(orientation);
  set_exif_orientation(&metadata.exif, 1);
  metadata.orientation = 1;
  // Made after the orientation is set to 1, so that the XMP is derived from the metadata as it
  // will be stored.
  metadata.xmp = korvane::detail::updated_xmp(metadata, image.width(), image.height());

  heif_image_handle* rawHandle = nullptr;
  // Adds the encoded image to the context and returns its handle. EXIF and XMP are attached
  // through that handle, so they can only follow this step.
  status = heif_status(heif_context_encode_image(context.get(), picture.get(), encoder.get(),
                                                 encoding.get(), &rawHandle),
                       "encoding failed");
  Handle handle(rawHandle);
  if (!status.ok()) return status;
  if (!metadata.exif.empty()) {
    // The bytes are passed without the leading offset that read_metadata strips; libheif adds that
    // itself.
    status =
        heif_status(heif_context_add_exif_metadata(context.get(), handle.get(),
                                                   metadata.exif.data(), int(metadata.exif.size())),
                    "the EXIF data could not be kept");
    if (!status.ok()) return status;
  }
  if (!metadata.xmp.empty()) {
    status =
        heif_status(heif_context_add_XMP_metadata(context.get(), handle.get(), metadata.xmp.data(),
                                                  int(metadata.xmp.size())),
                    "the XMP data could not be kept");
    if (!status.ok()) return status;
  }
  // libheif hands the finished file to write_to_stream, with the destination as its userdata. The
  // writer only has to last for this call.
  heif_writer writer;
  writer.writer_api_version = 1;
  writer.write = write_to_stream;
  return heif_status(heif_context_write(context.get(), &writer, destination), "writing failed");
}

}  // namespace korvane_internal
