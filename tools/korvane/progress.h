// Progress reporting on standard error, safe to call from worker threads.
//
// On a terminal a single bar line is redrawn; otherwise each finished file
// gets one plain line. Quiet mode prints only errors. Error lines are
// printed in every mode.
#ifndef KORVANE_TOOL_PROGRESS_H
#define KORVANE_TOOL_PROGRESS_H

#include <cstddef>
#include <mutex>
#include <string>

class Progress {
 public:
  // stepsPerItem: how many Step calls one item makes before it finishes.
  Progress(size_t items, size_t stepsPerItem, bool quiet);
  ~Progress();

  void Step(const std::string& item, const char* stage);
  // An item ended after making stepsTaken Step calls.
  void Done(const std::string& line, size_t stepsTaken);
  void Error(const std::string& line, size_t stepsTaken);

 private:
  void _DrawBar(const std::string& label);
  void _ClearBar();
  void _Finish(const std::string& line, size_t stepsTaken, bool error);

  std::mutex fLock;
  size_t fItems;
  size_t fStepsPerItem;
  size_t fSteps = 0;
  size_t fDone = 0;
  bool fQuiet;
  bool fTerminal;
  bool fBarShown = false;
};

#endif
