// without_permission_override: runs a piece of a test in a child process
// that file permissions apply to even when the tests run as root. Nothing
// here throws; a child that cannot drop its capabilities gives -1.
#ifndef KORVANE_TESTS_IMAGES_PERMISSION_OVERRIDE_H
#define KORVANE_TESTS_IMAGES_PERMISSION_OVERRIDE_H

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>

// Runs body in a child process with the capabilities that bypass file
// permissions dropped. Gives body's result (0 to 254), or -1 when the child
// could not drop them or did not exit normally. Standard output is flushed
// on both sides of the fork, so nothing printed is lost or doubled.
inline int without_permission_override(const std::function<int()>& body) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &header, data) != 0) _exit(255);
    const uint32_t bypass = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~bypass;
    data[0].permitted &= ~bypass;
    if (syscall(SYS_capset, &header, data) != 0) _exit(255);
    int result = body();
    fflush(stdout);
    _exit(result);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

#endif
