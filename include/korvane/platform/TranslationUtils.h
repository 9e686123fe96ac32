// BTranslationUtils: convenience calls over the default roster.
#ifndef KORVANE_PLATFORM_TRANSLATIONUTILS_H
#define KORVANE_PLATFORM_TRANSLATIONUTILS_H

#include <korvane/export.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/TranslatorRoster.h>

class KORVANE_API BTranslationUtils {
 public:
  // Decodes the file at path (or the stream) into a new bitmap owned by the
  // caller: B_RGB32, or B_RGBA32 when the image has alpha. roster null means
  // the default roster. Null when the file cannot be opened or decoded.
  static BBitmap* GetBitmap(const char* path, BTranslatorRoster* roster = nullptr);
  static BBitmap* GetBitmap(BPositionIO* stream, BTranslatorRoster* roster = nullptr);
};

#endif
