// TGA image translator (not yet implemented: identifies nothing).
#include "ImageTranslator.h"

namespace korvane_internal {
namespace {

const CodecDescription kTGADescription = {
    "TGA images", "TGA images", 100, 0x54474120, "image/x-tga", "TGA image",
};

class TGATranslator : public ImageTranslator {
 public:
  TGATranslator() : ImageTranslator(kTGADescription) {}

  bool Sniff(BPositionIO*) override { return false; }
  status_t Decode(BPositionIO*, BBitmap**) override { return B_NO_TRANSLATOR; }
  status_t Encode(const BBitmap*, BPositionIO*, const BMessage*) override {
    return B_NO_TRANSLATOR;
  }
};

}  // namespace

BTranslator* make_tga_translator() { return new TGATranslator; }

}  // namespace korvane_internal
