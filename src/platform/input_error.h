// What is wrong with an input, for every reader of it: a file that cannot
// be opened, mapped or read, and bytes that do not follow the format. The
// run reports one as "natjoin: FILE:LINE: what()" (without ":LINE" when
// `line()` is 0) and ends with status 1.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

class InputError : public std::runtime_error {
 public:
  enum class Kind {
    unreadable,     // opening, mapping or reading failed; error() says why
    encoding,       // empty, or UTF-16 or UTF-32 text
    formula,        // the formula line is malformed or names what the input lacks
    schema,         // a line where a schema line should be is not one (it has no "(")
    schema_comma,   // a schema line ends with ","
    declaration,    // a column declaration lacks its blank
    changed,        // the input changed while it was read
  };

  InputError(Kind kind, std::int64_t line, const std::string& message, int error = 0)
      : std::runtime_error(message), kind_(kind), line_(line), error_(error) {}

  Kind kind() const { return kind_; }
  // The 1-based line of the input where the fault is; 0 when it concerns
  // the file as a whole.
  std::int64_t line() const { return line_; }
  // The operating system's error number, for Kind::unreadable; else 0.
  int error() const { return error_; }

 private:
  Kind kind_;
  std::int64_t line_;
  int error_;
};

// Thrown where what a pass reads disagrees with what an earlier pass found,
// or the file's size or times have moved: another program has written to
// the input while natjoin read it.
[[noreturn]] inline void input_changed() {
  throw InputError(InputError::Kind::changed, 0, "the input changed while it was read");
}
