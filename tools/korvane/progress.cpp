/*
 * Counts steps and finished items from several threads and shows them on standard error as a bar
 * or as lines. Step, Done and Error take the lock; the drawing helpers expect it to be held
 * already and must not take it again, as the mutex is not recursive. A line is printed only after
 * the bar is cleared, so the two never mix.
 */
#include "progress.h"

#include <unistd.h>
#include <cstdio>

// Zero steps become 1, so that finishing an item still moves the bar.
Progress::Progress(size_t items, size_t stepsPerItem, bool quiet)
    : fItems(items),
      fStepsPerItem(stepsPerItem == 0 ? 1 : stepsPerItem),
      fQuiet(quiet),
      fTerminal(isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  std::lock_guard<std::mutex> hold(fLock);
  _ClearBar();
}

void Progress::_ClearBar() {
  if (!fBarShown) return;
  fputs("\r\033[K", stderr);
  fBarShown = false;
}

void Progress::_DrawBar(const std::string& label) {
  const int kWidth = 30;
  const size_t total = fItems * fStepsPerItem;
  const double fraction = total == 0 ? 1.0 : double(fSteps) / double(total);
  // Rounded to the nearest mark: 10 of 40 steps give 0.25 * 30 + 0.5 = 8 marks.
  const int filled = int(fraction * kWidth + 0.5);
  std::string bar(size_t(filled), '#');
  bar.append(size_t(kWidth - filled), '.');
  std::string shown = label.size() > 40 ? "..." + label.substr(label.size() - 37) : label;
  fprintf(stderr, "\r\033[K[%s] %3d%% %zu/%zu %s", bar.c_str(), int(fraction * 100 + 0.5), fDone,
          fItems, shown.c_str());
  fflush(stderr);
  fBarShown = true;
}

void Progress::Step(const std::string& item, const char* stage) {
  std::lock_guard<std::mutex> hold(fLock);
  fSteps++;
  if (!fQuiet && fTerminal) _DrawBar(item + ": " + stage);
}

void Progress::Done(const std::string& line, size_t stepsTaken) {
  _Finish(line, stepsTaken, false);
}

void Progress::Error(const std::string& line, size_t stepsTaken) {
  _Finish(line, stepsTaken, true);
}

void Progress::_Finish(const std::string& line, size_t stepsTaken, bool error) {
  std::lock_guard<std::mutex> hold(fLock);
  fDone++;
  // Adds the steps an item skipped, for instance after an early failure, so the bar still reaches
  // 100%.
  if (stepsTaken < fStepsPerItem) fSteps += fStepsPerItem - stepsTaken;
  if (fQuiet && !error) return;
  _ClearBar();
  fprintf(stderr, "%s\n", line.c_str());
  if (!fQuiet && fTerminal && fDone < fItems) _DrawBar("");
}
