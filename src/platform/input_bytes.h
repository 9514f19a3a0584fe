// What the readers need from whatever holds the input: a small interface
// the platform layer implements (platform/input_file.h) and tests fill from
// strings, and what is wrong with an input as a file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What is wrong with an input as a file, whatever its bytes say: it cannot
// be opened, mapped or read, or another program wrote to it while natjoin
// read it. The run reports one as "natjoin: FILE: what()", status 1.
class InputFault : public std::runtime_error {
 public:
  explicit InputFault(const std::string& message, int error = 0) : std::runtime_error(message), error_(error) {}
  // The operating system's error number, where it gave one; else 0.
  int error() const { return error_; }

 private:
  int error_;
};

// Thrown where what a pass reads disagrees with what an earlier pass found,
// or the file's size or times have moved: another program has written to
// the input while natjoin read it.
[[noreturn]] inline void input_changed() { throw InputFault("the input changed while it was read"); }

// The bytes of an input: all of them at once, or a stretch read into a
// buffer (what a pass over a large table does, so that its memory stays a
// few windows whatever the table's size).
class InputBytes {
 public:
  virtual ~InputBytes() = default;
  // Every byte of the input.
  virtual std::string_view bytes() const = 0;
  // Copies bytes()[offset, offset + n) to `to`, by reading rather than
  // through bytes() where the owner can (a pass reading a window at a time
  // then maps no page of the input: on some machines mapping the pages
  // costs many times the reading). Throws InputFault when the bytes cannot
  // be read, input_changed() when fewer are there.
  virtual void read(std::size_t offset, std::size_t n, char* to) const { std::memcpy(to, bytes().data() + offset, n); }
  // Throws InputFault (input_changed()) when the bytes are no longer those
  // first read: another program has written to the file since. Bytes no
  // one else can change (a string, a copy of a pipe) never throw.
  virtual void verify() const {}
};

// Reads a stretch of an input, from a line start, a window of whole lines
// at a time into a buffer of its own (a line longer than a window gets a
// window of its own), so that a pass over it copies the bytes instead of
// mapping them. The window before is gone once the next is read.
class LineWindows {
 public:
  // The stretch [begin, end) of `input`, in windows of about `window` bytes.
  LineWindows(const InputBytes& input, std::size_t begin, std::size_t end, std::size_t window = default_window)
      : input_(input), pos_(begin), end_(end), window_(window == 0 ? 1 : window) {}
  static constexpr std::size_t default_window = std::size_t{256} << 10;

  // The next window: whole lines (the last one of the stretch may lack its
  // line feed) that start at `at` of the input; false when none is left.
  bool next(std::string_view& lines, std::size_t& at) {
    if (pos_ >= end_) return false;
    std::size_t n = std::min(window_, end_ - pos_);
    for (;;) {
      if (buffer_.size() < n) buffer_.resize(n);
      input_.read(pos_, n, buffer_.data());
      if (pos_ + n == end_) break;
      const void* lf = last_line_feed(buffer_.data(), n);
      if (lf != nullptr) {
        n = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
        break;
      }
      n = std::min(2 * n, end_ - pos_);  // a line longer than the window
    }
    lines = std::string_view(buffer_.data(), n);
    at = pos_;
    pos_ += n;
    return true;
  }

 private:
  // The last line feed of data[0, n), or nullptr.
  static const char* last_line_feed(const char* data, std::size_t n) {
    while (n > 0) {
      if (data[--n] == '\n') return data + n;
    }
    return nullptr;
  }

  const InputBytes& input_;
  std::size_t pos_;  // where the next window starts
  std::size_t end_;
  std::size_t window_;
  std::vector<char> buffer_;
};

// The first line start in [from, limit) of `input` (the position after a
// line feed at or past `from`), or `limit` when there is none; read in
// small pieces, so nothing is mapped.
inline std::size_t next_line_start(const InputBytes& input, std::size_t from, std::size_t limit) {
  char piece[4096];
  while (from < limit) {
    const std::size_t n = std::min(sizeof piece, limit - from);
    input.read(from, n, piece);
    if (const void* lf = std::memchr(piece, '\n', n)) return from + static_cast<std::size_t>(static_cast<const char*>(lf) - piece) + 1;
    from += n;
  }
  return limit;
}

// Input held in a string the caller owns.
class StringInput : public InputBytes {
 public:
  explicit StringInput(std::string_view text) : text_(text) {}
  std::string_view bytes() const override { return text_; }

 private:
  std::string_view text_;
};

}  // namespace platform
