// HEIF image translator (HEVC-coded HEIF, the .heic files of phones) over
// libheif; the container work is HEIFCodec's.
#include "HEIFCodec.h"

namespace korvane_internal {
namespace {

const CodecDescription kHEIFDescription = {
    "HEIF images", "HEIF and HEIC images (libheif, HEVC)", 100, 0x48454946, "image/heif",
    "HEIF image",
};

}  // namespace

BTranslator* make_heif_translator() { return new HEIFCodec(kHEIFDescription, HeifFlavour::kHEVC); }

}  // namespace korvane_internal
