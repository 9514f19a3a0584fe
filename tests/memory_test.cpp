// Memory for large arrays: blocks of huge pages are marked for them, from
// the first whole huge page inside to the last, and nothing outside.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/large_memory.h"
#include "platform/system.h"

namespace {

// Whether the mapping that holds `p` is marked for huge pages ("hg" among
// its flags in /proc/self/smaps).
bool marked_for_huge_pages(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return false;
}

TEST(LargeMemory, MarksTheWholeHugePagesOfABlock) {
  constexpr std::size_t huge = platform::huge_page;
  // A mapping of eight huge pages, asked for from `skip` bytes past a huge
  // page's start, `size` bytes long.
  struct Case {
    const char* what;
    std::size_t skip;
    std::size_t size;
    std::size_t first_marked;  // huge pages from the mapping's first whole one; none: SIZE_MAX
    std::size_t last_marked;
  };
  const Case cases[] = {
      {"aligned, three pages", 0, 3 * huge, 0, 2},
      {"from inside a page: the next whole ones", 4096, 3 * huge, 1, 2},
      {"less than a whole page after the start", huge / 2, huge, SIZE_MAX, 0},
      {"shorter than the way to the next page", 4096, huge - 8192, SIZE_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* mapped = ::mmap(nullptr, 10 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* const base = static_cast<char*>(mapped) + (huge - reinterpret_cast<std::uintptr_t>(mapped) % huge) % huge;
    platform::system().prefer_large_pages(base + c.skip, c.size);
    for (std::size_t page = 0; page < 8; ++page) {
      const bool expected = c.first_marked != SIZE_MAX && page >= c.first_marked && page <= c.last_marked;
      EXPECT_EQ(marked_for_huge_pages(base + page * huge + huge / 2), expected) << "page " << page;
    }
    ::munmap(mapped, 10 * huge);
  }
  // And an array of several huge pages is marked where it lies.
  platform::LargeVector<char> array(4 * huge);
  EXPECT_TRUE(marked_for_huge_pages(array.data() + huge));
}

}  // namespace
