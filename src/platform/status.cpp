/*
 * Maps a status code to readable text, trying the library's own codes before system errors.
 */
#include <korvane/platform/SupportDefs.h>

#include <cstring>

const char* status_text(status_t status) {
  switch (status) {
    case B_OK:
      return "No error";
    case B_ERROR:
      return "General error";
    case B_NOT_INITIALIZED:
      return "Not initialised";
    case B_BAD_INDEX:
      return "Index out of range";
    case B_NO_TRANSLATOR:
      return "No translator found";
    case B_ILLEGAL_DATA:
      return "Illegal or corrupt data";
    case B_BAD_TYPE:
      return "Bad type";
    case B_NAME_NOT_FOUND:
      return "Name not found";
    case B_TOO_LARGE:
      return "Image too large";
    default:
      break;
  }
  // Values strictly between B_GENERAL_ERROR_BASE and zero are taken as negated errno values, hence
  // the sign change. A later strerror call may overwrite the returned text.
  if (status < 0 && status > B_GENERAL_ERROR_BASE) return std::strerror(-status);
  return "Unknown error";
}
