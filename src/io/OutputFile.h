// OutputFile: the one way the library writes a file that must appear whole
// or not at all (internal).
//
// Open decides what the path is and prepares to write it:
//  - a new path or an existing regular file: the data goes to an unnamed
//    file in the target's directory (O_TMPFILE) that Commit links into
//    place, so an interrupted or killed process leaves nothing behind. Where
//    the file system has no unnamed files, a hidden temporary name
//    (".<name>.korvane-XXXXXX", short enough for any name the directory
//    allows) is used instead, and abandon_outputs() removes it. A replaced
//    file keeps its owner and permission bits;
//  - a symbolic link to a regular file: the file it names is replaced and the
//    link stays; a dangling link is refused;
//  - a character device or a FIFO: opened and written in place, never
//    replaced; the data is held in memory until Commit writes it, so an
//    encoder may seek;
//  - a directory, a block device, a socket, a file that cannot be opened for
//    writing or has no write permission bit at all: refused.
// Without `overwrite`, an existing regular file (or a link to one) is refused
// with B_FILE_EXISTS; devices and FIFOs replace nothing and are accepted.
//
// OutputFile is a BPositionIO over the pending data, so encoders write to it
// directly. Nothing is visible at the path before Commit succeeds; the
// destructor abandons what was not committed. Failures are status codes (the
// negated errno where one applies) with a one-line Reason().
#ifndef KORVANE_SRC_IO_OUTPUTFILE_H
#define KORVANE_SRC_IO_OUTPUTFILE_H

#include <korvane/io/Status.h>
#include <korvane/platform/DataIO.h>

#include <sys/stat.h>

#include <string>

namespace korvane {
namespace detail {

class OutputFile : public BPositionIO {
 public:
  OutputFile() = default;
  ~OutputFile() override;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  status_t Open(const std::string& path, bool overwrite);
  // Makes the data visible at the path (after fsync for files); once done,
  // the object holds nothing. B_INTERRUPTED after abandon_outputs().
  status_t Commit();
  // Drops the pending data; the path stays as it was.
  void Abandon();

  // Why the last Open or Commit failed, without the path; empty otherwise.
  const std::string& Reason() const { return fReason; }
  // The pending file's descriptor (for fsetxattr and the like), or -1 when
  // the output is written in place.
  int FileDescriptor() const { return fFd; }
  bool InPlace() const { return fDevice >= 0; }
  // The file that Commit replaces or creates (a link's target).
  const std::string& Target() const { return fTarget; }

  ssize_t ReadAt(off_t position, void* buffer, size_t size) override;
  ssize_t WriteAt(off_t position, const void* buffer, size_t size) override;
  off_t Seek(off_t position, uint32 seekMode) override;
  off_t Position() const override;
  status_t SetSize(off_t size) override;
  status_t GetSize(off_t* size) const override;

 private:
  status_t Fail(status_t status, const std::string& reason);
  status_t OpenPending(bool exists, const struct stat& existing);

  std::string fTarget;
  std::string fTempName;  // the named temporary, when no unnamed file could be made
  int fFd = -1;           // pending regular file
  int fDevice = -1;       // device or FIFO written in place
  bool fReplace = false;
  off_t fPosition = 0;
  BMallocIO fMemory;  // what goes to the device
  std::string fReason;
};

// A failed OutputFile status as a korvane::Status: `what` ("cannot write")
// then the reason.
Status output_status(status_t status, const OutputFile& file, const char* what);

// Test hook: false makes Open use named temporaries as on a file system
// without O_TMPFILE.
void set_unnamed_temporaries(bool allowed);

}  // namespace detail
}  // namespace korvane

#endif
