/*
 * Hands out the System in use: the one a SystemOverride has put in `current`, or the native one
 * while that is null.
 */
#include "platform/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace platform {

namespace {

std::atomic<System*> current{nullptr};

}  // namespace

System& system() {
  System* s = current.load(std::memory_order_acquire);
  return s != nullptr ? *s : native_system();
}

SystemOverride::SystemOverride(System& replacement) : previous_(current.exchange(&replacement)) {}

// Puts back what the constructor found, so nested overrides must end in the reverse order of their
// making.
SystemOverride::~SystemOverride() { current.store(previous_); }

int write_all(System& sys, Handle file, const char* data, std::size_t n) {
  while (n > 0) {
    std::size_t wrote = 0;
    const int error = sys.write(file, data, n, wrote);
    if (error == EINTR) continue;
    if (error != 0) return error;
    data += wrote;
    n -= wrote;
  }
  return 0;
}

unsigned processor_count() {
  static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

}  // namespace platform
