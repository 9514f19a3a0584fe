#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tables/table_reader.h"
#include "tables/table_writer.h"
#include "tables/tables.h"
#include "textio/writer.h"

namespace {

// The formula is read only to move the stream past it, so its names need not match the tables.
db database_of(const std::string& text) {
  std::istringstream in(text);
  std::string formula;
  read_line(in, formula);
  db database;
  in >> database;
  return database;
}

template <class T>
std::string written(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(Writer, WritesRowsInKeyOrder) {
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  };
  // Cells follow the order of column keys, not of the schema: under Dept(dept int, city text) the
  // row 1,Oslo becomes Oslo,1, as city sorts before dept.
  const Case cases[] = {
      {"rows in key order, tables in name order",
       "Q(Emp,Dept)\n\nEmp(name text, dept int)\nAnn,1\nBob,2\n\nDept(dept int, city text)\n1,Oslo\n",
       "Dept(dept int, city text)\nOslo,1\n\nEmp(name text, dept int)\n1,Ann\n2,Bob\n\n"},
      {"table without rows", "Q(A,B)\n\nA(x int)\n", "A(x int)\n\n"},
      {"row lacking cells writes the cells it has", "Q(A,B)\n\nEmp(name text, dept int)\nAnn\n",
       "Emp(name text, dept int)\nAnn\n\n"},
      {"empty values", "Q(A,B)\n\nT(a text, b text, c text)\na,,b\n,,\n", "T(a text, b text, c text)\na,,b\n,,\n\n"},
      {"a row whose only cell is empty is an empty line", "Q(A,B)\n\nT(a text)\n,x\n", "T(a text)\n\n\n"},
      {"byte order of table names", "Q(A,B)\n\na(x int)\n1\n\nB(x int)\n2\n", "B(x int)\n2\n\na(x int)\n1\n\n"},
      {"CRLF input gives LF output", "Q(A,B)\r\n\r\nA(x int)\r\n1\r\n", "A(x int)\n1\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(database_of(c.input)), c.output) << c.what;
}

TEST(Writer, ARowAloneIsItsCellsWithoutALineEnd) {
  EXPECT_EQ(written(Rekord()), "");
  Rekord row;  // a row alone: its cells in key order, no line end
  row.insert("name text", Variant("Ann", field_text));
  row.insert("dept int", Variant("1", field_int));
  EXPECT_EQ(written(row), "1,Ann");
  Tabla t;
  t.set_sema("T(x int)");
  t.insert(Rekord());
  EXPECT_EQ(written(t), "T(x int)\n\n");
}

// A stream buffer that takes nothing, like a full disk.
class RefusingBuffer : public std::streambuf {
 protected:
  // Single characters and blocks take different ways into the buffer, so both must refuse.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Writer, FailedWriteMarksTheStreamBad) {
  RefusingBuffer refusing;
  std::ostream out(&refusing);
  out << database_of("Q(A,B)\n\nA(x int)\n1\n");
  EXPECT_TRUE(out.bad());
}

// A random table over a small pool of columns and values, some cells missing.
Tabla random_table(std::mt19937& rng, const std::string& name) {
  static const char* pool[] = {"a int", "b int", "c text", "a text"};
  std::uniform_int_distribution<int> ncols(1, 3), nrows(0, 5), col(0, 3), val(0, 2), percent(0, 99);
  std::string sema = name + "(";
  const int n = ncols(rng);
  for (int i = 0; i < n; ++i) sema += std::string(i == 0 ? "" : ", ") + pool[col(rng)];
  std::string block = sema + ")\n";
  const int rows = nrows(rng);
  for (int r = 0; r < rows; ++r) {
    // About 15 rows in 100 lack their last value: with n = 3 two remain, with n = 1 the line is
    // empty.
    const int values = percent(rng) < 15 ? n - 1 : n;
    for (int v = 0; v < values; ++v) block += (v == 0 ? "" : ",") + std::to_string(val(rng));
    block += "\n";
  }
  std::istringstream in(block);
  Tabla t;
  in >> t;
  return t;
}

TEST(Writer, StreamedJoinWritesWhatTheBuiltJoinWrites) {
  // The fixed seed repeats the same tables under one standard library, so a failing round can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const Tabla a = random_table(rng, "A");
    const Tabla b = random_table(rng, "B");
    const Tabla c = random_table(rng, "C");
    std::ostringstream streamed;
    write_join(streamed, a.join(b), c);
    ASSERT_EQ(streamed.str(), written(a.join(b).join(c))) << "round " << round;
    std::ostringstream pair;
    write_join(pair, a, b);
    ASSERT_EQ(pair.str(), written(a.join(b))) << "round " << round;
  }
}

// A stream buffer that keeps what it is given and the largest piece.
class PieceBuffer : public std::streambuf {
 public:
  std::string text;
  std::size_t largest = 0;

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(std::string(1, traits_type::to_char_type(c)).data(), 1);
    return c;
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    text.append(data, static_cast<std::size_t>(n));
    largest = std::max(largest, static_cast<std::size_t>(n));
    return n;
  }
};

// Rows of every shape through blocks of every small size: a row that fits
// the room left, one that meets the block's end and one longer than the
// block come out the same, each cell once, a comma between two present
// ones and the line end after.
// A text is copied to exactly its bytes, whatever its length: not a byte
// past it (the next cell's place, or the end of the block).
TEST(Writer, ATextIsCopiedToItsOwnBytesAlone) {
  const std::string source = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t n = 0; n <= 24; ++n) {
    std::string to(40, '#');
    copy_text(to.data(), std::string_view(source).substr(0, n));
    EXPECT_EQ(to, source.substr(0, n) + std::string(40 - n, '#')) << n << " bytes";
  }
}

TEST(Writer, RowsCrossingTheBlocksEndComeOutWhole) {
  const std::vector<std::vector<Cell>> rows = {
      {},
      {Cell()},
      {Cell("")},
      {Cell("a"), Cell("bc")},
      {Cell("seventeen bytes!!"), Cell(), Cell("x")},
      {Cell(), Cell("12345678"), Cell("1234")},
      {Cell(""), Cell("")},
  };
  std::string expected;
  std::size_t longest = 0;
  for (const std::vector<Cell>& row : rows) {
    bool first = true;
    for (const Cell& cell : row) {
      if (!cell.present()) continue;
      longest = std::max(longest, cell.text().size());
      expected += (first ? "" : ",") + std::string(cell.text());
      first = false;
    }
    expected += '\n';
  }
  for (std::size_t capacity = 1; capacity <= 24; ++capacity) {
    PieceBuffer pieces;
    std::ostream out(&pieces);
    {
      OutputBuffer buffer(out, capacity);
      for (int round = 0; round < 3; ++round) {
        for (const std::vector<Cell>& row : rows) {
          write_cells(buffer, row.size(), [&](std::size_t i) { return row[i]; });
        }
      }
    }
    EXPECT_EQ(pieces.text, expected + expected + expected) << "a block of " << capacity << " bytes";
    // Never more than the block at once (but a text longer than the block,
    // which goes on its own): nothing was put past the block's end.
    EXPECT_LE(pieces.largest, std::max(capacity, longest)) << "a block of " << capacity << " bytes";
  }
}

}  // namespace
