// BMP image translator (not yet implemented: identifies nothing).
#include "ImageTranslator.h"

namespace korvane_internal {
namespace {

const CodecDescription kBMPDescription = {
    "BMP images", "BMP images", 100, 0x424D5020, "image/bmp", "BMP image",
};

class BMPTranslator : public ImageTranslator {
 public:
  BMPTranslator() : ImageTranslator(kBMPDescription) {}

  bool Sniff(BPositionIO*) override { return false; }
  status_t Decode(BPositionIO*, BBitmap**) override { return B_NO_TRANSLATOR; }
  status_t Encode(const BBitmap*, BPositionIO*, const BMessage*) override {
    return B_NO_TRANSLATOR;
  }
};

}  // namespace

BTranslator* make_bmp_translator() { return new BMPTranslator; }

}  // namespace korvane_internal
