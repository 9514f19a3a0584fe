/*
 * Turns a path or standard input into one contiguous run of bytes. A regular file is mapped as it
 * is; a pipe or terminal is first read to its end, into an unnamed temporary file that is then
 * mapped or, failing that, into held_. Local Closer objects own the open files until the
 * constructor hands one to file_, which close() then releases along with the mapping. read() of a
 * mapped input and verify() go back to that open file.
 */
#include "platform/input_file.h"

#include <cerrno>
#include <vector>

#include "platform/interrupt.h"

namespace fs = std::filesystem;

namespace platform {
using platform::FileKind;
using platform::Handle;

namespace {

[[noreturn]] void unreadable(int error) {
  throw InputFault(platform::system().reason(error), error);
}

// Closes a file on every way out of a scope.
struct Closer {
  Handle file;
  ~Closer() {
    if (file != platform::no_handle) platform::system().close(file);
  }
};

// Copies the rest of `from` into the new file `to`; returns the bytes copied.
std::uint64_t spool(Handle from, Handle to) {
  platform::System& sys = platform::system();
  std::uint64_t total = 0;
  const int fast = sys.copy_rest(from, to, total);
  if (fast == 0) return total;
  // EOPNOTSUPP leads to the plain loop below, which adds to total rather than restarting it, so
  // bytes already counted stay counted.
  if (fast != EOPNOTSUPP) unreadable(fast);
  std::vector<char> space(std::size_t{1} << 20);
  for (;;) {
    std::size_t got = 0;
    const int error = sys.read(from, space.data(), space.size(), got);
    if (error == EINTR) continue;
    if (error != 0) unreadable(error);
    if (got == 0) return total;
    total += got;
    for (std::size_t done = 0; done < got;) {
      std::size_t wrote = 0;
      const int failed = sys.write(to, space.data() + done, got - done, wrote);
      if (failed == EINTR) continue;
      if (failed != 0) unreadable(failed);
      done += wrote;
    }
  }
}

// Reads the rest of `from` into `out`.
void read_all(Handle from, std::string& out) {
  platform::System& sys = platform::system();
  std::size_t used = 0;
  out.resize(std::size_t{1} << 16);
  for (;;) {
    // Growing a full buffer first keeps the read from asking for 0 bytes, whose got == 0 would
    // pass for the end. An input of 100,000 bytes fills the first 65,536, doubles the room to
    // 131,072 and is cut back to 100,000 after the loop.
    if (used == out.size()) out.resize(out.size() * 2);
    std::size_t got = 0;
    const int error = sys.read(from, out.data() + used, out.size() - used, got);
    if (error == EINTR) continue;
    if (error != 0) unreadable(error);
    if (got == 0) break;
    used += got;
  }
  out.resize(used);
}

// An unnamed file in the temporary folder to copy a pipe into; false when
// none can be made.
bool spool_file(Handle& file) {
  platform::System& sys = platform::system();
  Handle folder = platform::no_handle;
  if (sys.open_folder(platform::no_handle, sys.temporary_directory(), folder) != 0) return false;
  const bool made = sys.create_anonymous(folder, file) == 0;
  sys.close(folder);
  return made;
}

}  // namespace

InputFile::InputFile(const fs::path& path) {
  platform::System& sys = platform::system();
  const bool standard = path == "-";
  Handle file = sys.standard(0);
  if (!standard) {
    if (path.empty()) unreadable(ENOENT);
    if (const int error = sys.open_read(path, file)) unreadable(error);
  }
  // Standard input is not this object's to close, so the closer gets no_handle for it.
  Closer closer{standard ? platform::no_handle : file};
  if (const int error = sys.info(file, identity_)) unreadable(error);
  if (identity_.kind == FileKind::directory) unreadable(EISDIR);
  if (identity_.kind == FileKind::socket) unreadable(platform::error_is_socket);

  if (identity_.kind != FileKind::regular) {
    // A pipe or a terminal: copied into a file of its own, then mapped.
    identity_.kind = FileKind::other;
    Handle spooled = platform::no_handle;
    // Nothing has been read from the pipe yet, so read_all() still starts at its first byte.
    if (!spool_file(spooled)) {
      read_all(file, held_);
      data_ = held_.data();
      size_ = held_.size();
      return;
    }
    Closer spool_closer{spooled};
    identity_.size = spool(file, spooled);
    spool_closer.file = closer.file;  // the original closes now, the copy at the end
    closer.file = spooled;
    file = spooled;
  }
  watched_ = identity_.kind == FileKind::regular;
  // The file stays open until close(), so that verify() can ask it.
  file_ = file;
  owned_ = closer.file != platform::no_handle;
  // From here the members own the file. A constructor that throws runs no destructor, so the error
  // exits below call close() themselves.
  closer.file = platform::no_handle;
  // mmap refuses a length of 0, so an empty input keeps its null data_ and zero size_, while file_
  // stays open for verify().
  if (identity_.size == 0) return;
  if (identity_.size > static_cast<std::uint64_t>(SIZE_MAX)) {
    close();
    unreadable(EFBIG);
  }
  const auto size = static_cast<std::size_t>(identity_.size);
  if (const int error = sys.map(file, size, data_)) {
    close();
    if (error != ENOMEM) unreadable(error);
    // The size is rounded up to whole megabytes: 1 byte gives 1, and 1,048,577 bytes give 2.
    throw InputFault(sys.reason(error) + ": there is no address space to map its " +
                         std::to_string((identity_.size + (1u << 20) - 1) >> 20) +
                         " MB (is the memory of the process limited, as by ulimit -v?)",
                     error);
  }
  size_ = size;
  mapped_ = true;
  interruption::arm_mapped_input(data_, identity_.size, file);
}

void InputFile::verify() const {
  if (!watched_ || file_ == platform::no_handle) return;
  platform::FileInfo now;
  const int error = platform::system().info(file_, now);
  if (error != 0) unreadable(error);
  if (!now.same_state(identity_)) input_changed();
}

void InputFile::read(std::size_t offset, std::size_t n, char* to) const {
  if (!mapped_) {
    InputBytes::read(offset, n, to);
    return;
  }
  platform::System& sys = platform::system();
  while (n > 0) {
    std::size_t got = 0;
    const int error = sys.read_at(file_, offset, to, n, got);
    if (error == EINTR) continue;
    if (error != 0) unreadable(error);
    if (got == 0) input_changed();  // shorter than it was mapped
    offset += got;
    to += got;
    n -= got;
  }
}

InputFile::~InputFile() { close(); }

void InputFile::close() {
  // Disarming comes before unmapping, so that what is armed never refers to an address range
  // already given back.
  if (mapped_) {
    interruption::disarm_mapped_input();
    platform::system().unmap(data_, size_);
  }
  // The resets let close() run twice, as when the destructor follows an explicit call: the second
  // finds nothing mapped and nothing owned.
  mapped_ = false;
  if (owned_) platform::system().close(file_);
  owned_ = false;
  file_ = platform::no_handle;
  held_.clear();
  held_.shrink_to_fit();
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
