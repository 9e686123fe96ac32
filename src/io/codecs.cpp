/*
 * Filters the translators the library makes down to the image ones, stores each with its
 * description, and searches that list by text. The first lookup builds the list. Searches run in
 * list order, so the first codec to match wins.
 */
#include "io/codecs.h"

using korvane_internal::ImageTranslator;

namespace korvane {
namespace detail {

const std::vector<Codec>& codecs() {
  static const std::vector<Codec>* const list = [] {
    auto* v = new std::vector<Codec>;
    for (BTranslator* t : korvane_internal::make_library_translators()) {
      auto* image = dynamic_cast<ImageTranslator*>(t);
      if (image == nullptr) {
        delete t;
        continue;
      }
      // Both pointers refer to one heap object, so the raw one stays valid when the Codec moves
      // into the vector.
      Codec c{std::unique_ptr<BTranslator>(t), image, {}};
      image->Describe(&c.info);
      v->push_back(std::move(c));
    }
    return v;
  }();
  return *list;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

const Codec* codec_named(const std::string& nameOrExtension) {
  std::string key = lower(nameOrExtension);
  // Only one dot goes: ".PNG" becomes "png", and "." becomes empty and finds nothing.
  if (!key.empty() && key[0] == '.') key.erase(0, 1);
  if (key.empty()) return nullptr;
  for (const Codec& c : codecs()) {
    const std::string name = lower(c.info.name);
    const std::string suffix = " image";
    // "JPEG image" also answers to "jpeg".
    const std::string shortName =
        name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
            ? name.substr(0, name.size() - suffix.size())
            : name;
    if (key == name || key == shortName || key == lower(c.info.mime)) return &c;
    // Extensions are compared as listed, so only lower-case, dotless entries can match.
    for (const std::string& e : c.info.extensions)
      if (key == e) return &c;
  }
  return nullptr;
}

}  // namespace detail
}  // namespace korvane
