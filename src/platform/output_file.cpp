#include "platform/output_file.h"

#include <cerrno>
#include <streambuf>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int error) { throw OutputError(std::generic_category().message(error)); }

// The few file calls this needs, on a file descriptor. On Windows the
// descriptor is in text mode, so each "\n" is written as CR LF.
#ifdef _WIN32
int open_new(const fs::path& p) {
  return _wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int open_existing(const fs::path& p) { return _wopen(p.c_str(), _O_WRONLY | _O_TEXT | _O_NOINHERIT); }
long write_some(int fd, const char* data, std::size_t n) {
  const unsigned chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned>(n);
  return _write(fd, data, chunk);
}
int sync_file(int fd) { return _commit(fd); }
void start_writeback(int, std::size_t, std::size_t) {}
int close_file(int fd) { return _close(fd); }
int current_pid() { return _getpid(); }
// Replaces `to` with `from`, as rename(2) does on POSIX.
bool replace_file(const fs::path& from, const fs::path& to, int& error) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  error = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return false;
}
#else
int open_new(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); }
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
  Buffer(int fd, bool sync) : fd_(fd), sync_(sync), space_(std::size_t{1} << 20) {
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
    if (fd_ >= 0 && close_file(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }

  void close() {
    if (fd_ >= 0) close_file(fd_);
    fd_ = -1;
  }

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
  int error_ = 0;
  std::size_t written_ = 0;  // bytes written so far
  std::size_t flushed_ = 0;  // bytes whose writeback has been started
  std::vector<char> space_;
};

OutputFile::OutputFile(const fs::path& target) : target_(follow_links(target)) {
  std::error_code ec;
  const fs::file_status st = fs::status(target_, ec);
  int fd = -1;
  if (st.type() == fs::file_type::directory) fail(EISDIR);
  if (fs::exists(st) && st.type() != fs::file_type::regular) {
    fd = open_existing(target_);
    if (fd < 0) fail(errno);
  } else {
    static int serial = 0;
    std::string stem = ".";
    stem.append(target_.filename().string()).append(".natjoin-tmp-");
    stem.append(std::to_string(current_pid())).append("-");
    for (int attempt = 0; fd < 0; ++attempt) {
      temporary_ = target_.parent_path() / (stem + std::to_string(serial++));
      fd = open_new(temporary_);
      if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
        temporary_.clear();
        fail(errno);
      }
    }
  }
  buffer_ = std::make_unique<Buffer>(fd, !temporary_.empty());
  stream_ = std::make_unique<std::ostream>(buffer_.get());
}

OutputFile::~OutputFile() {
  stream_.reset();
  buffer_.reset();
  if (!committed_ && !temporary_.empty()) {
    std::error_code ec;
    fs::remove(temporary_, ec);
  }
}

std::ostream& OutputFile::stream() { return *stream_; }

void OutputFile::commit() {
  buffer_->finish(!temporary_.empty());
  if (buffer_->error() != 0) fail(buffer_->error());
  if (!stream_->good()) fail(EIO);
  if (!temporary_.empty()) {
    std::error_code ec;
    const fs::file_status old = fs::status(target_, ec);
    if (fs::is_regular_file(old)) fs::permissions(temporary_, old.permissions(), ec);
    int error = 0;
    if (!replace_file(temporary_, target_, error)) fail(error);
  }
  committed_ = true;
}
