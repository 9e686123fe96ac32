// write_bitmap_file: writes a bitmap to an image file without ever leaving a
// partial file behind.
//
// The bitmap is translated by the default roster into `type` (a translator
// output type such as 'PNG ') with the given settings (may be null; e.g. an
// int32 "quality" for the lossy encoders), written to an unnamed (or hidden
// temporary) file in the target's directory, given the MIME type that
// translator `mimeFrom` lists for `type` (0: the first translator that
// offers it), and linked into place. A symbolic link is written through to
// the file it names (a dangling one is refused); a character device or FIFO
// is written in place, never replaced; a replaced file keeps its owner and
// permissions. Without `replace`, an existing file is left alone and the
// result is B_FILE_EXISTS. The bitmap stays the caller's.
//
// Returns B_OK when the image is in place. On failure the target is
// unchanged and *failedStage (when not null) tells where it failed. A
// failure to set the MIME type does not undo the write: the result is then
// the type-setting status with *failedStage = kSaveSetType and the image in
// place. When `reason` is not null it receives a one-line reason on failure
// ("dangling symbolic link", "read-only file", an OS error text).
#ifndef KORVANE_OUTPUT_WRITE_BITMAP_FILE_H
#define KORVANE_OUTPUT_WRITE_BITMAP_FILE_H

#include <korvane/export.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/Message.h>
#include <korvane/platform/TranslatorFormats.h>

#include <cstdint>
#include <string>

enum save_stage { kSaveCreate, kSaveWrite, kSaveSetType };

KORVANE_API status_t write_bitmap_file(BBitmap* bitmap, const char* path, uint32_t type,
                                       translator_id mimeFrom, const BMessage* settings,
                                       bool replace, save_stage* failedStage,
                                       std::string* reason = nullptr);

#endif
