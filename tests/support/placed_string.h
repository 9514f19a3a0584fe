// An output in memory that may be written at offsets past its stream, as
// a file is, for the tests of the evaluation and the fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "eval/placed_output.h"

// `text` with every "\n" as "\r\n", as a Windows text file has it.
inline std::string with_crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t from = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    out.append(text, from, at - from);
    out += "\r\n";
    from = at + 1;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// A string as an output that may be written at offsets past its stream;
// with `crlf`, a stream that writes each "\n" as "\r\n", as on Windows.
class PlacedString : public PlacedOutput {
 public:
  explicit PlacedString(std::ostringstream& out, bool crlf = false) : out_(out), crlf_(crlf) {}
  std::uint64_t end_of_stream() override {
    base_ = stream().size();
    return base_;
  }
  bool crlf() const override { return crlf_; }
  // Bytes never written show as '?'; bytes past the end are cut off.
  void set_end(std::uint64_t end) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (end < base_) {
      misplaced_ = true;
      return;
    }
    grow(end - base_);
  }
  // Bytes said to be complete must all have been written.
  void completed(std::uint64_t offset, std::uint64_t n) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (offset < base_ || offset - base_ + n > placed_.size()) {
      completed_early_ = true;
      return;
    }
    const auto first = filled_.begin() + static_cast<std::ptrdiff_t>(offset - base_);
    if (std::find(first, first + static_cast<std::ptrdiff_t>(n), char{0}) != first + static_cast<std::ptrdiff_t>(n)) {
      completed_early_ = true;
    }
    completed_ += n;
    ++completions_;
  }
  void write_at(std::uint64_t offset, const char* data, std::size_t n) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (offset < base_) {
      misplaced_ = true;
      return;
    }
    if (offset - base_ + n > placed_.size()) grow(offset - base_ + n);
    std::memset(filled_.data() + (offset - base_), 1, n);
    std::memcpy(placed_.data() + (offset - base_), data, n);
    written_ += n;
    ++writes_;
    if (offset >= counted_from_) ++counted_writes_;
  }
  // Whether an end or a write came before the stream's end.
  bool misplaced() const { return misplaced_; }
  // The calls of write_at; those at `counted_from` or past it (as set
  // before), where the result's rows start after dumps written at offsets.
  std::uint64_t writes() const { return writes_; }
  void count_writes_from(std::uint64_t offset) { counted_from_ = offset; }
  std::uint64_t counted_writes() const { return counted_writes_; }
  // The bytes written at offsets, counted as often as they were written.
  std::uint64_t written() const { return written_; }
  std::string whole() const { return stream() + placed_; }
  // Whether bytes were said to be complete before they were written, or
  // outside what is written at offsets.
  bool completed_early() const { return completed_early_; }
  // The bytes said to be complete, and the calls that said so.
  std::uint64_t completed_bytes() const { return completed_; }
  std::uint64_t completions() const { return completions_; }

 private:
  std::string stream() const { return crlf_ ? with_crlf(out_.str()) : out_.str(); }
  void grow(std::size_t size) {
    placed_.resize(size, '?');
    filled_.resize(size, 0);
  }

  std::ostringstream& out_;
  bool crlf_;
  std::uint64_t base_ = 0;
  std::string placed_;
  std::vector<char> filled_;  // per byte of placed_: 1 once written
  std::mutex mutex_;  // two threads may write at once
  std::uint64_t written_ = 0;
  std::uint64_t writes_ = 0;
  std::uint64_t counted_from_ = 0;
  std::uint64_t counted_writes_ = 0;
  bool misplaced_ = false;
  bool completed_early_ = false;
  std::uint64_t completed_ = 0;
  std::uint64_t completions_ = 0;
};
