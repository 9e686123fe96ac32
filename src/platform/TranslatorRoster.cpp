/*
 * Owns an ordered list of translators and picks one to convert a stream. Identify asks them in the
 * order they were added and records the id of the first that accepts; Translate uses that id to
 * find the translator again and run it. When the caller passes no identification, Translate runs
 * Identify itself. The list and the id counter are the state all methods share, and ids, not
 * pointers, are what callers hold.
 */
#include <korvane/platform/TranslatorRoster.h>

#include <cstdio>
#include <new>

#include "platform/io_status.h"
#include "translators/ImageTranslator.h"

BTranslator::~BTranslator() = default;

BTranslatorRoster::BTranslatorRoster() : fNextId(1) {}

BTranslatorRoster::~BTranslatorRoster() = default;

BTranslatorRoster* BTranslatorRoster::Default() {
  // Built once, on first use; the language makes the construction
  // thread-safe. Never destroyed, so it outlives every static caller.
  static BTranslatorRoster* const roster = [] {
    BTranslatorRoster* r = new BTranslatorRoster;
    // The order of this list sets both the ids, counted from 1, and the priority in Identify.
    for (BTranslator* t : korvane_internal::make_library_translators()) r->AddTranslator(t);
    return r;
  }();
  return roster;
}

// The roster takes ownership of the translator. Ids only count up and are not reused: after adding
// 1 and 2 and removing 2, the next one is 3, so a stale id can't reach a different translator. For
// null, an error code comes back in place of an id and no id is used up.
translator_id BTranslatorRoster::AddTranslator(BTranslator* translator) {
  if (translator == nullptr) return B_BAD_VALUE;
  translator_id id = fNextId++;
  fEntries.push_back(Entry{id, std::unique_ptr<BTranslator>(translator)});
  return id;
}

status_t BTranslatorRoster::RemoveTranslator(translator_id id) {
  for (auto it = fEntries.begin(); it != fEntries.end(); ++it) {
    if (it->id == id) {
      // Erasing destroys the translator and invalidates the iterator, so the loop has to end here.
      fEntries.erase(it);
      return B_OK;
    }
  }
  return B_BAD_INDEX;
}

// The result is borrowed and stays valid only until that translator is removed.
BTranslator* BTranslatorRoster::_Find(translator_id id) const {
  for (const Entry& entry : fEntries) {
    if (entry.id == id) return entry.translator.get();
  }
  return nullptr;
}

// The ids are a snapshot in roster order; later additions or removals don't change it. If the
// allocation fails, the outputs are already null and zero.
status_t BTranslatorRoster::GetAllTranslators(translator_id** outList, int32* outCount) const {
  if (outList == nullptr || outCount == nullptr) return B_BAD_VALUE;
  *outList = nullptr;
  *outCount = 0;
  // Always a real array, even for an empty roster, so delete[] is the one
  // rule for the caller.
  translator_id* list = new (std::nothrow) translator_id[fEntries.size() + 1];
  if (list == nullptr) return B_NO_MEMORY;
  for (size_t i = 0; i < fEntries.size(); ++i) list[i] = fEntries[i].id;
  *outList = list;
  *outCount = int32(fEntries.size());
  return B_OK;
}

status_t BTranslatorRoster::GetTranslatorInfo(translator_id id, const char** outName,
                                              const char** outInfo, int32* outVersion) const {
  BTranslator* translator = _Find(id);
  if (translator == nullptr) return B_BAD_INDEX;
  // Each output is optional; pass null for the ones not wanted.
  if (outName != nullptr) *outName = translator->TranslatorName();
  if (outInfo != nullptr) *outInfo = translator->TranslatorInfo();
  if (outVersion != nullptr) *outVersion = translator->TranslatorVersion();
  return B_OK;
}

status_t BTranslatorRoster::GetInputFormats(translator_id id, const translation_format** outFormats,
                                            int32* outCount) const {
  if (outFormats == nullptr || outCount == nullptr) return B_BAD_VALUE;
  BTranslator* translator = _Find(id);
  if (translator == nullptr) return B_BAD_INDEX;
  // Starting from zero, and forcing zero for a null array, lets callers loop over the count
  // without a separate null check. The array pointer is passed on as the translator gives it, so
  // it is not the caller's to delete.
  int32 count = 0;
  *outFormats = translator->InputFormats(&count);
  *outCount = *outFormats != nullptr ? count : 0;
  return B_OK;
}

status_t BTranslatorRoster::GetOutputFormats(translator_id id,
                                             const translation_format** outFormats,
                                             int32* outCount) const {
  if (outFormats == nullptr || outCount == nullptr) return B_BAD_VALUE;
  BTranslator* translator = _Find(id);
  if (translator == nullptr) return B_BAD_INDEX;
  int32 count = 0;
  *outFormats = translator->OutputFormats(&count);
  *outCount = *outFormats != nullptr ? count : 0;
  return B_OK;
}

// Both when a translator is found and when none is, the source ends up back at its starting
// position, ready for Translate. The output is written only on success. A translator's own error
// is not reported; it just means the next one is tried.
status_t BTranslatorRoster::Identify(BPositionIO* source, BMessage* ioExtension,
                                     translator_info* outInfo, uint32, const char*,
                                     uint32 wantType) {
  if (source == nullptr || outInfo == nullptr) return B_BAD_VALUE;
  off_t start = source->Position();
  if (start < 0) return korvane_internal::io_status(start);
  // Roster order decides; the hints do not reorder it.
  for (const Entry& entry : fEntries) {
    translator_info info;
    status_t status = entry.translator->Identify(source, nullptr, ioExtension, &info, wantType);
    // Keep the position for the next translator even if one misbehaves.
    if (source->Seek(start, SEEK_SET) < 0) return B_IO_ERROR;
    if (status == B_OK) {
      // The roster's id replaces whatever the translator put there, because Translate looks the
      // translator up by it.
      info.translator = entry.id;
      *outInfo = info;
      return B_OK;
    }
  }
  return B_NO_TRANSLATOR;
}

// With info supplied, the stream is used from its current position, so it should stand where it
// stood for Identify. An id that is no longer in the roster gives B_NO_TRANSLATOR, while the
// overload taking an id returns B_BAD_INDEX.
status_t BTranslatorRoster::Translate(BPositionIO* source, const translator_info* info,
                                      BMessage* ioExtension, BPositionIO* destination,
                                      uint32 wantOutType, uint32 hintType, const char* hintMIME) {
  if (source == nullptr || destination == nullptr) return B_BAD_VALUE;
  translator_info identified;
  if (info == nullptr) {
    status_t status = Identify(source, ioExtension, &identified, hintType, hintMIME, wantOutType);
    if (status != B_OK) return status;
    info = &identified;
  }
  BTranslator* translator = _Find(info->translator);
  if (translator == nullptr) return B_NO_TRANSLATOR;
  return translator->Translate(source, info, ioExtension, wantOutType, destination);
}

// Uses the given translator only, with no fallback to others, but still has it identify the source
// first because its Translate needs the filled-in info.
status_t BTranslatorRoster::Translate(translator_id id, BPositionIO* source, BMessage* ioExtension,
                                      BPositionIO* destination, uint32 wantOutType) {
  if (source == nullptr || destination == nullptr) return B_BAD_VALUE;
  BTranslator* translator = _Find(id);
  if (translator == nullptr) return B_BAD_INDEX;
  off_t start = source->Position();
  if (start < 0) return korvane_internal::io_status(start);
  translator_info info;
  status_t status = translator->Identify(source, nullptr, ioExtension, &info, wantOutType);
  // Rewinding comes before the status check, so a refused source is also left at its start.
  if (source->Seek(start, SEEK_SET) < 0) return B_IO_ERROR;
  if (status != B_OK) return status;
  info.translator = id;
  return translator->Translate(source, &info, ioExtension, wantOutType, destination);
}
