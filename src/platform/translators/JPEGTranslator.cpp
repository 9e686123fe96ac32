// JPEG image translator (not yet implemented: identifies nothing).
#include "ImageTranslator.h"

namespace korvane_internal {
namespace {

const CodecDescription kJPEGDescription = {
    "JPEG images", "JPEG images", 100, 0x4A504547, "image/jpeg", "JPEG image",
};

class JPEGTranslator : public ImageTranslator {
 public:
  JPEGTranslator() : ImageTranslator(kJPEGDescription) {}

  bool Sniff(BPositionIO*) override { return false; }
  status_t Decode(BPositionIO*, BBitmap**) override { return B_NO_TRANSLATOR; }
  status_t Encode(const BBitmap*, BPositionIO*, const BMessage*) override {
    return B_NO_TRANSLATOR;
  }
};

}  // namespace

BTranslator* make_jpeg_translator() { return new JPEGTranslator; }

}  // namespace korvane_internal
