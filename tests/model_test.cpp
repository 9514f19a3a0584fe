#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tables/tables.h"

namespace {

TEST(Variant, ReadsIntegersAsAtoiDoes) {
  struct Case {
    const char* text;
    std::int32_t number;
  };
  const Case cases[] = {
      {"12abc", 12},        {"abc", 0},          {" -7", -7},           {"\t\n+42", 42},
      {"", 0},              {"-", 0},            {"- 1", 0},            {"007", 7},
      {"1,5", 1},           {"2147483647", 2147483647},
      {"2147483648", std::numeric_limits<std::int32_t>::max()},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-99999999999999999999", std::numeric_limits<std::int32_t>::min()},
      {"99999999999999999999999", std::numeric_limits<std::int32_t>::max()},
  };
  for (const Case& c : cases) {
    const Variant v(c.text, field_int);
    EXPECT_EQ(v.get_number(), c.number) << "text '" << c.text << "'";
    EXPECT_EQ(v.ToString(), c.text);
    EXPECT_EQ(v.get_type(), field_int);
  }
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

  std::vector<std::string> keys;
  for (const auto& [key, cell] : row.get_rekord()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "city text", "dept int", "\xC3\xA9 text"}));
  EXPECT_EQ(row.cell_count(), 5u);
  EXPECT_EQ(row["dept int"].ToString(), "2");
  EXPECT_EQ(row["dept int"].get_number(), 2);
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

}  // namespace
