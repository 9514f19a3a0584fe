// A table of the input as an operand of the join engine, read from its
// row lines in place. Shared by the evaluation and the check.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eval/plan.h"
#include "model/join_engine.h"
#include "platform/large_memory.h"
#include "textio/layout.h"

// A held table keeps its rows as parsed cells when they are at most
// `parsed_cells`, else as the offsets of their lines, split again when a
// row is asked for.
// A table that is not held has its columns only (and no rows to index).
// Holds views into `text` and a reference to `block`, which must outlive it.
class BlockOperand : public join_engine::Operand {
 public:
  BlockOperand(std::string_view text, const Block& block, bool held, std::size_t parsed_cells = EvaluationOptions{}.parsed_cells);

  std::size_t size() const override { return size_; }
  // The row's cells, then room for its values.
  std::size_t scratch_size() const override { return keys().size() + block_.schema.declared_keys.size(); }
  void prefetch(std::size_t i, int stage) const override;
  const Cell* row(std::size_t i, Cell* scratch) const override;

 private:
  std::string_view text_;
  const Block& block_;
  std::size_t size_ = 0;
  bool parsed_ = false;
  platform::LargeVector<Cell> cells_;        // parsed: keys().size() per row
  platform::LargeVector<std::size_t> lines_;  // else: where each row line starts, and the rows' end
};

// The operands of a formula's chain over `blocks` (the tables it names, in
// order): the first table streamed (its columns only), the others held,
// once each however often the formula names them. When a named table has
// no rows (`any_empty`) neither has the result, and nothing is held.
struct ChainOperands {
  ChainOperands(std::string_view text, const std::vector<const Block*>& blocks,
                std::size_t parsed_cells = EvaluationOptions{}.parsed_cells);
  bool any_empty = false;
  std::vector<const join_engine::Operand*> list;  // in formula order
  // Whether `block` is held (and so read again while the first streams).
  bool holds(const Block* block) const;

 private:
  std::vector<std::unique_ptr<BlockOperand>> owned_;
  std::vector<const Block*> held_;
};
