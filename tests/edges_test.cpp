// Edges of the fast paths, each at every length or position where a fast
// path could take a wrong turn: line ends against the scanner's 64-byte
// grid, the short-text comparison, a full hash index, the inline cell text,
// and the two-thread chunk runner failing half-way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "eval/evaluate.h"
#include "eval/ordered_chunks.h"
#include "model/cell_text.h"
#include "model/join_engine.h"
#include "platform/input_bytes.h"
#include "platform/two_threads.h"
#include "textio/layout.h"
#include "textio/scanner.h"

namespace {

std::string evaluated(const std::string& input) {
  platform::StringInput bytes(input);
  const InputLayout layout = scan_input(bytes);
  check_formula(layout);
  std::ostringstream out;
  evaluate(layout, bytes, out);
  return out.str();
}

// A block's first row starts the scanner's grid: a row of any length, then
// the empty line that ends the block, must end it (the line-start flag is
// carried from one 64-byte chunk to the next).
TEST(Edges, BlockEndsAfterARowOfAnyLength) {
  for (const std::string eol : {"\n", "\r\n"}) {
    for (std::size_t length = 1; length <= 130; ++length) {
      const std::string row(length, 'v');
      const std::string input = "Q(A,B)" + eol + eol + "A(x text)" + eol + row + eol + eol + "B(y int)" + eol + "3" + eol;
      const InputLayout layout = scan_input(input);
      ASSERT_EQ(layout.table_blocks.blocks.size(), 2u) << "row of " << length << (eol.size() == 2 ? " with CR LF" : "");
      EXPECT_EQ(layout.table_blocks.blocks[0].row_count, 1) << "row of " << length;
      EXPECT_EQ(layout.table_blocks.blocks[1].row_count, 1) << "row of " << length;
    }
  }
}

// Texts of 0 to 40 bytes that differ in one byte, at each position, are
// different; the same bytes elsewhere are the same, and hash alike.
TEST(Edges, ShortTextsDifferingInOneByte) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a += static_cast<char>('a' + (i * 7) % 26);
    const std::string same = a;  // other storage, same bytes
    EXPECT_TRUE(join_engine::same_text(a, same)) << n;
    const Cell texts_a[] = {Cell(a)};
    const Cell texts_same[] = {Cell(same)};
    EXPECT_EQ(join_engine::hash_texts(texts_a, 1), join_engine::hash_texts(texts_same, 1)) << n;
    for (std::size_t p = 0; p < n; ++p) {
      std::string b = a;
      b[p] = static_cast<char>(b[p] ^ 0x20);
      EXPECT_FALSE(join_engine::same_text(a, b)) << "length " << n << ", byte " << p;
    }
    EXPECT_FALSE(join_engine::same_text(a, a + "x")) << n;
  }
}

// Texts built so that they collide under any fixed multiply-and-shift hash
// (a difference in the top bit of one word, cancelled by the next: the way
// an unkeyed hash is flooded) get different hashes, and so do texts that
// differ only in length or in where one cell ends and the next begins.
TEST(Edges, ChosenTextsDoNotCollide) {
  const auto word = [](std::string text, int top, int bit34) {
    text[7] = static_cast<char>(text[7] ^ (top != 0 ? 0x80 : 0));
    text[4] = static_cast<char>(text[4] ^ (bit34 != 0 ? 0x04 : 0));
    return text;
  };
  std::set<std::uint64_t> hashes;
  std::size_t texts = 0;
  for (int a = 0; a < 2; ++a) {
    for (int b = 0; b < 2; ++b) {
      // Four texts of four words: pairs (w, w') and (w ^ 2^63, w' ^ 2^63 ^ 2^34).
      const std::string text = word("abcdefgh", a, 0) + word("ijklmnop", a, a) + word("qrstuvwx", b, 0) +
                               word("yzabcdef", b, b);
      const Cell cell[] = {Cell(text)};
      hashes.insert(join_engine::hash_texts(cell, 1));
      ++texts;
    }
  }
  EXPECT_EQ(hashes.size(), texts);
  const Cell one[] = {Cell(std::string_view("ab")), Cell(std::string_view("c"))};
  const Cell other[] = {Cell(std::string_view("a")), Cell(std::string_view("bc"))};
  EXPECT_NE(join_engine::hash_texts(one, 2), join_engine::hash_texts(other, 2));
  const Cell empty[] = {Cell(std::string_view(""))};
  const Cell missing_byte[] = {Cell(std::string_view("\0", 1))};
  EXPECT_NE(join_engine::hash_texts(empty, 1), join_engine::hash_texts(missing_byte, 1));
  // Every byte counts, the last ones of a text that is not whole words too:
  // texts differing in one byte anywhere hash apart, at every length.
  for (std::size_t n = 1; n <= 40; ++n) {
    const std::string base(n, 'a');
    const Cell plain[] = {Cell(base)};
    const std::uint64_t h = join_engine::hash_texts(plain, 1);
    for (std::size_t at = 0; at < n; ++at) {
      std::string changed = base;
      changed[at] = 'b';
      const Cell other_text[] = {Cell(changed)};
      EXPECT_NE(join_engine::hash_texts(other_text, 1), h) << "length " << n << ", byte " << at;
    }
  }
}

// A right table of 1 to 70 distinct keys, probed with a key it lacks:
// nothing matches, and the probe ends (the index never fills up).
TEST(Edges, IndexOfAnySizeProbedWithAMissingKey) {
  for (int keys = 1; keys <= 70; ++keys) {
    std::string input = "Q(A,B)\n\nA(k int)\nmissing\n0\n\nB(k int, v text)\n";
    for (int i = 0; i < keys; ++i) input += std::to_string(i) + ",v" + std::to_string(i) + "\n";
    // On a thread of its own, left behind should it hang.
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> done = result->get_future();
    std::thread([result, input] { result->set_value(evaluated(input)); }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << keys << " keys: a hang";
    const std::string out = done.get();
    EXPECT_EQ(out.substr(out.rfind("result(")), "result(k int, v text)\n0,v0\n") << keys << " keys";
  }
}

// The inline text of a cell survives copies, moves and assignments at
// every length around its 15 inline bytes.
TEST(Edges, CellTextRoundTrips) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string text = std::string("0123456789abcdefghijklmnopqrstuvwxyzABCDEF").substr(0, n);
    const CellText original(text);
    EXPECT_EQ(original.view(), text) << n;
    CellText copied(original);
    EXPECT_EQ(copied.view(), text) << n;
    CellText moved(std::move(copied));
    EXPECT_EQ(moved.view(), text) << n;
    // What was moved from is left empty, as a string is, and usable.
    EXPECT_EQ(copied.view(), "") << n;  // NOLINT(bugprone-use-after-move)
    copied = original;
    EXPECT_EQ(copied.view(), text) << n;
    CellText assigned("short");
    assigned = original;
    EXPECT_EQ(assigned.view(), text) << n;
    CellText move_assigned(std::string(30, 'z'));
    move_assigned = std::move(assigned);
    EXPECT_EQ(move_assigned.view(), text) << n;
    EXPECT_EQ(assigned.view(), "") << n;  // NOLINT(bugprone-use-after-move)
    move_assigned = move_assigned;  // NOLINT: assignment to itself is allowed
    EXPECT_EQ(move_assigned.view(), text) << n;
  }
}

// A text on the heap is given back when its cell is destroyed or given
// another text: a held table of long texts takes its texts' room, once.
TEST(Edges, CellTextGivesBackItsRoom) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  const auto in_use = [] { return static_cast<long long>(mallinfo2().uordblks); };
  const long long before = in_use();
  for (int i = 0; i < 20000; ++i) {
    CellText a(std::string(1000, 'a'));
    CellText b(std::string(1000, 'b'));
    a = b;
    b = std::move(a);
    CellText c(b);
  }
  EXPECT_LT(in_use() - before, 1 << 20);
#else
  GTEST_SKIP() << "glibc's counts of memory in use are needed";
#endif
}

// Windows of no bytes asked for are windows of one line each: a pass over
// lines goes on to the end.
TEST(Edges, LineWindowsOfNoBytesTakeALineEach) {
  const std::string text = "a\nbb\nccc";
  const platform::StringInput input(text);
  platform::LineWindows windows(input, 0, input.bytes().size(), 0);
  std::vector<std::string> seen;
  std::string_view lines;
  std::size_t at = 0;
  while (seen.size() < 10 && windows.next(lines, at)) seen.emplace_back(lines);
  EXPECT_EQ(seen, (std::vector<std::string>{"a\n", "bb\n", "ccc"}));
}

// A chunk that fails while the other thread waits for its turn: the
// failure is thrown again from the runner, and the waiting thread gives up
// instead of waiting for ever; a failure in the later chunk the same. The
// stream has the chunks before the failed one, and nothing of it or after.
TEST(Edges, ChunkRunnerPassesOnAFailureWhileTheOtherThreadWaits) {
  for (const std::size_t failing : {0u, 1u}) {
    std::promise<std::string> outcome;
    std::future<std::string> got = outcome.get_future();
    std::thread runner([&outcome, failing] {
      std::ostringstream out;
      try {
        run_ordered_chunks(
            2, out, 64, [](std::size_t chunk) { return chunk < 8; },
            [failing](std::size_t chunk, int, OutputBuffer& buffer) {
              if (chunk == failing) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                throw std::runtime_error("chunk failed");
              }
              buffer.put("chunk " + std::to_string(chunk) + "\n");
            },
            [](std::size_t) {});
        outcome.set_value("no failure");
      } catch (const std::runtime_error& e) {
        outcome.set_value(std::string(e.what()) + ", written: '" + out.str() + "'");
      }
    });
    const bool ended = got.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
      runner.detach();
      FAIL() << "the runner hangs after chunk " << failing << " failed";
    }
    runner.join();
    EXPECT_EQ(got.get(), std::string("chunk failed, written: '") + (failing == 0 ? "" : "chunk 0\n") + "'")
        << "chunk " << failing;
  }
}

}  // namespace

// Work on two threads: both parts run, and a failure on either thread is
// thrown on the calling one once both are done, the calling thread's first.
TEST(TwoThreads, BothPartsRunAndFailuresComeBack) {
  std::atomic<int> ran{0};
  platform::run_beside([&] { ++ran; }, [&] { ++ran; });
  EXPECT_EQ(ran.load(), 2);
  const auto fails = [](const char* what) { return [what] { throw std::runtime_error(what); }; };
  const struct {
    std::function<void()> first, second;
    const char* thrown;
    int others_ran;
  } cases[] = {
      {[&] { ++ran; }, fails("second"), "second", 1},
      {fails("first"), [&] { ++ran; }, "first", 1},
      {fails("first"), fails("second"), "first", 0},
  };
  for (const auto& c : cases) {
    ran = 0;
    try {
      platform::run_beside(c.first, c.second);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.thrown);
    }
    EXPECT_EQ(ran.load(), c.others_ran) << c.thrown;
  }
  EXPECT_EQ(platform::threads_for(1 << 20), 1);
}

// Where the system gives no second thread (here: no address space left for
// its stack), the second part runs on the calling thread after the first,
// or, where it is not needed, not at all; the first's failure comes back
// before the second's. In a child process whose address
// space is limited; not under a sanitizer, whose runtime needs far more.
TEST(TwoThreads, WithoutASecondThreadTheSecondPartRunsHere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's runtime needs more address space than the limit leaves";
#endif
#endif
  for (const bool needed : {true, false}) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The address space in use, and 256 KB more: no room for another stack.
      std::ifstream status("/proc/self/status");
      std::string line;
      unsigned long long used_kb = 0;
      while (std::getline(status, line)) {
        if (line.rfind("VmSize:", 0) == 0) used_kb = std::stoull(line.substr(7));
      }
      const rlimit limit{(used_kb + 256) * 1024, (used_kb + 256) * 1024};
      if (used_kb == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
      // Stacks of threads that have ended are kept for new ones: threads
      // that wait take them all first.
      std::atomic<bool> go{false};
      std::vector<std::thread> waiting;
      for (int i = 0; i < 1000; ++i) {
        try {
          waiting.emplace_back([&go] {
            while (!go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          });
        } catch (const std::system_error&) {
          break;
        }
      }
      int ran = 0;
      platform::run_beside([&] { ran |= 1; }, [&] { ran |= 2; }, needed);
      // Both parts failing, one after the other here: the first's failure
      // is the one thrown on, as with two threads.
      try {
        platform::run_beside([] { throw std::runtime_error("first"); }, [] { throw std::runtime_error("second"); },
                             needed);
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "first") ran |= 4;
      }
      go = true;
      for (std::thread& thread : waiting) thread.join();
      ::_exit(ran);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), needed ? 7 : 5) << (needed ? "needed" : "not needed");
  }
}
