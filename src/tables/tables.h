// The table classes: the in-memory database of cells (Variant), rows
// (Rekord), tables (Tabla) and the database itself (db), a library of its
// own on top of the join engine and the format. All four are plain value
// types: copying one copies everything it owns, and nothing is shared
// between values. The evaluation of a whole input (eval/) does not use
// them: it streams the input through the engine.
//
// Column keys (model/key.h) and table names are byte strings, ordered by
// unsigned byte value with a prefix sorting first (std::string's own
// ordering); no locale, case folding or trimming takes part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/cell_text.h"
#include "model/key.h"

// One cell: the value exactly as it stood in the row line, its integer
// reading and the type tag of its column. Comparison and output use the text
// alone; the integer reading is kept for callers that want it.
class Variant {
 public:
  Variant() = default;
  // Stores `text` and `type` and computes the integer reading of `text`.
  Variant(std::string_view text, field_t type);

  // A copy of the text.
  std::string ToString() const { return std::string(text.view()); }
  // The text, in place.
  std::string_view str() const { return text.view(); }
  // The integer reading of the text (see read_int).
  std::int32_t get_number() const { return number; }
  // The type tag of the cell's column.
  field_t get_type() const { return type; }

  // atoi's reading of `s`: leading white space skipped, an optional sign,
  // decimal digits up to the first non-digit, 0 when there are none. A value
  // outside the 32-bit range saturates at the nearest limit.
  static std::int32_t read_int(std::string_view s);

 private:
  CellText text;
  std::int32_t number = 0;
  field_t type = field_text;
};

// One row: at most one cell per column key, kept in ascending key order.
// A row may lack cells for some of its table's columns.
class Rekord {
 public:
  // A cell under its column key.
  using Entry = std::pair<Key, Variant>;

  // Sets the cell for `key`, replacing a cell already stored under it.
  void insert(const std::string& key, Variant value);
  void insert(Key key, Variant value);
  // A copy of the cell under `key`; throws std::out_of_range when absent.
  Variant operator[](const std::string& key) const;
  // A copy of all cells as a key-to-cell map.
  std::map<std::string, Variant> get_rekord() const;

  // The cell under `key`, in place, or nullptr when the row has none.
  const Variant* find(std::string_view key) const;
  // All cells in ascending key order, in place.
  const std::vector<Entry>& cells() const { return rekord; }
  // Number of cells.
  std::size_t cell_count() const { return rekord.size(); }
  // Reserves room for `n` cells.
  void reserve(std::size_t n) { rekord.reserve(n); }
  // Appends a cell whose key sorts after every key already held; a fast
  // path for builders that produce cells in key order.
  void append_sorted(Key key, Variant value) { rekord.emplace_back(key, std::move(value)); }

 private:
  std::vector<Entry> rekord;
};

// One table: its rows in insertion order, its name, its header line and its
// column keys (declaration order for a table read from a file, ascending for
// a join result).
class Tabla {
 public:
  // Number of rows.
  std::int64_t size() const { return static_cast<std::int64_t>(tabla.size()); }
  // The row at `i`, 0 <= i < size(), in place.
  Rekord& get(std::int64_t i) { return tabla[static_cast<std::size_t>(i)]; }
  const Rekord& get(std::int64_t i) const { return tabla[static_cast<std::size_t>(i)]; }
  // Appends `row` after the last row.
  void insert(Rekord row) { tabla.push_back(std::move(row)); }

  std::string get_name() const { return name; }
  void set_name(std::string text) { name = std::move(text); }
  std::string get_sema() const { return sema; }
  void set_sema(std::string text) { sema = std::move(text); }
  // A copy of the column key list.
  std::vector<std::string> field_names() const { return fields; }
  void set_field_names(std::vector<std::string> list) { fields = std::move(list); }
  // A copy of all rows.
  std::vector<Rekord> get_tabla() const { return tabla; }

  // The header, column keys and rows, in place.
  const std::string& sema_ref() const { return sema; }
  const std::vector<std::string>& keys() const { return fields; }
  const std::vector<Rekord>& rows() const { return tabla; }
  // Reserves room for `n` rows.
  void reserve(std::size_t n) { tabla.reserve(n); }

  // The natural join of this table (left) with `other` (right): a table
  // named "result" with every column of both once, in ascending order, and
  // one row per pair of rows that agree on every common column, ordered by
  // left row, then right row. With no common column, the Cartesian product.
  // Neither operand changes.
  Tabla join(const Tabla& other) const;

 private:
  std::vector<Rekord> tabla;
  std::string name;
  std::string sema;
  std::vector<std::string> fields;
};

// The database: tables by name, in ascending name order.
class db {
 public:
  // Stores `table` under `name`, replacing any table stored under it.
  void insert(std::string name, Tabla table);
  // The table under `name`, in place; throws std::out_of_range when absent.
  Tabla& operator[](const std::string& name);
  const Tabla& operator[](const std::string& name) const;
  // A copy of all tables by name.
  std::map<std::string, Tabla> get_db() const { return tables; }

  // Whether a table is stored under `name`.
  bool contains(const std::string& name) const { return tables.count(name) != 0; }
  // All tables by name, in place.
  const std::map<std::string, Tabla>& all() const { return tables; }

 private:
  std::map<std::string, Tabla> tables;
};
