// What an evaluation of an input does, decided once from its layout: which
// tables the formula names, the order the join chain takes them in, and
// whether the result streams from the first table in chunks or is written
// by ordered passes over the second. The run (evaluate.h) and the check
// (check.h) both ask plan_for() and so count and write the same steps.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/input_bytes.h"
#include "textio/layout.h"

// How the evaluation divides its work; the output does not depend on it.
struct EvaluationOptions {
  int threads = 0;  // 1 or 2; 0: two when the input is large and there are two cores
  std::size_t chunk_bytes = std::size_t{512} << 10;  // input read per chunk of work
  std::size_t buffer_bytes = std::size_t{4} << 20;   // output a chunk holds before its turn
  // A formula of two tables whose second has more cells than this (and
  // whose first is small) is written by passes over the second
  // (eval/ordered_passes.h), each holding at most `pass_bytes` of result.
  std::size_t big_table_cells = std::size_t{4} << 20;
  std::size_t pass_bytes = std::size_t{160} << 20;
  std::size_t pass_window = platform::LineWindows::default_window;  // the large table read at a time by each pass
  // Where one pass writes the result at offsets, the counting pass keeps
  // each row's join value for it (2 or 4 bytes a row) while they take at
  // most this many bytes; past that, the pass finds them again.
  std::size_t kept_values_bytes = std::size_t{64} << 20;
  // Into a file, where those values are all kept, the passes also take the
  // first table's rows in ranges of at least this much result each (a
  // few at most), so that one range's rows go to the disk while the next
  // range's are found.
  std::size_t writeback_range_bytes = std::size_t{64} << 20;
  // Into a file, where those values are all kept and the result takes at
  // most this many passes of pass_bytes, each pass formats its range of
  // the result whole, in one buffer, and writes it in one piece, rather
  // than through a window per row (0: never).
  std::size_t whole_passes = 16;
  bool one_pass = true;  // false: never write a table's dump in the pass that reads it for the result (Plan::one_pass)
  int hash_bits = 64;  // fewer only in tests, so that different texts share hashes (join_engine::hash_mask_of)
  // A held table of more cells (rows times columns) than this keeps the
  // offsets of its lines rather than its cells, 16 bytes each (so 64 MB;
  // eval/block_operand.h); ordered passes hold a first table of at most
  // this many.
  std::size_t parsed_cells = std::size_t{4} << 20;
};

struct Plan {
  std::vector<const Block*> named;  // the formula's tables, in its order
  // The chain's operands: `named`, or for ordered passes the two tables
  // the other way round (the large one first, not held).
  std::vector<const Block*> order;
  bool passes = false;  // whether ordered passes write the result
  // Whether, into an output that can be written at offsets, the dump of
  // the table the result is read from (the first, or for ordered passes
  // the large second) can be written in the pass that reads its rows for
  // the result (for ordered passes the counting pass): no named table is
  // empty, and its block and every block dumped after it print each row in
  // its line's length (no key declared twice), so that where the result
  // starts is known beforehand (a row with values past its columns shows
  // it was not; see evaluate.h).
  bool one_pass = false;
};

// The plan for `layout`, whose formula has passed check_formula. Ordered
// passes are taken for two different tables, neither empty, the second
// with more than options.big_table_cells cells (rows times distinct
// columns) and the first with at most options.parsed_cells, both with
// fewer than 2^32 rows. options.one_pass = false keeps the dump and the
// result apart.
Plan plan_for(const InputLayout& layout, const EvaluationOptions& options);
