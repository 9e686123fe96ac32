#include "JPEGStreams.h"

#include <jerror.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "decode_guard.h"
#include "platform/io_status.h"

namespace korvane_internal {
namespace {

constexpr long kMaxDecoderMemory = 2048L * 1024 * 1024;
constexpr int kMaxScans = 256;

void limit_scans(j_common_ptr cinfo) {
  auto decompressor = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompressor->input_scan_number > kMaxScans) jpeg_fail(cinfo, B_ILLEGAL_DATA);
}

JPEGErrorManager* manager_of(j_common_ptr cinfo) {
  // pub is the first member, so the library's pointer is the manager's.
  return reinterpret_cast<JPEGErrorManager*>(cinfo->err);
}

// Notes a reason (the first one stays): prefix, then libjpeg's message
// for the current code with its "Corrupt JPEG data: " lead dropped and
// the first letter in lower case.
void note_reason(j_common_ptr cinfo, const char* prefix) {
  JPEGErrorManager* manager = manager_of(cinfo);
  if (manager->reason[0] != '\0') return;
  char text[JMSG_LENGTH_MAX] = "";
  (*cinfo->err->format_message)(cinfo, text);
  const char* body = text;
  static const char kLead[] = "Corrupt JPEG data: ";
  if (std::strncmp(body, kLead, sizeof kLead - 1) == 0) body += sizeof kLead - 1;
  std::snprintf(manager->reason, sizeof manager->reason, "%s%s", prefix, body);
  char* first = manager->reason + std::strlen(prefix);
  if (first[0] != '\0' && first[1] != '\0' && !std::isupper(static_cast<unsigned char>(first[1])))
    first[0] = char(std::tolower(static_cast<unsigned char>(first[0])));
}

// Where in the data a decoder is, for messages: the output row once rows
// come out, else the scan being read.
void note_position_reason(j_common_ptr cinfo) {
  char prefix[64] = "corrupt data: ";
  if (cinfo->is_decompressor) {
    auto d = reinterpret_cast<j_decompress_ptr>(cinfo);
    // Rows come out in bands of up to 16 while the data is read, so the
    // row is where the damage shows, to within a band.
    if (!d->progressive_mode && d->output_scanline > 0)
      std::snprintf(prefix, sizeof prefix, "corrupt data at row %u: ", d->output_scanline);
    else if (d->input_scan_number > 0)
      std::snprintf(prefix, sizeof prefix, "corrupt data in scan %d: ", d->input_scan_number);
  }
  note_reason(cinfo, prefix);
}

void on_error_exit(j_common_ptr cinfo) {
  int code = cinfo->err->msg_code;
  JPEGErrorManager* manager = manager_of(cinfo);
  // Backing store is only asked for when the memory bound is reached.
  status_t status = code == JERR_OUT_OF_MEMORY      ? B_NO_MEMORY
                    : code == JERR_NO_BACKING_STORE ? B_TOO_LARGE
                                                    : B_ILLEGAL_DATA;
  if (code == JERR_BAD_PRECISION) {
    manager->unsupported = true;
    if (manager->reason[0] == '\0')
      std::snprintf(manager->reason, sizeof manager->reason, "unsupported: %d-bit JPEG",
                    cinfo->err->msg_parm.i[0]);
  } else if (code == JERR_NOT_COMPILED || code == JERR_BAD_J_COLORSPACE ||
             code == JERR_CONVERSION_NOTIMPL) {
    manager->unsupported = true;
    note_reason(cinfo, "unsupported: ");
  } else if (code == JERR_NO_BACKING_STORE) {
    std::snprintf(manager->reason, sizeof manager->reason,
                  "too large: the decoder would need more than its memory bound");
  } else if (status == B_ILLEGAL_DATA) {
    note_position_reason(cinfo);
  }
  jpeg_fail(cinfo, status);
}

// Warnings that mean the image data is damaged, so that what would come
// out is not the picture: refused like errors.
bool damaging(j_common_ptr cinfo) {
  switch (cinfo->err->msg_code) {
    case JWRN_HIT_MARKER:      // a segment ends before its data
    case JWRN_HUFF_BAD_CODE:   // a code no table has
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:     // a restart marker out of place
    case JWRN_NOT_SEQUENTIAL:  // scans that do not make a sequential image
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_JPEG_EOF:
      return true;
    case JWRN_EXTRANEOUS_DATA:
      // A few stray bytes just before the end marker are a known quirk of
      // some writers (padding) and harm no pixel; more, or anywhere else,
      // mean the decoder lost its place in damaged data.
      return cinfo->err->msg_parm.i[1] != 0xD9 || cinfo->err->msg_parm.i[0] > 4;
    default:
      return false;
  }
}

void on_message(j_common_ptr cinfo, int level) {
  if (level >= 0 || !damaging(cinfo)) return;
  note_position_reason(cinfo);
  jpeg_fail(cinfo, B_ILLEGAL_DATA);
}

void on_output_message(j_common_ptr) {}

// Source.

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<JPEGSource*>(cinfo->src);
  ssize_t got = source->io->Read(source->buffer, kJPEGBufferSize);
  if (got < 0) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), io_status(got));
  if (got == 0) {
    JPEGErrorManager* manager = manager_of(reinterpret_cast<j_common_ptr>(cinfo));
    manager->truncated = true;
    if (manager->reason[0] == '\0')
      std::snprintf(manager->reason, sizeof manager->reason,
                    "truncated: the data ends before the image does");
    jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), B_ILLEGAL_DATA);
  }
  source->pub.next_input_byte = source->buffer;
  source->pub.bytes_in_buffer = size_t(got);
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* pub = cinfo->src;
  while (count > 0) {
    if (pub->bytes_in_buffer == 0) fill_input_buffer(cinfo);
    size_t step = size_t(count) < pub->bytes_in_buffer ? size_t(count) : pub->bytes_in_buffer;
    pub->next_input_byte += step;
    pub->bytes_in_buffer -= step;
    count -= long(step);
  }
}

void term_source(j_decompress_ptr) {}

}  // namespace

void jpeg_silent_errors(j_common_ptr cinfo, JPEGErrorManager* manager) {
  cinfo->err = jpeg_std_error(&manager->pub);
  manager->pub.error_exit = on_error_exit;
  manager->pub.emit_message = on_message;
  manager->pub.output_message = on_output_message;
  manager->status = B_OK;
  manager->truncated = false;
  manager->unsupported = false;
  manager->reason[0] = '\0';
}

void jpeg_fail(j_common_ptr cinfo, status_t status) {
  JPEGErrorManager* manager = manager_of(cinfo);
  if (manager->status == B_OK) manager->status = status < 0 ? status : B_ERROR;
  longjmp(manager->jump, 1);
}

status_t jpeg_decode_failure(const JPEGErrorManager& manager, status_t status) {
  if (manager.reason[0] == '\0') return status;
  using korvane::ErrorCode;
  const ErrorCode kind = manager.truncated     ? ErrorCode::kTruncated
                         : manager.unsupported ? ErrorCode::kUnsupported
                         : status == B_TOO_LARGE ? ErrorCode::kTooLarge
                                                 : ErrorCode::kCorrupt;
  return decode_failure(status, kind, manager.reason);
}

void jpeg_limit_decoder(j_decompress_ptr cinfo, jpeg_progress_mgr* progress) {
  cinfo->mem->max_memory_to_use = kMaxDecoderMemory;
  progress->progress_monitor = limit_scans;
  cinfo->progress = progress;
}

status_t jpeg_check_data_holds(j_decompress_ptr cinfo, BPositionIO* io) {
  if (cinfo->arith_code) return B_OK;
  uint64_t least = UINT64_MAX;
  for (int c = 0; c < cinfo->num_components; c++) {
    const jpeg_component_info& component = cinfo->comp_info[c];
    const uint64_t blocks = uint64_t(component.width_in_blocks) * component.height_in_blocks;
    if (blocks < least) least = blocks;
  }
  if (least == UINT64_MAX) return B_OK;
  return check_data_holds(io, cinfo->src->bytes_in_buffer, (least + 7) / 8,
                          "the image its header describes");
}

void jpeg_stream_source(j_decompress_ptr cinfo, JPEGSource* source, BPositionIO* io) {
  source->io = io;
  source->pub.init_source = init_source;
  source->pub.fill_input_buffer = fill_input_buffer;
  source->pub.skip_input_data = skip_input_data;
  source->pub.resync_to_restart = jpeg_resync_to_restart;
  source->pub.term_source = term_source;
  source->pub.next_input_byte = nullptr;
  source->pub.bytes_in_buffer = 0;
  cinfo->src = &source->pub;
}

}  // namespace korvane_internal
