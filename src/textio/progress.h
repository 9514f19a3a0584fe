// What a long pass tells about how far it has come, for a progress display
// (the run's is eval/progress_line.h; tests pass none).
#pragma once

class Progress {
 public:
  virtual ~Progress() = default;
  // The pass `phase` ("reading", "writing") is `fraction` (0 to 1) done.
  virtual void at(const char* phase, double fraction) = 0;
};
