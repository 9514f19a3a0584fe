// An output file that appears complete or not at all.
//
// What a target path names decides how it is written:
// - "-", or a path naming a descriptor the process holds (/dev/stdout,
//   /dev/stderr, /dev/fd/N, /proc/self/fd/N, directly or through symbolic
//   links): written through that descriptor as it was opened (appending
//   where it was opened for append), never truncated or replaced.
// - An existing target that is not a regular file, as the system resolves
//   the path (a FIFO, a terminal, /dev/null, a device; NUL or CON on
//   Windows): opened and written directly.
// - Otherwise (a regular file, or a path that does not exist yet): the
//   content goes to a temporary file in the target's folder that has no
//   name while it is written (O_TMPFILE on Linux; on Windows a file marked
//   for deletion when its handle closes), so a killed run leaves nothing.
//   commit() syncs it, gives it the target's owner, group and permission
//   bits (setuid and setgid dropped; a new file gets 0666 less the umask)
//   and puts it in place of the target in one step. Where the file system
//   cannot make such a file, a named temporary with a short name is used
//   instead. A symbolic link is followed: the file it points to is
//   replaced, the link stays; a loop of links is an error. The target's
//   folder is opened once, at the start, and every later step works in
//   that folder: one renamed or replaced by a link meanwhile does not send
//   the output elsewhere. The old target's owner and permissions go only to
//   its replacement: a target that is no longer the same file at commit()
//   is replaced as a new file.
// - An existing target this user may not write is refused ("Permission
//   denied"; on Windows a read-only file too), as cp refuses it.
// - A writable target in a folder this user may not change (a closed
//   folder, or a sticky one like /tmp holding another user's file): the
//   temporary is made in TMPDIR (or the system's temporary folder) and
//   copied into the target in commit(), after the space for it has been
//   reserved, so a full disk fails before the old bytes are touched. Before
//   the copy begins, the complete output is given a name in that folder
//   (natjoin-output-PID-xxxxxx), removed once the target is synced: a run
//   killed during the copy leaves the whole output there.
// - A target that is the input file itself, reached through a descriptor
//   or a device path, is refused: writing there would overwrite what is
//   being read.
// Until commit() succeeds the target is left as it was; the destructor,
// and an interruption (platform/interrupt.h), remove a named temporary.
// Into a temporary that is not copied, whole pages are written uncached
// where the system can (System::write_uncached), a megabyte at most a
// call: a large output leaves the page cache as it reaches the disk
// instead of filling it, and its pages serve the writes that follow.
// Writes go to the system as they are made: the first failure throws
// OutputError from the stream (its exception mask includes badbit), so the
// work producing the output stops at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/system.h"

namespace platform {

// A failure to create, write or replace an output file. `what()` is the
// reason, such as "No space left on device"; `error()` its error number
// (0 where none applies).
class OutputError : public std::runtime_error {
 public:
  OutputError(int error, const std::string& reason) : std::runtime_error(reason), error_(error) {}
  int error() const { return error_; }

 private:
  int error_;
};

// A name for a temporary file or folder beside `target`: `prefix` and six
// random letters or digits, or, where that would make the path longer than
// the system allows and the target's own name is shorter, random
// characters as many as the target's name has, so every target path has a
// temporary.
std::filesystem::path temporary_name(const std::filesystem::path& target, const std::string& prefix = ".natjoin-");

class OutputFile {
 public:
  // Opens the temporary file, the target or the descriptor, as above;
  // `input` is the file the run reads (nullptr: none). Throws OutputError
  // when none can be opened for writing.
  explicit OutputFile(std::filesystem::path target, const platform::FileInfo* input = nullptr);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The buffered stream to write the content to.
  std::ostream& stream();

  // The file or device written directly ("-", a held descriptor, a
  // device), or no_handle where the content goes to a temporary.
  platform::Handle direct_handle() const { return way_ == Way::direct ? file_ : platform::no_handle; }
  // Whether the content may also be written at offsets (write_at): only
  // into a file natjoin made.
  bool placeable() const;
  // Whether the stream writes each "\n" as "\r\n" (Windows text files);
  // write_at() converts nothing, so its callers write the line ends so.
  bool converts_line_ends() const;
  // Hands what the stream holds to the file and returns its length: where
  // content written at offsets begins. The stream is not written after.
  std::uint64_t end_of_stream();
  // Says the file's length once the writes at offsets are done (before or
  // after them); what was written past it is cut off.
  void set_end(std::uint64_t end);
  // Writes data[0, n) at `offset` (at least end_of_stream()); throws
  // OutputError on failure. Two threads may write different bytes at once.
  void write_at(std::uint64_t offset, const char* data, std::size_t n);
  // Starts writing [offset, offset + n), bytes written at offsets that
  // will not change, to the disk, without waiting.
  void write_back(std::uint64_t offset, std::uint64_t n);

  // Throws OutputError when the file system the content goes to says it
  // has less than `bytes` free; call it before writing. Nothing is checked
  // for a device or a descriptor, or where the file system does not say.
  void require(std::uint64_t bytes);

  // Flushes, syncs and closes the file and puts it in place of the target.
  // Throws OutputError on any failure, leaving the target as it was (but
  // for a copy into it that failed after the space was reserved, whose
  // message says where the complete output is).
  void commit();

 private:
  enum class Way {
    direct,     // written through the target or a held descriptor
    anonymous,  // a file without a name, named in commit()
    named,      // a named temporary beside the target
    copy_in,    // a temporary elsewhere, copied into the target
  };
  class Buffer;

  void open_temporary_beside();
  bool open_temporary_elsewhere(int why_not_beside);
  int create_named();
  // Gives the anonymous temporary a name in its folder (`prefix` and random
  // characters), armed for removal on an interruption when `armed`.
  void name_temporary(const std::string& prefix, bool armed);
  void remove_named_temporary();
  // The permissions and owner the output gets: the old target's where it is
  // still the same file, else a new file's.
  void adopt_owner();
  void put_in_place();
  void copy_into_target();
  // Writes data[0, n) at `offset` of the file natjoin made, through short
  // and interrupted writes: its whole pages uncached (System::write_uncached)
  // where the file is not read back, the rest cached. 0 or the error.
  int put_at(std::uint64_t offset, const char* data, std::size_t n);
  [[noreturn]] void fail(int error) const;
  // The constructor's work, and what the destructor (or a constructor that
  // failed) gives back: the stream, the files and folders opened, a named
  // temporary not committed.
  void open(const platform::FileInfo* input);
  void release() noexcept;

  platform::System& sys_;
  platform::Handle file_ = platform::no_handle;
  platform::Handle folder_ = platform::no_handle;       // the target's folder, opened at the start
  platform::Handle work_folder_ = platform::no_handle;  // the folder the temporary is in
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::filesystem::path target_;      // where the content must end up, links followed
  std::filesystem::path name_;        // the target's name in its folder
  std::filesystem::path temporary_;   // the temporary's name in work_folder_, while it has one
  std::filesystem::path written_in_;  // the path of work_folder_, for messages
  platform::FileInfo old_;            // the target as it was, when it exists
  std::atomic<std::uint64_t> placed_end_{0};  // the end of the farthest of them
  std::mutex written_back_mutex_;
  std::pair<std::uint64_t, std::uint64_t> written_back_{0, 0};  // the stretch write_back() was last given
  std::atomic<bool> uncached_{false};  // whether put_at() tries uncached writes (until the system says it cannot)
  Way way_ = Way::direct;
  bool owns_file_ = false;
  bool own_work_folder_ = false;  // whether work_folder_ is not folder_ (TMPDIR)
  bool target_exists_ = false;
  bool committed_ = false;
};

}  // namespace platform
