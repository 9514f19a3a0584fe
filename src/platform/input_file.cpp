#include "platform/input_file.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void fail(int error) { throw InputFileError(std::generic_category().message(error)); }

#ifdef _WIN32
int open_input(const std::filesystem::path& p) { return _wopen(p.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
long read_some(int fd, char* data, std::size_t n) {
  return _read(fd, data, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
}
int close_input(int fd) { return _close(fd); }
#else
int open_input(const std::filesystem::path& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
long read_some(int fd, char* data, std::size_t n) { return ::read(fd, data, n); }
int close_input(int fd) { return ::close(fd); }
#endif

// Reads everything from `fd` into `out`; closes `fd` on failure unless it
// is `kept`.
void read_all(int fd, std::string& out, bool kept) {
  std::size_t used = 0;
  out.resize(std::size_t{1} << 16);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const long got = read_some(fd, out.data() + used, out.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (!kept) close_input(fd);
      fail(error);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  out.shrink_to_fit();
}

}  // namespace

InputFile::InputFile(const std::filesystem::path& path) {
  // "-" is standard input, which stays open.
  const bool standard = path == "-";
  std::error_code ec;
  if (!standard && std::filesystem::is_directory(path, ec)) fail(EISDIR);
#ifdef _WIN32
  if (standard) _setmode(0, _O_BINARY);
#endif
  errno = 0;
  const int fd = standard ? 0 : open_input(path);
  if (fd < 0) fail(errno != 0 ? errno : EIO);
  const auto done_with = [&](int d) {
    if (!standard) close_input(d);
  };
#ifndef _WIN32
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    done_with(fd);
    fail(error);
  }
  if (S_ISDIR(st.st_mode)) {
    done_with(fd);
    fail(EISDIR);
  }
  // A regular file is mapped (standard input too, when it is one read from
  // its start).
  if (S_ISREG(st.st_mode) && st.st_size > 0 && (!standard || ::lseek(fd, 0, SEEK_CUR) == 0)) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      ::madvise(p, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
      done_with(fd);
      data_ = static_cast<const char*>(p);
      size_ = static_cast<std::size_t>(st.st_size);
      mapped_ = true;
      return;
    }
  }
#endif
  read_all(fd, held_, standard);
  done_with(fd);
  data_ = held_.data();
  size_ = held_.size();
}

InputFile::~InputFile() { close(); }

void InputFile::release(std::size_t begin, std::size_t end) {
#ifndef _WIN32
  if (!mapped_) return;
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  begin = (begin + page - 1) / page * page;
  end = end / page * page;
  if (end > begin) ::madvise(const_cast<char*>(data_) + begin, end - begin, MADV_DONTNEED);
#else
  (void)begin;
  (void)end;
#endif
}

void InputFile::close() {
#ifndef _WIN32
  if (mapped_) ::munmap(const_cast<char*>(data_), size_);
#endif
  mapped_ = false;
  held_.clear();
  held_.shrink_to_fit();
  data_ = nullptr;
  size_ = 0;
}
