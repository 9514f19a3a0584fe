/*
 * Turns a split schema line into a Schema: the columns as declared, plus the distinct ones sorted
 * by key with the positions that feed them. A fault the grammar returned as a value becomes an
 * exception here.
 */
#include "textio/layout.h"

#include <algorithm>

#include "textio/grammar.h"
#include "textio/input_error.h"

Schema parse_schema(std::string_view line, std::int64_t line_no) {
  const SchemaLine parts = split_schema_line(line);
  if (parts.fault != LineFault::none) throw InputError(line_no, parts.message);
  Schema schema;
  schema.name = std::string(parts.name);
  const std::size_t n = parts.declarations.size();
  schema.declared_keys.reserve(n);
  schema.types.reserve(n);
  for (const Declaration& declaration : parts.declarations) {
    schema.declared_keys.emplace_back(declaration.key);
    schema.types.push_back(declaration.type);
  }
  // Columns in key order; a key declared twice keeps all its positions,
  // latest first.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return schema.declared_keys[a] < schema.declared_keys[b]; });
  // The stable sort keeps equal keys in line order, so each slot collects ascending positions,
  // reversed below. Keys 'b int', 'a int', 'b int' give the order 1, 0, 2 and end as slots 'a int'
  // {1} and 'b int' {2, 0}.
  for (const std::size_t i : order) {
    if (schema.slots.empty() || schema.slots.back().key.str() != schema.declared_keys[i]) {
      schema.slots.push_back(Slot{Key(schema.declared_keys[i]), {}});
    }
    schema.slots.back().positions.push_back(i);
  }
  for (Slot& slot : schema.slots) std::reverse(slot.positions.begin(), slot.positions.end());
  // Equal counts mean no key repeats, so each slot has exactly one position.
  if (schema.slots.size() == n) {
    bool ascending = true;
    for (std::size_t s = 0; s < n; ++s) {
      schema.single_positions.push_back(schema.slots[s].positions[0]);
      ascending = ascending && schema.slots[s].positions[0] == s;
    }
    schema.in_key_order = ascending;
  }
  return schema;
}
