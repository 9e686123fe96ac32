// Decoding by bands: the pixels of one libjpeg decoder reading the whole
// file, for every sampling, cut at restart markers or entered by skipping
// rows, and the files left to the serial decoder.
#include <gtest/gtest.h>
#include <korvane/io/ImageIO.h>

#include <cstdlib>
#include <random>

#include "codec_test_util.h"
#include "libjpeg_writer.h"
#include "platform/translators/JPEGBandDecoder.h"

using namespace codec_test;

namespace {

struct Settings {
  uint32_t width, height;
  int components;       // 1 grey, 3 colour
  int h, v;             // luma sampling factors (chroma 1x1)
  int restartRows = 0;  // restart interval in MCU rows
  int restartMCUs = 0;  // or in MCUs
  bool progressive = false;
};

Bytes make_jpeg(const Settings& s) {
  std::mt19937 random(3);
  std::vector<uint8_t> row(size_t(s.width) * s.components);
  return libjpeg_compress(
      s.width, s.height, s.components, s.components == 1 ? JCS_GRAYSCALE : JCS_RGB,
      [&](jpeg_compress_struct& cinfo) {
        jpeg_set_quality(&cinfo, 85, TRUE);
        cinfo.comp_info[0].h_samp_factor = s.h;
        cinfo.comp_info[0].v_samp_factor = s.v;
        cinfo.restart_in_rows = s.restartRows;
        cinfo.restart_interval = unsigned(s.restartMCUs);
        if (s.progressive) jpeg_simple_progression(&cinfo);
      },
      [&](uint32_t y) {
        for (size_t i = 0; i < row.size(); i++)
          row[i] = uint8_t((i * 7 / s.components + y * 3 + (i % 3) * y / 5) / 8 + random() % 24);
        return row.data();
      });
}

// One plain libjpeg decoder over the whole file; with `threads`, the band
// decoder instead (ran: whether it took the file). Decoded at scale / 8.
Bytes decode(const Bytes& file, unsigned threads = 0, bool* ran = nullptr, unsigned scale = 8) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  const J_COLOR_SPACE space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  cinfo.scale_num = scale;
  cinfo.scale_denom = 8;
  jpeg_calc_output_dimensions(&cinfo);
  Bytes pixels(size_t(cinfo.output_width) * cinfo.output_height * cinfo.num_components);
  if (threads > 0) {
    BMemoryIO io(file.data(), file.size());
    *ran =
        korvane_internal::jpeg_decode_in_bands(&cinfo, &io, space, pixels.data(), threads, scale);
  } else {
    cinfo.out_color_space = space;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = pixels.data() +
                     size_t(cinfo.output_scanline) * cinfo.output_width * cinfo.output_components;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return pixels;
}

TEST(JPEGBandDecoder, SamePixelsAsOneDecoder) {
  struct Case {
    const char* name;
    Settings settings;
    bool cut;  // decoded in bands
  } cases[] = {
      // Cut at the restart markers; with vertical chroma subsampling the
      // bands are decoded with their neighbours.
      {"4:2:0, an MCU row an interval", {1101, 1003, 3, 2, 2, 1}, true},
      {"4:2:0, three MCU rows, last interval short", {1024, 1040, 3, 2, 2, 3}, true},
      {"4:2:2", {1030, 1025, 3, 2, 1, 2}, true},
      {"4:4:0", {1030, 1025, 3, 1, 2, 1}, true},
      {"4:4:4", {1029, 1031, 3, 1, 1, 1}, true},
      {"grey", {1025, 1100, 1, 1, 1, 5}, true},
      {"intervals of whole rows given in MCUs", {1024, 1024, 3, 2, 2, 0, 64}, true},
      // Entered by skipping the rows before each band.
      {"intervals inside MCU rows", {1024, 1024, 3, 2, 2, 0, 7}, true},
      {"one interval", {1024, 1024, 3, 2, 2, 64}, true},
      {"4:2:0 without restart markers", {1101, 1003, 3, 2, 2}, true},
      {"4:2:2 without restart markers", {1030, 1025, 3, 2, 1}, true},
      {"4:4:0 without restart markers", {1030, 1025, 3, 1, 2}, true},
      {"4:4:4 without restart markers", {1029, 1031, 3, 1, 1}, true},
      {"grey without restart markers", {1025, 1100, 1, 1, 1}, true},
      // Left to the serial decoder.
      {"progressive", {1024, 1024, 3, 2, 2, 1, 0, true}, false},
      {"too small to be worth threads", {512, 512, 3, 2, 2, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = make_jpeg(c.settings);
    const Bytes expected = decode(file);
    for (unsigned threads : {2u, 7u, 64u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      bool ran = false;
      const Bytes got = decode(file, threads, &ran);
      EXPECT_EQ(ran, c.cut);
      if (ran) {
        EXPECT_TRUE(got == expected);
      }
    }
  }
}

// Decoded smaller by DCT scaling (for a reduction that follows), the bands
// are entered by skipping, restart markers or not, and give the pixels of
// one decoder at the same scale.
TEST(JPEGBandDecoder, SamePixelsAsOneDecoderWhenScaled) {
  const Settings cases[] = {{1101, 1003, 3, 2, 2, 1}, {1101, 1003, 3, 2, 2}, {1030, 1025, 3, 2, 1},
                            {1030, 1025, 3, 1, 2},    {1029, 1031, 3, 1, 1}, {1025, 1100, 1, 1, 1}};
  for (const Settings& c : cases) {
    const Bytes file = make_jpeg(c);
    for (unsigned scale : {1u, 3u, 4u, 6u, 7u}) {
      SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " " << c.h << "x" << c.v
                                      << ", restarts " << c.restartRows << ", scale " << scale);
      const Bytes expected = decode(file, 0, nullptr, scale);
      for (unsigned threads : {2u, 7u}) {
        bool ran = false;
        const Bytes got = decode(file, threads, &ran, scale);
        EXPECT_TRUE(ran);
        EXPECT_TRUE(got == expected) << threads << " threads";
      }
    }
  }
}

// Through read_image: the same image at every thread count, cut or not,
// and a file whose bands cannot all be decoded gives the serial decoder's
// failure.
TEST(JPEGBandDecoder, ReadImageAtEveryThreadCount) {
  // A progressive file is read serially, its memory made ready on many threads.
  const Bytes plain = make_jpeg({1101, 1003, 3, 2, 2, 0, 0, true});
  korvane::ReadOptions options;
  for (int threads : {1, 7}) {
    options.threads = threads;
    auto image = korvane::read_image_memory(plain.data(), plain.size(), options);
    ASSERT_TRUE(image.ok());
    EXPECT_TRUE(Bytes(image->data(), image->data() + image->sizeBytes()) == decode(plain));
  }

  const Bytes file = make_jpeg({1101, 1003, 3, 2, 2, 1});
  options.threads = 1;
  auto serial = korvane::read_image_memory(file.data(), file.size(), options);
  ASSERT_TRUE(serial.ok());
  EXPECT_TRUE(Bytes(serial->data(), serial->data() + serial->sizeBytes()) == decode(file));
  for (int threads : {0, 2, 7}) {
    options.threads = threads;
    auto image = korvane::read_image_memory(file.data(), file.size(), options);
    ASSERT_TRUE(image.ok());
    EXPECT_TRUE(Bytes(image->data(), image->data() + image->sizeBytes()) ==
                Bytes(serial->data(), serial->data() + serial->sizeBytes()));
  }

  // A restart marker out of sequence, bytes overwritten in the middle of
  // the data, the file cut short.
  Bytes swapped = file, damaged = file, cut(file.begin(), file.begin() + long(file.size() * 3 / 4));
  size_t marker = file.size() / 2;
  while (!(file[marker] == 0xFF && file[marker + 1] >= 0xD0 && file[marker + 1] <= 0xD7)) marker++;
  swapped[marker + 1] = uint8_t(0xD0 + (file[marker + 1] - 0xD0 + 3) % 8);
  for (size_t i = marker - 40; i < marker - 20; i++) damaged[i] = 0xFE;
  for (const Bytes& bad : {swapped, damaged, cut}) {
    options.threads = 1;
    auto one = korvane::read_image_memory(bad.data(), bad.size(), options);
    options.threads = 7;
    auto many = korvane::read_image_memory(bad.data(), bad.size(), options);
    ASSERT_EQ(one.ok(), many.ok());
    if (one.ok()) {
      EXPECT_TRUE(Bytes(one->data(), one->data() + one->sizeBytes()) ==
                  Bytes(many->data(), many->data() + many->sizeBytes()));
    } else {
      EXPECT_EQ(one.status().message(), many.status().message());
    }
  }
  options.threads = 7;
  EXPECT_EQ(korvane::read_image_memory(cut.data(), cut.size(), options).status().code(),
            korvane::ErrorCode::kTruncated);
  options.threads = -1;
  EXPECT_EQ(korvane::read_image_memory(file.data(), file.size(), options).status().code(),
            korvane::ErrorCode::kInvalidArgument);
}

}  // namespace
