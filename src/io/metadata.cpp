#include "io/metadata.h"

#include <webp/mux.h>
#include <exiv2/exiv2.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

namespace korvane {
namespace detail {

namespace {

// Exiv2's XMP toolkit is not thread-safe by itself; it takes this lock
// around every use once initialised with it.
std::mutex gXmpLock;

void xmp_lock(void* data, bool lock) {
  auto* m = static_cast<std::mutex*>(data);
  if (lock)
    m->lock();
  else
    m->unlock();
}

// Where Exiv2's warnings go while this thread reads a file's metadata;
// null the rest of the time, when they are dropped.
thread_local std::vector<std::string>* tWarnings = nullptr;

// Exiv2 says what it skips (a tag whose data runs past the file's end, a
// directory it cannot follow) only in its log; the library prints nothing,
// so the log is taken in here.
void on_exiv2_log(int level, const char* message) {
  if (tWarnings == nullptr || level < Exiv2::LogMsg::warn || message == nullptr) return;
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // A packet the XMP toolkit cannot parse is kept as it is all the same.
  if (text.empty() || text.compare(0, 17, "XMP Toolkit error") == 0 ||
      text.compare(0, 20, "Failed to decode XMP") == 0)
    return;
  for (const std::string& seen : *tWarnings)
    if (seen == text) return;
  tWarnings->push_back(std::move(text));
}

void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
    Exiv2::LogMsg::setHandler(on_exiv2_log);
    Exiv2::XmpParser::initialize(xmp_lock, &gXmpLock);
  });
}

// Reads n bytes at an offset of the file whose metadata is sized; false
// past its end.
using ReadAt = std::function<bool(uint64_t offset, void* to, size_t n)>;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string megabytes(uint64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// How many bytes a zlib stream inflates to, counted up to `limit` (more
// is given as limit + 1) without holding them.
uint64_t inflated_size(const uint8_t* data, size_t size, uint64_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return 0;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  std::vector<uint8_t> scratch(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    z.next_out = scratch.data();
    z.avail_out = uInt(scratch.size());
    const int r = inflate(&z, Z_NO_FLUSH);
    total += scratch.size() - z.avail_out;
    if (total > limit) {
      total = limit + 1;
      break;
    }
    if (r != Z_OK) break;  // the end, or damage: what came out counts
  }
  inflateEnd(&z);
  return total;
}

// The PNG text, eXIf and iCCP chunks, compressed ones as inflated.
std::string png_oversized(const ReadAt& read) {
  uint8_t head[8];
  for (uint64_t at = 8; read(at, head, 8);) {
    const uint32_t length = be32(head);
    const std::string type(reinterpret_cast<const char*>(head) + 4, 4);
    if (type == "IEND") break;
    const bool compressible = type == "zTXt" || type == "iTXt" || type == "iCCP";
    if (compressible || type == "tEXt" || type == "eXIf") {
      if (length > kMaxMetadataBlock) return "its " + type + " chunk holds " + megabytes(length);
      if (compressible) {
        std::vector<uint8_t> data(length);
        if (!read(at + 8, data.data(), length)) break;
        // The keyword, then (iTXt) a compression flag, the method, the
        // language and the translated keyword, or the method alone.
        const auto end = [&](size_t from) {
          while (from < data.size() && data[from] != 0) from++;
          return from + 1;
        };
        // Only the chunks Exiv2 inflates: profiles, XMP, and the raw
        // profiles ImageMagick writes as text (other text it steps over).
        const std::string keyword(data.begin(),
                                  data.begin() + long(std::min(end(0) - 1, data.size())));
        if (type != "iCCP" && keyword != "XML:com.adobe.xmp" &&
            keyword.compare(0, 16, "Raw profile type") != 0) {
          at += 12 + uint64_t(length);
          continue;
        }
        size_t start = end(0);
        bool compressed = type != "iTXt";
        if (!compressed && start + 2 <= data.size()) {
          compressed = data[start] == 1;
          start = end(end(start + 2));
        } else {
          start += 1;
        }
        if (compressed && start < data.size() &&
            inflated_size(data.data() + start, data.size() - start, kMaxMetadataBlock) >
                kMaxMetadataBlock)
          return "its " + type + " chunk inflates to more than " + megabytes(kMaxMetadataBlock);
      }
    }
    at += 12 + uint64_t(length);
  }
  return "";
}

// The tags of the TIFF's directories (each directory, its EXIF, GPS,
// interoperability and sub-image directories), by their data size.
std::string tiff_oversized(const ReadAt& read) {
  uint8_t h[8];
  if (!read(0, h, 8)) return "";
  const bool little = h[0] == 'I' && h[1] == 'I' && h[2] == 42 && h[3] == 0;
  if (!little && !(h[0] == 'M' && h[1] == 'M' && h[2] == 0 && h[3] == 42)) return "";
  const auto u16 = [little](const uint8_t* p) {
    return little ? uint32_t(p[0] | p[1] << 8) : uint32_t(p[0] << 8 | p[1]);
  };
  const auto u32 = [little](const uint8_t* p) {
    return little
               ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
               : be32(p);
  };
  static const uint8_t kTypeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  std::vector<uint64_t> todo = {u32(h + 4)};
  std::set<uint64_t> seen;
  while (!todo.empty() && seen.size() < 64) {
    const uint64_t at = todo.back();
    todo.pop_back();
    uint8_t c[2];
    if (at == 0 || !seen.insert(at).second || !read(at, c, 2)) continue;
    const uint32_t n = u16(c);
    std::vector<uint8_t> entries(size_t(n) * 12 + 4);
    if (!read(at + 2, entries.data(), entries.size())) continue;
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* e = entries.data() + size_t(i) * 12;
      const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
      const uint64_t bytes = uint64_t(count) * (type < sizeof kTypeBytes ? kTypeBytes[type] : 1);
      if (bytes > kMaxMetadataBlock) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%04x", unsigned(tag));
        return std::string("its TIFF tag ") + name + " holds " + megabytes(bytes);
      }
      if (tag == 0x8769 || tag == 0x8825 || tag == 0xa005 || (tag == 0x014a && count == 1))
        todo.push_back(u32(e + 8));
    }
    todo.push_back(u32(entries.data() + size_t(n) * 12));
  }
  return "";
}

// The WebP EXIF, XMP and ICCP chunks.
std::string webp_oversized(const ReadAt& read) {
  uint8_t head[8];
  for (uint64_t at = 12; read(at, head, 8);) {
    const uint32_t size = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 |
                          uint32_t(head[7]) << 24;
    const std::string type(reinterpret_cast<const char*>(head), 4);
    if ((type == "EXIF" || type == "XMP " || type == "ICCP") && size > kMaxMetadataBlock)
      return "its " + type.substr(0, type.find(' ')) + " chunk holds " + megabytes(size);
    at += 8 + uint64_t(size) + (size & 1);
  }
  return "";
}

// What of the file's metadata is over kMaxMetadataBlock, told by the
// file's signature; empty when nothing is (or the format has no blocks
// that can be: a JPEG segment holds at most 64 KB).
std::string oversized_metadata(const ReadAt& read) {
  uint8_t head[12];
  if (!read(0, head, sizeof head)) return "";
  if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0) return png_oversized(read);
  if (std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0)
    return webp_oversized(read);
  return tiff_oversized(read);
}

// Reads a file's metadata with read(), keeping what Exiv2 says it skipped,
// or why it could read none, as warnings of meta. A file with a block over
// kMaxMetadataBlock is not given to Exiv2 at all.
template <class Read>
void read_with_warnings(Metadata* meta, const ReadAt& readAt, Read read) {
  const std::string oversized = oversized_metadata(readAt);
  if (!oversized.empty()) {
    meta->warnings.push_back("metadata left out: " + oversized + ", more than the " +
                             megabytes(kMaxMetadataBlock) + " a metadata block may hold");
    return;
  }
  init_exiv2();
  std::vector<std::string> said;
  tWarnings = &said;
  try {
    read();
  } catch (const std::exception& e) {
    said.push_back(std::string("its metadata cannot be read (") + e.what() + ")");
  } catch (...) {
    said.push_back("its metadata cannot be read");
  }
  tWarnings = nullptr;
  for (std::string& w : said) meta->warnings.push_back("damaged metadata: " + w);
}

// 65535 bytes of segment, less its length field and the XMP namespace name.
constexpr size_t kMaxJpegXmp = 65502;

// IFD0 tags that describe how a TIFF stores its pixels, or that carry the
// other blocks (XMP, IPTC, Photoshop resources, the ICC profile) which are
// kept apart: none of them may travel with the EXIF of another file.
bool structural(const Exiv2::Exifdatum& d) {
  const std::string group = d.groupName();
  if (group.compare(0, 8, "SubImage") == 0) return true;
  if (group != "Image") return false;
  switch (d.tag()) {
    case 0x00fe:
    case 0x00ff:  // subfile types
    case 0x0100:
    case 0x0101:
    case 0x0102:
    case 0x0103:
    case 0x0106:
    case 0x0107:
    case 0x0108:
    case 0x0109:
    case 0x010a:
    case 0x0111:
    case 0x0115:
    case 0x0116:
    case 0x0117:
    case 0x0118:
    case 0x0119:
    case 0x011c:
    case 0x0122:
    case 0x0123:
    case 0x0124:
    case 0x0125:
    case 0x0129:
    case 0x012d:
    case 0x013d:
    case 0x0140:
    case 0x0141:
    case 0x0142:
    case 0x0143:
    case 0x0144:
    case 0x0145:
    case 0x014a:
    case 0x0152:
    case 0x0153:
    case 0x0154:
    case 0x0155:
    case 0x015b:
    case 0x0201:
    case 0x0202:
    case 0x0211:
    case 0x0212:
    case 0x02bc:
    case 0x83bb:
    case 0x8649:
    case 0x8773:
      return true;
    default:
      return false;
  }
}

double resolution_of(const Exiv2::ExifData& exif, const char* key) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  if (it == exif.end() || it->count() == 0) return 0;
  const Exiv2::Rational r = it->toRational(0);
  if (r.second == 0 || r.first <= 0) return 0;
  double v = double(r.first) / double(r.second);
  auto unit = exif.findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
  if (unit != exif.end() && unit->count() > 0 && unit->toLong(0) == 3) v *= 2.54;
  return v;
}

void fill_from(Exiv2::Image& image, Metadata* meta) {
  image.readMetadata();
  Exiv2::ExifData exif = image.exifData();
  // A TIFF keeps its XMP packet in a tag: taken as it is, byte for byte.
  std::string tiffPacket;
  auto xmpTag = exif.findKey(Exiv2::ExifKey("Exif.Image.XMLPacket"));
  if (xmpTag != exif.end() && xmpTag->size() > 0) {
    tiffPacket.resize(xmpTag->size());
    xmpTag->copy(reinterpret_cast<Exiv2::byte*>(&tiffPacket[0]), Exiv2::littleEndian);
  }
  if (meta->orientation == 0) {
    auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it != exif.end() && it->count() > 0) {
      const long o = it->toLong(0);
      if (o >= 1 && o <= 8) meta->orientation = int(o);
    }
  }
  if (meta->xDpi == 0 && meta->yDpi == 0) {
    meta->xDpi = resolution_of(exif, "Exif.Image.XResolution");
    meta->yDpi = resolution_of(exif, "Exif.Image.YResolution");
    if (meta->xDpi == 0 || meta->yDpi == 0) meta->xDpi = meta->yDpi = 0;
  }
  if (meta->exif.empty()) {
    for (auto it = exif.begin(); it != exif.end();) it = structural(*it) ? exif.erase(it) : ++it;
    if (!exif.empty()) {
      Exiv2::Blob blob;
      Exiv2::ExifParser::encode(
          blob, image.byteOrder() == Exiv2::bigEndian ? Exiv2::bigEndian : Exiv2::littleEndian,
          exif);
      meta->exif.assign(blob.begin(), blob.end());
    }
  }
  // The packet as the file holds it, not Exiv2's re-serialisation.
  image.writeXmpFromPacket(true);
  const std::string& packet = tiffPacket.empty() ? image.xmpPacket() : tiffPacket;
  if (meta->xmp.empty() && !packet.empty()) meta->xmp.assign(packet.begin(), packet.end());
  if (meta->iptc.empty() && !image.iptcData().empty()) {
    const Exiv2::DataBuf iptc = Exiv2::IptcParser::encode(image.iptcData());
    if (iptc.size_ > 0) meta->iptc.assign(iptc.pData_, iptc.pData_ + iptc.size_);
  }
  if (meta->icc.empty() && image.iccProfileDefined()) {
    const Exiv2::DataBuf* icc = image.iccProfile();
    if (icc != nullptr && icc->size_ > 0) meta->icc.assign(icc->pData_, icc->pData_ + icc->size_);
  }
}

void set_rational(Exiv2::ExifData& exif, const char* key, double v) {
  Exiv2::URationalValue value;
  if (v == std::floor(v) && v < 4e9)
    value.value_.push_back({uint32_t(v), 1});
  else
    value.value_.push_back({uint32_t(std::lround(v * 1000)), 1000});
  exif[key].setValue(&value);
}

// The EXIF to write: the source's, less what describes another file's
// storage, with orientation, size and resolution as the pixels now are,
// merged over what the encoder itself put into the file.
void update_exif(const Metadata& meta, uint32_t width, uint32_t height, Exiv2::ExifData* exif) {
  if (!meta.exif.empty()) {
    Exiv2::ExifData source;
    try {
      Exiv2::ExifParser::decode(source, meta.exif.data(), uint32_t(meta.exif.size()));
    } catch (const std::exception&) {
      source.clear();  // a damaged block: what the image itself says still goes
    }
    for (const Exiv2::Exifdatum& d : source)
      if (!structural(d)) (*exif)[d.key()].setValue(&d.value());
  }
  if (meta.orientation >= 1 && meta.orientation <= 8)
    (*exif)["Exif.Image.Orientation"] = uint16_t(meta.orientation);
  if (exif->empty()) return;
  const std::pair<const char*, uint32_t> sizes[] = {{"Exif.Photo.PixelXDimension", width},
                                                    {"Exif.Photo.PixelYDimension", height}};
  for (const auto& size : sizes) {
    auto it = exif->findKey(Exiv2::ExifKey(size.first));
    if (it == exif->end()) continue;
    const uint32_t v = size.second;
    if (it->typeId() == Exiv2::unsignedShort && v <= 65535)
      *it = uint16_t(v);
    else
      *it = v;
  }
  if (meta.xDpi > 0 && meta.yDpi > 0) {
    const double x = resolution_of(*exif, "Exif.Image.XResolution");
    const double y = resolution_of(*exif, "Exif.Image.YResolution");
    if (std::fabs(x - meta.xDpi) > 1e-6 * meta.xDpi ||
        std::fabs(y - meta.yDpi) > 1e-6 * meta.yDpi) {
      auto unit = exif->findKey(Exiv2::ExifKey("Exif.Image.ResolutionUnit"));
      const bool cm = unit != exif->end() && unit->count() > 0 && unit->toLong(0) == 3;
      set_rational(*exif, "Exif.Image.XResolution", cm ? meta.xDpi / 2.54 : meta.xDpi);
      set_rational(*exif, "Exif.Image.YResolution", cm ? meta.yDpi / 2.54 : meta.yDpi);
      if (!cm) (*exif)["Exif.Image.ResolutionUnit"] = uint16_t(2);
    }
  }
}

// The XMP packet as it was, unless it states an orientation or size that
// the pixels no longer have; then those properties are brought up to date.
std::string update_xmp(const Metadata& meta, uint32_t width, uint32_t height) {
  std::string packet(meta.xmp.begin(), meta.xmp.end());
  const bool states = packet.find("tiff:Orientation") != std::string::npos ||
                      packet.find("exif:PixelXDimension") != std::string::npos ||
                      packet.find("tiff:ImageWidth") != std::string::npos;
  if (!states) return packet;
  Exiv2::XmpData xmp;
  if (Exiv2::XmpParser::decode(xmp, packet) != 0) return packet;
  bool changed = false;
  const auto update = [&](const char* key, long v) {
    auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end() || it->toLong() == v) return;
    *it = std::to_string(v);
    changed = true;
  };
  if (meta.orientation >= 1 && meta.orientation <= 8)
    update("Xmp.tiff.Orientation", meta.orientation);
  update("Xmp.exif.PixelXDimension", width);
  update("Xmp.exif.PixelYDimension", height);
  update("Xmp.tiff.ImageWidth", width);
  update("Xmp.tiff.ImageLength", height);
  if (!changed) return packet;
  std::string updated;
  if (Exiv2::XmpParser::encode(updated, xmp, Exiv2::XmpParser::useCompactFormat) != 0)
    return packet;
  return updated;
}

// The chunks of a WebP file set with libwebpmux (which also writes the
// extended header that announces them).
Status embed_webp(const Metadata& ready, std::vector<uint8_t>* bytes) {
  WebPData input = {bytes->data(), bytes->size()};
  WebPMux* mux = WebPMuxCreate(&input, 0);
  if (mux == nullptr) return Status(ErrorCode::kIO, "cannot add the metadata to the WebP file");
  bool ok = true;
  const auto set = [&](const char* fourcc, const std::vector<uint8_t>& data) {
    if (data.empty() || !ok) return;
    WebPData chunk = {data.data(), data.size()};
    ok = WebPMuxSetChunk(mux, fourcc, &chunk, 1) == WEBP_MUX_OK;
  };
  set("ICCP", ready.icc);
  set("EXIF", ready.exif);
  set("XMP ", ready.xmp);
  WebPData output = {nullptr, 0};
  ok = ok && WebPMuxAssemble(mux, &output) == WEBP_MUX_OK;
  WebPMuxDelete(mux);
  if (!ok) {
    WebPDataClear(&output);
    return Status(ErrorCode::kIO, "cannot add the metadata to the WebP file");
  }
  bytes->assign(output.bytes, output.bytes + output.size);
  WebPDataClear(&output);
  return Status::Ok();
}

}  // namespace

Metadata prepare_metadata(const Metadata& meta, uint32_t width, uint32_t height, bool grey) {
  Metadata out;
  out.orientation = meta.orientation;
  out.xDpi = meta.xDpi;
  out.yDpi = meta.yDpi;
  if (profile_fits(meta.icc, grey)) out.icc = meta.icc;
  if (meta.exif.empty() && meta.xmp.empty() && meta.iptc.empty() && meta.orientation == 0)
    return out;
  init_exiv2();
  try {
    Exiv2::ExifData exif;
    update_exif(meta, width, height, &exif);
    if (!exif.empty()) {
      Exiv2::ByteOrder order = Exiv2::littleEndian;
      if (meta.exif.size() >= 2 && meta.exif[0] == 'M' && meta.exif[1] == 'M')
        order = Exiv2::bigEndian;
      Exiv2::Blob blob;
      Exiv2::ExifParser::encode(blob, order, exif);
      out.exif.assign(blob.begin(), blob.end());
    }
  } catch (...) {
    // EXIF that Exiv2 cannot parse is dropped rather than written damaged.
  }
  // The XMP packet goes on by itself: as it was when it cannot be parsed.
  out.xmp = meta.xmp;
  try {
    if (!meta.xmp.empty()) {
      const std::string packet = update_xmp(meta, width, height);
      out.xmp.assign(packet.begin(), packet.end());
    }
  } catch (...) {
  }
  out.iptc = meta.iptc;
  return out;
}

std::vector<uint8_t> updated_xmp(const Metadata& meta, uint32_t width, uint32_t height) {
  if (meta.xmp.empty()) return meta.xmp;
  init_exiv2();
  try {
    const std::string packet = update_xmp(meta, width, height);
    return std::vector<uint8_t>(packet.begin(), packet.end());
  } catch (...) {
    return meta.xmp;  // as it was when it cannot be parsed
  }
}

Colorimetry exif_colorimetry(const std::vector<uint8_t>& exif) {
  Colorimetry c;
  if (exif.empty()) return c;
  init_exiv2();
  try {
    Exiv2::ExifData data;
    Exiv2::ExifParser::decode(data, exif.data(), uint32_t(exif.size()));
    const auto get = [&](const char* key, float* out, long n) {
      auto it = data.findKey(Exiv2::ExifKey(key));
      if (it == data.end() || it->count() != n) return false;
      for (long i = 0; i < n; i++) {
        const Exiv2::Rational r = it->toRational(i);
        if (r.second == 0 || r.first < 0) return false;
        out[i] = float(double(r.first) / double(r.second));
      }
      return true;
    };
    c.hasWhite = get("Exif.Image.WhitePoint", c.white, 2);
    c.hasPrimaries = get("Exif.Image.PrimaryChromaticities", c.primaries, 6);
  } catch (...) {
    c = Colorimetry();  // a damaged block states nothing
  }
  return c;
}

bool metadata_format(const std::string& name) {
  return name == "JPEG image" || name == "PNG image" || name == "TIFF image" ||
         name == "WebP image";
}

// Damaged metadata costs only itself: the pixels are still the image.
void read_metadata(const uint8_t* data, size_t size, Metadata* meta) {
  if (data == nullptr || size == 0 || size > size_t(LONG_MAX)) return;
  const ReadAt in_memory = [&](uint64_t at, void* to, size_t n) {
    if (at > size || n > size - at) return false;
    std::memcpy(to, data + at, n);
    return true;
  };
  read_with_warnings(meta, in_memory, [&] {
    auto image = Exiv2::ImageFactory::open(data, long(size));
    if (image.get() != nullptr) fill_from(*image, meta);
  });
}

void read_metadata_file(const std::string& path, Metadata* meta) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  const ReadAt in_file = [fd](uint64_t at, void* to, size_t n) {
    for (size_t done = 0; done < n;) {
      const ssize_t got = ::pread(fd, static_cast<char*>(to) + done, n - done, off_t(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  };
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  read_with_warnings(meta, in_file, [&] {
    auto image = Exiv2::ImageFactory::open(path, false);
    if (image.get() != nullptr) fill_from(*image, meta);
  });
}

bool profile_fits(const std::vector<uint8_t>& icc, bool grey) {
  if (icc.size() < 132) return false;
  const uint32_t declared =
      uint32_t(icc[0]) << 24 | uint32_t(icc[1]) << 16 | uint32_t(icc[2]) << 8 | uint32_t(icc[3]);
  if (declared != icc.size() || std::memcmp(icc.data() + 36, "acsp", 4) != 0) return false;
  return std::memcmp(icc.data() + 16, grey ? "GRAY" : "RGB ", 4) == 0;
}

Status embed_metadata(const std::string& formatName, const Metadata& meta, uint32_t width,
                      uint32_t height, bool grey, const uint8_t* data, size_t size,
                      const std::function<void()>& release, const TakeBytes& take) {
  if (!metadata_format(formatName) || formatName == "PNG image" || meta.empty())
    return take(data, size);
  const Metadata ready = prepare_metadata(meta, width, height, grey);
  if (ready.exif.empty() && ready.xmp.empty() && ready.iptc.empty() && ready.icc.empty())
    return take(data, size);
  if (size > size_t(LONG_MAX)) return Status(ErrorCode::kIO, "cannot add the metadata");
  init_exiv2();
  try {
    if (formatName == "WebP image") {
      std::vector<uint8_t> bytes(data, data + size);
      if (release) release();
      Status done = embed_webp(ready, &bytes);
      return done.ok() ? take(bytes.data(), bytes.size()) : done;
    }
    // Exiv2 reads the file in place (its MemIo does not copy) and writes
    // the new one beside it.
    auto image = Exiv2::ImageFactory::open(data, long(size));
    if (image.get() == nullptr) return Status(ErrorCode::kIO, "cannot add the metadata");
    image->readMetadata();
    if (!ready.exif.empty()) {
      // Over what the encoder wrote (a TIFF's own tags stay as they are).
      Exiv2::ExifData exif = image->exifData();
      Exiv2::ExifData source;
      Exiv2::ExifParser::decode(source, ready.exif.data(), uint32_t(ready.exif.size()));
      for (const Exiv2::Exifdatum& d : source) {
        // The thumbnail's directory (IFD1) would be a second, sizeless page
        // of a TIFF, which readers such as ImageMagick refuse.
        if (formatName == "TIFF image" && d.groupName() == "Thumbnail") continue;
        exif[d.key()].setValue(&d.value());
      }
      image->setExifData(exif);
      // A JPEG's EXIF keeps the byte order it came in (a TIFF keeps its own).
      if (formatName == "JPEG image")
        image->setByteOrder(ready.exif[0] == 'M' ? Exiv2::bigEndian : Exiv2::littleEndian);
    }
    // A JPEG segment holds at most 65502 bytes of XMP; a larger packet
    // (which would need the extended-XMP split) is left out rather than
    // failing the whole image.
    const bool xmpFits = formatName != "JPEG image" || ready.xmp.size() <= kMaxJpegXmp;
    if (!ready.xmp.empty() && xmpFits) {
      // The packet goes in as it is, byte for byte, whether Exiv2's XMP
      // parser takes it or not: the other formats keep it so too.
      // (A JPEG writes the image's packet, a TIFF the one its XmpData holds.)
      const std::string packet(ready.xmp.begin(), ready.xmp.end());
      image->clearXmpData();
      image->xmpPacket() = packet;
      image->xmpData().setPacket(packet);
      image->xmpData().usePacket(true);
      image->writeXmpFromPacket(true);
    }
    if (!ready.iptc.empty()) {
      Exiv2::IptcData iptc;
      if (Exiv2::IptcParser::decode(iptc, ready.iptc.data(), uint32_t(ready.iptc.size())) == 0)
        image->setIptcData(iptc);
    }
    if (!ready.icc.empty()) {
      Exiv2::DataBuf profile(ready.icc.data(), long(ready.icc.size()));
      image->setIccProfile(profile, false);
    }
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    if (io.open() != 0) return Status(ErrorCode::kIO, "cannot add the metadata");
    const long written = io.size();
    const Exiv2::byte* out = written > 0 ? io.mmap(false) : nullptr;
    if (out == nullptr) {
      io.close();
      return Status(ErrorCode::kIO, "cannot add the metadata");
    }
    // The new file is Exiv2's own buffer unless it changed the old one in
    // place: only then is the input still read.
    const uintptr_t at = reinterpret_cast<uintptr_t>(out);
    const uintptr_t from = reinterpret_cast<uintptr_t>(data);
    if (release && (at + size_t(written) <= from || at >= from + size)) release();
    Status done = take(out, size_t(written));
    io.munmap();
    io.close();
    return done;
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory adding the metadata");
  } catch (const std::exception& e) {
    return Status(ErrorCode::kCorrupt, std::string("cannot add the metadata: ") + e.what());
  }
  return Status::Ok();
}

}  // namespace detail
}  // namespace korvane
