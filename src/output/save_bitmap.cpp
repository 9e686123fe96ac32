#include <korvane/output/save_bitmap.h>

#include <korvane/output/write_bitmap_file.h>

#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/NodeInfo.h>
#include <korvane/platform/TranslatorRoster.h>

#include <cstdio>
#include <cstring>

namespace {

const char* const kDefaultTranslatorName = "TGA image";

// The chosen output format; 0 until a set_translator call succeeds.
uint32_t imageFormat = 0;
translator_id translator = 0;

bool accepts_bitmaps(BTranslatorRoster* roster, translator_id id) {
  const translation_format* formats = nullptr;
  int32 count = 0;
  if (roster->GetInputFormats(id, &formats, &count) < 0 || formats == nullptr) return false;
  for (int32 i = 0; i < count; i++) {
    if (formats[i].type == B_TRANSLATOR_BITMAP) return true;
  }
  return false;
}

}  // namespace

bool set_translator(const char* name) {
  const char* wanted = name != nullptr ? name : kDefaultTranslatorName;
  BTranslatorRoster* roster = BTranslatorRoster::Default();
  bool found = false;
  translator_id* ids = nullptr;
  int32 count = 0;
  if (roster->GetAllTranslators(&ids, &count) >= 0) {
    for (int32 i = 0; i < count; i++) {
      if (!accepts_bitmaps(roster, ids[i])) continue;
      const translation_format* formats = nullptr;
      int32 n = 0;
      if (roster->GetOutputFormats(ids[i], &formats, &n) < 0 || formats == nullptr) continue;
      // Only the first format other than the bitmap form is compared; a
      // later match wins over an earlier one.
      for (int32 j = 0; j < n; j++) {
        if (formats[j].type == B_TRANSLATOR_BITMAP) continue;
        if (std::strcmp(formats[j].name, wanted) == 0) {
          found = true;
          imageFormat = formats[j].type;
          translator = ids[i];
        }
        break;
      }
    }
  }
  delete[] ids;
  return found;
}

int32_t set_file_type(BFile* file, int32_t id, uint32_t type) {
  const translation_format* formats = nullptr;
  int32 count = 0;
  status_t status = BTranslatorRoster::Default()->GetOutputFormats(id, &formats, &count);
  if (status < 0) return status;
  for (int32 i = 0; i < count; i++) {
    if (formats[i].type != type) continue;
    BNodeInfo info(file);
    return info.SetType(formats[i].MIME);
  }
  return -1;
}

void save_bitmap(BBitmap* bitmap, const char* path) {
  // No file can be made without a path; the message names it as printf
  // would name a null text.
  if (path == nullptr) {
    printf("error creating output file \"%s\": %s\n", "(null)", status_text(B_BAD_VALUE));
    return;
  }
  // Without a chosen format there is nothing sound to write: say so rather
  // than let the roster pick some translator.
  if (imageFormat == 0) {
    printf("error writing output file \"%s\": %s\n", path,
           "no output format chosen (set_translator has not succeeded)");
    return;
  }
  save_stage stage = kSaveCreate;
  status_t s = write_bitmap_file(bitmap, path, imageFormat, translator, nullptr, true, &stage);
  if (s == B_OK) return;
  switch (stage) {
    case kSaveCreate:
      printf("error creating output file \"%s\": %s\n", path, status_text(s));
      break;
    case kSaveWrite:
      printf("error writing output file \"%s\": %s\n", path, status_text(s));
      break;
    case kSaveSetType:
      printf("error setting output filetype: %s\n", status_text(s));
      break;
  }
}
