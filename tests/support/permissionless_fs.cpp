// Preloaded into natjoin by tests/cli.sh (LD_PRELOAD) to stand for a file
// system without permissions or owners, as FAT is on Linux: every call
// that sets them fails as the kernel fails them there.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

int fchmod(int, mode_t) {
  errno = EPERM;
  return -1;
}

int fchown(int, uid_t, gid_t) {
  errno = EPERM;
  return -1;
}

}  // extern "C"
