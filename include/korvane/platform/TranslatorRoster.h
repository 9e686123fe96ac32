// BTranslatorRoster: the set of translators, in a fixed order.
//
// Default() is the process-wide roster holding the library's image
// translators in this order: TGA, PNG, JPEG, BMP, PPM, TIFF, WebP. It is
// created on first use and never deleted; the caller does not own it.
// Arrays returned through out-parameters: GetAllTranslators gives a new
// array (delete[] by the caller); format arrays belong to the roster.
// Identify and Translate change no state of the roster or its translators,
// so several threads may use one roster at once; adding and removing
// translators must not overlap with any other use.
#ifndef KORVANE_PLATFORM_TRANSLATORROSTER_H
#define KORVANE_PLATFORM_TRANSLATORROSTER_H

#include <korvane/export.h>
#include <korvane/platform/Translator.h>

#include <memory>
#include <vector>

class KORVANE_API BTranslatorRoster {
 public:
  BTranslatorRoster();  // an empty roster
  virtual ~BTranslatorRoster();

  BTranslatorRoster(const BTranslatorRoster&) = delete;
  BTranslatorRoster& operator=(const BTranslatorRoster&) = delete;

  static BTranslatorRoster* Default();

  // Takes ownership; the new translator comes last. Returns its id (> 0),
  // or a negative status (null translator).
  translator_id AddTranslator(BTranslator* translator);
  // Deletes the translator; B_BAD_INDEX for an unknown id.
  status_t RemoveTranslator(translator_id id);

  status_t GetAllTranslators(translator_id** outList, int32* outCount) const;
  status_t GetTranslatorInfo(translator_id id, const char** outName,
                             const char** outInfo, int32* outVersion) const;
  status_t GetInputFormats(translator_id id, const translation_format** outFormats,
                           int32* outCount) const;
  status_t GetOutputFormats(translator_id id, const translation_format** outFormats,
                            int32* outCount) const;

  // The first translator, in roster order, that can read the source and
  // produce wantType (0: any type). The source position is kept. The hints
  // are accepted for the platform's signature; the order alone decides.
  status_t Identify(BPositionIO* source, BMessage* ioExtension, translator_info* outInfo,
                    uint32 hintType = 0, const char* hintMIME = nullptr,
                    uint32 wantType = 0);

  // Converts source into wantOutType on destination. With info null the
  // roster picks the translator as Identify does.
  status_t Translate(BPositionIO* source, const translator_info* info,
                     BMessage* ioExtension, BPositionIO* destination,
                     uint32 wantOutType, uint32 hintType = 0,
                     const char* hintMIME = nullptr);
  status_t Translate(translator_id id, BPositionIO* source, BMessage* ioExtension,
                     BPositionIO* destination, uint32 wantOutType);

 private:
  struct Entry {
    translator_id id;
    std::unique_ptr<BTranslator> translator;
  };
  BTranslator* _Find(translator_id id) const;

  std::vector<Entry> fEntries;
  translator_id fNextId;
};

#endif
