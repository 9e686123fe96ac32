// PNG image translator (not yet implemented: identifies nothing).
#include "ImageTranslator.h"

namespace korvane_internal {
namespace {

const CodecDescription kPNGDescription = {
    "PNG images", "PNG images", 100, 0x504E4720, "image/png", "PNG image",
};

class PNGTranslator : public ImageTranslator {
 public:
  PNGTranslator() : ImageTranslator(kPNGDescription) {}

  bool Sniff(BPositionIO*) override { return false; }
  status_t Decode(BPositionIO*, BBitmap**) override { return B_NO_TRANSLATOR; }
  status_t Encode(const BBitmap*, BPositionIO*, const BMessage*) override {
    return B_NO_TRANSLATOR;
  }
};

}  // namespace

BTranslator* make_png_translator() { return new PNGTranslator; }

}  // namespace korvane_internal
