// Status and Result: errors returned as values, with a reason a person can
// read. Nothing in namespace korvane throws or prints; a failed call returns
// a Status whose message names what went wrong ("truncated", "corrupt data
// at row 812", "needs 1.9 GB, more than the 1.0 GB allowed").
#ifndef KORVANE_IO_STATUS_H
#define KORVANE_IO_STATUS_H

#include <korvane/export.h>

#include <string>
#include <utility>

namespace korvane {

enum class ErrorCode {
  kOk = 0,
  kInvalidArgument,  // a null, empty or absurd argument or setting
  kNotFound,         // no such file
  kIO,               // reading or writing failed (the message has the OS reason)
  kUnsupported,      // a format, or a variant of one, that is recognised but not handled
  kUnknownFormat,    // not an image in any format the library knows
  kTruncated,        // the data ends before the image does
  kCorrupt,          // the data is damaged or inconsistent
  kTooLarge,         // over the pixel limit, or needs more memory than allowed
  kNoMemory,         // an allocation failed
  kCancelled,        // the progress callback asked to stop
};

class Status {
 public:
  Status() = default;
  Status(ErrorCode code, std::string message) : fCode(code), fMessage(std::move(message)) {}
  static Status Ok() { return Status(); }

  bool ok() const { return fCode == ErrorCode::kOk; }
  explicit operator bool() const { return ok(); }
  ErrorCode code() const { return fCode; }
  // One line, without the file name (callers add it); empty when ok.
  const std::string& message() const { return fMessage; }

 private:
  ErrorCode fCode = ErrorCode::kOk;
  std::string fMessage;
};

// A value or the Status that says why there is none.
template <class T>
class Result {
 public:
  Result(T value) : fValue(std::move(value)), fHasValue(true) {}  // NOLINT: implicit on purpose
  Result(Status status) : fStatus(std::move(status)) {            // NOLINT
    if (fStatus.ok()) fStatus = Status(ErrorCode::kInvalidArgument, "no value");
  }

  bool ok() const { return fHasValue; }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return fStatus; }
  T& value() & { return fValue; }
  const T& value() const& { return fValue; }
  T&& value() && { return std::move(fValue); }
  T* operator->() { return &fValue; }
  const T* operator->() const { return &fValue; }
  T& operator*() & { return fValue; }

 private:
  T fValue{};
  Status fStatus;
  bool fHasValue = false;
};

}  // namespace korvane

#endif
