/*
 * Draws one status line on standard error, rewritten in place after a carriage return, and only
 * where that is a terminal. at() keeps shown_ and the width given to the interruption handler in
 * step with the screen, so that clear(), or the handler on a signal, knows how much to blank.
 */
#include "platform/progress_line.h"

#include <algorithm>
#include <cstdio>

#include "platform/interrupt.h"

#ifdef _WIN32
#include <io.h>
#define natjoin_isatty(fd) _isatty(fd)
#else
#include <unistd.h>
#define natjoin_isatty(fd) isatty(fd)
#endif

namespace {

void put(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

ProgressLine::ProgressLine()
    : enabled_(natjoin_isatty(2) != 0), start_(std::chrono::steady_clock::now()), drawn_(start_) {}

void ProgressLine::at(const char* phase, double fraction) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < std::chrono::seconds(1) || (!shown_.empty() && now - drawn_ < std::chrono::milliseconds(250))) {
    return;
  }
  std::string text = std::string("natjoin: ") + phase;
  if (fraction >= 0) {
    const int percent = fraction >= 1 ? 100 : static_cast<int>(fraction * 100);
    text += " " + std::to_string(percent) + "%";
  }
  std::string line = "\r" + text;
  // Going from 20 characters to 17 adds 3 spaces, which wipe the old line's tail.
  if (shown_.size() > text.size()) line += std::string(shown_.size() - text.size(), ' ');
  put(line);
  interruption::set_progress_width(std::max(text.size(), shown_.size()));
  shown_ = text;
  drawn_ = now;
}

void ProgressLine::clear() {
  if (shown_.empty()) return;
  put("\r" + std::string(shown_.size(), ' ') + "\r");
  interruption::set_progress_width(0);
  shown_.clear();
}
