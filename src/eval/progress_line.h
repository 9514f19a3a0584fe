// A one-line status display on standard error for long runs: shown only
// when standard error is a terminal and the run has lasted over a second,
// redrawn a few times a second at most, and erased when the run ends.
#pragma once

#include <chrono>
#include <string>

#include "textio/progress.h"

class ProgressLine : public Progress {
 public:
  ProgressLine();
  ~ProgressLine() override { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows "natjoin: PHASE NN%" (without the figure when `fraction` < 0).
  void at(const char* phase, double fraction) override;
  // Erases the line, if shown.
  void clear();
  // Erases the line and shows it no more (where standard error is the
  // terminal the output itself goes to: the line would land among it).
  void disable() {
    clear();
    enabled_ = false;
  }

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
  std::string shown_;
};
