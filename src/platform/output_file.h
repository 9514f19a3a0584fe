// An output file that appears complete or not at all.
//
// For a regular file (or a path that does not exist yet) the content goes to
// a temporary file beside the target, named ".NAME.natjoin-tmp-PID-N", which
// replaces the target only in commit(), once it is complete, synced and
// closed; it takes over an existing target's permission bits. A symbolic
// link is followed: the file it points to is replaced, the link stays. A
// target that exists but is not a regular file (a terminal, /dev/null, a
// FIFO) is written directly. Until commit() succeeds, the target is left as
// it was, and the destructor removes the temporary file.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

// A failure to create, write or replace an output file. `what()` is the
// system's reason, such as "No space left on device".
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OutputFile {
 public:
  // Opens the temporary file (or the target itself, for a target that is
  // not a regular file). Throws OutputError when it cannot be created.
  explicit OutputFile(const std::filesystem::path& target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The buffered stream to write the content to.
  std::ostream& stream();

  // Flushes, syncs and closes the file and puts it in place of the target.
  // Throws OutputError on any failure, leaving the target as it was.
  void commit();

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::filesystem::path target_;     // where the content must end up
  std::filesystem::path temporary_;  // empty when writing the target directly
  bool committed_ = false;
};
