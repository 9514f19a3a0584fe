// The result of a formula of two tables whose second is large and first is
// small, written in the first table's order without holding the second.
//
// A result row is (first table's row f, second table's row e), in order of
// f and then of e. Holding an index over the large table and reading its
// rows at random for each f would keep the whole table in memory. Instead
// the large table is streamed through a chain the other way round (large
// first, small held), which gives every result row but in order of e, and
// the rows are put in order of f by passes over the large table:
//
// - The counting pass streams it once: for each row e, the first f it
//   matches (4 bytes a row, the one thing held per row of the large table),
//   and for each f the bytes of its result rows.
// - Into a file that may be written at offsets, one more pass writes
//   every result row: the counts give each f's place in the output, and
//   each f gets a window of the budget that is written at its place when
//   full, so its rows, which come in order, go out in order. (Where the
//   first table has too many rows for windows of a useful size, its rows are
//   taken in ranges, a pass each.)
// - Into a stream, the first table's rows are cut into ranges whose result
//   rows fit the budget, and each range takes one pass over the large
//   table: every result row of the range is formatted straight into its
//   place in one buffer, which is then written. A row f whose result alone
//   exceeds the budget has a pass of its own that writes as it goes.
//
// The shared columns' cells are equal bytes on both sides, so the rows are
// the same bytes a chain in formula order writes. Pages of the large table
// are given back behind every pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "eval/block_operand.h"
#include "eval/evaluate.h"
#include "model/join_engine.h"
#include "platform/input_bytes.h"
#include "textio/scanner.h"

// Whether the result of `blocks` (the formula's tables, none empty) is
// written by ordered passes: two tables, different ones, the second with
// more than `big_cells` cells (rows times columns) and the first with at
// most as many as a held table keeps parsed.
bool wants_ordered_passes(const std::vector<const Block*>& blocks, std::size_t big_cells);

class OrderedPasses {
 public:
  // `large` and `small` are the formula's second and first tables; `chain`
  // is over {large (not held), small (held)}, in that order, and must
  // outlive this. `budget` is the bytes of result a pass may hold.
  OrderedPasses(std::string_view text, const Block& large, const join_engine::Chain& chain, std::size_t small_rows,
                InputBytes& input, std::size_t budget);

  // Writes every result row (not the header) to `out`, or, with `placed`,
  // at its offsets past the end of `out`; tells `progress` (if set) the
  // fraction of the work done.
  void write(std::ostream& out, PlacedOutput* placed, const std::function<void(double)>& progress);

 private:
  static constexpr std::uint32_t no_row = UINT32_MAX;

  // The counting pass.
  void count();
  // One pass over the large table for the first table's rows [a, b): the
  // result rows go into buffer_ at their places (or, with `stream`, to
  // `out` as they come: a single row a whose result exceeds the budget).
  void pass(std::size_t a, std::size_t b, bool stream, std::ostream& out);
  // One pass for the rows [a, b) into `placed`, each row f with a window
  // of at most `window` bytes; `at[f]` is where f's next bytes go.
  void placed_pass(std::size_t a, std::size_t b, std::uint64_t window, std::vector<std::uint64_t>& at,
                   PlacedOutput& placed);
  // Calls f(row f, operands) for every result row of the rows [a, b) of
  // the first table, in order of the large table's rows.
  template <class F>
  void each_result(std::size_t a, std::size_t b, F&& f);
  // Calls f(e, line) for each row line of the large table, giving back the
  // pages behind.
  template <class F>
  void each_line(F&& f);

  std::string_view text_;
  const Block& large_;
  const join_engine::Chain& chain_;
  InputBytes& input_;
  std::size_t budget_;
  std::vector<std::uint32_t> first_match_;      // per row of the large table: the first f it matches
  // The rows f that match one row e match every row e of the same key:
  // they are numbered as keys when first met.
  std::vector<std::uint32_t> key_of_;           // per f: its key's number, or no_row (matched by none)
  std::vector<std::vector<std::uint32_t>> rows_of_key_;  // per key: its rows f, ascending
  std::vector<std::uint64_t> bytes_;            // per f: the bytes of its result rows
  std::vector<char> buffer_;
  std::vector<std::uint64_t> place_;            // per f of a pass: where its next result row goes
};
