// Format records of the translation layer and the flat bitmap stream form.
//
// The flat bitmap form ('bits') is a 32-byte header followed by the pixel
// rows: magic 'bits', bounds (left, top, right, bottom as floats), bytes per
// row, colour space and data length, every field a big-endian 32-bit value.
#ifndef KORVANE_PLATFORM_TRANSLATORFORMATS_H
#define KORVANE_PLATFORM_TRANSLATORFORMATS_H

#include <korvane/export.h>
#include <korvane/platform/Rect.h>
#include <korvane/platform/SupportDefs.h>

typedef int32 translator_id;

enum : uint32 {
  B_TRANSLATOR_ANY_TYPE = 0,
  B_TRANSLATOR_BITMAP = 0x62697473,  // 'bits'
};

enum { B_TRANSLATION_TEXT_LENGTH = 251 };

struct translation_format {
  uint32 type;
  uint32 group;
  float quality;
  float capability;
  char MIME[B_TRANSLATION_TEXT_LENGTH];
  char name[B_TRANSLATION_TEXT_LENGTH];
};

struct translator_info {
  uint32 type;
  translator_id translator;
  uint32 group;
  float quality;
  float capability;
  char name[B_TRANSLATION_TEXT_LENGTH];
  char MIME[B_TRANSLATION_TEXT_LENGTH];
};

struct TranslatorBitmap {
  uint32 magic;
  BRect bounds;
  uint32 rowBytes;
  uint32 colors;
  uint32 dataSize;
};

enum { kTranslatorBitmapHeaderSize = 32 };

#endif
