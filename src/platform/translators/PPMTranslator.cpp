// PPM image translator (not yet implemented: identifies nothing).
#include "ImageTranslator.h"

namespace korvane_internal {
namespace {

const CodecDescription kPPMDescription = {
    "PPM images", "PPM images", 100, 0x50504D20, "image/x-portable-pixmap", "PPM image",
};

class PPMTranslator : public ImageTranslator {
 public:
  PPMTranslator() : ImageTranslator(kPPMDescription) {}

  bool Sniff(BPositionIO*) override { return false; }
  status_t Decode(BPositionIO*, BBitmap**) override { return B_NO_TRANSLATOR; }
  status_t Encode(const BBitmap*, BPositionIO*, const BMessage*) override {
    return B_NO_TRANSLATOR;
  }
};

}  // namespace

BTranslator* make_ppm_translator() { return new PPMTranslator; }

}  // namespace korvane_internal
