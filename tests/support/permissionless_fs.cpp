// Preloaded into natjoin by tests/cli.sh (LD_PRELOAD) to stand for a file
// system without permissions or owners, as FAT is on Linux: every call
// that sets them fails as the kernel fails them there (EPERM), or with the
// error NATJOIN_TEST_NO_PERMISSIONS names (ENOSYS, EOPNOTSUPP), as other
// file systems and kernels refuse them, or (EIO) as a failing disk fails
// them. Nor can it reserve room for a file
// ahead of writing (EOPNOTSUPP, as exFAT and some network file systems).
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

int refusal() {
  const char* name = std::getenv("NATJOIN_TEST_NO_PERMISSIONS");
  if (name != nullptr && std::strcmp(name, "ENOSYS") == 0) return ENOSYS;
  if (name != nullptr && std::strcmp(name, "EOPNOTSUPP") == 0) return EOPNOTSUPP;
  if (name != nullptr && std::strcmp(name, "EIO") == 0) return EIO;
  return EPERM;
}

}  // namespace

extern "C" {

int fchmod(int, mode_t) {
  errno = refusal();
  return -1;
}

int fchown(int, uid_t, gid_t) {
  errno = refusal();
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

}  // extern "C"
