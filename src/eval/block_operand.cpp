/*
 * Turns a table's text lines into rows the join engine can index. The constructor makes one pass
 * over a held block and keeps either cells or line offsets; prefetch() and row() then branch on
 * that same choice. ChainOperands builds one operand per table of a chain and hands out a repeated
 * held table's operand again.
 */
#include "eval/block_operand.h"

#include <algorithm>

#include "platform/input_bytes.h"
#include "textio/grammar.h"
#include "textio/row_cells.h"
#include "textio/row_walker.h"


namespace {

std::vector<std::string> slot_keys(const Schema& schema) {
  std::vector<std::string> keys;
  keys.reserve(schema.slots.size());
  for (const Slot& slot : schema.slots) keys.push_back(slot.key.str());
  return keys;
}

}  // namespace

BlockOperand::BlockOperand(std::string_view text, const Block& block, bool held, std::size_t parsed_cells)
    : Operand(slot_keys(block.schema)), text_(text), block_(block) {
  if (!held) return;
  size_ = static_cast<std::size_t>(block.row_count);
  const std::size_t k = keys().size();
  // The limit counts cells, not rows: 300 rows of 3 keys need 900, so a limit of 900 still parses
  // them and 899 keeps offsets.
  parsed_ = size_ * k <= parsed_cells;
  if (parsed_) {
    cells_.resize(size_ * k);
  } else {
    lines_.reserve(size_ + 1);
  }
  std::size_t i = 0;
  // Sized by declared columns, not by slots: a column declared twice has one slot but still two
  // values on the line.
  std::vector<std::string_view> room(block.schema.declared_keys.size());
  for_each_row(block.classify, text, block.rows_begin, block.rows_end, room.size(), room.data(),
               [&](const std::string_view* values, std::size_t n, std::size_t start, std::size_t) {
    // More rows than the scan counted: the bytes have changed under it.
    if (i == size_) platform::input_changed();
    if (parsed_) {
      cells_of_values(block_.schema, values, n, &cells_[i * k]);
    } else {
      lines_.push_back(start);
    }
    ++i;
  });
  if (i != size_) platform::input_changed();
  // The end offset closes the last row, so row() can read lines_[i + 1] for every i below size_.
  if (!parsed_) lines_.push_back(block.rows_end);
}

void BlockOperand::prefetch(std::size_t i, int stage) const {
  if (parsed_) {
    const Cell* row = &cells_[i * keys().size()];
    if (stage == 0) {
      join_engine::prefetch(row);
    } else if (row->present()) {
      // Reads the cell itself, so stage 0 should have fetched it first.
      join_engine::prefetch(row->text().data());
    }
  } else if (stage == 0) {
    join_engine::prefetch(&lines_[i]);
  } else {
    join_engine::prefetch(text_.data() + lines_[i]);
  }
}

const Cell* BlockOperand::row(std::size_t i, Cell* scratch) const {
  if (parsed_) return &cells_[i * keys().size()];
  // Rows are consecutive lines: a row's line ends where the next begins.
  const std::size_t start = lines_[i];
  std::size_t stop = lines_[i + 1];
  if (stop > start && text_[stop - 1] == '\n') stop = line_stop(text_.data(), start, stop - 1);
  row_cells(block_.schema, text_.substr(start, stop - start), scratch + keys().size(), scratch);
  // The cells live in the caller's scratch, so the next row split into it overwrites them.
  return scratch;
}

ChainOperands::ChainOperands(std::string_view text, const std::vector<const Block*>& blocks,
                             std::size_t parsed_cells) {
  for (const Block* block : blocks) any_empty = any_empty || block->row_count == 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const bool held = i > 0 && !any_empty;
    const auto seen = std::find(held_.begin(), held_.end(), blocks[i]);
    if (held && seen != held_.end()) {
      list.push_back(owned_[static_cast<std::size_t>(seen - held_.begin())].get());
      continue;
    }
    owned_.push_back(std::make_unique<BlockOperand>(text, *blocks[i], held, parsed_cells));
    // The null keeps held_ in step with owned_. For A, B, A the streamed A is not found, so the
    // third table gets its own held operand.
    held_.push_back(held ? blocks[i] : nullptr);
    list.push_back(owned_.back().get());
  }
}

bool ChainOperands::holds(const Block* block) const {
  return std::find(held_.begin(), held_.end(), block) != held_.end();
}
