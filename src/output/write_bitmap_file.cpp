/*
 * Saves a bitmap to a path through the translator roster and reports which stage failed and why.
 * The bitmap is lent to a stream, the roster translates that stream into the output file, and the
 * bitmap is taken back before the result is examined. After that the MIME type goes on as an
 * extended attribute and the file is committed, so a failed translation returns without a commit.
 * A type that could not be set is reported last, when the data is already committed.
 */
#include <korvane/output/write_bitmap_file.h>

#include <korvane/output/save_bitmap.h>
#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/File.h>
#include <korvane/platform/TranslatorRoster.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/xattr.h>

#include "io/OutputFile.h"

namespace {

// First translator, in roster order, that offers `type` as output.
translator_id translator_for(uint32_t type) {
  BTranslatorRoster* roster = BTranslatorRoster::Default();
  translator_id* ids = nullptr;
  int32 count = 0;
  // 0 stands for no match and also keeps the outer loop running, so the first hit ends the search.
  translator_id found = 0;
  if (roster->GetAllTranslators(&ids, &count) >= 0) {
    for (int32 i = 0; i < count && found == 0; i++) {
      const translation_format* formats = nullptr;
      int32 n = 0;
      // A translator that cannot list its formats is passed over and the search goes on.
      if (roster->GetOutputFormats(ids[i], &formats, &n) < 0) continue;
      for (int32 j = 0; j < n; j++) {
        if (formats[j].type == type) {
          found = ids[i];
          break;
        }
      }
    }
  }
  delete[] ids;
  return found;
}

status_t fail(save_stage stage, status_t status, save_stage* failedStage) {
  if (failedStage != nullptr) *failedStage = stage;
  return status;
}

// The MIME type that translator id lists for type, or null.
const char* mime_for(translator_id id, uint32_t type) {
  const translation_format* formats = nullptr;
  int32 count = 0;
  if (BTranslatorRoster::Default()->GetOutputFormats(id, &formats, &count) < 0) return nullptr;
  for (int32 i = 0; i < count; i++) {
    if (formats[i].type == type) return formats[i].MIME;
  }
  return nullptr;
}

}  // namespace

status_t write_bitmap_file(BBitmap* bitmap, const char* path, uint32_t type, translator_id mimeFrom,
                           const BMessage* settings, bool replace, save_stage* failedStage,
                           std::string* reason) {
  auto failed = [&](save_stage stage, status_t status, const std::string& why) {
    // An empty reason falls back to the general text for the status.
    if (reason != nullptr) *reason = why.empty() ? status_text(status) : why;
    return fail(stage, status, failedStage);
  };
  if (path == nullptr || path[0] == '\0') return failed(kSaveCreate, B_BAD_VALUE, "");
  if (bitmap == nullptr || !bitmap->IsValid() || type == 0)
    return failed(kSaveWrite, B_BAD_VALUE, "");

  korvane::detail::OutputFile file;
  status_t status = file.Open(path, replace);
  if (status != B_OK) return failed(kSaveCreate, status, file.Reason());

  BBitmapStream stream(bitmap);
  // The message is only read by the translators.
  status = BTranslatorRoster::Default()->Translate(
      &stream, nullptr, const_cast<BMessage*>(settings), &file, type, 0, nullptr);
  BBitmap* detached = nullptr;
  // The stream deletes a bitmap it still holds, so the caller's bitmap is detached before any
  // return below, failed translation included.
  stream.DetachBitmap(&detached);
  if (status != B_OK) return failed(kSaveWrite, status, "");

  // Devices and FIFOs carry no type; a file gets it before it appears.
  status_t typeStatus = B_OK;
  if (!file.InPlace()) {
    // A nonzero mimeFrom picks the translator whose MIME name is used; with 0 it is the first one
    // offering the type.
    const char* mime = mime_for(mimeFrom != 0 ? mimeFrom : translator_for(type), type);
    if (mime == nullptr) {
      typeStatus = -1;
    } else if (fsetxattr(file.FileDescriptor(), "user.mime_type", mime, strlen(mime), 0) != 0) {
      typeStatus = -errno;
    }
  }

  status = file.Commit();
  // An existing file can turn up as late as the commit; it still counts as a create failure, not a
  // write failure.
  if (status != B_OK)
    return failed(status == B_FILE_EXISTS ? kSaveCreate : kSaveWrite, status, file.Reason());
  if (typeStatus != 0) return failed(kSaveSetType, typeStatus, "");
  return B_OK;
}
