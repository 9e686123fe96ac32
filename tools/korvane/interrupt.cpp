#include "interrupt.h"

#include <korvane/io/PendingOutputs.h>

#include <pthread.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

sigset_t guarded_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void watch(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // From here on no output can be put in place; what is pending is dropped.
  korvane::abandon_outputs();
  // The progress bar may own the line; start a clean one.
  const char* text =
      isatty(STDERR_FILENO) == 1 ? "\r\033[Kkorvane: interrupted\n" : "korvane: interrupted\n";
  fputs(text, stderr);
  _exit(128 + sig);
}

}  // namespace

void install_interrupt_guard() {
  sigset_t set = guarded_signals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  std::thread(watch, set).detach();
}
