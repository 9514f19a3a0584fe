/*
 * Runs two pieces of work side by side and holds each one's exception until the join, so neither
 * failure cuts the other short.
 */
#include "platform/two_threads.h"

#include <exception>
#include <system_error>
#include <thread>

#include "platform/system.h"

namespace platform {

void run_beside(const std::function<void()>& first, const std::function<void()>& second, bool second_needed) {
  std::exception_ptr errors[2];
  // An exception leaving the thread's function, or unwinding past a joinable `other`, would call
  // std::terminate.
  const auto guarded = [&](const std::function<void()>& work, std::exception_ptr& error) {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
  };
  std::thread other;
  bool alone = false;
  try {
    other = std::thread([&] { guarded(second, errors[1]); });
  } catch (const std::system_error&) {
    alone = true;  // no thread to be had
  }
  guarded(first, errors[0]);
  if (other.joinable()) other.join();
  if (alone && second_needed) guarded(second, errors[1]);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

// 4 << 20 is 4194304; one byte less gives 1 without asking for the processor count.
int threads_for(std::size_t bytes) { return bytes >= (std::size_t{4} << 20) && processor_count() > 1 ? 2 : 1; }

}  // namespace platform
