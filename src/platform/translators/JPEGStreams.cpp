#include "JPEGStreams.h"

#include <jerror.h>

#include "platform/io_status.h"

namespace korvane_internal {
namespace {

JPEGErrorManager* manager_of(j_common_ptr cinfo) {
  // pub is the first member, so the library's pointer is the manager's.
  return reinterpret_cast<JPEGErrorManager*>(cinfo->err);
}

void on_error_exit(j_common_ptr cinfo) {
  int code = cinfo->err->msg_code;
  // Backing store is only asked for when the memory bound is reached.
  status_t status = code == JERR_OUT_OF_MEMORY      ? B_NO_MEMORY
                    : code == JERR_NO_BACKING_STORE ? B_TOO_LARGE
                                                    : B_ILLEGAL_DATA;
  jpeg_fail(cinfo, status);
}

void on_message(j_common_ptr, int) {}

void on_output_message(j_common_ptr) {}

// Source.

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<JPEGSource*>(cinfo->src);
  ssize_t got = source->io->Read(source->buffer, kJPEGBufferSize);
  if (got < 0) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), io_status(got));
  if (got == 0) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), B_ILLEGAL_DATA);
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

// Destination.

void init_destination(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<JPEGDestination*>(cinfo->dest);
  destination->pub.next_output_byte = destination->buffer;
  destination->pub.free_in_buffer = kJPEGBufferSize;
}

void flush(j_compress_ptr cinfo, size_t length) {
  auto* destination = reinterpret_cast<JPEGDestination*>(cinfo->dest);
  status_t status = destination->io->WriteExactly(destination->buffer, length);
  if (status != B_OK) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), status);
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  // The library asks for the whole buffer to be written, whatever
  // free_in_buffer says at this point.
  flush(cinfo, kJPEGBufferSize);
  init_destination(cinfo);
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* destination = reinterpret_cast<JPEGDestination*>(cinfo->dest);
  size_t used = kJPEGBufferSize - destination->pub.free_in_buffer;
  if (used > 0) flush(cinfo, used);
}

}  // namespace

void jpeg_silent_errors(j_common_ptr cinfo, JPEGErrorManager* manager) {
  cinfo->err = jpeg_std_error(&manager->pub);
  manager->pub.error_exit = on_error_exit;
  manager->pub.emit_message = on_message;
  manager->pub.output_message = on_output_message;
  manager->status = B_OK;
}

void jpeg_fail(j_common_ptr cinfo, status_t status) {
  JPEGErrorManager* manager = manager_of(cinfo);
  if (manager->status == B_OK) manager->status = status < 0 ? status : B_ERROR;
  longjmp(manager->jump, 1);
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

void jpeg_stream_destination(j_compress_ptr cinfo, JPEGDestination* destination, BPositionIO* io) {
  destination->io = io;
  destination->pub.init_destination = init_destination;
  destination->pub.empty_output_buffer = empty_output_buffer;
  destination->pub.term_destination = term_destination;
  cinfo->dest = &destination->pub;
}

}  // namespace korvane_internal
