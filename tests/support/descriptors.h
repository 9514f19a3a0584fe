// How many files the test process has open, to see that a run closes what
// it opens however it ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <system_error>

namespace test_files {

// The process's open file descriptors, as /proc/self/fd lists them (0
// where the system has no such list).
inline std::size_t open_descriptors() {
  std::error_code error;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++n;
  }
  return n;
}

}  // namespace test_files
