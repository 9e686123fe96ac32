// Saving bitmaps through the translators of the default roster.
//
// set_translator chooses, process-wide, the output format by its name
// ("TGA image" when given null); save_bitmap then writes bitmaps in that
// format and sets the file's MIME type. The bitmap stays the caller's.
// save_bitmap reports failures only by printing one line to standard
// output. It writes a temporary file beside the target and renames it into
// place once the image is complete, so a failure never leaves a partial file
// and never destroys an existing one. Before a successful set_translator it
// writes nothing and says so. The choice is not guarded: serialise calls
// from several threads.
#ifndef KORVANE_OUTPUT_SAVE_BITMAP_H
#define KORVANE_OUTPUT_SAVE_BITMAP_H

#include <korvane/export.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/File.h>

#include <cstdint>

KORVANE_API bool set_translator(const char* name);
KORVANE_API int32_t set_file_type(BFile* file, int32_t id, uint32_t type);
KORVANE_API void save_bitmap(BBitmap* bitmap, const char* path);

#endif
