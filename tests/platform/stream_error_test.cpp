// Every codec reports a failing stream as failure, whatever value the
// stream's error has: error values below status_t's range must not be
// narrowed into B_OK.
#include <gtest/gtest.h>
#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/TranslatorRoster.h>

#include <cstdint>

#include "codec_test_util.h"

namespace {

// Serves the first fGood bytes of its buffer, then fails every read with
// fError.
class FailingIO : public BMallocIO {
 public:
  FailingIO(const codec_test::Bytes& data, size_t good, ssize_t error)
      : fGood(good), fError(error) {
    WriteExactly(data.data(), data.size());
    Seek(0, SEEK_SET);
  }
  ssize_t ReadAt(off_t position, void* buffer, size_t size) override {
    if (position < 0 || uint64_t(position) >= fGood) return fError;
    if (size > fGood - size_t(position)) size = fGood - size_t(position);
    return BMallocIO::ReadAt(position, buffer, size);
  }

 private:
  size_t fGood;
  ssize_t fError;
};

TEST(StreamErrors, EveryCodecFailsWhenTheStreamFailsPartWay) {
  BTranslatorRoster* roster = BTranslatorRoster::Default();
  translator_id* ids = nullptr;
  int32 count = 0;
  ASSERT_EQ(roster->GetAllTranslators(&ids, &count), B_OK);
  std::unique_ptr<translator_id[]> owned(ids);
  ASSERT_GT(count, 0);

  // -(2^32) narrows to 0 as a status_t; the others are ordinary errors.
  const ssize_t errors[] = {-(ssize_t(1) << 32), B_IO_ERROR, -(ssize_t(1) << 40) - 5};
  for (int32 i = 0; i < count; ++i) {
    const translation_format* formats = nullptr;
    int32 formatCount = 0;
    ASSERT_EQ(roster->GetOutputFormats(ids[i], &formats, &formatCount), B_OK);
    ASSERT_EQ(formatCount, 2);
    const uint32 type = formats[1].type;

    const translation_format* inputs = nullptr;
    int32 inputCount = 0;
    ASSERT_EQ(roster->GetInputFormats(ids[i], &inputs, &inputCount), B_OK);
    codec_test::Bytes file;
    if (inputCount == 1) {
      // A reader only (GIF): its file comes from ImageMagick.
      if (!codec_test::have_convert()) continue;
      TempDir dir;
      const std::string path = dir / "f.gif";
      ASSERT_TRUE(codec_test::magick(codec_test::quote(codec_test::sample("chelsea.png")) +
                                     " -resize '48x40!' " + codec_test::quote(path)));
      file = codec_test::read_file(path);
    } else {
      BBitmapStream flat(codec_test::pattern_bitmap(48, 40, B_RGB32).release());
      BMallocIO encoded;
      ASSERT_EQ(roster->Translate(ids[i], &flat, nullptr, &encoded, type), B_OK)
          << formats[1].name;
      const uint8_t* p = static_cast<const uint8_t*>(encoded.Buffer());
      file.assign(p, p + encoded.BufferLength());
    }

    for (ssize_t error : errors) {
      // Past the header, so the format is recognised and decoding starts.
      FailingIO io(file, file.size() / 2, error);
      BBitmapStream decoded;
      EXPECT_NE(roster->Translate(ids[i], &io, nullptr, &decoded, B_TRANSLATOR_BITMAP), B_OK)
          << formats[1].name << " error " << error;
    }
  }
}

}  // namespace
