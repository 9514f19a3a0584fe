// The system on Linux and other POSIX systems: file descriptors, mmap, and
// O_TMPFILE for output files that have no name until they are complete.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/system.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// Reads the error of the call that has just failed, so nothing that may change errno can come in
// between. A failure that left errno at 0 becomes EIO, since callers take 0 for success.
int fail() { return errno != 0 ? errno : EIO; }

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISFIFO(mode)) return FileKind::fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::device;
  if (S_ISSOCK(mode)) return FileKind::socket;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

void fill(const struct stat& st, FileInfo& info) {
  info.kind = kind_of(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.mode = static_cast<unsigned>(st.st_mode & 07777);
  info.owner = static_cast<long>(st.st_uid);
  info.group = static_cast<long>(st.st_gid);
  info.attributes = 0;
  // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2000000005. The cast comes
  // first so that the product is computed in 64 bits.
  info.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

// The descriptor a path is taken relative to.
int at(Handle folder) { return folder == no_handle ? AT_FDCWD : static_cast<int>(folder); }

// Whether a call that sets permissions or an owner failed only because the
// file system has no such thing (FAT, some network shares), as cp takes it.
bool unsupported(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM; }

int fd_of(Handle file) { return static_cast<int>(file); }

// The permission bits a new file gets: 0666 less the umask, read once.
mode_t new_file_mode() {
  static const mode_t mode = [] {
    // umask() tells the mask only by setting a new one, so 022 stands in until the next call puts
    // the old one back. The mask belongs to the whole process: a file another thread creates in
    // between is made with 022.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // A mask of 027 gives 0666 & ~027 = 0640.
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// The descriptor N of a path of this process's descriptor table, such as
// /dev/fd/N or /proc/self/task/TID/fd/N, or -1. `pid` is this process's id.
int descriptor_named(std::string_view name, const std::string& pid) {
  // Takes `word` from the front of `name`.
  const auto take = [&](std::string_view word) {
    if (name.substr(0, word.size()) != word) return false;
    name.remove_prefix(word.size());
    return true;
  };
  // Takes a number and the '/' after it.
  const auto take_number = [&] {
    const std::size_t n = name.find_first_not_of("0123456789");
    if (n == 0 || n == std::string_view::npos || name[n] != '/') return false;
    name.remove_prefix(n + 1);
    return true;
  };
  if (!take("/dev/fd/")) {
    if (!take("/proc/")) return -1;
    if (!take("thread-self/")) {
      if (!take("self/") && !(take(pid) && take("/"))) return -1;
      if (take("task/") && !take_number()) return -1;
    }
    if (!take("fd/")) return -1;
  }
  // As the kernel names them: digits, without a leading zero.
  if (name.empty() || name.size() > 8 || name.find_first_not_of("0123456789") != std::string_view::npos ||
      (name.size() > 1 && name[0] == '0')) {
    return -1;
  }
  return std::stoi(std::string(name));
}

class PosixSystem final : public System {
 public:
  // Reads the umask while the object is built, so that the brief change of the process's mask
  // happens then and not at the first adopt_new().
  PosixSystem() { (void)new_file_mode(); }

  int open_folder(Handle folder, const fs::path& path, Handle& opened) override {
    // An empty path stands for the folder itself; parent_path() gives one for a bare name such as
    // out.txt.
    const int fd = ::openat(at(folder), path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail();
    opened = fd;
    return 0;
  }

  int make_folder(Handle folder, const fs::path& path) override {
    return ::mkdirat(at(folder), path.c_str(), 0777) == 0 ? 0 : fail();
  }

  int remove_folder(Handle folder, const fs::path& path) override {
    return ::unlinkat(at(folder), path.c_str(), AT_REMOVEDIR) == 0 ? 0 : fail();
  }

  int list_folder(Handle folder, std::vector<fs::path>& names) override {
    // fdopendir takes the descriptor over: list through a copy of it.
    const int fd = ::openat(at(folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    names.clear();
    // readdir() returns null both at the end and on failure, and sets errno only on failure, so
    // clearing it first tells the two apart. After a failure `names` holds the entries read so
    // far.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(std::string(name));
    }
    const int error = errno;
    ::closedir(dir);
    return error;
  }

  int stat(Handle folder, const fs::path& path, bool follow, FileInfo& info) override {
    struct stat st {};
    if (::fstatat(at(folder), path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail();
    fill(st, info);
    return 0;
  }

  int read_link(const fs::path& path, fs::path& target) override {
    std::string text(256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
      if (n < 0) return fail();
      // readlink() cuts a long text short without saying so, so a full buffer may hold only a
      // part. A link text of 256 bytes fills the first buffer and is read again with 512.
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        target = text;
        return 0;
      }
      text.resize(text.size() * 2);
    }
  }

  int may_write(Handle folder, const fs::path& path) override {
    // With flags 0 the check goes by the real user and group ids, not the effective ones.
    return ::faccessat(at(folder), path.c_str(), W_OK, 0) == 0 ? 0 : fail();
  }

  int rename(Handle folder, const fs::path& from, const fs::path& to) override {
    return ::renameat(at(folder), from.c_str(), at(folder), to.c_str()) == 0 ? 0 : fail();
  }

  int remove(Handle folder, const fs::path& path) override {
    return ::unlinkat(at(folder), path.c_str(), 0) == 0 ? 0 : fail();
  }

  fs::path temporary_directory() override {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && dir[0] != '\0' ? fs::path(dir) : fs::path("/tmp");
  }

  int open_read(const fs::path& path, Handle& file) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    // Opening a socket fails with ENXIO, but so may opening a device with nothing behind it, so
    // the path is looked at before error_is_socket is given.
    if (fd < 0) return errno == ENXIO && is_socket(path) ? error_is_socket : fail();
    file = fd;
    return 0;
  }

  Handle standard(int which) override { return which; }

  // /dev/stdout, /dev/stderr, /dev/stdin, /dev/fd/N, /proc/self/fd/N,
  // /proc/thread-self/fd/N and /proc/self/task/TID/fd/N (or /proc/PID/...
  // for this process), also at the end of a chain of links. The names are
  // matched before the kernel resolves them, since resolving such a link
  // opens the file anew.
  Handle held(const fs::path& path) override {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return no_handle;
    const std::string pid = std::to_string(::getpid());
    // Each round follows one link; the limit ends a loop of links with no_handle.
    for (int hops = 0; hops < 40; ++hops) {
      const std::string name = p.lexically_normal().string();
      if (name == "/dev/stdout") return STDOUT_FILENO;
      if (name == "/dev/stderr") return STDERR_FILENO;
      if (name == "/dev/stdin") return STDIN_FILENO;
      const int fd = descriptor_named(name, pid);
      if (fd >= 0) return fd;
      fs::path link;
      if (read_link(p, link) != 0) return no_handle;
      // A relative link text starts from the folder holding the link: /tmp/out leading to
      // ../dev/stdout becomes /tmp/../dev/stdout, which the next round normalizes to /dev/stdout
      // and matches.
      p = link.is_absolute() ? link : p.parent_path() / link;
    }
    return no_handle;
  }

  int info(Handle file, FileInfo& info) override {
    struct stat st {};
    if (::fstat(fd_of(file), &st) != 0) return fail();
    fill(st, info);
    return 0;
  }

  int read(Handle file, char* data, std::size_t n, std::size_t& got) override {
    for (;;) {
      const ssize_t r = ::read(fd_of(file), data, n);
      if (r >= 0) {
        got = static_cast<std::size_t>(r);
        return 0;
      }
      // A signal that came before any data only restarts the read. Other errors go to the caller,
      // with `got` left as it was.
      if (errno != EINTR) return fail();
    }
  }

  int copy_rest(Handle from, Handle to, std::uint64_t& copied) override {
    copied = 0;
#ifdef SPLICE_F_MOVE
    // From a pipe, the kernel moves the pages to the file itself.
    for (;;) {
      const ssize_t n = ::splice(fd_of(from), nullptr, fd_of(to), nullptr, std::size_t{1} << 20, SPLICE_F_MOVE);
      if (n == 0) return 0;
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      // EINVAL before the first byte means these two files cannot be spliced, and the caller can
      // still read and write from the start. Once bytes have moved it is passed on as an error,
      // since EOPNOTSUPP promises that nothing was copied.
      if (errno != EINVAL || copied != 0) return fail();
      break;  // not a pipe
    }
#endif
    return EOPNOTSUPP;
  }

  int map(Handle file, std::size_t size, const char*& data) override {
    // A size of 0 fails with EINVAL, so an empty file cannot be mapped. The mapping stays valid
    // after the descriptor is closed, until unmap() is given the same address and size.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_of(file), 0);
    if (p == MAP_FAILED) return fail();
    ::madvise(p, size, MADV_SEQUENTIAL);
    data = static_cast<const char*>(p);
    return 0;
  }

  void unmap(const char* data, std::size_t size) override { ::munmap(const_cast<char*>(data), size); }

  void prefer_large_pages(void* data, std::size_t size) override {
#ifdef MADV_HUGEPAGE
    constexpr std::size_t large = std::size_t{2} << 20;
    // The distance to the next 2 MB boundary; the outer remainder makes it 0 for data already on
    // one. With data at 5 MB and a size of 6 MB, `skip` is 1 MB and `length` is (6 - 1) / 2 * 2 =
    // 4 MB, so the advice covers 6 MB to 10 MB.
    const std::size_t skip = (large - reinterpret_cast<std::uintptr_t>(data) % large) % large;
    if (size <= skip) return;
    const std::size_t length = (size - skip) / large * large;
    if (length > 0) ::madvise(static_cast<char*>(data) + skip, length, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
  }

  int create_anonymous(Handle folder, Handle& file) override {
#ifdef O_TMPFILE
    const int fd = ::openat(at(folder), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file = fd;
      return 0;
    }
    // Kernels and file systems without it say so in several ways.
    if (errno == EISDIR || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) return EOPNOTSUPP;
    return fail();
#else
    (void)folder;
    (void)file;
    return EOPNOTSUPP;
#endif
  }

  int name_anonymous(Handle file, Handle folder, const fs::path& path, bool replace) override {
    // linkat() fails where the name exists and has no way to replace it.
    if (replace) return EOPNOTSUPP;
    const std::string self = "/proc/self/fd/" + std::to_string(fd_of(file));
    // The /proc entry is a link to the open file, and AT_SYMLINK_FOLLOW makes linkat() name that
    // file instead of the link. This needs /proc to be mounted.
    if (::linkat(AT_FDCWD, self.c_str(), at(folder), path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return fail();
  }

  bool replaces_by_handle() override { return false; }

  int create_new(Handle folder, const fs::path& path, Handle& file) override {
    // O_EXCL also refuses a symbolic link at `path`, even one that leads nowhere. The file stays
    // at 0600 at most until adopt() or adopt_new() sets its final permissions.
    const int fd = ::openat(at(folder), path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail();
    file = fd;
    return 0;
  }

  int open_write(Handle folder, const fs::path& path, Handle& file) override {
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | (folder == no_handle ? 0 : O_NOFOLLOW);
    const int fd = ::openat(at(folder), path.c_str(), flags);
    if (fd < 0) return errno == ENXIO && is_socket(path) ? error_is_socket : fail();
    file = fd;
    return 0;
  }

  bool writable(Handle file) override {
    const int flags = ::fcntl(fd_of(file), F_GETFL);
    // The access mode is a field within the flags, not a bit for each right, so it is masked out
    // and compared.
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
  }

  int write(Handle file, const char* data, std::size_t n, std::size_t& wrote) override {
    const ssize_t w = ::write(fd_of(file), data, n);
    if (w < 0) return fail();
    // write_all() would repeat forever on a write that takes nothing and reports no error, so this
    // becomes one. EINTR is not retried here but returned, and write_all() tries again.
    if (w == 0 && n > 0) return EIO;
    wrote = static_cast<std::size_t>(w);
    return 0;
  }

  int read_at(Handle file, std::uint64_t offset, char* data, std::size_t n, std::size_t& got) override {
    const ssize_t r = ::pread(fd_of(file), data, n, static_cast<off_t>(offset));
    if (r < 0) return fail();
    got = static_cast<std::size_t>(r);
    return 0;
  }

  int write_at(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) override {
    const ssize_t w = ::pwrite(fd_of(file), data, n, static_cast<off_t>(offset));
    if (w < 0) return fail();
    if (w == 0 && n > 0) return EIO;
    wrote = static_cast<std::size_t>(w);
    return 0;
  }

  int write_uncached(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) override {
#if defined(__linux__)
    // Linux 6.14 and later; older kernels, and file systems without it, say
    // EOPNOTSUPP.
    constexpr int dont_cache = 0x80;  // RWF_DONTCACHE, newer than some headers
    iovec part{const_cast<char*>(data), n};
    const ssize_t w = ::pwritev2(fd_of(file), &part, 1, static_cast<off_t>(offset), dont_cache);
    if (w < 0) return fail();
    if (w == 0 && n > 0) return EIO;
    wrote = static_cast<std::size_t>(w);
    return 0;
#else
    (void)file;
    (void)offset;
    (void)data;
    (void)n;
    (void)wrote;
    return EOPNOTSUPP;
#endif
  }

  int sync(Handle file) override {
    // A file that cannot be synced (EINVAL: a pipe, a device) has nothing to
    // wait for. EROFS is a failure: a file system that went read-only under
    // the run (as ext4 does after a disk's error) has not kept its bytes.
    return ::fsync(fd_of(file)) == 0 || errno == EINVAL ? 0 : fail();
  }

  void start_writeback(Handle file, std::uint64_t offset, std::uint64_t n) override {
#ifdef SYNC_FILE_RANGE_WRITE
    ::sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)n;
#endif
  }

  void drop_cached(Handle file, std::uint64_t offset, std::uint64_t n) override {
    // Pages still dirty or being written stay: this never waits.
    ::posix_fadvise(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
  }

  int free_space(const fs::path& dir, std::uint64_t& bytes) override {
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) return fail();
    // Root may also write the blocks the file system keeps back for it.
    const auto blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    // Both block counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 bytes give
    // 4096000.
    bytes = static_cast<std::uint64_t>(blocks) * static_cast<std::uint64_t>(fs.f_frsize);
    return 0;
  }

  int reserve(Handle file, std::uint64_t size) override {
    if (size == 0) return 0;
#ifdef FALLOC_FL_KEEP_SIZE
    // The blocks are reserved; the file's size and bytes stay as they are.
    if (::fallocate(fd_of(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    const int error = errno;
#else
    // posix_fallocate() returns its error and does not set errno.
    const int error = ::posix_fallocate(fd_of(file), 0, static_cast<off_t>(size));
#endif
    // A file system that cannot reserve space finds out at the write.
    return error == EINVAL || error == EOPNOTSUPP ? 0 : error;
  }

  int truncate(Handle file, std::uint64_t size) override {
    return ::ftruncate(fd_of(file), static_cast<off_t>(size)) == 0 ? 0 : fail();
  }

  // Owner and group come before the mode, so that the group bits are not opened to the file's
  // former group in between. Where the first fchown() fails, the second passes -1 as the owner,
  // which leaves it alone and sets only the group; the error judged is that of the second.
  int adopt(Handle file, const FileInfo& like) override {
    const int fd = fd_of(file);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail();
    if (like.owner >= 0 && (static_cast<long>(st.st_uid) != like.owner || static_cast<long>(st.st_gid) != like.group)) {
      // Only what this process may set: root sets the owner, an owner a
      // group it is in; the rest stays its own.
      if (::fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0 &&
          ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group)) != 0 && !unsupported(errno)) {
        return fail();
      }
    }
    return set_mode(fd, static_cast<mode_t>(like.mode & 0777));
  }

  int adopt_new(Handle file) override { return set_mode(fd_of(file), new_file_mode()); }

  int close(Handle file) override {
    // This covers no_handle (-1) as well as the three standard streams.
    if (file <= STDERR_FILENO) return 0;
    // On Linux the descriptor is gone even when close() reports EINTR. Closing it again could
    // close a file another thread has just opened under the same number.
    return ::close(fd_of(file)) == 0 || errno == EINTR ? 0 : fail();
  }

  const char* line_end() override { return "\n"; }

  int process_id() override { return static_cast<int>(::getpid()); }

  bool is_terminal(int which) override { return ::isatty(which) != 0; }

  int write_text(int which, const std::string& utf8) override {
    const char* data = utf8.data();
    std::size_t n = utf8.size();
    while (n > 0) {
      const ssize_t w = ::write(which, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? fail() : EIO;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return 0;
  }

  std::string reason(int error) override {
    // The codes named here start at 100001, far above the errno values, so one switch can tell
    // them apart.
    switch (error) {
      case error_in_use: return "the file is in use by another program";
      case error_read_only: return "the file is read-only";
      case error_bad_name: return "the name holds a character the system does not allow";
      case error_is_socket: return "it is a socket, not a file";
      case error_reader_gone: return "the program reading the output has closed it";
      default: return std::generic_category().message(error);
    }
  }

 private:
  // Sets a file's permission bits, where its file system has them.
  static int set_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    const int error = fail();
    return unsupported(error) ? 0 : error;
  }

  static bool is_socket(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
};

}  // namespace

System& native_system() {
  // Built at the first call, and only once even when several threads make it together.
  static PosixSystem instance;
  return instance;
}

}  // namespace platform
