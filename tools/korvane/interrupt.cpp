#include "interrupt.h"

#include <pthread.h>
#include <unistd.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

std::mutex gLock;
std::condition_variable gIdle;
unsigned gWriters = 0;
bool gInterrupted = false;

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
  std::unique_lock<std::mutex> hold(gLock);
  gInterrupted = true;
  gIdle.wait(hold, [] { return gWriters == 0; });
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

WriteGuard::WriteGuard() {
  std::unique_lock<std::mutex> hold(gLock);
  // Once interrupted, the watcher ends the process as soon as the writes
  // under way are done; this one must not start.
  if (gInterrupted) {
    hold.unlock();
    for (;;) pause();
  }
  gWriters++;
}

WriteGuard::~WriteGuard() {
  std::lock_guard<std::mutex> hold(gLock);
  gWriters--;
  if (gWriters == 0) gIdle.notify_all();
}
