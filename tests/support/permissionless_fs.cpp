// Preloaded into natjoin by tests/cli.sh (LD_PRELOAD) to stand for a file
// system without permissions or owners, as FAT is on Linux: every call
// that sets them fails as the kernel fails them there (EPERM), or with the
// error NATJOIN_TEST_NO_PERMISSIONS names (ENOSYS, EOPNOTSUPP), as other
// file systems and kernels refuse them, or (EIO) as a failing disk fails
// them (NATJOIN_TEST_OWNER_FAILS=EIO: only the owner). Nor can it reserve room for a file
// ahead of writing (EOPNOTSUPP, as exFAT and some network file systems).
// With NATJOIN_TEST_NO_TMPFILE set, nor can it make a file without a name
// (O_TMPFILE), failing with the error it names as kernels and file systems
// without one do (EISDIR, EINVAL, EOPNOTSUPP). With
// NATJOIN_TEST_WRITES_NOTHING set, a write to a regular file (at an offset,
// uncached, or at its end, but for the standard streams; with "at_offset",
// "uncached" or "at_end", only that kind) takes no bytes and says no error,
// as a broken file system may. With NATJOIN_TEST_CLOSE_FAILS set, closing a
// regular file open for writing closes it and then fails with the error it
// names: EIO, as a network file system reports there a write it lost, or
// EINTR, as a signal may interrupt a close. With NATJOIN_TEST_SYNC_FAILS
// set, syncing a regular file fails with the error it names: EINVAL, as
// file systems that cannot sync say, or EROFS, as a file system that went
// read-only after a disk's error says. With NATJOIN_TEST_SPLICE_FAILS set,
// moving a pipe's bytes into a file in the kernel (splice) fails as a
// failing disk fails it (EIO).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

int refusal() {
  const char* name = std::getenv("NATJOIN_TEST_NO_PERMISSIONS");
  if (name != nullptr && std::strcmp(name, "ENOSYS") == 0) return ENOSYS;
  if (name != nullptr && std::strcmp(name, "EOPNOTSUPP") == 0) return EOPNOTSUPP;
  if (name != nullptr && std::strcmp(name, "EIO") == 0) return EIO;
  return EPERM;
}

// The error a file without a name is refused with; 0: it is made.
int no_tmpfile() {
  const char* name = std::getenv("NATJOIN_TEST_NO_TMPFILE");
  if (name == nullptr) return 0;
  if (std::strcmp(name, "EISDIR") == 0) return EISDIR;
  if (std::strcmp(name, "EINVAL") == 0) return EINVAL;
  return EOPNOTSUPP;
}

// Whether writes of `kind` ("at_offset", "uncached", "at_end") take nothing:
// those NATJOIN_TEST_WRITES_NOTHING names, or all with any other value.
bool writes_nothing(const char* kind) {
  const char* named = std::getenv("NATJOIN_TEST_WRITES_NOTHING");
  if (named == nullptr) return false;
  for (const char* each : {"at_offset", "uncached", "at_end"}) {
    if (std::strcmp(named, each) == 0) return std::strcmp(named, kind) == 0;
  }
  return true;
}

// Whether `fd` is open on a regular file.
bool regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int open_at(int folder, const char* path, int flags, va_list rest) {
  const mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
  if ((flags & O_TMPFILE) == O_TMPFILE && no_tmpfile() != 0) {
    errno = no_tmpfile();
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, folder, path, flags, mode));
}

}  // namespace

extern "C" {

int fchmod(int, mode_t) {
  errno = refusal();
  return -1;
}

int fchown(int, uid_t, gid_t) {
  // NATJOIN_TEST_OWNER_FAILS=EIO: an owner, and only it, fails to be set
  // as a failing disk fails it.
  const char* owner = std::getenv("NATJOIN_TEST_OWNER_FAILS");
  errno = owner != nullptr && std::strcmp(owner, "EIO") == 0 ? EIO : refusal();
  return -1;
}

int fallocate(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int fallocate64(int, int, off_t, off_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int posix_fallocate(int, off_t, off_t) { return EOPNOTSUPP; }

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  if (writes_nothing("at_offset")) return 0;
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, data, n, offset));
}

ssize_t pwrite64(int fd, const void* data, size_t n, off_t offset) { return pwrite(fd, data, n, offset); }

ssize_t pwritev2(int fd, const struct iovec* parts, int count, off_t offset, int flags) {
  if (writes_nothing("uncached")) return 0;
  return static_cast<ssize_t>(::syscall(SYS_pwritev2, fd, parts, count, offset, 0, flags));
}

ssize_t pwritev64v2(int fd, const struct iovec* parts, int count, off_t offset, int flags) __attribute__((alias("pwritev2")));

ssize_t write(int fd, const void* data, size_t n) {
  // Not the standard streams, which a test reads.
  if (fd > 2 && writes_nothing("at_end") && regular(fd)) return 0;
  return static_cast<ssize_t>(::syscall(SYS_write, fd, data, n));
}

int close(int fd) {
  const char* name = std::getenv("NATJOIN_TEST_CLOSE_FAILS");
  int error = 0;
  const int flags = name != nullptr ? ::fcntl(fd, F_GETFL) : -1;
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && regular(fd)) {
    error = std::strcmp(name, "EINTR") == 0 ? EINTR : EIO;
  }
  const long closed = ::syscall(SYS_close, fd);
  if (closed == 0 && error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<int>(closed);
}

int fsync(int fd) {
  const char* name = std::getenv("NATJOIN_TEST_SYNC_FAILS");
  if (name != nullptr && regular(fd)) {
    errno = std::strcmp(name, "EROFS") == 0 ? EROFS : EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

ssize_t splice(int from, loff_t* from_offset, int to, loff_t* to_offset, size_t n, unsigned int flags) {
  if (std::getenv("NATJOIN_TEST_SPLICE_FAILS") != nullptr) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(::syscall(SYS_splice, from, from_offset, to, to_offset, n, flags));
}

int openat(int folder, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const int fd = open_at(folder, path, flags, rest);
  va_end(rest);
  return fd;
}

int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));

}  // extern "C"
