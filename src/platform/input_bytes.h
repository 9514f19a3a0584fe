// What the readers need from whatever holds the input, and what a long pass
// tells about how far it has come: small interfaces the platform layer
// implements (platform/input_file.h, platform/progress_line.h) and tests
// fill from strings.
#pragma once

#include <cstddef>
#include <string_view>

// The bytes of an input, and a way to tell their owner which of them will
// not be read again soon, so that their memory can be given back.
class InputBytes {
 public:
  virtual ~InputBytes() = default;
  // Every byte of the input.
  virtual std::string_view bytes() const = 0;
  // [begin, end) will not be read again soon. Reading it later is still
  // allowed (it is then read again from its source). Does nothing by default.
  virtual void release(std::size_t begin, std::size_t end) {
    (void)begin;
    (void)end;
  }
  // Throws InputError (Kind::changed) when the bytes are no longer those
  // first read: another program has written to the file since. Bytes no
  // one else can change (a string, a copy of a pipe) never throw.
  virtual void verify() const {}
};

// How far a pass reads before it gives back what it has passed, so that
// the memory of a mapped input stays a few windows whatever its size.
inline constexpr std::size_t release_every = std::size_t{8} << 20;

// Told how far a long pass has come, for a progress display.
class Progress {
 public:
  virtual ~Progress() = default;
  // The pass `phase` ("reading", "writing") is `fraction` (0 to 1) done.
  virtual void at(const char* phase, double fraction) = 0;
};

// Input held in a string the caller owns.
class StringInput : public InputBytes {
 public:
  explicit StringInput(std::string_view text) : text_(text) {}
  std::string_view bytes() const override { return text_; }

 private:
  std::string_view text_;
};
