// Interruption (SIGINT, SIGTERM, SIGHUP) without leaving partial files.
//
// install_interrupt_guard() must run before any thread is started: it
// blocks those signals in every thread and leaves them to one watcher
// thread, which ends the process at once with status 128 + signal, except
// while an output is being written: then it waits for the write to finish
// (or fail and clean up its temporary file) before ending the process.
#ifndef KORVANE_TOOL_INTERRUPT_H
#define KORVANE_TOOL_INTERRUPT_H

void install_interrupt_guard();

// Marks the lifetime of one output write. Constructing it after an
// interruption never returns: the process is about to end.
class WriteGuard {
 public:
  WriteGuard();
  ~WriteGuard();
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
};

#endif
