// The cell mapping: which value of a row line each of its table's distinct
// columns (slots) takes, and the row's cells by slot. A key declared twice
// takes the value of its latest declaration the line reaches; a line too
// short to reach any leaves the cell missing.
#pragma once

#include <cstddef>
#include <string_view>

#include "model/cell.h"
#include "textio/grammar.h"
#include "textio/layout.h"

// The position of the value that slot `s` of `schema` takes from a row line
// of `n` values: its latest declaration the line reaches, or `no_value`
// when the line is too short to reach any.
constexpr std::size_t no_value = static_cast<std::size_t>(-1);
inline std::size_t value_position(const Schema& schema, std::size_t s, std::size_t n) {
  if (!schema.single_positions.empty()) {
    const std::size_t pos = schema.single_positions[s];
    return pos < n ? pos : no_value;
  }
  for (const std::size_t pos : schema.slots[s].positions) {
    if (pos < n) return pos;
  }
  return no_value;
}

// The cells of a row under each of the schema's slots, into cells[0..slots),
// from the row's values[0..n) (std::string_view or Cell, split from a line).
template <class Value>
void cells_of_repeated_values(const Schema& schema, const Value* values, std::size_t n, Cell* cells) {
  for (std::size_t s = 0; s < schema.slots.size(); ++s) {
    const std::size_t pos = value_position(schema, s, n);
    cells[s] = pos == no_value ? Cell() : cell_of(values[pos]);
  }
}
// value_position's rule where every key is declared once, hoisted: the cell
// of slot `s` from the schema's single_positions.
template <class Value>
inline Cell single_cell(const std::size_t* positions, const Value* values, std::size_t n, std::size_t s) {
  return positions[s] < n ? cell_of(values[positions[s]]) : Cell();
}
template <class Value>
inline void cells_of_values(const Schema& schema, const Value* values, std::size_t n, Cell* cells) {
  if (schema.single_positions.empty()) {
    cells_of_repeated_values(schema, values, n, cells);  // a key declared twice
    return;
  }
  const std::size_t slots = schema.single_positions.size();
  const std::size_t* const positions = schema.single_positions.data();
  for (std::size_t s = 0; s < slots; ++s) cells[s] = single_cell(positions, values, n, s);
}

// The same from a row line. `values` needs room for the schema's column count.
inline void row_cells(const Schema& schema, std::string_view line, Cell* values, Cell* cells) {
  cells_of_values(schema, values, split_values(line, schema.declared_keys.size(), values), cells);
}
