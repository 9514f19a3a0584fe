// A Tabla seen by the join engine: its rows as cells under its distinct
// column keys, and a way to feed a table's rows through a chain. Tabla::join
// and write_join are built on it.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "model/join_engine.h"
#include "tables/tables.h"

namespace join_engine {

// A Tabla as an operand. Its column keys are the table's column list (each
// once); cells under other keys are not part of any column and are left
// out. Holds pointers into the table, which must outlive it unchanged.
class TablaOperand : public Operand {
 public:
  // With `store` false, holds the columns only (size() is 0): for a left
  // operand, whose rows are fed to a chain with fill().
  explicit TablaOperand(const Tabla& table, bool store = true);
  // The cells of `row` under keys() into cells[0..k) and, when `variants`
  // is not null, the cells themselves into variants[0..k).
  void fill(const Rekord& row, Cell* cells, const Variant** variants) const;
  std::size_t size() const override { return size_; }
  const Cell* row(std::size_t i, Cell*) const override { return cells_.data() + i * keys().size(); }
  void prefetch(std::size_t i, int stage) const override {
    if (stage == 0 && !keys().empty()) join_engine::prefetch(cells_.data() + i * keys().size());
  }
  // The cell of row i under key s, or nullptr when the row lacks it.
  const Variant* cell(std::size_t i, std::size_t s) const { return variants_[i * keys().size() + s]; }

 private:
  std::vector<Key> wanted_;  // keys() as keys
  std::size_t size_;
  std::vector<Cell> cells_;
  std::vector<const Variant*> variants_;
};

// Feeds every row of `left` (whose columns `columns` holds) through
// `cursor` in batches: calls sink(rows, left_cells, ids) for each result
// row, where left_cells are the left row's cells under columns.keys().
void feed_table(const Tabla& left, const TablaOperand& columns, Chain::Cursor& cursor,
                const std::function<void(const Cell* const*, const Variant* const*, const std::size_t*)>& sink);

}  // namespace join_engine
