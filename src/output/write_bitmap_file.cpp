#include <korvane/output/write_bitmap_file.h>

#include <korvane/output/save_bitmap.h>
#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/File.h>
#include <korvane/platform/TranslatorRoster.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// New files get the usual permissions (0666 less the umask), not mkstemp's
// 0600. The umask is read from /proc so no other thread sees it changed.
mode_t new_file_mode() {
  mode_t mask = 022;
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
      unsigned value;
      if (sscanf(line, "Umask: %o", &value) == 1) {
        mask = mode_t(value);
        break;
      }
    }
    fclose(f);
  }
  return 0666 & ~mask;
}

// First translator, in roster order, that offers `type` as output.
translator_id translator_for(uint32_t type) {
  BTranslatorRoster* roster = BTranslatorRoster::Default();
  translator_id* ids = nullptr;
  int32 count = 0;
  translator_id found = 0;
  if (roster->GetAllTranslators(&ids, &count) >= 0) {
    for (int32 i = 0; i < count && found == 0; i++) {
      const translation_format* formats = nullptr;
      int32 n = 0;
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

// The file a save really replaces: the one a symbolic link names, so that
// saving through a link updates that file and keeps the link.
std::string replaced_file(const char* path) {
  struct stat link;
  if (lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = realpath(path, nullptr)) {
      std::string resolved(real);
      free(real);
      return resolved;
    }
  }
  return path;
}

status_t fail(save_stage stage, status_t status, save_stage* failedStage) {
  if (failedStage != nullptr) *failedStage = stage;
  return status;
}

// Moves temp to path; without replace, fails with B_FILE_EXISTS when path
// exists (atomically: a hard link cannot replace anything).
status_t move_into_place(const char* temp, const char* path, bool replace) {
  if (replace) return rename(temp, path) == 0 ? B_OK : status_t(-errno);
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return B_OK;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
#endif
  if (link(temp, path) != 0) return -errno;
  unlink(temp);
  return B_OK;
}

}  // namespace

status_t write_bitmap_file(BBitmap* bitmap, const char* path, uint32_t type, translator_id mimeFrom,
                           const BMessage* settings, bool replace, save_stage* failedStage) {
  if (path == nullptr || path[0] == '\0') return fail(kSaveCreate, B_BAD_VALUE, failedStage);
  if (bitmap == nullptr || !bitmap->IsValid() || type == 0)
    return fail(kSaveWrite, B_BAD_VALUE, failedStage);

  const std::string target = replaced_file(path);
  struct stat info;
  const bool exists = stat(target.c_str(), &info) == 0;
  if (exists) {
    if (S_ISDIR(info.st_mode)) return fail(kSaveCreate, B_IS_A_DIRECTORY, failedStage);
    if (!replace) return fail(kSaveCreate, B_FILE_EXISTS, failedStage);
    // Replacing is writing over the file: refused when the file could not
    // be opened for writing (the directory may still allow a rename).
    int probe = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return fail(kSaveCreate, -errno, failedStage);
    close(probe);
  }

  std::string temp = target + ".XXXXXX";
  int fd = mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return fail(kSaveCreate, -errno, failedStage);
  if (exists) {
    // The replaced file's owner and permissions carry over; where this
    // process may not give the file away it stays its own.
    if (fchown(fd, info.st_uid, info.st_gid) != 0) errno = 0;
    fchmod(fd, info.st_mode & 0777);
  } else {
    fchmod(fd, new_file_mode());
  }
  close(fd);

  BFile file(temp.c_str(), B_READ_WRITE | B_CREATE_FILE | B_ERASE_FILE);
  status_t status = file.InitCheck();
  if (status < 0) {
    unlink(temp.c_str());
    return fail(kSaveCreate, status, failedStage);
  }

  BBitmapStream stream(bitmap);
  // The message is only read by the translators.
  status = BTranslatorRoster::Default()->Translate(
      &stream, nullptr, const_cast<BMessage*>(settings), &file, type, 0, nullptr);
  BBitmap* detached = nullptr;
  stream.DetachBitmap(&detached);
  if (status == B_OK && fsync(file.FileDescriptor()) != 0) status = -errno;
  if (status != B_OK) {
    file.Unset();
    unlink(temp.c_str());
    return fail(kSaveWrite, status, failedStage);
  }

  status_t typeStatus = set_file_type(&file, mimeFrom != 0 ? mimeFrom : translator_for(type), type);
  file.Unset();

  status = move_into_place(temp.c_str(), target.c_str(), replace);
  if (status != B_OK) {
    unlink(temp.c_str());
    return fail(status == B_FILE_EXISTS ? kSaveCreate : kSaveWrite, status, failedStage);
  }
  if (typeStatus != 0) return fail(kSaveSetType, typeStatus, failedStage);
  return B_OK;
}
