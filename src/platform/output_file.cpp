#include "platform/output_file.h"

#include <cerrno>
#include <cstdlib>
#include <streambuf>
#include <system_error>
#include <vector>

#include "platform/command_line.h"
#include "platform/interrupt.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include "platform/windows_api.h"
#include <cstdio>
#else
#include <fcntl.h>
#include <pthread.h>
#include <csignal>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error) { throw OutputError(std::generic_category().message(error)); }

#ifdef _WIN32
// The system's code for the last failed open or replace.
unsigned long last_os_error = 0;

// Plain words for the common Windows failures; empty for the others.
std::string windows_reason(unsigned long code) {
  switch (code) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return "the file is in use by another program; close it there and run natjoin again";
    case ERROR_ACCESS_DENIED:
      return "access is denied: this user may not write here, or the file is read-only";
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory (the folder does not exist)";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return "the disk is full";
    default:
      return "";
  }
}
#endif

// Fails with the reason for the open or replace that has just failed.
[[noreturn]] void fail_call(int error) {
#ifdef _WIN32
  const std::string plain = windows_reason(last_os_error);
  if (!plain.empty()) throw OutputError(plain);
#endif
  fail(error);
}

// The few file calls this needs, on a file descriptor. On Windows the
// descriptor is in text mode, so each "\n" is written as CR LF.
#ifdef _WIN32
int open_new(const fs::path& p, bool) {
  const int fd = _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) last_os_error = _doserrno;
  return fd;
}
// Runs f with the interruptions held back until it returns.
template <class F>
void uninterrupted(F&& f) {
  f();
}
int open_existing(const fs::path& p) {
  const int fd = _wopen(p.c_str(), _O_WRONLY | _O_TEXT | _O_NOINHERIT);
  if (fd < 0) last_os_error = _doserrno;
  return fd;
}
long write_some(int fd, const char* data, std::size_t n) {
  const unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
  return _write(fd, data, chunk);
}
int sync_file(int fd) { return _commit(fd); }
void start_writeback(int, std::size_t, std::size_t) {}
int close_file(int fd) { return _close(fd); }
int current_pid() { return _getpid(); }
int open_reading(const fs::path& p) { return _wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int open_copy_target(const fs::path& p) { return _wopen(p.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY | _O_NOINHERIT); }
long read_some(int fd, char* data, std::size_t n) { return _read(fd, data, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n)); }
bool may_write(const fs::path& p) { return _waccess(p.c_str(), 2) == 0; }
// "-" is standard output, in text mode.
int held_descriptor(const fs::path& p) { return p == "-" ? _fileno(stdout) : -1; }
bool writable_descriptor(int) { return true; }
// Replaces `to` with `from`, as rename(2) does on POSIX.
bool replace_file(const fs::path& from, const fs::path& to, int& error) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  last_os_error = GetLastError();
  error = last_os_error == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}
#else
// A new file; `private_file`: readable by this user alone.
int open_new(const fs::path& p, bool private_file) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, private_file ? 0600 : 0666);
}
// Runs f with SIGINT, SIGTERM and SIGHUP held back until it returns.
template <class F>
void uninterrupted(F&& f) {
  sigset_t held;
  sigset_t old;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &held, &old);
  f();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
int open_existing(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); }
long write_some(int fd, const char* data, std::size_t n) { return ::write(fd, data, n); }
int sync_file(int fd) {
  // A file system that cannot sync (EINVAL) has nothing more to do.
  return (::fsync(fd) == 0 || errno == EINVAL) ? 0 : -1;
}
// Asks the system to start writing [offset, offset + n) to the disk now,
// without waiting, so that the sync before the rename has little left to do
// (and the page cache does not fill up with a large output's dirty pages).
void start_writeback(int fd, std::size_t offset, std::size_t n) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)n;
#endif
}
int close_file(int fd) { return ::close(fd); }
int current_pid() { return static_cast<int>(::getpid()); }
int open_reading(const fs::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
int open_copy_target(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); }
long read_some(int fd, char* data, std::size_t n) { return ::read(fd, data, n); }
bool may_write(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// The descriptor a path names, or -1: "-" is standard output, and
// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N (or
// /proc/PID/fd/N for this process) name descriptor 1, 2 or N, also at the
// end of a chain of symbolic links. The names are matched before the kernel
// resolves them, since resolving such a link opens the file anew.
int held_descriptor(const fs::path& path) {
  if (path == "-") return STDOUT_FILENO;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return -1;
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (int hops = 0; hops < 40; ++hops) {
    const std::string name = p.lexically_normal().string();
    if (name == "/dev/stdout") return STDOUT_FILENO;
    if (name == "/dev/stderr") return STDERR_FILENO;
    if (name == "/dev/stdin") return STDIN_FILENO;
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"), self}) {
      if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
          name.find_first_not_of("0123456789", prefix.size()) == std::string::npos && name.size() - prefix.size() < 9) {
        return std::stoi(name.substr(prefix.size()));
      }
    }
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return -1;
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) return -1;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return -1;
}

// Whether `fd` is open for writing.
bool writable_descriptor(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}
bool replace_file(const fs::path& from, const fs::path& to, int& error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = errno;
  return false;
}
#endif

// Follows a chain of symbolic links to the path it ends at (which may not exist).
fs::path follow_links(fs::path p) {
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path link = fs::read_symlink(p, ec);
    if (ec) break;
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
  return p;
}

}  // namespace

// A stream buffer over a file descriptor, with one large buffer. The first
// failure is remembered (its errno) and later writes are dropped.
class OutputFile::Buffer : public std::streambuf {
 public:
  // Closes `fd` when done if it `owns` it.
  Buffer(int fd, bool sync, bool owns) : fd_(fd), sync_(sync), owns_(owns), space_(std::size_t{1} << 20) {
    setp(space_.data(), space_.data() + space_.size());
  }
  ~Buffer() override { close(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  int error() const { return error_; }

  // Writes out what is buffered, syncs when asked, and closes the file.
  void finish(bool sync_to_disk) {
    drain();
    if (error_ == 0 && sync_to_disk && sync_file(fd_) != 0) error_ = errno;
    if (owns_ && fd_ >= 0 && close_file(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }

  void close() {
    if (owns_ && fd_ >= 0) close_file(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Large pieces go to the file directly instead of through the buffer.
    const auto large = static_cast<std::streamsize>(space_.size() / 2);
    const auto room = epptr() - pptr();
    if (n <= room && n < large) {
      traits_type::copy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    if (!drain()) return 0;
    if (n < large) return xsputn(s, n);
    return write_all(s, static_cast<std::size_t>(n)) ? n : 0;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const bool ok = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(space_.data(), space_.data() + space_.size());
    return ok;
  }

  bool write_all(const char* data, std::size_t n) {
    while (error_ == 0 && n > 0) {
      const long wrote = write_some(fd_, data, n);
      if (wrote < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      if (wrote == 0) error_ = EIO;
      data += wrote;
      n -= static_cast<std::size_t>(wrote);
      written_ += static_cast<std::size_t>(wrote);
    }
    if (sync_ && written_ >= flushed_ + writeback_chunk) {
      start_writeback(fd_, flushed_, written_ - flushed_);
      flushed_ = written_;
    }
    return error_ == 0;
  }

  static constexpr std::size_t writeback_chunk = std::size_t{8} << 20;

  int fd_;
  bool sync_;  // whether the file is synced to disk when finished
  bool owns_;  // whether the descriptor is closed when finished
  int error_ = 0;
  std::size_t written_ = 0;  // bytes written so far
  std::size_t flushed_ = 0;  // bytes whose writeback has been started
  std::vector<char> space_;
};

namespace {

// Creates a new temporary file ".NAME.natjoin-tmp-PID-N" in `dir` for
// `target`; returns its descriptor and sets `path`, or returns -1 with errno
// set.
int create_temporary(const fs::path& dir, const fs::path& target, fs::path& path, bool private_file) {
  static int serial = 0;
  // Built as a path, so that a name the narrow code page cannot hold stays whole.
  fs::path stem = ".";
  stem += target.filename();
  stem += ".natjoin-tmp-" + std::to_string(current_pid()) + "-";
  for (int attempt = 0;; ++attempt) {
    fs::path name = stem;
    name += std::to_string(serial++);
    path = dir / name;
    const int fd = open_new(path, private_file);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt >= 100) {
      path.clear();
      return -1;
    }
  }
}

// The directory for temporary files: TMPDIR, or the system's.
fs::path temporary_directory() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace

OutputFile::OutputFile(const fs::path& target) : target_(target) {
  const int held = held_descriptor(target);
  if (held >= 0) {
    if (!writable_descriptor(held)) fail(EBADF);
    buffer_ = std::make_unique<Buffer>(held, false, false);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    return;
  }
  std::error_code ec;
  const fs::file_status st = fs::status(target, ec);  // as the kernel resolves the path
  int fd = -1;
  if (st.type() == fs::file_type::directory) fail(EISDIR);
  if (fs::exists(st) && st.type() != fs::file_type::regular) {
    fd = open_existing(target);
    if (fd < 0) fail_call(errno);
  } else {
    target_ = follow_links(target);
    fd = create_temporary(target_.parent_path(), target_, temporary_, false);
    if (fd < 0) {
      const int error = errno;
      // A target this user may write, in a directory they may not: make the
      // output elsewhere and copy it in.
      if ((error == EACCES || error == EPERM) && fs::exists(st) && may_write(target_)) {
        fd = create_temporary(temporary_directory(), target_, temporary_, true);
        if (fd >= 0) copy_in_ = true;
      }
      if (fd < 0) fail_call(error);
    }
    interruption::arm_temporary(temporary_, fd);
  }
  buffer_ = std::make_unique<Buffer>(fd, !temporary_.empty() && !copy_in_, true);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
}

OutputFile::~OutputFile() {
  stream_.reset();
  buffer_.reset();
  if (!committed_ && !temporary_.empty()) {
    interruption::disarm_temporary();
    std::error_code ec;
    fs::remove(temporary_, ec);
  }
}

std::ostream& OutputFile::stream() { return *stream_; }

namespace {

// Copies the file `from` over the content of the existing file `to` and
// syncs it; returns 0 or the errno of the failure.
int copy_over(const fs::path& from, const fs::path& to) {
  const int in = open_reading(from);
  if (in < 0) return errno;
  const int out = open_copy_target(to);
  if (out < 0) {
    const int error = errno;
    close_file(in);
    return error;
  }
  std::vector<char> space(std::size_t{1} << 20);
  int error = 0;
  for (;;) {
    const long got = read_some(in, space.data(), space.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    const char* p = space.data();
    auto n = static_cast<std::size_t>(got);
    while (n > 0 && error == 0) {
      const long wrote = write_some(out, p, n);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) error = wrote < 0 ? errno : EIO;
      if (wrote > 0) {
        p += wrote;
        n -= static_cast<std::size_t>(wrote);
      }
    }
    if (error != 0) break;
  }
  if (error == 0 && sync_file(out) != 0) error = errno;
  if (close_file(out) != 0 && error == 0) error = errno;
  close_file(in);
  return error;
}

}  // namespace

void OutputFile::commit() {
  buffer_->finish(!temporary_.empty() && !copy_in_);
  if (buffer_->error() != 0) fail(buffer_->error());
  if (!stream_->good()) fail(EIO);
  if (!temporary_.empty() && copy_in_) {
    // The target is touched only now that the whole output exists, and an
    // interruption waits for the copy to end. Should the copy fail half-way,
    // the complete output is kept and named.
    int error = 0;
    uninterrupted([&] {
      error = copy_over(temporary_, target_);
      if (error == 0) {
        interruption::disarm_temporary();
        std::error_code ec;
        fs::remove(temporary_, ec);
      }
    });
    if (error != 0) {
      interruption::disarm_temporary();
      committed_ = true;  // keep the temporary: it is the only complete copy
      throw OutputError("copying the finished output into it failed: " + std::generic_category().message(error) +
                        "; the complete output is in " + platform::utf8_of(temporary_));
    }
  } else if (!temporary_.empty()) {
    std::error_code ec;
    const fs::file_status old = fs::status(target_, ec);
    if (fs::is_regular_file(old)) fs::permissions(temporary_, old.permissions(), ec);
    int error = 0;
    if (!replace_file(temporary_, target_, error)) fail_call(error);
    interruption::disarm_temporary();
  }
  committed_ = true;
}
