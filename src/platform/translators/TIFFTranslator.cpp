// TIFF image translator (not yet implemented: identifies nothing).
#include "ImageTranslator.h"

namespace korvane_internal {
namespace {

const CodecDescription kTIFFDescription = {
    "TIFF images", "TIFF images", 100, 0x54494646, "image/tiff", "TIFF image",
};

class TIFFTranslator : public ImageTranslator {
 public:
  TIFFTranslator() : ImageTranslator(kTIFFDescription) {}

  bool Sniff(BPositionIO*) override { return false; }
  status_t Decode(BPositionIO*, BBitmap**) override { return B_NO_TRANSLATOR; }
  status_t Encode(const BBitmap*, BPositionIO*, const BMessage*) override {
    return B_NO_TRANSLATOR;
  }
};

}  // namespace

BTranslator* make_tiff_translator() { return new TIFFTranslator; }

}  // namespace korvane_internal
