// BTranslator: one codec of the translation layer.
//
// A translator lists the formats it reads and writes and converts between
// them. Every image translator of this library reads its own file format
// and the flat bitmap form, and writes both. Translators are owned by the
// roster they are added to.
#ifndef KORVANE_PLATFORM_TRANSLATOR_H
#define KORVANE_PLATFORM_TRANSLATOR_H

#include <korvane/export.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/Message.h>
#include <korvane/platform/TranslatorFormats.h>

class KORVANE_API BTranslator {
 public:
  virtual ~BTranslator();

  virtual const char* TranslatorName() const = 0;
  virtual const char* TranslatorInfo() const = 0;
  virtual int32 TranslatorVersion() const = 0;

  // Arrays owned by the translator, valid for its lifetime.
  virtual const translation_format* InputFormats(int32* outCount) const = 0;
  virtual const translation_format* OutputFormats(int32* outCount) const = 0;

  // Looks at the source (from its current position, restored on return) and
  // fills outInfo when this translator can turn it into outType (0: any).
  // B_NO_TRANSLATOR when it cannot.
  virtual status_t Identify(BPositionIO* source, const translation_format* format,
                            BMessage* ioExtension, translator_info* outInfo,
                            uint32 outType) = 0;

  virtual status_t Translate(BPositionIO* source, const translator_info* info,
                             BMessage* ioExtension, uint32 outType,
                             BPositionIO* destination) = 0;
};

#endif
