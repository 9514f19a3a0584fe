// The rows of a formula's first table as the run splits them, for tests
// that feed them to the join engine themselves.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "model/join_engine.h"
#include "textio/row_cells.h"
#include "textio/row_walker.h"
#include "textio/scanner.h"

// Calls f(cells) for each row of `first` in `input`, with one cell per key
// of the table (Cell{} where the row lacks it).
template <class F>
void for_each_first_row(std::string_view input, const Block& first, F&& f) {
  const std::size_t n = first.schema.declared_keys.size();
  std::vector<std::string_view> values(n);
  std::vector<Cell> cells(first.schema.slots.size());
  for_each_row(first.classify, input, first.rows_begin, first.rows_end, n, values.data(),
               [&](const std::string_view* parts, std::size_t count, std::size_t, std::size_t) {
    cells_of_values(first.schema, parts, std::min(count, n), cells.data());
    f(cells.data());
  });
}
