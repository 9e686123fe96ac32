// Damaged and hostile files: each is refused with the kind of damage and a
// reason a user can act on, and headers claiming far more than the file
// holds are refused before the pixels are allocated (the reason says so).
#include <korvane/io/ImageIO.h>

#include <gtest/gtest.h>

#include "../platform/temp_dir.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using korvane::ErrorCode;
using korvane::Image;
using Bytes = std::vector<uint8_t>;

Bytes Encoded(const char* format, uint32_t w = 96, uint32_t h = 64) {
  Image image = std::move(Image::Create(w, h, 3, 8)).value();
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = image.row(y) + 3 * x;
      // Texture, so that every codec spends real data on every row.
      p[0] = uint8_t(x * 3 + (rng() & 31));
      p[1] = uint8_t(y * 4 + (rng() & 31));
      p[2] = uint8_t(rng());
    }
  auto encoded = korvane::encode_image(image, {format});
  EXPECT_TRUE(encoded.ok()) << format << ": " << encoded.status().message();
  return encoded.ok() ? encoded.value() : Bytes();
}

size_t Find(const Bytes& data, const std::string& what, size_t from = 0) {
  for (size_t i = from; i + what.size() <= data.size(); ++i) {
    size_t j = 0;
    while (j < what.size() && data[i + j] == uint8_t(what[j])) ++j;
    if (j == what.size()) return i;
  }
  return std::string::npos;
}

void PutBE32(Bytes* data, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*data)[at + i] = uint8_t(v >> (24 - 8 * i));
}

void PutLE32(Bytes* data, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*data)[at + i] = uint8_t(v >> (8 * i));
}

// A PNG chunk's CRC made right again after its type or data changed.
void FixCRC(Bytes* png, size_t type) {
  const uint32_t length = uint32_t((*png)[type - 4]) << 24 | uint32_t((*png)[type - 3]) << 16 |
                          uint32_t((*png)[type - 2]) << 8 | (*png)[type - 1];
  PutBE32(png, type + 4 + length, uint32_t(crc32(0, png->data() + type, 4 + length)));
}

Bytes Cut(Bytes data, size_t keep, const Bytes& tail = {}) {
  data.resize(keep);
  data.insert(data.end(), tail.begin(), tail.end());
  return data;
}

// The one IDAT of a small PNG with its zlib stream cut in half, the chunk
// length and CRC fixed: every chunk is sound, the image data is not.
Bytes PNGWithShortIDAT() {
  Bytes png = Encoded("png");
  const size_t idat = Find(png, "IDAT");
  const uint32_t length = uint32_t(png[idat - 4]) << 24 | uint32_t(png[idat - 3]) << 16 |
                          uint32_t(png[idat - 2]) << 8 | png[idat - 1];
  Bytes tail(png.begin() + long(idat + 4 + length + 4), png.end());
  png.resize(idat + 4 + length / 2 + 4);
  PutBE32(&png, idat - 4, length / 2);
  FixCRC(&png, idat);
  png.insert(png.end(), tail.begin(), tail.end());
  return png;
}

Bytes PNGClaiming(uint32_t w, uint32_t h) {
  Bytes png = Encoded("png");
  const size_t ihdr = Find(png, "IHDR");
  PutBE32(&png, ihdr + 4, w);
  PutBE32(&png, ihdr + 8, h);
  FixCRC(&png, ihdr);
  return png;
}

Bytes JPEGClaiming(uint32_t w, uint32_t h, uint8_t precision = 8) {
  Bytes jpeg = Encoded("jpg");
  size_t sof = std::string::npos;
  for (char marker : {'\xC0', '\xC1', '\xC2'})
    sof = std::min(sof, Find(jpeg, std::string("\xFF", 1) + marker));
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 4] = precision;
  jpeg[sof + 5] = uint8_t(h >> 8);
  jpeg[sof + 6] = uint8_t(h);
  jpeg[sof + 7] = uint8_t(w >> 8);
  jpeg[sof + 8] = uint8_t(w);
  return jpeg;
}

// A little-endian TIFF of one RGB strip whose offset and size are given.
Bytes TIFFStrip(uint32_t w, uint32_t h, uint16_t compression, uint32_t offset, uint32_t count,
                size_t fileSize) {
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  } entries[] = {{256, 4, w},      {257, 4, h}, {258, 3, 8}, {259, 3, compression}, {262, 3, 2},
                 {273, 4, offset}, {277, 3, 3}, {278, 4, h}, {279, 4, count}};
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  tiff.push_back(uint8_t(std::size(entries)));
  tiff.push_back(0);
  for (const Entry& e : entries) {
    const uint8_t entry[12] = {
        uint8_t(e.tag), uint8_t(e.tag >> 8), uint8_t(e.type), 0, 1, 0, 0, 0, 0, 0, 0, 0};
    tiff.insert(tiff.end(), entry, entry + 12);
    if (e.type == 3) {
      tiff[tiff.size() - 4] = uint8_t(e.value);
      tiff[tiff.size() - 3] = uint8_t(e.value >> 8);
    } else {
      PutLE32(&tiff, tiff.size() - 4, e.value);
    }
  }
  tiff.insert(tiff.end(), 4, 0);  // no next directory
  tiff.resize(fileSize, 0x11);
  return tiff;
}

TEST(DamagedInput, RefusedWithTheKindAndTheReason) {
  const Bytes jpeg = Encoded("jpg");
  const Bytes webp = Encoded("webp");
  Bytes corruptCRC = Encoded("png");
  corruptCRC[Find(corruptCRC, "IDAT") + 20] ^= 0x5A;
  Bytes webpHugeRIFF = webp;
  PutLE32(&webpHugeRIFF, 4, 200u << 20);

  struct Case {
    const char* what;
    Bytes data;
    ErrorCode code;
    const char* reason;  // part of the message
  } cases[] = {
      {"JPEG cut short", Cut(jpeg, jpeg.size() * 3 / 4), ErrorCode::kTruncated, "truncated"},
      {"JPEG cut short with an end marker", Cut(jpeg, jpeg.size() * 3 / 4, {0xFF, 0xD9}),
       ErrorCode::kCorrupt, "corrupt data at row"},
      {"JPEG claiming 8201 x 26374", JPEGClaiming(8201, 26374), ErrorCode::kTruncated,
       "needs at least"},
      {"12-bit JPEG", JPEGClaiming(96, 64, 12), ErrorCode::kUnsupported, "12-bit JPEG"},
      {"PNG with a damaged IDAT", corruptCRC, ErrorCode::kCorrupt, "corrupt data"},
      {"PNG whose image data stops early", PNGWithShortIDAT(), ErrorCode::kCorrupt,
       "corrupt data at row"},
      {"PNG claiming 16384 x 16384", PNGClaiming(16384, 16384), ErrorCode::kTruncated,
       "needs at least"},
      {"PNG cut short", Cut(Encoded("png"), 100), ErrorCode::kTruncated, "truncated"},
      {"TIFF whose strip lies past the end",
       TIFFStrip(16384, 16384, 1, 4096, 16384u * 16384u * 3, 200), ErrorCode::kTruncated,
       "beyond the end"},
      {"deflated TIFF with too little data", TIFFStrip(16384, 16384, 8, 122, 200, 322),
       ErrorCode::kTruncated, "needs at least"},
      {"WebP cut short", Cut(webp, webp.size() / 2), ErrorCode::kTruncated, "truncated"},
      {"BMP cut short", Cut(Encoded("bmp"), 3000), ErrorCode::kTruncated, "truncated"},
      {"TGA cut short", Cut(Encoded("tga"), 3000), ErrorCode::kTruncated, "truncated"},
      {"PPM cut short", Cut(Encoded("ppm"), 3000), ErrorCode::kTruncated, "truncated"},
      {"WebP whose RIFF length is far beyond the file", webpHugeRIFF, ErrorCode::kTruncated,
       "RIFF"},
  };
  for (const Case& c : cases) {
    auto read = korvane::read_image_memory(c.data.data(), c.data.size());
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.status().code(), c.code) << c.what << ": " << read.status().message();
    EXPECT_NE(read.status().message().find(c.reason), std::string::npos)
        << c.what << ": " << read.status().message();
  }
  // The undamaged files read.
  for (const Bytes* sound : {&jpeg, &webp}) {
    auto read = korvane::read_image_memory(sound->data(), sound->size());
    EXPECT_TRUE(read.ok()) << read.status().message();
  }
}

TEST(DamagedInput, FewStrayBytesBeforeTheEndMarkerAreTolerated) {
  // Some writers pad before the end marker; the pixels are all there.
  Bytes jpeg = Encoded("jpg");
  ASSERT_GE(jpeg.size(), 2u);
  jpeg.insert(jpeg.end() - 2, {0x00, 0x00});
  auto read = korvane::read_image_memory(jpeg.data(), jpeg.size());
  EXPECT_TRUE(read.ok()) << read.status().message();
  // Many stray bytes there mean the decoder finished early in damaged data.
  jpeg.insert(jpeg.end() - 2, 100, 0x55);
  read = korvane::read_image_memory(jpeg.data(), jpeg.size());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.status().code(), ErrorCode::kCorrupt) << read.status().message();
}

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_UNDER_ASAN 1
#endif
#endif

std::string Chunk(const std::string& type, const std::string& data) {
  Bytes length(4);
  PutBE32(&length, 0, uint32_t(data.size()));
  const std::string body = type + data;
  Bytes crc(4);
  PutBE32(&crc, 0,
          uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return std::string(length.begin(), length.end()) + body + std::string(crc.begin(), crc.end());
}

// Hundreds of compressed text chunks, each inflating to megabytes, beside
// a 16 x 16 image: the file is a few megabytes and its pixels nothing, so
// it must decode within a small multiple of that.
TEST(DamagedInput, TextChunkBombDecodesInLittleMemory) {
#ifdef KORVANE_UNDER_ASAN
  GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
  const std::string text(8 * 1024 * 1024 - 100, 'A');
  uLongf packedSize = compressBound(uLong(text.size()));
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
                      reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 9),
            Z_OK);
  packed.resize(packedSize);
  const Bytes rgb = Encoded("png", 16, 16);
  const size_t idat = Find(rgb, "IDAT") - 4;
  std::string png(rgb.begin(), rgb.begin() + long(idat));
  for (int i = 0; i < 400; ++i)
    png += Chunk("zTXt", "Comment" + std::to_string(i) + std::string(2, '\0') + packed);
  png.append(rgb.begin() + long(idat), rgb.end());

  fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A ceiling in case it regresses; the check is the peak itself.
    struct rlimit limit = {size_t(1536) << 20, size_t(1536) << 20};
    setrlimit(RLIMIT_AS, &limit);
    auto read = korvane::read_image_memory(png.data(), png.size());
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const bool small = usage.ru_maxrss < 400 * 1024;  // KiB
    _exit(read.ok() && read->width() == 16 ? (small ? 0 : 2) : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not decoded, 2: peak over 400 MB";
}

}  // namespace

namespace {

// An uncompressed 32 x 16 RGB TIFF laid out as libtiff writes one: the
// pixels first, then the directory, then the data of its larger tags (the
// white point, then the XMP packet). *xmpAt receives where the packet starts.
Bytes TrailingTagsTiff(const std::string& xmp, size_t* xmpAt) {
  const uint32_t w = 32, h = 16;
  Bytes f = {'I', 'I', 42, 0, 0, 0, 0, 0};
  for (uint32_t i = 0; i < w * h * 3; ++i) f.push_back(uint8_t(i * 7));
  PutLE32(&f, 4, uint32_t(f.size()));
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    Bytes data;
  };
  const auto u16 = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), 0, 0}; };
  const auto u32 = [](uint32_t v) {
    return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  Bytes white;
  for (uint32_t v : {3127u, 10000u, 3290u, 10000u}) {
    const Bytes b = u32(v);
    white.insert(white.end(), b.begin(), b.end());
  }
  const std::vector<Entry> entries = {
      {256, 3, 1, u16(w)},         {257, 3, 1, u16(h)},
      {258, 3, 1, u16(8)},         {259, 3, 1, u16(1)},
      {262, 3, 1, u16(2)},         {273, 4, 1, u32(8)},
      {277, 3, 1, u16(3)},         {278, 3, 1, u16(h)},
      {279, 4, 1, u32(w * h * 3)}, {284, 3, 1, u16(1)},
      {318, 5, 2, white},          {700, 1, uint32_t(xmp.size()), Bytes(xmp.begin(), xmp.end())}};
  const size_t directory = f.size();
  size_t data = directory + 2 + 12 * entries.size() + 4;
  Bytes tail;
  f.push_back(uint8_t(entries.size()));
  f.push_back(0);
  for (const Entry& e : entries) {
    Bytes field = {uint8_t(e.tag), uint8_t(e.tag >> 8), uint8_t(e.type), 0};
    const Bytes count = u32(e.count);
    field.insert(field.end(), count.begin(), count.end());
    if (e.data.size() <= 4) {
      field.insert(field.end(), e.data.begin(), e.data.end());
      field.resize(12, 0);
    } else {
      const Bytes at = u32(uint32_t(data + tail.size()));
      field.insert(field.end(), at.begin(), at.end());
      if (e.tag == 700) *xmpAt = data + tail.size();
      tail.insert(tail.end(), e.data.begin(), e.data.end());
    }
    f.insert(f.end(), field.begin(), field.end());
  }
  f.insert(f.end(), 4, 0);  // no next directory
  f.insert(f.end(), tail.begin(), tail.end());
  return f;
}

}  // namespace

// A TIFF cut inside the tag data after its pixels: the pixels are whole and
// read, and what was lost of the metadata is said, not dropped in silence.
TEST(DamagedInput, TiffCutInItsTrailingTagsSaysWhatWasLost) {
  const std::string xmp =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:format>image/tiff</dc:format>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  size_t xmpAt = 0;
  const Bytes whole = TrailingTagsTiff(xmp, &xmpAt);
  ASSERT_GT(xmpAt, 16u);
  auto read = korvane::read_image_memory(whole.data(), whole.size());
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(std::string(read->metadata.xmp.begin(), read->metadata.xmp.end()), xmp);
  EXPECT_TRUE(read->metadata.warnings.empty());
  const Bytes pixels(read->data(), read->data() + read->sizeBytes());

  const struct {
    size_t cut;
    const char* entry;  // the tag named as damaged
  } cases[] = {{xmpAt + xmp.size() / 2, "0x02bc"}, {xmpAt - 8, "0x013e"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const Bytes cut(whole.begin(), whole.begin() + long(c.cut));
    auto damaged = korvane::read_image_memory(cut.data(), cut.size());
    ASSERT_TRUE(damaged.ok()) << damaged.status().message();
    EXPECT_EQ(Bytes(damaged->data(), damaged->data() + damaged->sizeBytes()), pixels);
    const std::vector<std::string>& warnings = damaged->metadata.warnings;
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("damaged metadata"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(c.entry), std::string::npos) << warnings[0];
  }
}

namespace {

// A PNG with one more chunk after IHDR.
Bytes PNGWithChunk(const char* type, const Bytes& data) {
  Bytes png = Encoded("png");
  const size_t ihdr = Find(png, "IHDR");
  Bytes chunk(4, 0);
  PutBE32(&chunk, 0, uint32_t(data.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  chunk.insert(chunk.end(), 4, 0);
  png.insert(png.begin() + long(ihdr + 4 + 13 + 4), chunk.begin(), chunk.end());
  FixCRC(&png, ihdr + 4 + 13 + 4 + 4);
  return png;
}

Bytes Deflated(const Bytes& data) {
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), uLong(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

}  // namespace

// A metadata block over kMaxMetadataBlock (as stored, or once inflated) is
// not read: the pixels are, the block is left out, and the warning says
// which and why; a file with blocks under the limit keeps them. By path and
// from memory alike.
TEST(DamagedInput, MetadataBlocksOverTheLimitAreLeftOutAndSaid) {
  const std::string packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta>";
  const size_t over = size_t(korvane::kMaxMetadataBlock) + 1024;
  const auto xmp_text = [&](size_t size, bool compressed) {
    std::string body = packet + std::string(size - packet.size(), ' ');
    Bytes data = {'X',
                  'M',
                  'L',
                  ':',
                  'c',
                  'o',
                  'm',
                  '.',
                  'a',
                  'd',
                  'o',
                  'b',
                  'e',
                  '.',
                  'x',
                  'm',
                  'p',
                  0,
                  uint8_t(compressed ? 1 : 0),
                  0,
                  0,
                  0};
    const Bytes text =
        compressed ? Deflated(Bytes(body.begin(), body.end())) : Bytes(body.begin(), body.end());
    data.insert(data.end(), text.begin(), text.end());
    return data;
  };
  size_t xmpAt = 0;
  const struct {
    const char* name;
    Bytes file;
    const char* said;  // empty: the block is kept
  } cases[] = {
      {"small iTXt", PNGWithChunk("iTXt", xmp_text(4096, false)), ""},
      {"large iTXt", PNGWithChunk("iTXt", xmp_text(over, false)), "its iTXt chunk holds 17 MB"},
      {"compressed iTXt", PNGWithChunk("iTXt", xmp_text(over, true)),
       "its iTXt chunk inflates to more than 16 MB"},
      {"large eXIf", PNGWithChunk("eXIf", Bytes(over, 0)), "its eXIf chunk holds 17 MB"},
      {"large TIFF tag", TrailingTagsTiff(packet + std::string(over, ' '), &xmpAt),
       "its TIFF tag 0x02bc holds 17 MB"},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "in.bin";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(c.file.data(), 1, c.file.size(), f), c.file.size());
    fclose(f);
    for (bool byPath : {true, false}) {
      auto read = byPath ? korvane::read_image(path)
                         : korvane::read_image_memory(c.file.data(), c.file.size());
      ASSERT_TRUE(read.ok()) << read.status().message();
      EXPECT_FALSE(read->empty());
      const korvane::Metadata& m = read->metadata;
      if (*c.said == '\0') {
        EXPECT_TRUE(m.warnings.empty());
        EXPECT_FALSE(m.xmp.empty());
        continue;
      }
      EXPECT_TRUE(m.xmp.empty());
      EXPECT_TRUE(m.exif.empty());
      ASSERT_EQ(m.warnings.size(), 1u);
      EXPECT_NE(m.warnings[0].find(c.said), std::string::npos) << m.warnings[0];
      EXPECT_NE(m.warnings[0].find("a metadata block may hold"), std::string::npos);
    }
  }
}
