// Interruption (SIGINT, SIGTERM, SIGHUP) without leaving partial files.
//
// install_interrupt_guard() must run before any thread is started: it
// blocks those signals in every thread and leaves them to one watcher
// thread, which abandons the outputs being written (their temporaries go,
// existing files stay as they were) and ends the process at once with
// status 128 + signal.
#ifndef KORVANE_TOOL_INTERRUPT_H
#define KORVANE_TOOL_INTERRUPT_H

void install_interrupt_guard();

#endif
