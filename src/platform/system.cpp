#include "platform/system.h"

#include <algorithm>
#include <atomic>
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

SystemOverride::~SystemOverride() { current.store(previous_); }

unsigned processor_count() {
  static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

}  // namespace platform
