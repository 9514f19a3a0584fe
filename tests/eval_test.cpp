#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "eval/block_operand.h"
#include "eval/check.h"
#include "eval/evaluate.h"
#include "eval/ordered_passes.h"
#include "eval/plan.h"
#include "model/join_engine.h"
#include "support/first_table.h"
#include "support/oracle.h"
#include "support/placed_string.h"
#include "support/through_tables.h"
#include "tables/table_reader.h"
#include "textio/classify.h"
#include "textio/input_error.h"
#include "textio/layout.h"
#include "textio/scanner.h"
#include "textio/writer.h"

namespace {

// The whole run in memory: scan, check, evaluate (with `placed`, into an
// output that may be written at offsets).
// With `crlf`, the stream's line ends are "\r\n", as on Windows.
// With `classify`, the input is scanned (and its rows split) that way.
std::string evaluated(const std::string& input, const EvaluationOptions& options = {}, bool placed = false,
                      bool crlf = false, Classify64 classify = classify64_for_pass()) {
  platform::StringInput bytes(input);
  const InputLayout layout = scan_input(bytes, nullptr, classify);
  check_formula(layout);
  std::ostringstream out;
  PlacedString places(out, crlf);
  evaluate(layout, bytes, out, nullptr, options, placed ? &places : nullptr);
  EXPECT_FALSE(places.misplaced());
  EXPECT_FALSE(places.completed_early());
  const std::string whole = places.whole();
  // The bound the free-space check uses never exceeds what is written.
  EXPECT_LE(least_output_bytes(layout), whole.size());
  return whole;
}

// Ways of dividing the work: one thread; two threads with pieces of a few
// bytes (so most lines start a piece of their own and many pieces hold
// none) and buffers smaller than a row (so pieces wait for their turn in
// the middle of a row).
const EvaluationOptions divisions[] = {{1, 512 << 10, 4 << 20}, {2, 5, 3}, {2, 64, 1 << 10}};

// Formulas of two tables written by passes over the second however small
// it is: passes of one byte of result (a pass, or a streamed pass, for each
// row of the first table), of a few bytes, and of the default budget; one
// and two threads; the large table read a window of one line at a time, of
// 16 bytes, or of the default size; one pass's rows cut into ranges for
// the disk of a byte or a few bytes of result.
const EvaluationOptions by_passes[] = {{1, 512 << 10, 4 << 20, 0, 1},
                                       {2, 64, 1 << 10, 0, 7, 1},
                                       {2, 5, 3, 0, 300, 16},
                                       {1, 512 << 10, 4 << 20, 0, std::size_t{128} << 20},
                                       // One pass, the rows' join values found again by it,
                                       // and kept only for the first few rows.
                                       {2, 5, 3, 0, std::size_t{128} << 20, 16, 0},
                                       {1, 512 << 10, 4 << 20, 0, std::size_t{128} << 20, 64, 5},
                                       // Into a file, ranges of a window a row (the
                                       // others there format each range whole).
                                       {2, 5, 3, 0, std::size_t{128} << 20, 16, std::size_t{64} << 20, 1, 0},
                                       {1, 512 << 10, 4 << 20, 0, std::size_t{128} << 20,
                                        platform::LineWindows::default_window, std::size_t{64} << 20, 7, 0}};

// A random input: a chain of 2 to 6 names (a name may come twice), tables
// over a small pool of columns (a column may be declared twice, 'a int'
// and 'a text' differ), rows with missing and surplus values and empty
// values, a table defined twice, tables the formula does not name, empty
// tables; now and then CR LF line ends, no final line feed, trailing empty
// lines, or a value longer than the writer's buffer. Tables have up to
// `max_rows` rows; past 4, chains are of 2 to 4 names.
std::string random_input(std::mt19937& rng, int max_rows = 4) {
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static const char* columns[] = {"a int", "b int", "c text", "a text", "d int"};
  static const char* values[] = {"0", "1", "2", "", "10"};
  static const char* tables[] = {"A", "B", "C", "D"};
  const bool long_value = pick(40) == 0;
  const int chain = long_value ? 2 : 2 + pick(max_rows > 4 ? 3 : 5);
  std::string formula = "Q(";
  for (int i = 0; i < chain; ++i) formula += std::string(i ? "," : "") + tables[pick(3)];
  formula += ")";
  std::string text = formula + "\n\n";
  const int blocks = 3 + pick(3);
  for (int b = 0; b < blocks; ++b) {
    if (b > 0) text += "\n";
    const int ncols = 1 + pick(3);
    std::string schema = std::string(b < 3 ? tables[b] : tables[pick(4)]) + "(";
    for (int c = 0; c < ncols; ++c) schema += std::string(c ? ", " : "") + columns[pick(5)];
    text += schema + ")\n";
    const int rows = pick(6) == 0 ? 0 : 1 + pick(long_value ? 2 : max_rows);
    for (int r = 0; r < rows; ++r) {
      const int n = pick(6) == 0 ? (pick(2) ? ncols + 1 : std::max(1, ncols - 1)) : ncols;
      for (int v = 0; v < n; ++v) {
        text += v ? "," : "";
        std::string value = long_value && pick(4) == 0 ? std::string((1 << 20) + 100 + pick(50), 'x') : values[pick(5)];
        // A row of one empty value is an empty line, which ends its table:
        // in longer tables, where it would come often, it holds "0".
        if (max_rows > 4 && n == 1 && value.empty()) value = "0";
        text += value;
      }
      text += "\n";
    }
  }
  switch (pick(8)) {
    case 0: text.pop_back(); break;  // no final line feed
    case 1: text += "\n\n"; break;
    default: break;
  }
  if (pick(4) == 0) {
    text = with_crlf(text);
  }
  return text;
}

// What a test may switch for the whole evaluation: the bits of the hash
// kept, and the way 64 bytes are read at a time.
struct Switches {
  int hash_bits = 64;
  Classify64 classify = classify64_for_pass();
  std::size_t parsed_cells = EvaluationOptions{}.parsed_cells;
};

// `options` with the switches set.
EvaluationOptions switched(EvaluationOptions options, const Switches& switches) {
  options.hash_bits = switches.hash_bits;
  options.parsed_cells = switches.parsed_cells;
  return options;
}

// Whether the program accepts `input` (it scans, and its formula names
// tables it defines), with its layout in `layout`.
bool accepted(const std::string& input, InputLayout& layout) {
  try {
    layout = scan_input(input);
    check_formula(layout);
    return true;
  } catch (const InputError&) {
    return false;
  }
}

// Under ThreadSanitizer (which runs these tests for their two-thread
// divisions, some ten times slower) a fifth of the rounds.
#if defined(__SANITIZE_THREAD__)
constexpr int rounds_divisor = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int rounds_divisor = 5;
#else
constexpr int rounds_divisor = 1;
#endif
#else
constexpr int rounds_divisor = 1;
#endif

// Runs the random inputs that the program accepts through the evaluation
// and the table classes, against the nested loop.
void check_random_inputs(unsigned seed, int rounds, const Switches& switches = {}, int max_rows = 4) {
  rounds /= rounds_divisor;
  std::mt19937 rng(seed);
  int checked = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string input = random_input(rng, max_rows);
    InputLayout layout;
    if (!accepted(input, layout)) continue;  // a formula naming a table the input lacks
    const std::string expected = reference_output(input);
    for (const EvaluationOptions& division : divisions) {
      const EvaluationOptions options = switched(division, switches);
      // Placed: the first table's dump and the result in one pass.
      for (const bool placed : {false, true}) {
        ASSERT_EQ(evaluated(input, options, placed, false, switches.classify), expected)
            << "round " << round << ", threads " << options.threads << ", pieces of " << options.chunk_bytes
            << " bytes" << (placed ? ", placed" : "") << ", input:\n" << input.substr(0, 2000);
      }
    }
    for (const EvaluationOptions& by_pass : by_passes) {
      const EvaluationOptions options = switched(by_pass, switches);
      for (const bool placed : {false, true}) {
        ASSERT_EQ(evaluated(input, options, placed, false, switches.classify), expected)
            << "round " << round << ", threads " << options.threads << ", passes of " << options.pass_bytes
            << " bytes" << (placed ? ", placed" : "") << ", input:\n" << input.substr(0, 2000);
      }
      // Placed into a file whose line ends are CR LF (Windows).
      ASSERT_EQ(evaluated(input, options, true, true, switches.classify), with_crlf(expected))
          << "round " << round << ", threads " << options.threads << ", passes of " << options.pass_bytes
          << " bytes, placed with CR LF, input:\n" << input.substr(0, 2000);
    }
    ASSERT_EQ(output_through_tables(input), expected) << "round " << round << ", input:\n" << input.substr(0, 2000);
    ++checked;
  }
  EXPECT_GT(checked, rounds / 3);  // the generator mostly makes valid inputs
}

TEST(Evaluation, MatchesTheNestedLoopOnRandomChains) { check_random_inputs(11, 1500); }

// The same on the portable scanning path, where the processor would take
// the wide one.
TEST(Evaluation, MatchesTheNestedLoopScanningThePortableWay) {
  check_random_inputs(13, 400, Switches{64, classify64_portable});
}

// With hashes cut to two bits, rows with different key texts share a hash:
// only comparing the texts after a hash match keeps the results right.
// With held tables kept as the offsets of their lines (as a large one is),
// each row split again when it is probed.
TEST(Evaluation, MatchesTheNestedLoopHoldingTablesAsLines) {
  check_random_inputs(14, 600, Switches{64, classify64_for_pass(), 0});
}

TEST(Evaluation, MatchesTheNestedLoopWhenHashesCollide) {
  check_random_inputs(12, 1500, Switches{2, classify64_for_pass()});
}

// Tables of up to 24 rows over a few values: a row of the first table
// meets more rows of the second than are probed further at once, in
// chains of up to four, the held tables parsed or kept as lines.
TEST(Evaluation, MatchesTheNestedLoopWhereRowsFanOut) {
  check_random_inputs(15, 200, {}, 24);
  check_random_inputs(16, 200, Switches{64, classify64_for_pass(), 0}, 24);
}

// Records what the evaluation reads into buffers of its own (rather than
// through bytes(), which on a mapped file would map the pages).
class RecordingInput : public platform::InputBytes {
 public:
  explicit RecordingInput(std::string text) : text_(std::move(text)) {}
  std::string_view bytes() const override { return text_; }
  // (From either thread of a run on two.)
  void read(std::size_t offset, std::size_t n, char* to) const override {
    std::memcpy(to, text_.data() + offset, n);
    const std::lock_guard<std::mutex> lock(mutex_);
    reads.emplace_back(offset, offset + n);
    largest = std::max(largest, n);
  }
  // Whether some read covered any byte of [begin, end).
  bool touched(std::size_t begin, std::size_t end) const {
    for (const auto& [b, e] : reads) {
      if (b < end && begin < e) return true;
    }
    return false;
  }
  // The bytes of [begin, end) the reads cover, counted once per read.
  std::size_t bytes_read(std::size_t begin, std::size_t end) const {
    std::size_t n = 0;
    for (const auto& [b, e] : reads) n += std::max(begin, std::min(end, e)) - std::max(begin, std::min(end, b));
    return n;
  }
  // Whether the reads together cover every byte of [begin, end).
  bool covered(std::size_t begin, std::size_t end) const {
    std::vector<std::pair<std::size_t, std::size_t>> ranges = reads;
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [b, e] : ranges) {
      if (b > begin) break;
      begin = std::max(begin, e);
    }
    return begin >= end;
  }
  void clear() {
    reads.clear();
    largest = 0;
  }
  mutable std::vector<std::pair<std::size_t, std::size_t>> reads;
  mutable std::size_t largest = 0;  // the longest read

 private:
  std::string text_;
  mutable std::mutex mutex_;
};

// A small table and a large one of `rows` rows, joined in `formula`; the
// large one's rows at [big_begin, big_end).
struct SmallAndBig {
  SmallAndBig(const std::string& formula, int rows) {
    text = formula + "\n\nSmall(k int, s text)\n1,x\n2,y\n\nBig(k int, v text)\n";
    big_begin = text.size();
    for (int i = 0; i < rows; ++i) text += std::to_string(i % 3) + ",value" + std::to_string(i) + "\n";
    big_end = text.size();
  }
  std::string text;
  std::size_t big_begin = 0;
  std::size_t big_end = 0;
};

// The scan and every pass read the streamed table into buffers, never
// through the whole input's bytes, so that a mapped file's pages are not
// mapped: the process's memory then stays a few windows whatever the
// table's size. The held table is read where it lies, once.
TEST(Evaluation, ReadsTheStreamedTableAPieceAtATime) {
  const SmallAndBig tables("Q(Big,Small)", 1'000'000);
  const std::size_t size = tables.big_end - tables.big_begin;
  RecordingInput input(tables.text);
  const InputLayout layout = scan_input(input);
  EXPECT_TRUE(input.covered(tables.big_begin, tables.big_end));
  EXPECT_LE(input.largest, scan_window + 2);  // a window and the bytes beside it
  const std::string expected = evaluated(tables.text);
  for (const int threads : {0, 1}) {
    input.clear();
    EvaluationOptions options;
    options.threads = threads;
    options.chunk_bytes = threads == 1 ? 1 << 16 : options.chunk_bytes;
    std::ostringstream out;
    evaluate(layout, input, out, nullptr, options);
    EXPECT_EQ(out.str(), expected) << threads;
    // Once for its dump, once for the result's pass: every byte, in pieces.
    EXPECT_TRUE(input.covered(tables.big_begin, tables.big_end)) << threads;
    EXPECT_GE(input.bytes_read(tables.big_begin, tables.big_end), 2 * size) << threads;
    EXPECT_LT(input.bytes_read(tables.big_begin, tables.big_end), 3 * size) << threads;
    EXPECT_LE(input.largest, options.chunk_bytes + 16) << threads;  // a chunk and the rest of its last line
    const Block& small = *layout.table_blocks.find("Small");
    EXPECT_FALSE(input.touched(small.rows_begin, small.rows_end)) << threads;
  }
}

// The large table second, written by ordered passes: each pass reads all
// of it a window at a time, on one thread and two.
TEST(Evaluation, OrderedPassesReadTheLargeTableAWindowAtATime) {
  const SmallAndBig tables("Q(Small,Big)", 200'000);
  RecordingInput input(tables.text);
  const InputLayout layout = scan_input(input);
  const std::string expected = evaluated(tables.text);
  for (const int threads : {1, 2}) {
    input.clear();
    EvaluationOptions options;
    options.threads = threads;
    options.big_table_cells = 1000;
    options.pass_bytes = 1 << 20;  // several passes
    std::ostringstream out;
    evaluate(layout, input, out, nullptr, options);
    EXPECT_EQ(out.str(), expected);
    const std::size_t size = tables.big_end - tables.big_begin;
    EXPECT_TRUE(input.covered(tables.big_begin, tables.big_end)) << threads;
    EXPECT_GE(input.bytes_read(tables.big_begin, tables.big_end), 3 * size) << threads;
    EXPECT_LE(input.largest, std::max(options.chunk_bytes, options.pass_window) + 16) << threads;
  }
}


}  // namespace

namespace {

// A formula of 100,000 steps (a table joined with itself, and a Cartesian
// product with a second one every so often) runs through the pipeline and
// through the check, whose work grows with the number of steps, not its
// square.
TEST(Evaluation, FormulasOfAnyLength) {
  std::string formula = "Q(A";
  for (int i = 1; i < 100000; ++i) formula += i % 1000 == 0 ? ",B" : ",A";
  formula += ")";
  const std::string input = formula + "\n\nA(x int)\n1\n2\n\nB(y int)\n7\n";
  const std::string output = evaluated(input);
  EXPECT_NE(output.find("\nresult(x int, y int)\n1,7\n2,7\n"), std::string::npos);
  platform::StringInput bytes(input);
  const InputLayout layout = scan_input(bytes);
  std::ostringstream report;
  check_input("long.txt", layout, bytes, report);
  EXPECT_NE(report.str().find("result: 2 rows in 2 columns"), std::string::npos) << report.str().substr(0, 300);
}

}  // namespace

namespace {

// The rows of the result of `input` as the nested loop finds them.
std::size_t reference_rows(const std::string& input) {
  const std::string out = reference_output(input);
  const std::size_t header = out.rfind("\nresult(");
  const std::size_t first = out.find('\n', header + 1) + 1;
  return static_cast<std::size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), '\n'));
}

// The counter of the check against the nested loop on random chains
// (repeated columns, missing cells, tables named twice): step i's count is
// the result of the formula's first i + 1 names.
TEST(Evaluation, CountsEachStepAsTheNestedLoopDoes) {
  std::mt19937 rng(7);
  int checked = 0;
  // First a missing cell before a last step whose table has an empty value
  // for it: a missing cell matches nothing, not the empty value.
  const std::string missing = "Q(A,B,C)\n\nA(k int)\n1\n\nB(k int, m text)\n1\n1,\n\nC(m text, z int)\n,5\n";
  for (int round = -1; round < 800; ++round) {
    const std::string input = round < 0 ? missing : random_input(rng);
    InputLayout layout;
    if (!accepted(input, layout)) continue;
    std::vector<const Block*> blocks;
    for (const std::string& name : layout.names) blocks.push_back(layout.table_blocks.find(name));
    const ChainOperands operands(input, blocks);
    if (operands.any_empty) continue;  // counted as none at all
    const join_engine::Chain chain(operands.list);
    // Batches of a single state or a few, as well as the usual ones: the
    // depth-first walk between steps counts the same.
    const std::size_t batch = round % 3 == 0 ? 1 : round % 3 == 1 ? 3 : std::size_t{1} << 16;
    join_engine::Chain::Counter counter(chain, batch);
    const Block& first = *blocks[0];
    for_each_first_row(input, first, [&](const Cell* cells) { counter.feed(cells); });
    const std::vector<join_engine::RowCount> counts = counter.finish();
    ASSERT_EQ(counts.size(), blocks.size());
    EXPECT_EQ(counts[0].digits(), std::to_string(first.row_count)) << input;
    const std::string rest = input.substr(input.find('\n'));
    for (std::size_t i = 1; i < blocks.size(); ++i) {
      std::string formula = "Q(" + layout.names[0];
      for (std::size_t j = 1; j <= i; ++j) formula += "," + layout.names[j];
      ASSERT_EQ(counts[i].digits(), std::to_string(reference_rows(formula + ")" + rest)))
          << "round " << round << ", step " << i << ", input:\n" << input.substr(0, 2000);
    }
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

// The check counts the steps as the run would evaluate them; whatever the
// plan (the two tables the other way round for ordered passes, held tables
// kept as lines), its report is the same.
TEST(Evaluation, TheCheckReportsTheSameWhateverThePlan) {
  std::mt19937 rng(8);
  int reversed = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string input = random_input(rng);
    InputLayout layout;
    if (!accepted(input, layout)) continue;
    const auto report = [&](const EvaluationOptions& options) {
      platform::StringInput bytes(input);
      std::ostringstream out;
      check_input("in.txt", layout, bytes, out, options);
      return out.str();
    };
    const std::string usual = report({});
    EvaluationOptions by_passes;
    by_passes.big_table_cells = 0;
    EvaluationOptions as_lines;
    as_lines.parsed_cells = 0;
    ASSERT_EQ(report(by_passes), usual) << "round " << round << ", input:\n" << input.substr(0, 2000);
    ASSERT_EQ(report(as_lines), usual) << "round " << round << ", input:\n" << input.substr(0, 2000);
    reversed += plan_for(layout, by_passes).passes ? 1 : 0;
  }
  EXPECT_GT(reversed, 20);  // the generator makes many formulas of two tables
}

// The check reads a long first table a window at a time, each window's
// rows checked: a fault on its last line, windows past the first, is
// warned of, and every row is counted.
TEST(Evaluation, TheCheckSeesTheRowsOfEveryWindow) {
  std::string input = "Q(A,B)\n\nA(k int, v text)\n";
  std::int64_t line = 3;
  while (input.size() < 3 * platform::LineWindows::default_window) {
    input += "1,abcdefgh\n";
    ++line;
  }
  input += "1,x\n2,y,surplus\n\nB(k int)\n1\n";
  platform::StringInput bytes(input);
  const InputLayout layout = scan_input(bytes);
  std::ostringstream report;
  check_input("in.txt", layout, bytes, report);
  const std::string text = report.str();
  EXPECT_NE(text.find("in.txt:" + std::to_string(line + 2) + ": warning: 1 row of 'A' has more values"), std::string::npos)
      << text;
  EXPECT_NE(text.find("'A': " + std::to_string(line - 3 + 2) + " rows"), std::string::npos) << text;
}

// The least output the free-space check asks room for: the formula, every
// table's header and a line end a row, and, where every step is a
// Cartesian product, a line end for each row of the result; a table of
// one row multiplies as any other.
TEST(Evaluation, TheLeastOutputCountsAProductsRows) {
  struct Case {
    const char* input;
    std::uint64_t least;
  };
  const Case cases[] = {
      // 8 for the formula line and the empty line, 11 and 13 for the tables,
      // 9 for "result()\n", and 3 rows of result.
      {"Q(A,B)\n\nA(x int)\n1\n\nB(y int)\n1\n2\n3\n", 8 + 11 + 13 + 9 + 3},
      {"Q(B,A)\n\nA(x int)\n1\n\nB(y int)\n1\n2\n3\n", 8 + 11 + 13 + 9 + 3},
      // Joined on a column: the result's rows are not counted.
      {"Q(A,B)\n\nA(x int)\n1\n\nB(x int)\n1\n2\n3\n", 8 + 11 + 13 + 9},
      // A table without rows: no rows of result.
      {"Q(A,B)\n\nA(x int)\n\nB(y int)\n1\n2\n3\n", 8 + 10 + 13 + 9},
  };
  for (const Case& c : cases) {
    const InputLayout layout = scan_input(std::string_view(c.input));
    EXPECT_EQ(least_output_bytes(layout), c.least) << c.input;
  }
}

// What the formula check says of a name the input does not define: the
// table it most likely meant (differing in case, blanks or an invisible
// mark, shown), or the trap that hid it.
TEST(Evaluation, NamesTheTableAFormulaMostLikelyMeant) {
  struct Case {
    const char* what;
    std::string input;
    std::string message;
  };
  const std::string missing = "the formula names table ";
  const Case cases[] = {
      {"case", "Q(A,b)\n\nA(x int)\n1\n\nB(y int)\n2\n",
       missing + "'b', which the input does not define; did you mean 'B' (line 6)?"},
      {"case, the first letter", "Q(a,B)\n\nA(x int)\n1\n\nB(y int)\n2\n",
       missing + "'a', which the input does not define; did you mean 'A' (line 3)?"},
      {"blanks", "Q(A,B )\n\nA(x int)\n1\n\nB(y int)\n2\n",
       missing + "'B ', which the input does not define; did you mean 'B' (line 6)?"},
      {"a no-break space before the name", "Q(A,B)\n\nA(x int)\n1\n\n\xC2\xA0" "B(y int)\n2\n",
       missing + "'B', which the input does not define; did you mean '<U+00A0>B' (line 6)?"},
      {"a byte-order mark before the name", "Q(A,B)\n\nA(x int)\n1\n\n\xEF\xBB\xBF" "B(y int)\n2\n",
       missing + "'B', which the input does not define; did you mean '<U+FEFF>B' (line 6)?"},
      {"a schema line right after a row is no line of blanks", "Q(A,B)\n\nA(x int)\n1\nB(y int)\n2\n",
       missing + "'B', which the input does not define"},
      {"a line of blanks before the schema line", "Q(A,B)\n\nA(x int)\n1\n  \nB(y int)\n2\n",
       missing + "'B', which the input does not define; line 5 holds only blanks, so 'B(y int)' on line 6 was "
                 "read as a row of 'A': an empty line ends a table"},
      {"carriage returns alone", "Q(A,B)\r\rA(x int)\r1\r\rB(y int)\r2\r",
       missing + "'A', which the input does not define; the file's lines end with a carriage return alone (as old "
                 "Mac editors save them), so natjoin sees one line: save it with LF or CR LF line ends"},
      {"a carriage return in a formula line that a line feed ends", "Q(A,\rC)\n\nA(x int)\n1\n\nC(y int)\n2\n",
       missing + "'\\x0dC', which the input does not define; did you mean 'C' (line 6)?"},
      {"nothing like it", "Q(A,C)\n\nA(x int)\n1\n\nB(y int)\n2\n",
       missing + "'C', which the input does not define"},
      {"one table", "Q(A)\n\nA(x int)\n1\n", "the formula 'Q(A)' names 1 table; a join needs at least two"},
      {"none", "Q()\n\nA(x int)\n1\n", "the formula 'Q()' names 1 table; a join needs at least two"},
  };
  for (const Case& c : cases) {
    try {
      const InputLayout layout = scan_input(c.input);
      check_formula(layout, c.input);
      ADD_FAILURE() << "no error: " << c.what;
    } catch (const InputError& e) {
      EXPECT_EQ(e.line(), 1) << c.what;
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

// How far the evaluation has come, as a progress display is told: the
// indexing first, then the tables written and the result joined, each as a
// growing fraction of the rows read, the last one whole.
// Two tables: A of 2,000 rows holding fifty values of x in turn, and B of
// one row for each of them.
std::string fifty_values_twice() {
  std::string tables = "A(x int)\n";
  for (int i = 0; i < 2000; ++i) tables += std::to_string(i % 50) + "\n";
  tables += "\nB(x int, y int)\n";
  for (int i = 0; i < 50; ++i) tables += std::to_string(i) + "," + std::to_string(i) + "\n";
  return tables;
}

// Ordered passes read the large table again: a row a later pass finds
// that the counting pass did not (a line split in two meanwhile, the size
// the same, where nothing else tells) is the input changing, never a row
// without a place, into a stream and at offsets alike.
TEST(Evaluation, OrderedPassesNoticeARowTheCountingPassDidNotSee) {
  class Splitting : public Progress {
   public:
    explicit Splitting(std::string& text) : text_(text) {}
    void at(const char* phase, double fraction) override {
      if (std::string(phase) != "joining" || fraction <= 0 || split_) return;
      // "12\n13\n" becomes "1\n2\n3\n": one row more, in as many bytes.
      const std::size_t at = text_.rfind("\n12\n13\n", text_.find("\n\nB("));
      std::memcpy(&text_[at + 1], "1\n2\n3\n", 6);
      split_ = true;
    }
    bool split_ = false;

   private:
    std::string& text_;
  };
  for (const bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "at offsets" : "into a stream");
    std::string input = "Q(B,A)\n\n" + fifty_values_twice();
    platform::StringInput bytes(input);
    const InputLayout layout = scan_input(bytes);
    EvaluationOptions options;
    options.threads = 1;
    options.pass_bytes = placed ? 600 : 2000;  // more than one pass
    options.big_table_cells = 100;
    Splitting progress(input);
    std::ostringstream out;
    PlacedString places(out);
    EXPECT_THROW(evaluate(layout, bytes, out, &progress, options, placed ? &places : nullptr), platform::InputFault);
    EXPECT_TRUE(progress.split_);
  }
}

// A held table is read again to index it: fewer or more rows than the scan
// found there (two lines joined meanwhile, or one cut in two, the size the
// same) is the input changing, whether its cells or its lines' offsets are
// kept; a row more is found before it is kept anywhere.
TEST(Evaluation, AHeldTableWithARowLessOrMoreThanTheScanFoundIsTheInputChanging) {
  for (const bool offsets : {false, true}) {
    for (const bool more : {false, true}) {
      SCOPED_TRACE(std::string(offsets ? "offsets kept, " : "cells kept, ") + (more ? "a row more" : "a row less"));
      std::string input = "Q(A,B)\n\nA(x int)\n1\n2\n\nB(x int)\n1\n2\n30\n";
      platform::StringInput bytes(input);
      const InputLayout layout = scan_input(bytes);
      if (more) {
        std::memcpy(&input[input.rfind("30\n")], "3\n0", 3);  // B's last row becomes two
      } else {
        std::memcpy(&input[input.rfind("1\n2\n")], "1,2\n", 4);  // B's first two rows become one
      }
      EvaluationOptions options;
      options.parsed_cells = offsets ? 0 : EvaluationOptions{}.parsed_cells;
      std::ostringstream out;
      EXPECT_THROW(evaluate(layout, bytes, out, nullptr, options), platform::InputFault);
    }
  }
}

TEST(Evaluation, TellsItsProgressInOrder) {
  class Recording : public Progress {
   public:
    void at(const char* phase, double fraction) override { seen.emplace_back(phase, fraction); }
    std::vector<std::pair<std::string, double>> seen;
  };
  const std::string tables = fifty_values_twice();
  struct Case {
    const char* what;
    const char* formula;
    bool placed;       // into an output that may be written at offsets
    std::size_t big;   // EvaluationOptions::big_table_cells
    std::size_t whole_passes = EvaluationOptions{}.whole_passes;
    bool surplus = false;  // a row of A with a value past its columns: the dump prints it shorter
  };
  const Case cases[] = {
      {"streamed in chunks", "Q(A,B)", false, EvaluationOptions{}.big_table_cells},
      {"the dump and the result in one pass", "Q(A,B)", true, EvaluationOptions{}.big_table_cells},
      {"ordered passes into a stream", "Q(B,A)", false, 100},
      {"ordered passes at offsets", "Q(B,A)", true, 100},
      {"ordered passes at offsets, a window a row", "Q(B,A)", true, 100, 0},
      {"the result put again after a dump printed shorter", "Q(A,B)", true, EvaluationOptions{}.big_table_cells,
       EvaluationOptions{}.whole_passes, true},
  };
  for (const Case& c : cases) {
    std::string input = std::string(c.formula) + "\n\n" + tables;
    if (c.surplus) input.replace(input.find("A(x int)\n0\n"), 11, "A(x int)\n0,9\n");
    platform::StringInput bytes(input);
    const InputLayout layout = scan_input(bytes);
    EvaluationOptions options;
    options.threads = 1;
    options.chunk_bytes = 1000;
    options.pass_bytes = 2000;  // several passes
    options.big_table_cells = c.big;
    options.whole_passes = c.whole_passes;
    Recording progress;
    std::ostringstream out;
    PlacedString places(out);
    evaluate(layout, bytes, out, &progress, options, c.placed ? &places : nullptr);
    ASSERT_FALSE(progress.seen.empty()) << c.what;
    EXPECT_EQ(progress.seen.front().first, "indexing") << c.what;
    std::vector<std::string> phases;
    double last = 0;
    int joining = 0;  // reports while joining, before its end
    for (std::size_t i = 1; i < progress.seen.size(); ++i) {
      const auto& [phase, fraction] = progress.seen[i];
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
      if (phase == "joining" && fraction < 1.0) ++joining;
      EXPECT_GE(fraction, last) << c.what << ": " << phase;
      EXPECT_LE(fraction, 1.0) << c.what << ": " << phase;
      last = fraction;
    }
    EXPECT_EQ(phases.back(), "joining") << c.what;
    EXPECT_GT(joining, 0) << c.what << ": the join tells nothing until it ends";
    EXPECT_EQ(progress.seen.back().second, 1.0) << c.what;
  }
}

}  // namespace

// Into a file, the first table's dump and the result are written in one
// pass over its rows, the result at the offset where the dumps will end;
// nothing is written twice unless a row prints shorter than its line (a
// value past the columns), when the result is written again where the
// dumps end. Tables dumped before and after the first, CR LF line ends and
// a last line without its line feed are counted alike. For ordered passes
// the counting pass writes the large table's dump, each part's where its
// lines would put it; a row printed shorter there (in either part) has
// the dump written again, one in a table dumped later has no such cost.
TEST(Evaluation, WritesTheDumpAndTheResultInOnePass) {
  struct Case {
    const char* what;
    std::string input;
    bool again;  // whether the result (or for passes the large table's dump) is written twice
    bool passes = false;  // the second table taken by ordered passes
  };
  const std::string tables = "A(k int, a text)\n1,x\n2,y\n\nB(b text, k int)\np,1\nq,2\nr,1\n\nC(k int)\n1\n";
  const Case cases[] = {
      {"the first table dumped between two others", "Q(B,C)\n\n" + tables, false},
      {"the first table dumped first", "Q(A,B)\n\n" + tables, false},
      {"the first table dumped last", "Q(C,B,A)\n\n" + tables, false},
      {"CR LF line ends", with_crlf("Q(B,A)\n\n" + tables), false},
      {"no line feed after the last row", "Q(C,A)\n\n" + tables.substr(0, tables.size() - 1), false},
      {"rows shorter than the columns", "Q(B,A)\n\nA(k int, a text)\n1\n2,y\n\nB(b text, k int)\np\nq,2\n", false},
      {"a value past the columns in the first table", "Q(B,A)\n\n" + tables + "\nB(b text, k int)\np,1,extra\n", true},
      {"a value past the columns in a later table", "Q(A,C)\n\n" + tables + "\nC(k int)\n1,2\n", true},
      {"passes: the large table dumped between two others", "Q(A,B)\n\n" + tables, false, true},
      {"passes: the large table dumped first", "Q(B,A)\n\n" + tables, false, true},
      {"passes: the large table dumped last", "Q(A,C)\n\n" + tables, false, true},
      {"passes: no line feed after the large table's last row", "Q(A,C)\n\n" + tables.substr(0, tables.size() - 1),
       false, true},
      {"passes: CR LF line ends, its dump apart", with_crlf("Q(A,B)\n\n" + tables), false, true},
      {"passes: CR LF line ends in the large table alone, its dump apart",
       "Q(A,B)\n\nA(k int, a text)\n1,x\n2,y\n\nB(b text, k int)\r\np,1\r\nq,2\r\nr,1\r\ns,2\r\n", false, true},
      {"passes: a value past the columns in the large table's first row",
       "Q(A,B)\n\n" + tables + "\nB(b text, k int)\np,1,extra\nq,2\nr,1\ns,2\n", true, true},
      {"passes: a value past the columns in the large table's last row",
       "Q(A,B)\n\n" + tables + "\nB(b text, k int)\np,1\nq,2\nr,1\ns,2,extra\n", true, true},
      {"passes: a value past the columns in a table dumped after the large one",
       "Q(A,B)\n\n" + tables + "\nC(k int)\n1,2\n", false, true},
  };
  // The passes one thread and two, formatting each range whole or by
  // windows.
  std::vector<EvaluationOptions> passes(4);
  for (std::size_t i = 0; i < passes.size(); ++i) {
    passes[i].threads = 1 + static_cast<int>(i % 2);
    passes[i].big_table_cells = 0;
    if (i >= 2) passes[i].whole_passes = 0;
  }
  for (const Case& c : cases) {
    const std::vector<EvaluationOptions> ways =
        c.passes ? passes : std::vector<EvaluationOptions>(std::begin(divisions), std::end(divisions));
    for (const EvaluationOptions& division : ways) {
      RecordingInput bytes(c.input);
      const InputLayout layout = scan_input(bytes);
      check_formula(layout);
      std::ostringstream out;
      PlacedString places(out);
      evaluate(layout, bytes, out, nullptr, division, &places);
      const std::string whole = places.whole();
      const std::string what = std::string(c.what) + ", " + std::to_string(division.threads) + " threads";
      EXPECT_EQ(whole, evaluated(c.input, division)) << what;
      const std::uint64_t placed = whole.size() - out.str().size();
      if (c.again) {
        EXPECT_GT(places.written(), placed) << what;
      } else {
        EXPECT_EQ(places.written(), placed) << what << ": written twice";
      }
      if (c.passes && c.input.find('\r') == std::string::npos) {
        // Only the dumps before the large table's go through the stream.
        const std::string large = std::string("\n") + c.input[4] + "(";
        EXPECT_EQ(out.str().size(), whole.find(large) + 1) << what;
        // The large table's rows are read once less than with its dump
        // apart, unless that dump had to be written again.
        const Block& rows = *layout.table_blocks.find(std::string(1, c.input[4]));
        RecordingInput apart(c.input);
        EvaluationOptions dump_apart = division;
        dump_apart.one_pass = false;
        std::ostringstream out_apart;
        PlacedString places_apart(out_apart);
        evaluate(scan_input(apart), apart, out_apart, nullptr, dump_apart, &places_apart);
        EXPECT_EQ(places_apart.whole(), whole) << what;
        const std::size_t once = rows.rows_end - rows.rows_begin;
        EXPECT_EQ(bytes.bytes_read(rows.rows_begin, rows.rows_end) + (c.again ? 0 : once),
                  apart.bytes_read(rows.rows_begin, rows.rows_end)) << what;
      }
    }
  }
}

// Small tables can make a large result (a product, a join of many rows to
// many): it is counted first and then written on two threads in small
// chunks of the first table; the bytes are those of one thread.
TEST(Evaluation, WritesALargeResultOfSmallTablesAsOneThreadDoes) {
  std::string product = "Q(X,Y)\n\nX(x int)\n";
  for (int i = 0; i < 600; ++i) product += std::to_string(i) + "\n";
  product += "\nY(y int)\n";
  for (int i = 0; i < 600; ++i) product += std::to_string(i * 7) + "\n";
  std::string many = "Q(L,R)\n\nL(k int, l int)\n";
  for (int i = 0; i < 1000; ++i) many += std::to_string(i % 3) + "," + std::to_string(i) + "\n";
  many += "\nR(k int, r text)\n";
  for (int i = 0; i < 1000; ++i) many += std::to_string(i % 3) + ",r" + std::to_string(i) + "\n";
  // The first table wider than the second: its rows are counted from its
  // own cells (the sanitizer build sees a count from the second's).
  std::string wide = "Q(W,N)\n\nW(a int, b int, c int, k int)\n";
  for (int i = 0; i < 1000; ++i) wide += "1,2,3," + std::to_string(i % 2) + "\n";
  wide += "\nN(k int)\n";
  for (int i = 0; i < 600; ++i) wide += std::to_string(i % 2) + "\n";
  EvaluationOptions one_thread;
  one_thread.threads = 1;
  for (const std::string& input : {product, many, wide}) {
    const std::string expected = evaluated(input, one_thread);
    EXPECT_EQ(evaluated(input), expected);
    EXPECT_EQ(evaluated(input, {}, true), expected);
  }
}

// An input another program rewrites just after the counting pass (when
// the evaluation looks for a change for the third time: before the dumps,
// after them, after the count): the same length, but a row of the first
// table's last join value longer (and one before it shorter), or only one
// shorter (which only the check that each place is filled finds), or a row
// without a result split in two (a row more than counted, each place filled
// all the same). Written by
// passes into a stream, the longer row is found before it is put past its
// counted bytes (the last would overrun the pass's buffer); at offsets, the
// rows that do not fill their places as counted are found: the run fails
// as for any input changed while it was read, never with a gap or a row
// over another's place.
TEST(Evaluation, AnInputChangedBeforeAStreamedPassIsFoundBeforeItsRowsArePut) {
  class RewrittenAtThirdLook : public platform::InputBytes {
   public:
    RewrittenAtThirdLook(std::string before, std::string after) : before_(std::move(before)), after_(std::move(after)) {}
    std::string_view bytes() const override { return looks_ >= 3 ? after_ : before_; }
    void verify() const override { ++looks_; }

   private:
    std::string before_, after_;
    mutable std::atomic<int> looks_{0};
  };
  std::string rows;
  for (int i = 0; i < 40; ++i) rows += std::to_string(i % 5) + ",t\n";
  const std::string head = "Q(B,A)\n\nA(k int, t text)\n";
  const std::string b = "\nB(k int)\n0\n1\n2\n3\n4\n";
  const std::string before = head + rows + "9,t\n" + b;  // 9: a value B lacks, whose row has no result
  // The last two rows: one longer (and one before it shorter); or only a
  // shorter one (and the row without a result longer).
  std::string longer = rows;
  longer.replace(longer.size() - 8, 8, "3,\n4,tt\n");
  std::string shorter = rows;
  shorter.replace(shorter.size() - 8, 8, "3,\n4,t\n");
  const std::pair<const char*, std::string> changes[] = {{"a row longer, ", head + longer + "9,t\n" + b},
                                                         {"a row shorter only, ", head + shorter + "9,tt\n" + b},
                                                         {"a row more, ", head + rows + "9\n9\n" + b}};
  for (const auto& [change, after] : changes) {
    ASSERT_EQ(before.size(), after.size());
    for (const int way : {0, 1, 2}) {  // into a stream; at offsets, by a window a row, or formatted whole
      const bool placed = way > 0;
      for (const int threads : {1, 2}) {
        SCOPED_TRACE(std::string(change) + (way == 0 ? "into a stream, " : way == 1 ? "by windows, " : "whole, ") +
                     std::to_string(threads) + " threads");
        RewrittenAtThirdLook input(before, after);
        const InputLayout layout = scan_input(input);
        EvaluationOptions options;
        options.threads = threads;
        options.big_table_cells = 0;  // A is taken by passes
        if (way == 1) options.whole_passes = 0;
        std::ostringstream out;
        PlacedString places(out);
        try {
          evaluate(layout, input, out, nullptr, options, placed ? &places : nullptr);
          ADD_FAILURE() << "no failure";
        } catch (const platform::InputFault& e) {
          EXPECT_STREQ(e.what(), "the input changed while it was read");
        }
      }
    }
  }
}

// A placed stream puts every byte at the next offset, whether it comes in
// a block or one at a time (as put() and << of a character give it).
TEST(Evaluation, APlacedStreamPutsEachByteAtItsOffset) {
  std::ostringstream out;
  out << "head\n";
  PlacedString places(out);
  PlacedStream placed(places, places.end_of_stream());
  placed.stream().write("ab", 2);
  placed.stream().put('c');
  placed.stream() << 'd' << "ef";
  EXPECT_EQ(placed.offset(), 5u + 6u);
  EXPECT_EQ(places.whole(), "head\nabcdef");
}

// A long placed stream says what it has written complete as it goes, not
// only at the end, so the disk is busy while the rest is formatted.
TEST(Evaluation, APlacedStreamSaysItsBytesAreWrittenAsItGoes) {
  std::ostringstream out;
  PlacedString places(out);
  PlacedStream placed(places, places.end_of_stream());
  const std::string piece(64 << 10, 'x');
  for (int i = 0; i < 320; ++i) placed.stream().write(piece.data(), static_cast<std::streamsize>(piece.size()));
  EXPECT_FALSE(places.completed_early());
  EXPECT_GE(places.completions(), 16u);
  EXPECT_LE(places.completions(), 20u) << "a hint costs a system call: one a megabyte, not one a write";
  EXPECT_GE(places.completed_bytes(), std::uint64_t{19} << 20);
}

// A row of the first table whose result is one byte (a line feed alone: an
// empty value, the result's only column) is written by the passes too.
TEST(Evaluation, OrderedPassesWriteAResultOfOneByte) {
  const std::string input = "Q(A,B)\n\nA(a text)\n,x\nq\n\nB(a text)\n,y\nq\nq\n";
  const std::string expected = evaluated(input);
  EXPECT_NE(expected.find("result(a text)\n\nq\nq\n"), std::string::npos) << expected;
  EvaluationOptions options;
  options.big_table_cells = 0;  // B is taken by passes
  options.pass_bytes = 1;
  for (const bool placed : {false, true}) EXPECT_EQ(evaluated(input, options, placed), expected) << placed;
}

// Ordered passes at offsets give each row of the first table a window of
// the budget as large as fits: with room for the whole result, each row's
// result rows go out in one write, not one per smallest window.
TEST(Evaluation, OrderedPassesWriteEachRowsResultAtOnceWhenItFits) {
  std::string input = "Q(B,A)\n\nA(k int, t text)\n";
  const std::string text(120, 't');
  for (int i = 0; i < 2000; ++i) input += std::to_string(i % 50) + "," + text + "\n";
  input += "\nB(k int, b int)\n";
  for (int i = 0; i < 50; ++i) input += std::to_string(i) + "," + std::to_string(i) + "\n";
  platform::StringInput bytes(input);
  const InputLayout layout = scan_input(bytes);
  EvaluationOptions options;
  options.threads = 1;
  options.big_table_cells = 100;     // A is taken by passes
  options.pass_bytes = 1 << 20;      // room for the whole result, 50 rows of 5 KB
  options.whole_passes = 0;          // a window a row
  std::ostringstream out;
  PlacedString places(out);
  const std::string expected = evaluated(input);
  places.count_writes_from(expected.find('\n', expected.rfind("result(")) + 1);
  evaluate(layout, bytes, out, nullptr, options, &places);
  EXPECT_EQ(places.whole(), expected);
  EXPECT_LE(places.counted_writes(), 50u);
}

// Ordered passes at offsets take the first table's rows in ranges, and
// each range's output, once every part has written it, is said to be
// final (so it goes to the disk while the rest is written): in the end all
// of the result's rows, each byte once and none before it was written.
// A placed pass's windows together never take more than its buffer (the
// budget), and are as large as they can be within it: the largest window
// w with the rows' windows min(bytes, w) summing to at most the budget.
TEST(OrderedPasses, WindowsAreTheLargestThatFitTheBudget) {
  const auto need = [](const std::vector<std::uint64_t>& bytes, std::uint64_t w) {
    std::uint64_t sum = 0;
    for (const std::uint64_t b : bytes) sum += std::min(b, w);
    return sum;
  };
  // Two rows that fill the budget at a window tried first, and a third after.
  const std::vector<std::uint64_t> exact = {90, 90, 5};
  EXPECT_EQ(largest_window(exact.data(), exact.size(), 10, 100), 47u);
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::uint64_t> bytes(1 + rng() % 6);
    for (std::uint64_t& b : bytes) b = rng() % 4 == 0 ? 0 : rng() % 120;
    const std::uint64_t least = 1 + rng() % 20;
    const std::uint64_t budget = need(bytes, least) + rng() % 150;
    const std::uint64_t w = largest_window(bytes.data(), bytes.size(), least, budget);
    const std::uint64_t largest = *std::max_element(bytes.begin(), bytes.end());
    ASSERT_GE(w, least) << round;
    ASSERT_LE(need(bytes, w), budget) << round;
    ASSERT_TRUE(w >= largest || need(bytes, w + 1) > budget) << round;
  }
}

TEST(Evaluation, OrderedPassesSayWhichOutputIsFinalRangeByRange) {
  std::string input = "Q(B,A)\n\nA(k int, t text)\n";
  for (int i = 0; i < 2000; ++i) input += std::to_string(i % 50) + "," + std::string(100, 't') + "\n";
  input += "\nB(k int, b int)\n";
  for (int i = 0; i < 50; ++i) input += std::to_string(i) + "," + std::to_string(i) + "\n";
  const std::string expected = evaluated(input);
  const std::size_t rows_start = expected.find('\n', expected.rfind("result(")) + 1;
  // 50 rows of B, each with 4 KB of result.
  struct Case {
    const char* what;
    std::size_t pass_bytes;
    std::size_t range_bytes;
    std::size_t kept_values_bytes;
    std::size_t whole_passes;
    std::size_t ranges;  // with one thread: the ranges said final one by one (0: more than one)
    std::size_t most_writes;  // 0: not counted
  };
  const Case cases[] = {
      {"too many windows for one pass", 40 << 10, 64 << 20, 64 << 20, 0, 0, 0},
      {"ranges for the disk, at most four", 128 << 20, 20 << 10, 64 << 20, 0, 4, 0},
      {"ranges for the disk, two", 128 << 20, 100 << 10, 64 << 20, 0, 2, 0},
      {"no range for the disk where the values are not kept", 128 << 20, 20 << 10, 0, 0, 1, 0},
      {"ranges for the disk of no bytes, as of one", 128 << 20, 0, 64 << 20, 0, 4, 0},
      // Each range formatted whole and written in one piece a thread.
      {"whole ranges of the budget", 64 << 10, 20 << 10, 64 << 20, 16, 4, 8},
      {"one whole range", 128 << 20, 20 << 10, 64 << 20, 16, 1, 2},
      {"a row whose result exceeds the budget", 3 << 10, 64 << 20, 64 << 20, 200, 50, 0},
      {"too many passes to format ranges whole", 64 << 10, 20 << 10, 64 << 20, 3, 0, 0},
      {"one whole range, but the values are not kept", 128 << 20, 20 << 10, 0, 16, 1, 0},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(std::string(c.what) + (threads == 1 ? ", one thread" : ", two threads"));
      platform::StringInput bytes(input);
      const InputLayout layout = scan_input(bytes);
      EvaluationOptions options;
      options.threads = threads;
      options.big_table_cells = 100;  // A is taken by passes
      options.pass_bytes = c.pass_bytes;
      options.writeback_range_bytes = c.range_bytes;
      options.kept_values_bytes = c.kept_values_bytes;
      options.whole_passes = c.whole_passes;
      std::ostringstream out;
      PlacedString places(out);
      places.count_writes_from(rows_start);
      evaluate(layout, bytes, out, nullptr, options, &places);
      EXPECT_EQ(places.whole(), expected);
      EXPECT_FALSE(places.completed_early());
      EXPECT_EQ(places.completed_bytes(), expected.size() - rows_start);
      if (c.ranges == 0) {
        EXPECT_GT(places.completions(), 1u) << "all of it said to be final only at the end";
      } else if (threads == 1 || c.ranges == 1 || c.whole_passes > 0) {
        EXPECT_EQ(places.completions(), c.ranges);
      }
      if (c.most_writes > 0) {
        EXPECT_LE(places.counted_writes(), c.most_writes);
      } else if (c.whole_passes > 0) {
        EXPECT_GT(places.counted_writes(), 8u) << "not written whole";
      }
    }
  }
}

// The counting pass keeps each row's join value in 2 bytes while there
// are fewer than 65,535 values, 0xFFFF standing for none: with 65,536,
// the last value (65,535) must not be taken for none.
TEST(Evaluation, OrderedPassesKeepJoinValuesPast65535) {
  std::string input = "Q(B,A)\n\nA(k int, a int)\n";
  for (const int k : {65535, 7, 65535, 99999}) input += std::to_string(k) + ",1\n";
  input += "\nB(k int)\n";
  for (int k = 0; k < 65536; ++k) input += std::to_string(k) + "\n";  // 65,536 join values, k's value is k
  EvaluationOptions options;
  options.threads = 1;
  options.big_table_cells = 0;  // A is taken by passes, whatever its size
  const std::string expected = "result(a int, k int)\n1,7\n1,65535\n1,65535\n";
  for (const bool placed : {false, true}) {
    SCOPED_TRACE(placed ? "at offsets" : "into a stream");
    const std::string out = evaluated(input, options, placed);
    EXPECT_EQ(out.substr(out.rfind("result(")), expected);
  }
}

// The plan takes ordered passes for a second table of more than
// big_table_cells cells and a first of at most parsed_cells (cells: rows
// times distinct columns), both not empty.
TEST(Evaluation, PlansOrderedPassesAtTheirBounds) {
  std::string input = "Q(B,A)\n\nA(k int, t text)\n";
  for (int i = 0; i < 30; ++i) input += std::to_string(i % 5) + ",t\n";  // 60 cells
  input += "\nB(k int)\n";
  for (int i = 0; i < 5; ++i) input += std::to_string(i) + "\n";  // 5 cells
  const InputLayout layout = scan_input(input);
  struct Case {
    std::size_t big;
    std::size_t parsed;
    bool passes;
  };
  const Case cases[] = {{59, 5, true}, {60, 5, false}, {59, 4, false}, {0, 100, true}};
  for (const Case& c : cases) {
    EvaluationOptions options;
    options.big_table_cells = c.big;
    options.parsed_cells = c.parsed;
    const Plan plan = plan_for(layout, options);
    EXPECT_EQ(plan.passes, c.passes) << "big " << c.big << ", parsed " << c.parsed;
    EXPECT_EQ(plan.order.front(), plan.passes ? plan.named[1] : plan.named[0]);
  }
  // The passes number each table's rows in 32 bits, one number kept back
  // for none: a table of 2^32 - 1 rows or more is joined the usual way.
  // (Only the counts are set: a plan reads no rows.)
  for (const bool large_one : {true, false}) {
    for (const std::int64_t rows : {std::int64_t{UINT32_MAX} - 1, std::int64_t{UINT32_MAX}}) {
      InputLayout counted = layout;
      for (Block& block : counted.table_blocks.blocks) {
        if ((block.schema_line.rfind("A(", 0) == 0) == large_one) block.row_count = rows;
      }
      EvaluationOptions options;
      options.big_table_cells = 0;
      options.parsed_cells = large_one ? 100 : SIZE_MAX;
      EXPECT_EQ(plan_for(counted, options).passes, rows < std::int64_t{UINT32_MAX})
          << (large_one ? "the large table" : "the small table") << " of " << rows << " rows";
    }
  }
}
