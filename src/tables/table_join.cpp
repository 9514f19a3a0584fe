// The natural join of two Tablas, through the join engine.
#include <algorithm>
#include <string>
#include <vector>

#include "tables/table_operand.h"

namespace join_engine {

namespace {

// std::unique drops only neighbouring duplicates, so the sort has to come first: {b, a, b} becomes
// {a, b, b}, then {a, b}.
std::vector<std::string> distinct_sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

// Without store, size_ is 0 and both arrays stay empty, but wanted_ is still filled because fill()
// needs it.
TablaOperand::TablaOperand(const Tabla& table, bool store)
    : Operand(distinct_sorted(table.keys())), size_(store ? table.rows().size() : 0) {
  for (const std::string& key : keys()) wanted_.emplace_back(key);
  const std::size_t k = keys().size();
  cells_.resize(size_ * k);
  variants_.resize(size_ * k, nullptr);
  for (std::size_t i = 0; i < size_; ++i) fill(table.rows()[i], &cells_[i * k], &variants_[i * k]);
}

void TablaOperand::fill(const Rekord& row, Cell* cells, const Variant** variants) const {
  // Both lists are ascending: one merged walk finds every cell.
  const auto& have = row.cells();
  std::size_t c = 0;
  // c is not reset between keys. With wanted {a, c, d} and cells {a, b, d}, a matches at 0, c
  // skips to d and gets a null variant, then d matches at 2.
  for (std::size_t s = 0; s < wanted_.size(); ++s) {
    while (c < have.size() && have[c].first < wanted_[s]) ++c;
    const bool found = c < have.size() && have[c].first == wanted_[s];
    cells[s] = found ? Cell(have[c].second.str()) : Cell();
    if (variants != nullptr) variants[s] = found ? &have[c].second : nullptr;
  }
}

void feed_table(const Tabla& left, const TablaOperand& columns, Chain::Cursor& cursor,
                const std::function<void(const Cell* const*, const Variant* const*, const std::size_t*)>& sink) {
  const std::size_t k = columns.keys().size();
  const std::size_t batch = Chain::batch_for(k);
  std::vector<Cell> cells(batch * k);
  std::vector<const Variant*> variants(batch * k);
  const Cell* rows[Chain::batch];
  // The row pointers are set once, as each batch refills the same buffer. batch must not exceed
  // Chain::batch, the length of rows.
  for (std::size_t t = 0; t < batch; ++t) rows[t] = cells.data() + t * k;
  const std::size_t n = left.rows().size();
  for (std::size_t first = 0; first < n; first += batch) {
    const std::size_t count = std::min(batch, n - first);
    for (std::size_t t = 0; t < count; ++t) columns.fill(left.rows()[first + t], &cells[t * k], &variants[t * k]);
    // ids[0] is the left row's number in the whole table, while variants holds just this batch.
    // With first 64, k 3 and ids[0] 66, the row's variants start at 6. They are overwritten by the
    // next batch, so sink must use them during the call.
    cursor.feed_batch(first, rows, count, [&](const Cell* const* cells, const std::size_t* ids) {
      sink(cells, &variants[(ids[0] - first) * k], ids);
    });
  }
}

}  // namespace join_engine

Tabla Tabla::join(const Tabla& other) const {
  // The left table's rows are streamed by feed_table, so only the right one is stored.
  const join_engine::TablaOperand left(*this, false);
  const join_engine::TablaOperand right(other);
  const join_engine::Chain chain({&left, &right});

  Tabla result;
  result.set_name("result");
  result.set_sema(chain.header());
  // With no common column every pair of rows matches: 3 rows by 4 give 12.
  if (chain.common(1).empty()) result.reserve(tabla.size() * other.tabla.size());
  std::vector<Key> keys;
  for (const std::string& column : chain.columns()) keys.emplace_back(column);
  const std::vector<join_engine::Source>& plan = chain.plan();
  join_engine::Chain::Cursor cursor(chain);
  join_engine::feed_table(*this, left, cursor,
                          [&](const Cell* const*, const Variant* const* mine, const std::size_t* ids) {
    Rekord row;
    row.reserve(plan.size());
    for (std::size_t c = 0; c < plan.size(); ++c) {
      const Variant* cell = plan[c].table == 0 ? mine[plan[c].slot] : right.cell(ids[1], plan[c].slot);
      // A cell its source row lacks is left out of the result row rather than stored as an empty
      // value.
      if (cell != nullptr) row.append_sorted(keys[c], *cell);
    }
    result.insert(std::move(row));
  });
  result.set_field_names(chain.columns());
  return result;
}
