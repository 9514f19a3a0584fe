// The row walker: every row line of a byte range, split into values in
// place, in one pass that finds commas and line feeds together, 64 bytes
// at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/input_bytes.h"
#include "textio/classify.h"
#include "textio/grammar.h"

// Calls f(values, n, line_start, line_end) for every row line in
// text[begin, end) (`begin` a line start), where values[0..n) are the
// line's values as split_values(line, limit, ...) gives them and
// [line_start, line_end) is the line without its line end; but first asks
// skip() at each line's start, and passes over, unsplit, a line it says
// true for. One pass over the bytes, 64 at a time (with `classify64`: the
// block's Block::classify), finds commas and line feeds together.
template <class S, class F>
void for_each_row_skipping(Classify64 classify64, std::string_view text, std::size_t begin, std::size_t end,
                           std::size_t limit, std::string_view* values, S&& skip, F&& f) {
  const char* const base = text.data();
  std::size_t line_start = begin;
  std::size_t value_start = begin;
  std::size_t n = 0;
  bool skipping = begin < end && skip();
  for (std::size_t group = begin; group < end; group += 64) {
    ByteMasks m;
    if (group + 64 <= end) {
      m = classify64(base + group, ',', '\n');
    } else {
      char tail[64] = {};
      std::memcpy(tail, base + group, end - group);
      m = classify64(tail, ',', '\n');
    }
    std::uint64_t bits = m.first | m.second;
    while (bits != 0) {
      if (skipping) {
        // Only the line's end matters: its commas are passed over.
        const std::uint64_t ends = bits & m.second;
        if (ends == 0) break;  // the line goes on in the next 64 bytes
        bits &= ~((ends & (~ends + 1)) - 1);
      }
      const int b = std::countr_zero(bits);
      const std::uint64_t bit = bits & (~bits + 1);
      bits ^= bit;
      const std::size_t pos = group + static_cast<std::size_t>(b);
      if ((m.second & bit) != 0) {
        if (!skipping) {
          const std::size_t stop = line_stop(base, line_start, pos);
          if (n < limit) values[n++] = std::string_view(base + value_start, stop - value_start);
          f(values, n, line_start, stop);
        }
        n = 0;
        line_start = value_start = pos + 1;
        skipping = line_start < end && skip();
      } else if (n < limit) {
        values[n++] = std::string_view(base + value_start, pos - value_start);
        value_start = pos + 1;
      }
    }
  }
  if (line_start < end && !skipping) {
    if (n < limit) values[n++] = std::string_view(base + value_start, end - value_start);
    f(values, n, line_start, end);
  }
}

// The same for every row line, none passed over.
template <class F>
void for_each_row(Classify64 classify64, std::string_view text, std::size_t begin, std::size_t end, std::size_t limit,
                  std::string_view* values, F&& f) {
  for_each_row_skipping(classify64, text, begin, end, limit, values, [] { return false; }, f);
}

// The same over input[begin, end) read a window of whole lines at a time
// (platform::LineWindows, about `window` bytes): calls f(lines, values, n,
// line_start, line_end) for every row line, where the values and
// [line_start, line_end) are in `lines`, the window. After each window it
// calls window_done(pos) (everything before `pos` of the input has been
// read; the window is read over next), which returns whether to go on.
// skip() is asked at each line's start, as for for_each_row_skipping.
template <class S, class F, class W>
void for_each_row_read(Classify64 classify64, const platform::InputBytes& input, std::size_t begin, std::size_t end,
                       std::size_t window, std::size_t limit, std::string_view* values, S&& skip, F&& f,
                       W&& window_done) {
  platform::LineWindows windows(input, begin, end, window);
  std::string_view lines;
  std::size_t at = 0;
  while (windows.next(lines, at)) {
    for_each_row_skipping(classify64, lines, 0, lines.size(), limit, values, skip,
                          [&](const std::string_view* split, std::size_t n, std::size_t start, std::size_t stop) {
                            f(lines, split, n, start, stop);
                          });
    if (!window_done(at + lines.size())) return;
  }
}
