#include "eval/plan.h"

#include <cstdint>


namespace {

bool wants_ordered_passes(const std::vector<const Block*>& blocks, std::size_t big_cells, std::size_t parsed_cells) {
  if (blocks.size() != 2 || blocks[0] == blocks[1]) return false;
  for (const Block* block : blocks) {
    if (block->row_count == 0) return false;
  }
  // The product is taken in 64 bits so that it cannot wrap where size_t has 32.
  const auto cells = [](const Block* b) {
    return static_cast<std::uint64_t>(b->row_count) * b->schema.slots.size();
  };
  return cells(blocks[1]) > big_cells && cells(blocks[0]) <= parsed_cells &&
         static_cast<std::uint64_t>(blocks[1]->row_count) < UINT32_MAX &&
         static_cast<std::uint64_t>(blocks[0]->row_count) < UINT32_MAX;
}

}  // namespace

Plan plan_for(const InputLayout& layout, const EvaluationOptions& options) {
  Plan plan;
  plan.named.reserve(layout.names.size());
  for (const std::string& name : layout.names) plan.named.push_back(layout.table_blocks.find(name));
  plan.passes = wants_ordered_passes(plan.named, options.big_table_cells, options.parsed_cells);
  plan.order = plan.passes ? std::vector<const Block*>{plan.named[1], plan.named[0]} : plan.named;
  plan.one_pass = options.one_pass;
  for (const Block* block : plan.named) plan.one_pass = plan.one_pass && block->row_count != 0;
  // The block of the table whose rows the result is read from and those
  // dumped after it, in name order.
  const Block* read = plan.order[0];  // the one table not held
  bool after = false;
  for (const auto& [name, index] : layout.table_blocks.tables) {
    const Block& block = layout.table_blocks.blocks[index];
    after = after || &block == read;
    // A row of a table without columns prints as a line end alone.
    const Schema& schema = block.schema;
    const bool as_lines = !schema.declared_keys.empty() && schema.slots.size() == schema.declared_keys.size();
    if (after && !as_lines) plan.one_pass = false;
  }
  // The passes' parts each put their dump where their lines would put it,
  // which the carriage returns a dump drops would move.
  if (plan.passes && read->rows_printed_bytes < read->rows_end - read->rows_begin) plan.one_pass = false;
  return plan;
}
