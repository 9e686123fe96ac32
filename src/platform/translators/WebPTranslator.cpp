// WebP image translator (not yet implemented: identifies nothing).
#include "ImageTranslator.h"

namespace korvane_internal {
namespace {

const CodecDescription kWebPDescription = {
    "WebP images", "WebP images", 100, 0x57454250, "image/webp", "WebP image",
};

class WebPTranslator : public ImageTranslator {
 public:
  WebPTranslator() : ImageTranslator(kWebPDescription) {}

  bool Sniff(BPositionIO*) override { return false; }
  status_t Decode(BPositionIO*, BBitmap**) override { return B_NO_TRANSLATOR; }
  status_t Encode(const BBitmap*, BPositionIO*, const BMessage*) override {
    return B_NO_TRANSLATOR;
  }
};

}  // namespace

BTranslator* make_webp_translator() { return new WebPTranslator; }

}  // namespace korvane_internal
