// Memory for large arrays (a held table's cells, an index's groups, an
// output buffer): blocks of 2 MB or more are aligned to 2 MB and marked for
// large pages (System::prefer_large_pages), so that filling them takes a
// fault per 2 MB rather than one per 4 KB page; smaller ones come from the
// usual heap. Neither kind is initialized by the allocation itself.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "platform/system.h"

namespace platform {

// The size of a huge page: an allocation of at least this much is aligned
// to it, so that the system can back it with huge pages.
inline constexpr std::size_t huge_page = std::size_t{2} << 20;

// Room for `bytes`; release it with free_large(p, bytes).
inline void* allocate_large(std::size_t bytes) {
  if (bytes < huge_page) return ::operator new(bytes);
  void* p = ::operator new(bytes, std::align_val_t{huge_page});
  try {
    system().prefer_large_pages(p, bytes);
  } catch (...) {
    ::operator delete(p, std::align_val_t{huge_page});
    throw;
  }
  return p;
}

inline void free_large(void* p, std::size_t bytes) noexcept {
  if (bytes < huge_page) {
    ::operator delete(p);
  } else {
    ::operator delete(p, std::align_val_t{huge_page});
  }
}

// An allocator for std::vector that takes its room from allocate_large.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }
  friend bool operator==(const LargeAllocator&, const LargeAllocator&) { return true; }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// A byte buffer of `bytes`, left uninitialized.
struct LargeBytesDeleter {
  std::size_t bytes = 0;
  void operator()(char* p) const noexcept { free_large(p, bytes); }
};
using LargeBytes = std::unique_ptr<char[], LargeBytesDeleter>;
inline LargeBytes large_bytes(std::size_t bytes) {
  return LargeBytes(static_cast<char*>(allocate_large(bytes)), LargeBytesDeleter{bytes});
}

}  // namespace platform
