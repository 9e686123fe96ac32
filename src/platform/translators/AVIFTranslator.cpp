// AVIF image translator (AV1-coded HEIF) over libheif; the container work
// is HEIFCodec's.
#include "HEIFCodec.h"

namespace korvane_internal {
namespace {

const CodecDescription kAVIFDescription = {
    "AVIF images", "AVIF images (libheif, AV1)", 100, 0x41564946, "image/avif", "AVIF image",
};

}  // namespace

BTranslator* make_avif_translator() { return new HEIFCodec(kAVIFDescription, HeifFlavour::kAV1); }

}  // namespace korvane_internal
