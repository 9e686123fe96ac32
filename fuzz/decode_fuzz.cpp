// Fuzz target: arbitrary bytes through every way the library reads images.
//
// The bytes go to BTranslationUtils::GetBitmap over the default roster, then
// to each translator on its own, both to the flat bitmap form (decoding) and
// to the translator's own format (which encodes whatever flat form the bytes
// happen to hold). Nothing may crash, hang, leak or touch memory it does not
// own; every result is dropped.
#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/TranslationUtils.h>
#include <korvane/platform/TranslatorRoster.h>

#include <cstddef>
#include <cstdint>

namespace {
// Inputs past this are cut off, so that replaying a corpus stays quick and
// the fuzzer spends its time on headers rather than on pixel loops.
constexpr size_t kMaxInput = 4 * 1024 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  {
    BMemoryIO source(static_cast<const void*>(data), size);
    delete BTranslationUtils::GetBitmap(&source);
  }

  BTranslatorRoster* roster = BTranslatorRoster::Default();
  translator_id* ids = nullptr;
  int32 count = 0;
  if (roster->GetAllTranslators(&ids, &count) != B_OK) return 0;
  for (int32 i = 0; i < count; ++i) {
    {
      BMemoryIO source(static_cast<const void*>(data), size);
      BBitmapStream decoded;
      if (roster->Translate(ids[i], &source, nullptr, &decoded, B_TRANSLATOR_BITMAP) == B_OK) {
        BBitmap* bitmap = nullptr;
        if (decoded.DetachBitmap(&bitmap) == B_OK) delete bitmap;
      }
    }
    const translation_format* formats = nullptr;
    int32 formatCount = 0;
    if (roster->GetOutputFormats(ids[i], &formats, &formatCount) != B_OK) continue;
    for (int32 f = 0; f < formatCount; ++f) {
      if (formats[f].type == B_TRANSLATOR_BITMAP) continue;
      BMemoryIO source(static_cast<const void*>(data), size);
      BMallocIO encoded;
      roster->Translate(ids[i], &source, nullptr, &encoded, formats[f].type);
    }
  }
  delete[] ids;
  return 0;
}
