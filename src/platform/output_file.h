// An output file that appears complete or not at all.
//
// What a target path names decides how it is written:
// - "-", or a path naming a descriptor the process holds (/dev/stdout,
//   /dev/stderr, /dev/fd/N, /proc/self/fd/N, directly or through symbolic
//   links): written through that descriptor as it was opened (appending
//   where it was opened for append), never truncated or replaced.
// - An existing target that is not a regular file, as the kernel resolves
//   the path (a FIFO, a terminal, /dev/null, a device): opened and written
//   directly.
// - Otherwise (a regular file, or a path that does not exist yet): the
//   content goes to a temporary file beside the target, named
//   ".NAME.natjoin-tmp-PID-N", which replaces the target only in commit(),
//   once it is complete, synced and closed; it takes over an existing
//   target's permission bits. A symbolic link is followed: the file it
//   points to is replaced, the link stays. When no temporary can be made
//   beside an existing target that this user may write (the directory is
//   not writable for them), the temporary is made in TMPDIR (or the system's
//   temporary directory) and copied into the target in commit().
// Until commit() succeeds the target is left as it was; the destructor, and
// an interruption (platform/interrupt.h), remove the temporary file.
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
  // Opens the temporary file, the target or the descriptor, as above.
  // Throws OutputError when none can be opened for writing.
  explicit OutputFile(const std::filesystem::path& target);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The buffered stream to write the content to.
  std::ostream& stream();

  // Flushes, syncs and closes the file and puts it in place of the target.
  // Throws OutputError on any failure, leaving the target as it was (but
  // for a failed copy into it, which says where the complete output is).
  void commit();

 private:
  class Buffer;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::filesystem::path target_;     // where the content must end up
  std::filesystem::path temporary_;  // empty when writing the target directly
  bool copy_in_ = false;             // whether the temporary is copied into the target
  bool committed_ = false;
};
