#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "textio/classify.h"
#include "textio/grammar.h"
#include "textio/input_error.h"
#include "textio/layout.h"
#include "textio/row_walker.h"
#include "textio/scanner.h"
#include "textio/writer.h"

namespace {

// Checks that the scan counted the bytes the block's rows take in its
// dump, when each prints as its line (no value past the columns, no key
// declared twice: then where the result starts is known before the dump is
// written).
// And that the scan knew whether the dump is the row lines as they stand.
void expect_printed_bytes(const std::string& input, const Block& b) {
  const Schema& schema = b.schema;
  std::string lines = input.substr(b.rows_begin, b.rows_end - b.rows_begin);
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  if (!schema.in_key_order) {
    EXPECT_FALSE(b.rows_as_lines) << "block " << schema.name << " of\n" << input;
  }
  if (schema.declared_keys.empty() || schema.slots.size() != schema.declared_keys.size()) return;
  std::ostringstream dump;
  bool as_lines = true;
  {
    OutputBuffer out(dump);
    BlockRows rows(schema);
    for_each_row(b.classify, input, b.rows_begin, b.rows_end, schema.declared_keys.size(), rows.values(),
                 [&](const std::string_view* values, std::size_t n, std::size_t start, std::size_t stop) {
                   const auto commas = std::count(input.begin() + static_cast<std::ptrdiff_t>(start),
                                                  input.begin() + static_cast<std::ptrdiff_t>(stop), ',');
                   as_lines = as_lines && static_cast<std::size_t>(commas) < schema.declared_keys.size();
                   rows.write(out, input, values, n, start, stop);
                 });
    rows.finish(out, input);
  }
  if (as_lines) {
    EXPECT_EQ(b.rows_printed_bytes, dump.str().size()) << "block " << schema.name << " of\n" << input;
  }
  const bool crlf = lines.find("\r\n") != std::string::npos;
  EXPECT_EQ(b.rows_as_lines, schema.in_key_order && as_lines && !crlf) << "block " << schema.name << " of\n" << input;
  if (b.rows_as_lines) {
    EXPECT_EQ(dump.str(), lines) << "block " << schema.name << " of\n" << input;
  }
}

// Each block as "name@line:rows[row|row|...]", in file order, then the
// table names and the blocks defining them.
std::string describe(const std::string& input) {
  const InputLayout layout = scan_input(input);
  std::string out = std::string(layout.formula) + ";";
  for (const Block& b : layout.table_blocks.blocks) {
    expect_printed_bytes(input, b);
    out += b.schema.name + "@" + std::to_string(b.line_no) + ":" + std::to_string(b.row_count) + "[";
    std::string_view value;
    for_each_row(b.classify, input, b.rows_begin, b.rows_end, 1, &value,
                 [&](const std::string_view*, std::size_t, std::size_t start, std::size_t stop) {
                   out += input.substr(start, stop - start) + "|";
                 });
    out += "]";
  }
  for (const auto& [name, index] : layout.table_blocks.tables) out += " " + name + "=" + std::to_string(index);
  return out;
}

// The blocks scan_blocks finds after the formula line, read in windows
// of `window` bytes: through the text itself, or (`read`) read from the
// input into buffers a piece at a time, as a file is.
std::string blocks_in_windows(const std::string& input, std::size_t window, bool read = false) {
  const std::size_t start = input.find('\n') + 1;
  platform::StringInput bytes(input);
  const TableBlocks database = scan_blocks(input, start, 2, read ? &bytes : nullptr, nullptr, window);
  std::string out;
  for (const Block& b : database.blocks) {
    expect_printed_bytes(input, b);
    out += b.schema.name + "@" + std::to_string(b.line_no) + ":" + std::to_string(b.row_count) + "[" +
           std::to_string(b.rows_begin) + "," + std::to_string(b.rows_end) + ")" + std::to_string(b.rows_printed_bytes) +
           (b.rows_as_lines ? "=" : "~");
  }
  return out;
}

TEST(Scanner, FindsBlocksRowsAndLineNumbers) {
  struct Case {
    const char* what;
    std::string input;
    std::string layout;
  };
  const Case cases[] = {
      {"two blocks", "Q(A,B)\n\nA(x int)\n1\n2\n\nB(y int)\n3\n", "Q(A,B);A@3:2[1|2|]B@7:1[3|] A=0 B=1"},
      {"no final line feed", "Q(A,B)\n\nA(x int)\n1\n2", "Q(A,B);A@3:2[1|2|] A=0"},
      {"CR LF, and a CR that is not a line end", "Q(A,B)\r\n\r\nA(x int)\r\n1\r\r\n2\r", "Q(A,B);A@3:2[1\r|2\r|] A=0"},
      {"no rows, then trailing empty lines", "Q(A,B)\n\nA(x int)\n\n\r\n\n", "Q(A,B);A@3:0[] A=0"},
      {"a later block of a name wins", "Q(A,B)\n\nA(x int)\n1\n\nA(y int)\n", "Q(A,B);A@3:1[1|]A@6:0[] A=1"},
      {"formula only", "Q(A,B)", "Q(A,B);"},
      {"the skipped line may hold anything", "Q(A,B)\nA(x int)\nB(y int)\n1\n", "Q(A,B);B@3:1[1|] B=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.input), c.layout) << c.what;
}

// A block's rows are read in windows, two at once: every window size finds
// the same blocks, whichever window the empty line after a block lies in.
TEST(Scanner, FindsTheSameBlocksInWindowsOfAnySize) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    std::string input = "Q(A,B)\n\n";
    for (int block = 0; block < 4; ++block) {
      input += std::string("ABCD").substr(static_cast<std::size_t>(block), 1) + "(x int, y text)\n";
      // Rows with fewer values than columns or as many; in some blocks one
      // with a value past the columns, or a CR LF line end.
      const int rows = static_cast<int>(rng() % 60);
      const int odd = rows == 0 ? -1 : static_cast<int>(rng() % static_cast<unsigned>(rows));
      const unsigned kind = rng() % 3;
      for (int r = 0; r < rows; ++r) {
        input += std::to_string(rng() % 1000) + (r == odd && kind == 1 ? ",y,z\n" : r == odd && kind == 2 ? ",y\r\n"
                                                  : rng() % 2                ? ",y\n"
                                                                             : "\n");
      }
      if (block < 3) input += rng() % 2 ? "\n" : "\r\n";
    }
    const std::string whole = blocks_in_windows(input, std::size_t{8} << 20);
    for (std::size_t window = 1; window < 200; window += 1 + window / 8) {
      ASSERT_EQ(blocks_in_windows(input, window), whole) << "window " << window << " of\n" << input;
      ASSERT_EQ(blocks_in_windows(input, window, true), whole) << "window " << window << ", read, of\n" << input;
    }
  }
}

// Read from a file, the scan takes a window's bytes in pieces of 256 KB:
// an empty line, a CR LF or a line end just before, across or just after
// a piece's edge is found as in the text itself.
TEST(Scanner, ReadsTheSameBlocksInPiecesAsInTheText) {
  constexpr std::size_t piece = std::size_t{256} << 10;
  for (const char* end : {"\n\n", "\r\n\r\n", "\r\n\n", "\n"}) {
    for (std::ptrdiff_t shift = -3; shift <= 3; ++shift) {
      std::string input = "Q(A,B)\n\nA(x int, y text)\n";
      // The first piece starts at the rows; the line end lies about its end.
      const auto edge = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(input.size() + piece) + shift);
      while (input.size() + 8 < edge) input += "1,y\n";
      input.resize(edge - 1, '7');
      input += end;
      input += "B(z int)\n";
      for (int r = 0; r < 70000; ++r) input += "123,4\r\n";
      SCOPED_TRACE(::testing::Message() << "shift " << shift << ", end " << (end[1] == '\r' ? "CR LF" : "LF"));
      const std::string whole = blocks_in_windows(input, std::size_t{8} << 20);
      EXPECT_EQ(blocks_in_windows(input, std::size_t{8} << 20, true), whole);
      EXPECT_EQ(blocks_in_windows(input, piece + 1, true), whole);
    }
  }
}

// The scan classifies 64 bytes at a time: an empty line, a line feed or a
// CR LF pair at every position around those edges must be found alike.
TEST(Scanner, FindsBlockEndsAtEveryPositionAroundItsChunks) {
  for (const char* eol : {"\n", "\r\n"}) {
    for (std::size_t pad = 0; pad < 140; ++pad) {
      const std::string e = eol;
      const std::string input = "Q(A,B)" + std::string(pad, ' ') + e + e + "A(x int)" + e + "1" + e + "22" + e + e +
                                "B(y int)" + e + "3" + e;
      ASSERT_EQ(describe(input), "Q(A,B)" + std::string(pad, ' ') + ";A@3:2[1|22|]B@7:1[3|] A=0 B=1")
          << "pad " << pad << (e.size() == 2 ? " with CR LF" : "");
    }
  }
  // A carriage return that no line feed follows is a byte of its line, at
  // the start of a line too, wherever it falls among the 64.
  for (std::size_t pad = 1; pad < 140; ++pad) {
    const std::string first(pad, 'x');  // moves the rows after it along the 64 bytes the scan takes at once
    const std::string input = "Q(A,B)\n\nA(x text)\n" + first + "\n1\r2\n\r3\n\nB(y int)\n4\n";
    ASSERT_EQ(describe(input), "Q(A,B);A@3:3[" + first + "|1\r2|\r3|]B@8:1[4|] A=0 B=1") << "pad " << pad;
  }
}

// `text` copied to end where a page ends, the page after it unreadable:
// a read of any byte past the input faults (as one of a mapped input whose
// size is whole pages would).
class AtPageEnd {
 public:
  explicit AtPageEnd(const std::string& text) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    pages_ = (text.size() + page - 1) / page + 1;
    size_ = pages_ * page;
    void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<char*>(m);
    char* end = base_ + size_ - page;
    mprotect(end, page, PROT_NONE);
    std::copy(text.begin(), text.end(), end - text.size());
    view_ = std::string_view(end - text.size(), text.size());
  }
  ~AtPageEnd() { munmap(base_, size_); }
  AtPageEnd(const AtPageEnd&) = delete;
  AtPageEnd& operator=(const AtPageEnd&) = delete;
  std::string_view view() const { return view_; }

 private:
  std::size_t pages_ = 0;
  std::size_t size_ = 0;
  char* base_ = nullptr;
  std::string_view view_;
};

// The scan and the row walker read no byte past the input's last, however
// it ends: a lone carriage return after empty lines, a last row without a
// line feed, a CR at every position around the 64 bytes read at once.
TEST(Scanner, ReadsNoBytePastTheInputsEnd) {
  std::vector<std::string> inputs = {
      "Q(A,B)\n\nA(x int)\n1\n\n\n\r", "Q(A,B)\n\nA(x int)\n1\n\n\r", "Q(A,B)\n\nA(x int)\n1\r",
      "Q(A,B)\n\nA(x int)\n1",          "Q(A,B)\n\nA(x int)\n1\n\nB(y int)\n2\r\n\r\n\r",
      "Q(A,B)\r",                       "Q(A,B)\n\nA(x int)\n\r",           "\r",
      "Q(A,B)\n\nA(x int)",  // a schema line last, without its line feed
  };
  for (std::size_t pad = 0; pad < 130; ++pad) {
    inputs.push_back("Q(A,B)\n\nA(x text)\n" + std::string(pad, 'x') + "\n1,2\r");
    inputs.push_back("Q(A,B)\n\nA(x text)\n" + std::string(pad, 'x') + "\n\n\n\r");
    inputs.push_back("Q(A,B)\n\nA(x text)\n1\n\nB(y int)\n" + std::string(pad, 'y') + "\r");
  }
  for (const std::string& input : inputs) {
    const AtPageEnd guarded(input);
    try {
      const InputLayout layout = scan_input(guarded.view());
      for (const Block& b : layout.table_blocks.blocks) {
        BlockRows rows(b.schema);
        std::size_t n = 0;
        for_each_row(b.classify, guarded.view(), b.rows_begin, b.rows_end, b.schema.declared_keys.size(),
                     rows.values(), [&](const std::string_view*, std::size_t, std::size_t, std::size_t) { ++n; });
        EXPECT_EQ(n, b.row_count);
      }
    } catch (const InputError&) {
      // a bad input, said so: what is tested is that nothing past it was read
    }
  }
}

TEST(Scanner, ReportsErrorsWithTheirLine) {
  struct Case {
    std::string input;
    std::int64_t line;
    std::string message;
  };
  std::string many = "Q(A,B)\r\n\r\nA(x int)\r\n";
  for (int i = 0; i < 200; ++i) many += "1\r\n";
  many += "\r\n\r\nB(y int)\r\n";
  const Case cases[] = {
      {"", 1, "the input is empty; expected a formula line like 'Q(A,B)'"},
      {"Q\n\nA(x int)\n", 1, "expected a formula like 'Q(A,B)' naming the tables to join, got 'Q'"},
      {"Q(A,B\n", 1, "formula has no ')' after its '(': 'Q(A,B'"},
      {"Q(A,B)\n\nA(x int)\n1\n\nB y\n", 6, "expected a table schema like 'Name(col type, ...)', got 'B y'"},
      {many, 205, "expected a table schema like 'Name(col type, ...)', got ''"},
      // Empty lines end the input only where nothing follows them.
      {"Q(A,B)\n\nA(x int)\n1\n\n\r\nx", 6, "expected a table schema like 'Name(col type, ...)', got ''"},
      {"Q(A,B)\n\nA(x int,\n", 3, "schema line ends with ',' where another column declaration should follow: 'A(x int,'"},
      // Empty lines end the input only when nothing but empty lines
      // follows: a last line holding a carriage return alone is not one.
      {"Q(A,B)\n\nA(x int)\n1\n\n\n\r", 6, "expected a table schema like 'Name(col type, ...)', got ''"},
      {std::string("\xFE\xFF\0Q\0(", 6), 1, "the input is UTF-16 text; natjoin reads UTF-8 or ASCII: save it as UTF-8"},
      {std::string("\0\0\xFE\xFF\0\0\0Q", 8), 1, "the input is UTF-32 text; natjoin reads UTF-8 or ASCII: save it as UTF-8"},
      // Little-endian, its mark starting as UTF-16's does.
      {std::string("\xFF\xFE\0\0Q\0\0\0", 8), 1, "the input is UTF-32 text; natjoin reads UTF-8 or ASCII: save it as UTF-8"},
      {std::string("Q\0(\0A\0", 6), 1, "the input is UTF-16 text; natjoin reads UTF-8 or ASCII: save it as UTF-8"},
      {std::string("\0Q\0(\0A", 6), 1, "the input is UTF-16 text; natjoin reads UTF-8 or ASCII: save it as UTF-8"},
      {std::string("Q\0(\0", 4), 1, "the input is UTF-16 text; natjoin reads UTF-8 or ASCII: save it as UTF-8"},  // the shortest
      // UTF-32 without a byte-order mark, by its three NUL bytes after each ASCII one.
      {std::string("Q\0\0\0(\0\0\0", 8), 1, "the input is UTF-32 text; natjoin reads UTF-8 or ASCII: save it as UTF-8"},
      {std::string("\0\0\0Q\0\0\0(", 8), 1, "the input is UTF-32 text; natjoin reads UTF-8 or ASCII: save it as UTF-8"},
      // NUL bytes alone are no text of any width.
      {std::string(8, '\0'), 1,
       "expected a formula like 'Q(A,B)' naming the tables to join, got '\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00'"},
      // A NUL byte after three ASCII ones is no sign of UTF-16: every
      // other byte would be one.
      {std::string("Q(A\0B\n", 6), 1, "formula has no ')' after its '(': 'Q(A\\x00B'"},
      {std::string("Q(\0A\n", 5), 1, "formula has no ')' after its '(': 'Q(\\x00A'"},
      // An empty first line: nothing before it is read for its line end.
      {"\nQ(A,B)\n", 1, "expected a formula like 'Q(A,B)' naming the tables to join, got ''"},
  };
  for (const Case& c : cases) {
    try {
      scan_input(c.input);
      ADD_FAILURE() << "no error for " << c.input;
    } catch (const InputError& e) {
      EXPECT_EQ(e.line(), c.line) << c.input;
      EXPECT_EQ(std::string(e.what()), c.message) << c.input;
    }
  }
}

// The two splitters of a row line, the one over a single line and the one
// that finds lines and commas in one pass over a block, split alike: every
// limit, empty values, a carriage return before the line feed, lines
// around the 64-byte groups.
TEST(Scanner, LineAndBlockSplittersAgree) {
  std::mt19937 rng(5);
  const char some[] = {',', ',', 'a', 'b', '\r', ' '};
  for (int round = 0; round < 3000; ++round) {
    std::string line;
    const std::size_t length = rng() % 140;
    for (std::size_t i = 0; i < length; ++i) line += some[rng() % 6];
    if (!line.empty() && line.back() == '\r') line += 'a';  // else its CR would belong to the line end
    const std::size_t limit = 1 + rng() % 6;
    std::vector<std::string_view> by_line(limit);
    by_line.resize(split_values(line, limit, by_line.data()));
    const std::string block = line + (round % 2 == 0 ? "\r\n" : "\n");
    std::vector<std::string_view> room(limit);
    std::vector<std::string_view> by_block;
    for_each_row(classify64_for_pass(), block, 0, block.size(), limit, room.data(),
                 [&](const std::string_view* values, std::size_t n, std::size_t, std::size_t) {
                   by_block.assign(values, values + n);
                 });
    ASSERT_EQ(by_block.size(), by_line.size()) << round;
    for (std::size_t v = 0; v < by_line.size(); ++v) ASSERT_EQ(by_block[v], by_line[v]) << round << " value " << v;
  }
}

// A line passed over is not split and not given, and the lines around it
// are split as if it were not passed over: lines of every length around
// the 64-byte groups, the last one with or without its line feed.
TEST(Scanner, LinesPassedOverLeaveTheOthersAsTheyWere) {
  std::mt19937 rng(11);
  const char some[] = {',', ',', 'a', 'b', '\n', ' '};
  for (int round = 0; round < 3000; ++round) {
    std::string block;
    const std::size_t length = rng() % 300;
    for (std::size_t i = 0; i < length; ++i) block += some[rng() % 6];
    const std::size_t limit = 1 + rng() % 4;
    std::vector<std::string_view> room(limit);
    std::vector<std::vector<std::string_view>> every;
    for_each_row(classify64_for_pass(), block, 0, block.size(), limit, room.data(),
                 [&](const std::string_view* values, std::size_t n, std::size_t, std::size_t) {
                   every.emplace_back(values, values + n);
                 });
    const std::uint32_t skipped = static_cast<std::uint32_t>(rng());  // bit i: line i is passed over
    std::size_t line = 0;
    std::vector<std::vector<std::string_view>> kept;
    for_each_row_skipping(
        classify64_for_pass(), block, 0, block.size(), limit, room.data(),
        [&] { return line < 32 && ((skipped >> line++) & 1) != 0; },
        [&](const std::string_view* values, std::size_t n, std::size_t, std::size_t) { kept.emplace_back(values, values + n); });
    std::vector<std::vector<std::string_view>> expected;
    for (std::size_t i = 0; i < every.size(); ++i) {
      if (i >= 32 || ((skipped >> i) & 1) == 0) expected.push_back(every[i]);
    }
    ASSERT_EQ(kept, expected) << round << ": " << block;
  }
}

// The wide classification gives the portable one's masks, for bytes drawn
// mostly from the ones searched for, at every alignment.
TEST(Scanner, WideAndPortableClassificationAgree) {
  if (!wide_classify_available()) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 rng(7);
  const char some[] = {',', '\n', '\r', 'a', '\0', '\xff'};
  std::vector<char> bytes(64 + 64);
  for (int round = 0; round < 2000; ++round) {
    for (char& c : bytes) c = round % 2 == 0 ? some[rng() % 6] : static_cast<char>(rng());
    const char* p = bytes.data() + round % 64;
    for (const auto& [a, b] : {std::pair<char, char>{',', '\n'}, {'\n', '\r'}, {'\xff', '\0'}}) {
      const ByteMasks wide = classify64_wide(p, a, b);
      const ByteMasks portable = classify64_portable(p, a, b);
      ASSERT_EQ(wide.first, portable.first) << round;
      ASSERT_EQ(wide.second, portable.second) << round;
    }
  }
}

}  // namespace

namespace {

// Bytes that remember what was read from them into buffers.
class Remembering : public platform::InputBytes {
 public:
  explicit Remembering(std::string_view text) : text_(text) {}
  std::string_view bytes() const override { return text_; }
  void read(std::size_t offset, std::size_t n, char* to) const override {
    std::memcpy(to, text_.data() + offset, n);
    const std::lock_guard<std::mutex> lock(mutex_);  // two windows at once
    reads.emplace_back(offset, offset + n);
  }
  mutable std::vector<std::pair<std::size_t, std::size_t>> reads;
  mutable std::mutex mutex_;

 private:
  std::string_view text_;
};

}  // namespace

// The scan tells how far it has read, as a share of the input, rising to
// the whole.
TEST(Scanner, TellsHowFarItHasRead) {
  class Recording : public Progress {
   public:
    void at(const char* phase, double fraction) override {
      EXPECT_STREQ(phase, "reading");
      EXPECT_GE(fraction, last);
      last = fraction;
      ++told;
    }
    double last = 0;
    int told = 0;
  };
  std::string input = "Q(A,B)\n\nA(x int)\n";
  for (int i = 0; i < 3000; ++i) input += std::to_string(i) + "\n";
  input += "\nB(x int)\n1\n";
  const std::size_t start = input.find('\n') + 1;
  Recording progress;
  scan_blocks(input, start, 2, nullptr, &progress, 1000);
  EXPECT_GT(progress.told, 2);
  EXPECT_EQ(progress.last, 1.0);
}

// The scan reads every table's rows from the input into buffers, never
// through its whole bytes (which for a file would map its pages).
TEST(Scanner, ReadsTheRowsIntoBuffers) {
  std::string input = "Q(A,B)\n\nA(x int)\n";
  for (int i = 0; i < 300; ++i) input += std::to_string(i) + "\n";
  input += "\nB(y int)\n1\n" + std::string(200, '\n');
  const std::size_t start = input.find('\n') + 1;
  for (const std::size_t window : {std::size_t{16}, std::size_t{1} << 20}) {
    Remembering bytes(input);
    const TableBlocks database = scan_blocks(input, start, 2, &bytes, nullptr, window);
    std::vector<std::pair<std::size_t, std::size_t>> reads = bytes.reads;
    std::sort(reads.begin(), reads.end());
    for (const Block& block : database.blocks) {
      std::size_t covered = block.rows_begin;
      for (const auto& [begin, end] : reads) {
        if (begin <= covered) covered = std::max(covered, end);
      }
      EXPECT_GE(covered, block.rows_end) << block.schema.name << ", window " << window;
    }
  }
}
