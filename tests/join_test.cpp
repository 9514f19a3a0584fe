/*
 * Exercises Tabla::join mostly through text: blocks are read into tables, joined, and printed
 * back, so an expected result is written as the output itself. Row order counts in those
 * comparisons: left rows come in their order, and for one left row its matches come in the right
 * table's order. Hand-written cases each pin down one rule, such as missing cells, repeated
 * columns or empty operands. Random tables, built through the setters instead of parsed, are then
 * chained through two joins and compared with a slow join that works pair by pair.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tables/table_reader.h"
#include "tables/table_writer.h"
#include "tables/tables.h"
#include "textio/writer.h"

namespace {

// A table read from a block of the input format.
Tabla table_of(const std::string& block) {
  std::istringstream in(block);
  Tabla t;
  in >> t;
  return t;
}

// A table as the output file shows it, each cell's type tag marked too.
std::string text_of(const Tabla& t) {
  std::ostringstream out;
  out << t;
  for (const Rekord& row : t.rows()) {
    // Printed text does not show whether a cell is tagged int or text, so the tags are appended: a
    // row holding an int cell and then a text cell adds "it;".
    for (const auto& [key, cell] : row.cells()) out << (cell.get_type() == field_int ? 'i' : 't');
    out << ';';
  }
  return out.str();
}

// Leaves the type tags out, so that an expected result can be written as plain output text.
std::string plain(const Tabla& t) {
  std::ostringstream out;
  out << t;
  return out.str();
}

TEST(Join, JoinsOnCommonColumns) {
  struct Case {
    const char* what;
    std::string left;
    std::string right;
    std::string result;
  };
  // Each block is a schema line followed by its rows. In the byte order case 'Z' (0x5A) sorts
  // before 'c' (0x63), and the column starting with byte 0xC3 comes last only if bytes compare as
  // unsigned.
  const Case cases[] = {
      {"worked example", "Emp(name text, dept int)\nAnn,1\nBob,2\nCid,1\n", "Dept(dept int, city text)\n1,Oslo\n2,Rome\n",
       "result(city text, dept int, name text)\nOslo,1,Ann\nRome,2,Bob\nOslo,1,Cid\n"},
      {"no common column: Cartesian product, left-major", "A(a int)\n1\n2\n", "B(b int)\nx\ny\nz\n",
       "result(a int, b int)\n1,x\n1,y\n1,z\n2,x\n2,y\n2,z\n"},
      {"no match", "A(k int, a text)\n1,x\n", "B(k int, b text)\n2,y\n", "result(a text, b text, k int)\n"},
      {"a left row matching two right rows, in right order", "A(k int, a text)\n1,x\n2,q\n",
       "B(k int, b text)\n1,second\n3,none\n1,first\n", "result(a text, b text, k int)\nx,second,1\nx,first,1\n"},
      {"empty left operand keeps the header", "A(k int, a text)\n", "B(k int, b text)\n1,y\n",
       "result(a text, b text, k int)\n"},
      {"empty right operand keeps the header", "A(a text)\nx\n", "B(b text)\n", "result(a text, b text)\n"},
      {"texts compared byte for byte, even in int columns", "A(k int, a text)\n1,x\n01,y\nAnn,z\n",
       "B(k int, b text)\n01,p\nann,q\n", "result(a text, b text, k int)\ny,p,01\n"},
      {"same name, other type: not common", "A(id int)\n1\n", "B(id text)\n1\n2\n", "result(id int, id text)\n1,1\n1,2\n"},
      {"keys in unsigned byte order", "A(city text, Zip text)\nOslo,0150\n", "B(\xC3\xA9t text)\nx\n",
       "result(Zip text, city text, \xC3\xA9t text)\n0150,Oslo,x\n"},
      {"missing common cell matches nothing", "A(k int, a text)\nx\n1,y\n", "B(a text, k int)\ny\ny,1\n",
       "result(a text, k int)\ny,1\n"},
      {"missing non-common cell stays missing", "A(k int, a text, c text)\n1\n", "B(k int, b text)\n1,y\n",
       "result(a text, b text, c text, k int)\ny,1\n"},
      {"column declared twice is listed once", "A(k int, k int, a text)\n1,1,x\n", "B(k int)\n1\n",
       "result(a text, k int)\nx,1\n"},
      {"and joined on once, on either side", "A(k int, a text)\n1,x\n2,y\n", "B(k int, b text, k int)\n2,p,2\n1,q,1\n",
       "result(a text, b text, k int)\nx,q,1\ny,p,2\n"},
      {"twice on both sides", "A(k int, k int)\n1,1\n", "B(k int, k int)\n1,1\n2,2\n", "result(k int)\n1\n"},
      {"several common columns", "A(a int, b int, x text)\n1,1,p\n1,2,q\n2,1,r\n",
       "B(b int, a int, y text)\n1,1,s\n2,1,t\n1,2,u\n", "result(a int, b int, x text, y text)\n1,1,p,s\n1,2,q,t\n2,1,r,u\n"},
  };
  for (const Case& c : cases) {
    const Tabla left = table_of(c.left);
    const Tabla right = table_of(c.right);
    // Both operands are captured before the join and compared afterwards, tags included, so a join
    // that alters either one fails even when its result is right.
    const std::string left_before = text_of(left);
    const std::string right_before = text_of(right);
    const Tabla result = left.join(right);
    EXPECT_EQ(plain(result), c.result) << c.what;
    EXPECT_EQ(result.get_name(), "result") << c.what;
    EXPECT_EQ(text_of(left), left_before) << c.what;
    EXPECT_EQ(text_of(right), right_before) << c.what;
  }
}

TEST(Join, ResultColumnsAreSortedAndCellsKeepTheirType) {
  const Tabla result = table_of("Emp(name text, dept int)\nAnn,1\n").join(table_of("Dept(dept int, city text)\n1,Oslo\n"));
  // The type is part of a column's key, so cells are looked up by "dept int", not by "dept".
  EXPECT_EQ(result.field_names(), (std::vector<std::string>{"city text", "dept int", "name text"}));
  EXPECT_EQ(result.get_sema(), "result(city text, dept int, name text)");
  EXPECT_EQ(result.get(0)["dept int"].get_type(), field_int);
  EXPECT_EQ(result.get(0)["dept int"].get_number(), 1);
  EXPECT_EQ(result.get(0)["city text"].get_type(), field_text);
}

TEST(Join, SelfJoinPairsRowsWithEqualTexts) {
  // Both columns are common, so each of the two 1,x rows matches both of them and 1,y matches
  // itself: 2 + 1 + 2 = 5 rows.
  const Tabla t = table_of("T(a int, b text)\n1,x\n1,y\n1,x\n2\n");
  // The row lacking 'b text' matches nothing, not even itself.
  EXPECT_EQ(plain(t.join(t)), "result(a int, b text)\n1,x\n1,x\n1,y\n1,x\n1,x\n");
}

// A natural join of two large tables holds its result, not their product:
// 200,000 rows a side, each matching one (a product would be 4 * 10^10 rows).
TEST(Join, TwoLargeTablesMakeTheirResultNotTheirProduct) {
  std::string a = "A(k int, x text)\n";
  std::string b = "B(k int, y text)\n";
  for (int i = 0; i < 200000; ++i) {
    a += std::to_string(i) + ",a\n";
    b += std::to_string(i) + ",b\n";
  }
  EXPECT_EQ(table_of(a).join(table_of(b)).rows().size(), 200000u);
}

TEST(Join, ChainsAResultWithAFurtherTable) {
  const Tabla a = table_of("A(a int, b int)\n1,10\n2,20\n3,30\n");
  const Tabla b = table_of("B(b int, c text)\n10,p\n20,q\n10,r\n");
  const Tabla c = table_of("C(d text)\nu\nv\n");
  // The first join yields three rows, as 10 matches p and r, 20 matches q and 30 nothing. C shares
  // no column with them, so the second join is a product of 3 * 2 = 6 rows.
  const Tabla result = a.join(b).join(c);
  EXPECT_EQ(plain(result), "result(a int, b int, c text, d text)\n1,10,p,u\n1,10,p,v\n1,10,r,u\n1,10,r,v\n2,20,q,u\n2,20,q,v\n");
  EXPECT_EQ(result.field_names(), (std::vector<std::string>{"a int", "b int", "c text", "d text"}));
}

// The join as a plain nested loop over both row lists, straight from its
// definition, to check the indexed join against.
Tabla nested_loop_join(const Tabla& left, const Tabla& right) {
  const std::vector<std::string> lf = left.field_names();
  const std::vector<std::string> rf = right.field_names();
  // The set drops repeated columns and sorts the rest by unsigned bytes, the order the join's
  // header must have.
  std::set<std::string> all(lf.begin(), lf.end());
  all.insert(rf.begin(), rf.end());
  std::vector<std::string> common;
  // Walking a set of the left names puts a column declared twice into the common list once.
  for (const std::string& key : std::set<std::string>(lf.begin(), lf.end())) {
    if (std::find(rf.begin(), rf.end(), key) != rf.end()) common.push_back(key);
  }
  Tabla result;
  result.set_name("result");
  std::string header = "result(";
  // "result(" has 7 characters, so the first key gets no comma and each later one does.
  for (const std::string& key : all) header += (header.size() > 7 ? ", " : "") + key;
  result.set_sema(header + ")");
  result.set_field_names(std::vector<std::string>(all.begin(), all.end()));
  // The left table must be the outer loop, because the comparison with the join depends on row
  // order.
  for (std::int64_t i = 0; i < left.size(); ++i) {
    for (std::int64_t j = 0; j < right.size(); ++j) {
      const Rekord& l = left.get(i);
      const Rekord& r = right.get(j);
      // With no common column the loop below never clears this, so each pair is kept and the
      // result is the product.
      bool match = true;
      for (const std::string& key : common) {
        const auto lm = l.get_rekord();
        const auto rm = r.get_rekord();
        // A cell missing on either side means no match, and testing that first keeps at() from
        // being asked for an absent key. Texts are compared, so 01 and 1 differ.
        if (lm.count(key) == 0 || rm.count(key) == 0 || lm.at(key).ToString() != rm.at(key).ToString()) {
          match = false;
          break;
        }
      }
      if (!match) continue;
      Rekord row = l;
      for (const auto& [key, cell] : r.get_rekord()) {
        // Common cells are already in the copy of the left row, so only the right table's other
        // cells are added.
        if (std::find(common.begin(), common.end(), key) == common.end()) row.insert(key, cell);
      }
      result.insert(row);
    }
  }
  return result;
}

Tabla random_table(std::mt19937& rng, const std::string& name) {
  // "a int" and "a text" share a name but are different columns, so they must not be joined on.
  static const std::vector<std::string> pool = {"a int", "b int", "c text", "a text", "d text"};
  // So few values make matches and duplicate rows frequent. The empty text is a cell that is
  // present, unlike one left out below.
  static const std::vector<std::string> values = {"0", "1", "2", ""};
  std::uniform_int_distribution<int> ncols(1, 3), nrows(0, 6), col(0, static_cast<int>(pool.size()) - 1),
      val(0, static_cast<int>(values.size()) - 1), percent(0, 99);
  std::vector<std::string> fields;
  const int n = ncols(rng);
  for (int i = 0; i < n; ++i) fields.push_back(pool[static_cast<std::size_t>(col(rng))]);  // repeats allowed
  Tabla t;
  t.set_name(name);
  t.set_sema(name);
  t.set_field_names(fields);
  const int rows = nrows(rng);
  for (int r = 0; r < rows; ++r) {
    Rekord row;
    for (const std::string& f : fields) {
      // A column drawn twice gets two chances, so its cell is missing only when both are skipped.
      if (percent(rng) < 12) continue;  // a missing cell
      row.insert(f, Variant(values[static_cast<std::size_t>(val(rng))], field_text));
    }
    t.insert(row);
  }
  return t;
}

TEST(Join, MatchesANestedLoopOnRandomTables) {
  // The seed is fixed so that a failing round number leads back to the same tables when the test
  // is run again.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 400; ++round) {
    const Tabla a = random_table(rng, "A");
    const Tabla b = random_table(rng, "B");
    const Tabla c = random_table(rng, "C");
    // The second join takes a join's result as its left operand, so rows already lacking cells are
    // carried into a further join.
    const Tabla expected = nested_loop_join(nested_loop_join(a, b), c);
    const Tabla got = a.join(b).join(c);
    ASSERT_EQ(text_of(got), text_of(expected)) << "round " << round;
    ASSERT_EQ(got.field_names(), expected.field_names()) << "round " << round;
  }
}

}  // namespace
