// The operating system as natjoin uses it: every file and console call the
// program makes goes through one `System`, so that tests can replace it (see
// platform/faulty_system.h) and each platform implements it in a file of its
// own (platform/posix/, platform/windows/).
//
// Calls report failure as an error number: an errno value (ENOENT, ENOSPC,
// EACCES, ...) or one of the `error_` codes below for what errno has no word
// for. `reason()` turns either into the text a message shows. A call that
// cannot fail returns nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

// Error numbers beyond errno's.
inline constexpr int error_in_use = 100001;      // another program holds the file (Windows)
inline constexpr int error_read_only = 100002;   // the file has the read-only attribute (Windows)
inline constexpr int error_bad_name = 100003;    // the name holds a character the system does not allow
inline constexpr int error_is_socket = 100004;   // the path names a socket, not a file
inline constexpr int error_reader_gone = 100006; // the pipe's reader has closed it (Windows)

enum class FileKind { regular, directory, fifo, device, socket, symlink, other };

// What stat() and info() tell about a file.
struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // with `inode`: the file's identity
  std::uint64_t inode = 0;
  unsigned mode = 0;         // POSIX permission bits, with setuid, setgid and sticky
  long owner = -1;           // POSIX user and group ids; -1 where there are none
  long group = -1;
  unsigned attributes = 0;   // Windows file attributes (read-only, hidden, system)
  std::int64_t modified = 0;  // when its bytes last changed, in nanoseconds
  std::int64_t changed = 0;   // when its bytes or facts last changed (POSIX ctime; Windows ChangeTime)

  bool same_file(const FileInfo& other) const { return device == other.device && inode == other.inode; }
  // Whether it is the same file with the same size and times: nothing has
  // written to it in between (as far as the file system's clock can tell).
  bool same_state(const FileInfo& other) const {
    return same_file(other) && size == other.size && modified == other.modified && changed == other.changed;
  }
};

class System {
 public:
  virtual ~System() = default;

  // Paths. Where a call takes a `folder`, its path is taken in that folder,
  // opened once with open_folder() (so that a folder renamed or replaced by
  // a link meanwhile changes nothing: the call works in the folder that was
  // opened); with no_handle, the path is taken as it stands.
  // Opens the folder `path` (in `folder`) for the calls that work in it;
  // close() closes it.
  virtual int open_folder(Handle folder, const std::filesystem::path& path, Handle& opened) = 0;
  // Makes the folder `path`, with the permissions a new folder gets (0777
  // less the umask).
  virtual int make_folder(Handle folder, const std::filesystem::path& path) = 0;
  // Removes the empty folder `path`.
  virtual int remove_folder(Handle folder, const std::filesystem::path& path) = 0;
  // The names in the open folder `folder` (without "." and "..").
  virtual int list_folder(Handle folder, std::vector<std::filesystem::path>& names) = 0;
  // Facts about `path`; with `follow`, about what its symbolic links lead
  // to. ENOENT when nothing is there, ELOOP for a loop of links.
  virtual int stat(Handle folder, const std::filesystem::path& path, bool follow, FileInfo& info) = 0;
  // The text of the symbolic link `path`; EINVAL when it is not a link.
  virtual int read_link(const std::filesystem::path& path, std::filesystem::path& target) = 0;
  // 0 when this user may write the existing file `path`, else why not.
  virtual int may_write(Handle folder, const std::filesystem::path& path) = 0;
  // Renames `from` to `to` in `folder`, replacing `to` in one step (an
  // empty folder `to` too, where the system can).
  virtual int rename(Handle folder, const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual int remove(Handle folder, const std::filesystem::path& path) = 0;
  // Where temporary files go: TMPDIR, or the system's folder for them.
  virtual std::filesystem::path temporary_directory() = 0;

  // Reading.
  // Opens an existing file for reading.
  virtual int open_read(const std::filesystem::path& path, Handle& file) = 0;
  // Standard input, output or error (0, 1, 2); never closed by close().
  virtual Handle standard(int which) = 0;
  // The open file a path stands for, if the process holds it already
  // (/dev/stdout, /dev/fd/N, /proc/self/fd/N, also at the end of symbolic
  // links), else no_handle; such a path must not be opened anew.
  virtual Handle held(const std::filesystem::path& path) = 0;
  virtual int info(Handle file, FileInfo& info) = 0;
  // Reads up to `n` bytes at the file's position into `data`; `got` is 0 at
  // the end.
  virtual int read(Handle file, char* data, std::size_t n, std::size_t& got) = 0;
  // Copies what is left to read of `from` (a pipe) to the end of `to`
  // inside the kernel; `copied` is how much, also when the call fails.
  // EOPNOTSUPP (nothing copied) where the system cannot: the caller then
  // reads and writes.
  virtual int copy_rest(Handle from, Handle to, std::uint64_t& copied) = 0;
  // Maps the first `size` bytes of `file` read-only; ENOMEM when there is no
  // address space for them.
  virtual int map(Handle file, std::size_t size, const char*& data) = 0;
  virtual void unmap(const char* data, std::size_t size) = 0;
  // Memory.
  // [data, data + size), memory of this process not yet written, is better
  // backed by large pages where the system has them (on Linux, 2 MB ones
  // for its 2 MB-aligned stretches): one fault fills what takes hundreds
  // of small ones. A hint only.
  virtual void prefer_large_pages(void* data, std::size_t size) = 0;

  // Writing.
  // A new file for reading and writing in the open folder `folder` that has
  // no name yet and vanishes when the process ends, until name_anonymous()
  // gives it one; this user alone may read it. EOPNOTSUPP where the file
  // system cannot make one.
  virtual int create_anonymous(Handle folder, Handle& file) = 0;
  // Gives the anonymous `file` the name `path` in `folder`: EEXIST when it
  // is taken, unless `replace`, which replaces what is there in one step.
  // Platforms where replaces_by_handle() is false support only `replace`
  // false.
  virtual int name_anonymous(Handle file, Handle folder, const std::filesystem::path& path, bool replace) = 0;
  // Whether name_anonymous() can replace an existing file (Windows).
  virtual bool replaces_by_handle() = 0;
  // Creates the new file `path` for reading and writing, readable by this
  // user alone; EEXIST when it exists.
  virtual int create_new(Handle folder, const std::filesystem::path& path, Handle& file) = 0;
  // Opens the existing `path` for writing, at its start, keeping its bytes;
  // a symbolic link is not followed in `folder` (ELOOP), but is elsewhere.
  virtual int open_write(Handle folder, const std::filesystem::path& path, Handle& file) = 0;
  // Whether `file` was opened for writing.
  virtual bool writable(Handle file) = 0;
  // Writes up to `n` bytes at the file's position; `wrote` may be less than
  // `n` (a short write), and is more than 0 when the call succeeds.
  virtual int write(Handle file, const char* data, std::size_t n, std::size_t& wrote) = 0;
  // Reads up to `n` bytes at `offset` without moving the file's position.
  virtual int read_at(Handle file, std::uint64_t offset, char* data, std::size_t n, std::size_t& got) = 0;
  // Writes up to n bytes at `offset`, without line-end conversion; `wrote`
  // says how many.
  virtual int write_at(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) = 0;
  // write_at() for bytes that will not be read back soon: where the system
  // can, the pages they fill leave the cache once they are on the disk
  // (Linux's RWF_DONTCACHE), so a large output neither crowds the page cache
  // nor makes it take in fresh memory for every page. EOPNOTSUPP, nothing
  // written, where the system or the file system cannot.
  virtual int write_uncached(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) = 0;
  // Writes the file's data to the disk and waits until it is there.
  virtual int sync(Handle file) = 0;
  // Starts writing [offset, offset + n) (n = 0: to the end) to the disk
  // without waiting.
  virtual void start_writeback(Handle file, std::uint64_t offset, std::uint64_t n) = 0;
  // Says that [offset, offset + n) of `file`, on the disk or on its way,
  // will not be read soon: what of it is on the disk may leave the page
  // cache now. A hint, without waiting.
  virtual void drop_cached(Handle file, std::uint64_t offset, std::uint64_t n) = 0;
  // The bytes this process may still write to the file system holding the
  // folder `dir`.
  virtual int free_space(const std::filesystem::path& dir, std::uint64_t& bytes) = 0;
  // Makes sure the file can hold `size` bytes (ENOSPC when the disk cannot),
  // without changing its content.
  virtual int reserve(Handle file, std::uint64_t size) = 0;
  // Cuts or extends the file to `size` bytes.
  virtual int truncate(Handle file, std::uint64_t size) = 0;
  // Gives `file` the owner, group and permissions of `like` (setuid and
  // setgid dropped; an owner this process may not set is left), or, on
  // Windows, its hidden and system attributes.
  virtual int adopt(Handle file, const FileInfo& like) = 0;
  // Gives `file` the permissions a new file gets (0666 less the umask).
  virtual int adopt_new(Handle file) = 0;
  virtual int close(Handle file) = 0;
  // The line end of a text file: "\n", or "\r\n" on Windows.
  virtual const char* line_end() = 0;

  // The process and its console.
  virtual int process_id() = 0;
  // Whether standard stream `which` is a terminal or console.
  virtual bool is_terminal(int which) = 0;
  // Writes a message or a report to standard output (1) or error (2).
  virtual int write_text(int which, const std::string& utf8) = 0;

  // The text for an error number.
  virtual std::string reason(int error) = 0;
};

// The system every part of natjoin uses: the real one, unless a test has
// put another in its place.
System& system();

// Puts `replacement` in place of the system until destroyed (for tests).
class SystemOverride {
 public:
  explicit SystemOverride(System& replacement);
  ~SystemOverride();
  SystemOverride(const SystemOverride&) = delete;
  SystemOverride& operator=(const SystemOverride&) = delete;

 private:
  System* previous_;
};

// The real system of this platform.
System& native_system();

#ifdef _WIN32
// For tests, which have only the file systems Wine gives: makes the native
// system name an output as it does where the file system has no hard links
// (FAT, some shares), or (false) as where it has them.
void pretend_no_hard_links(bool pretend);
#endif

// Writes all of data[0, n) to `file` through `sys`, past interrupted and
// short writes; returns 0 or the error.
int write_all(System& sys, Handle file, const char* data, std::size_t n);

// The processors this process may run on, asked of the system once.
unsigned processor_count();

}  // namespace platform
