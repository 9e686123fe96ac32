#include <korvane/platform/TranslationUtils.h>

#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/File.h>

BBitmap* BTranslationUtils::GetBitmap(const char* path, BTranslatorRoster* roster) {
  if (path == nullptr) return nullptr;
  BFile file(path, B_READ_ONLY);
  if (file.InitCheck() != B_OK) return nullptr;
  return GetBitmap(&file, roster);
}

BBitmap* BTranslationUtils::GetBitmap(BPositionIO* stream, BTranslatorRoster* roster) {
  if (stream == nullptr) return nullptr;
  if (roster == nullptr) roster = BTranslatorRoster::Default();
  BBitmapStream output;
  if (roster->Translate(stream, nullptr, nullptr, &output, B_TRANSLATOR_BITMAP) != B_OK)
    return nullptr;
  BBitmap* bitmap = nullptr;
  if (output.DetachBitmap(&bitmap) != B_OK) return nullptr;
  // Callers step through four bytes per pixel; a flat-form source in any
  // other layout is not an image they can take.
  if (bitmap == nullptr || !bitmap->IsValid() ||
      (bitmap->ColorSpace() != B_RGB32 && bitmap->ColorSpace() != B_RGBA32)) {
    delete bitmap;
    return nullptr;
  }
  return bitmap;
}
