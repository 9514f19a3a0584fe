/*
 * Redraws one terminal line in place by starting each write with a carriage return. The text last
 * drawn is kept, since its length says how much to blank and its being empty means nothing is on
 * screen.
 */
#include "eval/progress_line.h"

#include <algorithm>

#include "platform/interrupt.h"
#include "platform/system.h"

namespace {

void put(const std::string& text) { platform::system().write_text(2, text); }

}  // namespace

ProgressLine::ProgressLine()
    : enabled_(platform::system().is_terminal(2)), start_(std::chrono::steady_clock::now()), drawn_(start_) {}

void ProgressLine::at(const char* phase, double fraction) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < std::chrono::seconds(1) || (!shown_.empty() && now - drawn_ < std::chrono::milliseconds(250))) {
    return;
  }
  std::string text = std::string("natjoin: ") + phase;
  if (fraction >= 0) {
    // Truncation shows 0.999 as 99%, so 100% waits for a fraction of 1.
    const int percent = fraction >= 1 ? 100 : static_cast<int>(fraction * 100);
    text += " " + std::to_string(percent) + "%";
  }
  std::string line = "\r" + text;
  // Going from 20 characters to 17 adds three spaces, which cover the old tail.
  if (shown_.size() > text.size()) line += std::string(shown_.size() - text.size(), ' ');
  put(line);
  platform::interruption::set_progress_width(std::max(text.size(), shown_.size()));
  shown_ = text;
  drawn_ = now;
}

void ProgressLine::clear() {
  if (shown_.empty()) return;
  put("\r" + std::string(shown_.size(), ' ') + "\r");
  platform::interruption::set_progress_width(0);
  shown_.clear();
}
