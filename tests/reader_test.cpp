/*
 * Feeds text to the splitters for formula, schema and row lines, to the line reader and to the
 * stream extraction of single tables and whole databases, and compares what comes out. Tests over
 * whole inputs take the formula line off with read_line and then extract a database from the same
 * stream, so line counts and line numbers in errors start at the formula. Databases are flattened
 * to one string by a helper, which lets a case state its full result as text. Malformed input is
 * expected to throw InputError, whose line and message are checked; the last test covers how such
 * messages quote raw bytes.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tables/table_reader.h"
#include "tables/tables.h"
#include "textio/input_error.h"
#include "textio/quoting.h"

namespace {

using Strings = std::vector<std::string>;
using namespace std::string_literals;

// The names lie between the first '(' and the first ')' after it; what stands outside is ignored.
// In "Q((A,B)" the second '(' therefore belongs to the name "(A". Blanks and empty names are kept,
// so "Q()" gives one empty name and not none.
TEST(Splitters, FormulaNames) {
  struct Case {
    std::string line;
    Strings names;
  };
  const Case cases[] = {
      {"Q(Emp,Dept)", {"Emp", "Dept"}},
      {"Q(Emp, Dept)", {"Emp", " Dept"}},
      {"Q(A,,B)", {"A", "", "B"}},
      {"Q()", {""}},
      {"(A,B)", {"A", "B"}},
      {"anything at all (A,B) and more)", {"A", "B"}},
      {"Q((A,B)", {"(A", "B"}},
  };
  for (const Case& c : cases) EXPECT_EQ(feldolgoz_formula(c.line), c.names) << c.line;
}

// The first item is the text before '('. Each later one keeps its ',' and the last takes the rest
// of the line, so "T(a int) " ends in "a int) " with its blank. The caller has to take the
// terminator off.
TEST(Splitters, SchemaTokensKeepTheirTerminator) {
  struct Case {
    std::string line;
    Strings items;
  };
  const Case cases[] = {
      {"Emp(name text, dept int)", {"Emp", "name text,", "dept int)"}},
      {"T(a int,b int)", {"T", "a int,", " int)"}},  // the character after a comma is skipped
      {"T(a int) ", {"T", "a int) "}},
      {"T(a int)", {"T", "a int)"}},
      {"(a int)", {"", "a int)"}},
      {"T(a int, b text, c int)", {"T", "a int,", "b text,", "c int)"}},
      {"T(", {"T", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(feldolgoz_sema(c.line), c.items) << c.line;
  // Two ways to fail: no '(' at all, and a comma with no declaration after it. "T(" above is no
  // error here and gives an empty item.
  for (const char* line : {"no parenthesis", "T(a int,"}) {
    try {
      feldolgoz_sema(line);
      ADD_FAILURE() << line << ": no error";
    } catch (const InputError& e) {
      // Given only a text, the splitter leaves the line at 0; when a database is read, the same
      // fault carries its real line, such as 3 for "A(x int,".
      EXPECT_EQ(e.line(), 0) << line << ": the splitter knows no line";
    }
  }
}

// A line with n commas gives n + 1 values, hence "a," ends in an empty value and the empty line
// holds one empty value. Blanks are not trimmed.
TEST(Splitters, RowValues) {
  struct Case {
    std::string line;
    Strings values;
  };
  const Case cases[] = {
      {"Ann,1", {"Ann", "1"}}, {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}},
      {",", {"", ""}},         {"one", {"one"}},         {"Ann, 1", {"Ann", " 1"}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(feldolgoz_sor(c.line), c.values) << c.line;
}

TEST(ReadLine, StripsOnlyACarriageReturnBeforeALineFeed) {
  std::istringstream in("a\r\n\r\nb\r\r\n\nc\r");
  std::string line;
  Strings lines;
  while (read_line(in, line)) lines.push_back(line);
  // One carriage return goes with each line feed: "b\r\r\n" keeps its first. The last line has no
  // line feed, so "c\r" stays whole.
  EXPECT_EQ(lines, (Strings{"a", "", "b\r", "", "c\r"}));
  // The unfinished last line counts, the failed sixth read does not.
  EXPECT_EQ(lines_read(in), 5);
  // The read that fails empties the string, so no stale "c\r" is left in it.
  EXPECT_EQ(line, "");
}

// Reads a whole input (formula line included) and describes every table as
// "sema|fields|row;row": each row as key=value pairs in key order.
std::string describe(const std::string& text) {
  std::istringstream in(text);
  std::string formula;
  // Must come before the extraction, which skips one line unseen and takes the next as a schema.
  // Without it the formula would be skipped in place of the second line.
  read_line(in, formula);
  db database;
  in >> database;
  // Success also ends with the fail bit set, since the reader goes on until no line is left.
  // Malformed input shows itself by an exception, not by this bit.
  EXPECT_TRUE(in.eof() && in.fail()) << "the input is read to its end";
  std::string out;
  for (const auto& [name, table] : database.all()) {
    out += "[" + name + "] " + table.get_sema() + " |";
    // Column names come in declared order with repeats kept, unlike the cells below, which come in
    // key order and once per key.
    for (const auto& f : table.field_names()) out += f + "/";
    out += "|";
    for (const Rekord& row : table.rows()) {
      for (const auto& [key, cell] : row.cells()) {
        // '#' marks an integer cell, '=' another type. The text is printed as read, so " 1" in an
        // int column gives "# 1".
        out += key.str() + (cell.get_type() == field_int ? "#" : "=") + cell.ToString() + " ";
      }
      out += ";";
    }
    out += "\n";
  }
  return out;
}

TEST(Reader, ReadsBlocks) {
  struct Case {
    const char* what;
    std::string input;
    std::string tables;
  };
  // Two results worth tracing: with columns k, v, k the row "1,x,3" sets k to 1 and then to 3,
  // while "1,y" has no third value and leaves 1. For "T(a int) " the one character dropped from
  // the end is the blank, so the key is "a int)". Inputs with NUL bytes need the s suffix, as a
  // plain literal would end at the first one.
  const Case cases[] = {
      {"worked example", "Q(Emp,Dept)\n\nEmp(name text, dept int)\nAnn,1\nBob,2\n\nDept(dept int, city text)\n1,Oslo\n",
       "[Dept] Dept(dept int, city text) |dept int/city text/|city text=Oslo dept int#1 ;\n"
       "[Emp] Emp(name text, dept int) |name text/dept int/|dept int#1 name text=Ann ;dept int#2 name text=Bob ;\n"},
      {"last row without line feed", "Q(A,B)\n\nA(x int)\n1\n2", "[A] A(x int) |x int/|x int#1 ;x int#2 ;\n"},
      {"trailing empty line", "Q(A,B)\n\nA(x int)\n1\n\n", "[A] A(x int) |x int/|x int#1 ;\n"},
      {"several trailing empty lines", "Q(A,B)\n\nA(x int)\n1\n\n\n\n", "[A] A(x int) |x int/|x int#1 ;\n"},
      {"no rows", "Q(A,B)\n\nA(x int, y text)\n\nB(y text)\n", "[A] A(x int, y text) |x int/y text/|\n[B] B(y text) |y text/|\n"},
      {"long row drops surplus values, short row lacks trailing cells",
       "Q(A,B)\n\nA(x int, y text)\n1,a,extra,more\n2\n", "[A] A(x int, y text) |x int/y text/|x int#1 y text=a ;x int#2 ;\n"},
      {"later block of a name replaces the earlier", "Q(A,B)\n\nA(x int)\n1\n\nA(y text)\nz\n",
       "[A] A(y text) |y text/|y text=z ;\n"},
      {"second line skipped even if a schema", "Q(A,B)\nS(s text)\nA(x int)\n1\n", "[A] A(x int) |x int/|x int#1 ;\n"},
      {"values keep blanks", "Q(A,B)\n\nA(n text, v int)\nAnn, 1\n", "[A] A(n text, v int) |n text/v int/|n text=Ann v int# 1 ;\n"},
      {"column declared twice: later position wins unless the row is short",
       "Q(A,B)\n\nA(k int, v text, k int)\n1,x,3\n1,y\n",
       "[A] A(k int, v text, k int) |k int/v text/k int/|k int#3 v text=x ;k int#1 v text=y ;\n"},
      {"CRLF line ends", "Q(A,B)\r\n\r\nA(x int, y text)\r\n1,a\r\n\r\nB(y text)\r\nb\r\n",
       "[A] A(x int, y text) |x int/y text/|x int#1 y text=a ;\n[B] B(y text) |y text/|y text=b ;\n"},
      {"type words", "Q(A,B)\n\nA(a int, b integer, c Int, d  int, e in, f text)\n1,2,3,4,5,6\n",
       "[A] A(a int, b integer, c Int, d  int, e in, f text) |a int/b integer/c Int/d  int/e in/f text/|"
       "a int#1 b integer#2 c Int=3 d  int=4 e in=5 f text=6 ;\n"},
      {"key keeps whatever ends the line", "Q(A,B)\n\nT(a int) \n1\n", "[T] T(a int)  |a int)/|a int)#1 ;\n"},
      {"bytes kept as they are", "Q(A,B)\n\n\xC3\xA9(k\0 text)\n\xFF\0,x\n"s,
       "[\xC3\xA9] \xC3\xA9(k\0 text) |k\0 text/|k\0 text=\xFF\0 ;\n"s},
      {"formula only", "Q(A,B)\n", ""},
      {"formula and skipped line only", "Q(A,B)\n\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(c.input), c.tables) << c.what;
}

// A database read from a stream counts its lines there, the last one
// whether or not it ends with a line feed, so that what is read after it
// names its lines right.
TEST(Reader, ADatabaseReadCountsItsLines) {
  const struct {
    const char* text;
    std::int64_t lines;
  } cases[] = {{"Q(A,B)\n\nA(x int)\n1\n", 4}, {"Q(A,B)\n\nA(x int)\n1", 4}, {"Q(A,B)\n\nA(x int)\n1\n\nB(y int)\n2\n", 7}};
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::string formula;
    read_line(in, formula);
    db database;
    in >> database;
    // The count belongs to the stream: the formula read above gives 1, and the extraction adds the
    // skipped line, the schema and the row to make 4.
    EXPECT_EQ(lines_read(in), c.lines) << c.text;
  }
}

// Extracting a single table expects no formula or skipped line. It also consumes the empty line
// after its rows, which is why b starts right at its schema.
TEST(Reader, TableReaderStopsAtTheBlockEnd) {
  std::istringstream in("A(x int)\n1\n\nB(y int)\n2\n");
  Tabla a;
  Tabla b;
  Tabla none;
  in >> a >> b;
  EXPECT_EQ(a.get_name(), "A");
  EXPECT_EQ(a.size(), 1);
  EXPECT_EQ(b.get_name(), "B");
  EXPECT_EQ(b.size(), 1);
  // Reading b ran into the end of the input. With the flags reset, the next extraction meets the
  // exhausted input itself and not a stream already marked as failed.
  in.clear();
  in >> none;  // the input is exhausted: the table stays empty
  EXPECT_EQ(none.get_name(), "");
  EXPECT_EQ(none.size(), 0);
  EXPECT_TRUE(none.field_names().empty());
}

TEST(Reader, RejectsMalformedLinesNamingTheLine) {
  struct Case {
    std::string input;
    std::int64_t line;
    std::string message;
  };
  const Case cases[] = {
      {"Q(A,B)\n\nA(x int)\n1\n\n\nB(y int)\n", 6,
       "expected a table schema like 'Name(col type, ...)', got ''"},
      {"Q(A,B)\n\nA x int\n", 3, "expected a table schema like 'Name(col type, ...)', got 'A x int'"},
      {"Q(A,B)\n\nA(x int)\n\nB(y int, z)\n", 5,
       "column declaration 'z' needs a name, a blank and a type, as in 'id int'; in 'B(y int, z)'"},
      {"Q(A,B)\n\nA(xint)\n", 3, "column declaration 'xint' needs a name, a blank and a type, as in 'id int'; in 'A(xint)'"},
      {"Q(A,B)\n\nA()\n", 3, "column declaration '' needs a name, a blank and a type, as in 'id int'; in 'A()'"},
      {"Q(A,B)\n\nA(x int,\n", 3,
       "schema line ends with ',' where another column declaration should follow: 'A(x int,'"},
      {"Q(A,B)\r\n\r\nA\tB\r\n", 3, "expected a table schema like 'Name(col type, ...)', got 'A\\x09B'"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::string formula;
    read_line(in, formula);
    db database;
    try {
      in >> database;
      ADD_FAILURE() << "no error for " << c.input;
    } catch (const InputError& e) {
      EXPECT_EQ(e.line(), c.line) << c.input;
      EXPECT_EQ(std::string(e.what()), c.message) << c.input;
    }
  }
}

TEST(Reader, RejectsMalformedFormulas) {
  // In "Q)A,B(" both parentheses are there, but a ')' before the '(' does not close it.
  const char* lines[] = {"QAB", "Q(A,B", "Q)A,B(", ""};
  for (const char* line : lines) {
    try {
      feldolgoz_formula(line);
      ADD_FAILURE() << "no error for '" << line << "'";
    } catch (const InputError& e) {
      EXPECT_EQ(e.line(), 1);
      EXPECT_NE(std::string(e.what()).find(std::string("'") + line + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(Reader, QuotesLongAndControlTextReadably) {
  EXPECT_EQ(quote_text("a\tb\x7f"), "'a\\x09b\\x7f'");
  // C1 controls, as UTF-8 and as single bytes, are shown; characters whose
  // later bytes fall in 0x80 to 0x9F are kept.
  const struct {
    // Some literals are split in two, as in "\x9B""31m", because a hex escape takes in each hex
    // digit that follows and would swallow the 31.
    const char* text;
    const char* shown;
  } cases[] = {
      {"a\xC2\x9B""31mred", "a\\xc2\\x9b31mred"},
      {"\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},  // the first and the last
      {"a\x9B""31m", "a\\x9b31m"},
      {"\x85", "\\x85"},
      {"\x80\x9F", "\\x80\\x9f"},  // the first and the last, alone
      {"\xC4\x81 \xE2\x80\x8B \xF0\x9F\x98\x80", "\xC4\x81 \xE2\x80\x8B \xF0\x9F\x98\x80"},
      {"\xC2\xA0x\xC3\xA9", "\xC2\xA0x\xC3\xA9"},
      {"\xE0\xA0\x80\xEF\xBC\x81", "\xE0\xA0\x80\xEF\xBC\x81"},  // U+0800, U+FF01: the first and last lead of three
      {"\xF8\x88\x80\x80", "\xF8\\x88\\x80\\x80"},  // a byte that leads no character, before three C1 bytes
      {"\xC2", "\xC2"},
      {"\xE2\x80", "\xE2\\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF: the last lead of four
  };
  // A byte from 0x80 to 0x9F is kept only inside a complete character: \xC4\x81 stays, while in
  // the cut-off \xE2\x80 the second byte stands alone and is shown. U+0080 to U+009F are controls
  // themselves, so both of their bytes are shown.
  for (const auto& c : cases) {
    EXPECT_EQ(shown_controls(c.text), c.shown) << c.text;
    EXPECT_EQ(quote_text(c.text), std::string("'") + c.shown + "'") << c.text;
  }
  const std::string long_text(1000, 'x');
  // The first 80 bytes are kept, and the full length follows outside the quotes, so it can't be
  // taken for part of the text.
  EXPECT_EQ(quote_text(long_text), "'" + std::string(80, 'x') + "' (1000 bytes, shortened)");
  EXPECT_EQ(quote_text(std::string(80, 'x')), "'" + std::string(80, 'x') + "'") << "as long as shown: whole";
  EXPECT_EQ(quote_text(std::string(81, 'x')), "'" + std::string(80, 'x') + "' (81 bytes, shortened)");
}

}  // namespace
