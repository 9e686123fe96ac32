// The library's codecs, as the reading and writing functions find them
// (internal): the roster, made once, and the lookup by name, extension or
// MIME type.
#ifndef KORVANE_SRC_IO_CODECS_H
#define KORVANE_SRC_IO_CODECS_H

#include <korvane/io/ImageIO.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/translators/ImageTranslator.h"

namespace korvane {
namespace detail {

struct Codec {
  std::unique_ptr<BTranslator> owner;
  korvane_internal::ImageTranslator* codec;
  FormatInfo info;
};

// The codecs in roster order, made once and never destroyed (so static
// callers may use them); their decode and encode hooks keep no state, so
// threads share them.
const std::vector<Codec>& codecs();

// The codec a name, an extension (with or without its dot) or a MIME type
// names, in any case; null for none.
const Codec* codec_named(const std::string& nameOrExtension);

}  // namespace detail
}  // namespace korvane

#endif
