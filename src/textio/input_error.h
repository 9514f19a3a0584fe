// What is wrong with the bytes of an input: they do not follow the format.
// The run reports one as "natjoin: FILE:LINE: what()" (without ":LINE" when
// `line()` is 0) and ends with status 1. (An input that cannot be read, or
// that changes while it is read, is a platform::InputFault.)
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class InputError : public std::runtime_error {
 public:
  InputError(std::int64_t line, const std::string& message) : std::runtime_error(message), line_(line) {}

  // The 1-based line of the input where the fault is; 0 when no line is known.
  std::int64_t line() const { return line_; }

 private:
  std::int64_t line_;
};
