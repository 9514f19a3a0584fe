#include "eval/evaluate.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/join_engine.h"
#include "textio/writer.h"

using join_engine::CellView;

namespace {

std::vector<std::string> slot_keys(const Schema& schema) {
  std::vector<std::string> keys;
  keys.reserve(schema.slots.size());
  for (const Slot& slot : schema.slots) keys.push_back(slot.key.str());
  return keys;
}

// A table of the input as a join operand, read from its row lines in place.
// A held table keeps its rows as parsed cells when they are few enough,
// else as the offsets of their lines, split again when a row is asked for.
// A table that is not held has its columns only (and no rows to index).
class BlockOperand : public join_engine::Operand {
 public:
  BlockOperand(std::string_view text, const Block& block, bool held)
      : Operand(slot_keys(block.schema)), text_(text), block_(block), values_(block.schema.keys.size()) {
    if (!held) return;
    size_ = static_cast<std::size_t>(block.row_count);
    const std::size_t k = keys().size();
    // Parsed cells take 16 bytes each; up to 64 MB of them are kept.
    parsed_ = size_ * k <= (std::size_t{4} << 20);
    if (parsed_) {
      cells_.resize(size_ * k);
    } else {
      lines_.reserve(size_);
    }
    std::size_t i = 0;
    for_each_row(text, block.rows_begin, block.rows_end, values_.size(), values_.data(),
                 [&](const std::string_view* values, std::size_t n, std::size_t start, std::size_t) {
      if (parsed_) {
        cells_of_values(block_.schema, values, n, &cells_[i * k]);
      } else {
        lines_.push_back(start);
      }
      ++i;
    });
  }

  std::size_t size() const override { return size_; }

  void prefetch(std::size_t i, int stage) const override {
    if (parsed_) {
      const CellView* row = &cells_[i * keys().size()];
      if (stage == 0) {
        join_engine::prefetch(row);
      } else if (row->data() != nullptr) {
        join_engine::prefetch(row->data());
      }
    } else if (stage == 0) {
      join_engine::prefetch(&lines_[i]);
    } else {
      join_engine::prefetch(text_.data() + lines_[i]);
    }
  }

  const CellView* row(std::size_t i, CellView* scratch) const override {
    if (parsed_) return &cells_[i * keys().size()];
    const std::size_t start = lines_[i];
    const void* hit = std::memchr(text_.data() + start, '\n', block_.rows_end - start);
    std::size_t stop = hit == nullptr ? block_.rows_end : static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
    if (hit != nullptr && stop > start && text_[stop - 1] == '\r') --stop;
    row_cells(block_.schema, text_.substr(start, stop - start), values_.data(), scratch);
    return scratch;
  }

 private:
  std::string_view text_;
  const Block& block_;
  std::size_t size_ = 0;
  bool parsed_ = false;
  std::vector<CellView> cells_;     // parsed: keys().size() per row
  std::vector<std::size_t> lines_;  // else: where each row line starts
  mutable std::vector<std::string_view> values_;
};

// Gives back the bytes of a pass over a table as it goes, unless the table
// is held for the join.
class Release {
 public:
  Release(InputBytes& input, bool enabled, std::size_t from) : input_(input), enabled_(enabled), done_(from) {}
  void upto(std::size_t offset) {
    if (enabled_ && offset > done_) {
      input_.release(done_, offset);
      done_ = offset;
    }
  }

 private:
  InputBytes& input_;
  bool enabled_;
  std::size_t done_;
};

void report(Progress* progress, const char* phase, std::size_t done, std::size_t total) {
  if (progress != nullptr && total != 0) progress->at(phase, static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

void check_formula(const InputLayout& layout) {
  const std::vector<std::string>& names = layout.names;
  if (names.size() < 2) {
    const std::size_t n = names.size();
    throw InputError(1, "the formula " + quote_text(layout.formula) + " names " + std::to_string(n) +
                            (n == 1 ? " table" : " tables") + "; a join needs at least two");
  }
  for (const std::string& name : names) {
    if (layout.database.find(name) == nullptr) {
      throw InputError(1, "the formula names table " + quote_text(name) + ", which the input does not define");
    }
  }
}

void evaluate(const InputLayout& layout, InputBytes& input, std::ostream& out, Progress* progress) {
  const std::string_view text = input.bytes();
  const Database& database = layout.database;
  const std::vector<std::string>& names = layout.names;
  std::vector<const Block*> blocks;
  bool any_empty = false;
  for (const std::string& name : names) {
    blocks.push_back(database.find(name));
    any_empty = any_empty || blocks.back()->row_count == 0;
  }

  // The operands: the first table streamed, the others held (once each,
  // however often the formula names them). An empty table empties the
  // result, however large the steps before it: then nothing is held.
  if (progress != nullptr && !any_empty) progress->at("indexing", -1);
  std::map<const Block*, std::unique_ptr<BlockOperand>> held;
  std::vector<std::unique_ptr<BlockOperand>> columns_only;
  std::vector<const join_engine::Operand*> operands;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i == 0 || any_empty) {
      columns_only.push_back(std::make_unique<BlockOperand>(text, *blocks[i], false));
      operands.push_back(columns_only.back().get());
      continue;
    }
    std::unique_ptr<BlockOperand>& op = held[blocks[i]];
    if (!op) op = std::make_unique<BlockOperand>(text, *blocks[i], true);
    operands.push_back(op.get());
  }
  join_engine::Chain chain(operands);

  OutputBuffer buffer(out);
  buffer.put(layout.formula);
  buffer.put("\n\n");

  std::size_t dump_bytes = 0;
  for (const auto& entry : database.tables) {
    const Block& block = database.blocks[entry.second];
    dump_bytes += block.rows_end - block.rows_begin;
  }
  std::size_t dumped = 0;
  for (const auto& entry : database.tables) {
    const Block& block = database.blocks[entry.second];
    const bool keep = held.count(&block) != 0 || (&block == blocks[0] && !any_empty);
    Release release(input, !keep, block.rows_begin);
    write_block(buffer, text, block, [&](std::size_t offset) {
      release.upto(offset);
      report(progress, "writing tables", dumped + offset - block.rows_begin, dump_bytes);
    });
    dumped += block.rows_end - block.rows_begin;
    buffer.put('\n');
  }

  buffer.put(chain.header());
  buffer.put('\n');
  if (any_empty) return;
  const Block& first = *blocks[0];
  // Rows go through the chain in batches, so that the first index is
  // probed for several rows at once.
  constexpr std::size_t batch = join_engine::Chain::batch;
  const std::size_t k = first.schema.slots.size();
  std::vector<std::string_view> values(first.schema.keys.size());
  std::vector<CellView> cells(batch * k);
  const CellView* rows[batch];
  for (std::size_t t = 0; t < batch; ++t) rows[t] = &cells[t * k];
  std::size_t pending = 0;
  Release release(input, held.count(&first) == 0, first.rows_begin);
  constexpr std::size_t every = std::size_t{8} << 20;
  std::size_t next = first.rows_begin + every;
  std::size_t id = 0;
  const std::vector<join_engine::Source>& plan = chain.plan();
  const auto write_row = [&](const CellView* const* parts, const std::size_t*) { write_result_row(buffer, parts, plan); };
  for_each_row(text, first.rows_begin, first.rows_end, values.size(), values.data(),
               [&](const std::string_view* parts, std::size_t n, std::size_t start, std::size_t) {
    cells_of_values(first.schema, parts, n, &cells[pending * k]);
    if (++pending == batch) {
      chain.feed_batch(id, rows, pending, write_row);
      id += pending;
      pending = 0;
    }
    if (start >= next) {
      release.upto(start);
      report(progress, "joining", start - first.rows_begin, first.rows_end - first.rows_begin);
      next = start + every;
    }
  });
  chain.feed_batch(id, rows, pending, write_row);
}
