/*
 * Checks the in-memory tables and two parts of the join engine against small hand-made data. The
 * table tests go from the inside out: a cell, a typed value over a text, a row keyed by field, a
 * table of rows, and a store of tables by name. The engine tests feed rows through a chain by way
 * of a small operand defined here, and multiply row counts near their upper limit. Each test
 * builds its own data, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/join_engine.h"
#include "tables/tables.h"

namespace {

// A missing cell is told from an empty one, and reads as the empty text.
TEST(Cell, AMissingCellIsNotAnEmptyOne) {
  const Cell missing;
  const Cell empty{std::string_view()};
  EXPECT_FALSE(missing.present());
  EXPECT_TRUE(missing.text().empty());
  EXPECT_TRUE(empty.present());
  EXPECT_TRUE(empty.text().empty());
  EXPECT_EQ(Cell(std::string_view("ab")).text(), "ab");
}

// Leading whitespace and one sign are taken, then digits up to the first other byte, so "1,5"
// gives 1 and "- 1" gives 0. Numbers out of range stop at the nearest limit: "2147483648" reads as
// 2147483647.
TEST(Variant, ReadsIntegersAsAtoiDoes) {
  struct Case {
    const char* text;
    std::int32_t number;
  };
  const Case cases[] = {
      {"12abc", 12},        {"abc", 0},          {" -7", -7},           {"\t\n+42", 42},
      {"", 0},              {"-", 0},            {"- 1", 0},            {"007", 7},
      {"1,5", 1},           {"\v\f\r3", 3},         {"2147483647", 2147483647},
      {"2147483648", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-99999999999999999999", std::numeric_limits<std::int32_t>::min()},
      {"99999999999999999999999", std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) {
    const Variant v(c.text, field_int);
    EXPECT_EQ(v.get_number(), c.number) << "text '" << c.text << "'";
    // Reading the number leaves the text whole: "12abc" counts as 12 but still prints as "12abc".
    EXPECT_EQ(v.ToString(), c.text);
    EXPECT_EQ(v.get_type(), field_int);
  }
  // Only the cell's own bytes are read: here "12" of the line "123".
  EXPECT_EQ(Variant(std::string_view("123", 2), field_int).get_number(), 12);
  // A cell made empty reads as the empty text does.
  const Variant empty;
  EXPECT_EQ(empty.get_number(), 0);
  EXPECT_EQ(empty.ToString(), "");
}

TEST(Rekord, KeepsOneCellPerKeyInByteOrder) {
  Rekord row;
  row.insert("dept int", Variant("1", field_int));
  row.insert("city text", Variant("Oslo", field_text));
  row.insert("a", Variant("x", field_text));
  row.insert("A", Variant("y", field_text));
  row.insert("\xC3\xA9 text", Variant("z", field_text));  // bytes above 0x7F sort last
  row.insert("dept int", Variant("2", field_int));       // replaces

  // Six inserts leave five cells, since the second "dept int" takes the place of the first.
  std::vector<std::string> keys;
  for (const auto& [key, cell] : row.get_rekord()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "city text", "dept int", "\xC3\xA9 text"}));
  EXPECT_EQ(row.cell_count(), 5u);
  EXPECT_EQ(row["dept int"].ToString(), "2");
  EXPECT_EQ(row["dept int"].get_number(), 2);
  // A key matches only as a whole: "dept" does not find "dept int". The index operator throws on a
  // miss, while find returns null.
  EXPECT_THROW(row["dept"], std::out_of_range);
  EXPECT_EQ(row.find("dept"), nullptr);
  EXPECT_EQ(row.cell_count(), 5u);  // a failed lookup adds nothing
}

TEST(Tabla, CopiesAreIndependent) {
  Tabla t;
  t.set_name("Emp");
  t.set_sema("Emp(name text)");
  t.set_field_names({"name text"});
  Rekord row;
  row.insert("name text", Variant("Ann", field_text));
  t.insert(row);

  // The changes go to the copy, and the checks then read the original, so rows or a name shared
  // between the two would show.
  Tabla copy = t;
  copy.get(0).insert("name text", Variant("Bob", field_text));
  copy.set_name("Other");
  EXPECT_EQ(t.get(0)["name text"].ToString(), "Ann");
  EXPECT_EQ(t.get_name(), "Emp");
  EXPECT_EQ(copy.size(), 1);
  EXPECT_EQ(t.field_names(), std::vector<std::string>{"name text"});
}

TEST(Db, StoresTablesByNameAndReplaces) {
  db database;
  Tabla first;
  first.set_sema("first");
  Tabla second;
  second.set_sema("second");
  database.insert("Emp", first);
  database.insert("Dept", first);
  database.insert("a", first);
  database.insert("B", first);
  database.insert("Emp", second);

  std::vector<std::string> names;
  for (const auto& [name, table] : database.get_db()) names.push_back(name);
  // Capitals sort before small letters, so "B" comes ahead of "a", and "emp" is a different name
  // from "Emp".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Dept", "Emp", "a"}));
  EXPECT_EQ(database["Emp"].get_sema(), "second");
  EXPECT_TRUE(database.contains("Dept"));
  EXPECT_FALSE(database.contains("emp"));
  EXPECT_THROW(database["emp"], std::out_of_range);
  const db& seen = database;
  EXPECT_EQ(seen["Emp"].get_sema(), "second");
  EXPECT_THROW(seen["emp"], std::out_of_range);
  EXPECT_EQ(database.all().size(), 4u);
}

// Rows of one column held as texts.
class Texts : public join_engine::Operand {
 public:
  Texts(std::string key, std::vector<std::string> rows) : Operand({std::move(key)}), rows_(std::move(rows)) {
    // Reads the member, because the parameter of nearly the same name has already been moved from.
    for (const std::string& row : rows_) cells_.emplace_back(row);
  }
  std::size_t size() const override { return rows_.size(); }
  // The cells already exist, so the caller's scratch space goes unused. The index is not checked
  // and must be below size().
  const Cell* row(std::size_t i, Cell*) const override { return &cells_[i]; }

 private:
  std::vector<std::string> rows_;
  std::vector<Cell> cells_;
};

// The engine's walk through a chain: a chain of one operand gives each row
// fed as a result row of its own; of two, each pair that agrees.
TEST(Chain, GivesEveryResultRowOfTheRowsFed) {
  const Texts a("k", {"1", "2", "1"});
  const Texts b("k", {"1", "3", "1"});
  for (const std::size_t operands : {1, 2}) {
    std::vector<const join_engine::Operand*> list{&a};
    if (operands == 2) list.push_back(&b);
    const join_engine::Chain chain(list);
    join_engine::Chain::Cursor cursor(chain);
    std::vector<std::string> seen;
    Cell scratch[1];
    for (std::size_t i = 0; i < a.size(); ++i) {
      cursor.feed(i, a.row(i, scratch), [&](const Cell* const* rows, const std::size_t* ids) {
        std::string row = std::to_string(ids[0]) + ":" + std::string(rows[0][0].text());
        // The second id is read only when there are two operands, as a chain of one has no second
        // row to name.
        if (operands == 2) row += "/" + std::to_string(ids[1]);
        seen.push_back(row);
      });
    }
    // Results follow the order of feeding, then the row order of b. Row 0 of a holds "1" and meets
    // rows 0 and 2 of b, row 1 holds "2" and meets none, and row 2 repeats the matches of row 0.
    const std::vector<std::string> expected = operands == 1 ? std::vector<std::string>{"0:1", "1:2", "2:1"}
                                                            : std::vector<std::string>{"0:1/0", "0:1/2", "2:1/0", "2:1/2"};
    EXPECT_EQ(seen, expected);
  }
}

// A count of result rows is exact up to 2^128 - 1 and says "more" past it,
// multiplied right up to the largest product that fits.
TEST(RowCount, MultipliesExactlyUpToTheLargestValue) {
  using Value = join_engine::RowCount::Value;
  const Value largest = ~Value{0};
  struct Case {
    Value value;
    std::uint64_t n;
    bool more;
  };
  // The limits come in pairs, the last value that fits and the next one. 2^128 - 1 divides by 3
  // without remainder, so a third of it times 3 is the largest value itself, and one more passes
  // it. It is odd, so its half rounds down and doubles to one less than the largest.
  const Case cases[] = {
      {largest / 3, 3, false},      // 2^128 - 1 exactly
      {largest / 3 + 1, 3, true},
      {largest / 2, 2, false},      // 2^128 - 2
      {largest / 2 + 1, 2, true},
      {largest, 1, false},
      {largest, 0, false},
      {0, std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const Case& c : cases) {
    const join_engine::RowCount product = join_engine::RowCount{c.value, false}.times(c.n);
    EXPECT_EQ(product.more, c.more) << join_engine::RowCount{c.value, false}.digits() << " * " << c.n;
    // Past the limit the value stays at the largest instead of wrapping round. The plain product
    // is compared only where it fits.
    EXPECT_TRUE(product.value == (c.more ? largest : c.value * c.n)) << c.n;
  }
}

}  // namespace
