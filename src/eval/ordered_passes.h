// The result of a formula of two tables whose second is large and first is
// small, written in the first table's order without holding the second.
//
// A result row is (first table's row f, second table's row e), in order of
// f and then of e. Holding an index over the large table and reading its
// rows at random for each f would keep the whole table in memory. Instead
// the small table is held, its rows grouped by the text of the columns the
// two share (a *join value*, numbered in the order the small table first
// has it), and the large table is read in passes from start to
// end, each row line split where it lies:
//
// - The counting pass finds each row e's join value and, for each value, the bytes
//   of the rows e that have it. From these follow the bytes of each f's
//   result. It also keeps each row's join value (2 bytes a row, or 4 past
//   65,534 values: the one thing ever held per row of the large table), so
//   the rows a pass does not write are passed over unsplit and no value is
//   looked up twice; where one pass follows, only while they fit a budget
//   of their own, past which that pass looks them up again (so the memory
//   held does not grow with the large table). Into a file it may also
//   write the large table's dump (DumpAlong), so that each row is split
//   once for the dump and the count.
// - Into a file that may be written at offsets, where every row's join
//   value is kept and the result takes only a few passes of the budget,
//   the first table's rows are cut into ranges whose result fits the
//   budget: both parts format a range's rows straight into their places
//   in one buffer, which is then handed to the output in one piece a
//   thread (sent past the page cache, a megabyte a write, where the output
//   can). Each range is final once written, so the disk is busy from the
//   first. A row f whose result alone exceeds the budget is a range of its
//   own, written through windows as below. More passes read the large
//   table more often; past a few, a window a row costs less.
// - Otherwise, into such a file, one more pass writes every
//   result row: each f's place in the output is known, and each f gets a
//   window of the budget, written at its place when full; f's rows come in
//   order, so they go out in order. Where the first table has too many
//   rows for windows of a useful size, its rows are taken in ranges, a pass
//   each. A large result is cut into a few ranges even where the windows
//   fit one pass: the writes land all over a range's result, so none of
//   it is final before the range is done, and with one range the whole
//   result would wait for the final sync. With a few, each range's rows
//   go to the disk while the next range's are found. More would cost more
//   than they save: each range reads the large table again.
// - Into a stream, the first table's rows are cut into ranges whose result
//   fits the budget, and each range takes one pass: every result row of the
//   range is formatted straight into its place in one buffer, which is then
//   written. A row f whose result alone exceeds the budget has a pass of
//   its own that writes as it goes.
//
// With two threads, each takes one half of the large table through every
// pass (the first half's rows of an f come before the second's, and each
// half knows where its own go). The shared columns' cells are equal bytes
// on both sides, so the rows are the bytes a chain in formula order writes.
// Every pass reads the large table a window of lines at a time into a
// buffer of its own (platform::LineWindows), so none of it is mapped.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "eval/placed_output.h"
#include "model/join_engine.h"
#include "platform/input_bytes.h"
#include "platform/large_memory.h"
#include "textio/layout.h"

// The window each of the rows with result bytes bytes[0..n) gets in a
// placed pass: the largest, of at least `least` and at most the largest
// row's bytes, for which the rows' windows (each row's bytes, at most the
// window) together fit `budget`; `least` where even those do not.
std::uint64_t largest_window(const std::uint64_t* bytes, std::size_t n, std::uint64_t least, std::uint64_t budget);

class OrderedPasses {
 public:
  // `large` is the formula's second table; `chain` is over {large (not
  // held), the first table (held)}, in that order, and must outlive this.
  // `budget` is the bytes of result the passes may hold; `threads` 1 or 2;
  // each pass reads `window` bytes of the large table at a time; where a
  // single pass writes the result, the rows' join values the counting pass
  // found are kept for it while they take at most `kept_values` bytes.
  // Into a file, where every join value is kept, a range of rows f also
  // ends once it holds `range_bytes` of result, and where the result takes
  // at most `whole_passes` passes of the budget, each formats its range
  // whole (EvaluationOptions).
  OrderedPasses(const Block& large, const join_engine::Chain& chain, platform::InputBytes& input,
                std::size_t budget, int threads, std::size_t window, std::size_t kept_values,
                std::size_t range_bytes, std::size_t whole_passes);

  // The large table's dump, written by the counting pass at offsets of the
  // placed output: its row lines from `rows_at` on, each part's from where
  // its lines would be if every row printed in its line's length (one split
  // a row). Once the pass is done, result_at(dumped) says where the
  // result's rows go; `dumped` is false where a row printed shorter, and
  // the dump is then the caller's to write again.
  struct DumpAlong {
    std::uint64_t rows_at = 0;
    std::function<std::uint64_t(bool dumped)> result_at;
  };

  // Writes every result row (not the header) to `out`, or, with `placed`,
  // at its offsets past the end of `out` (with `along`, where it says);
  // tells `progress` (if set) the fraction of the work done.
  void write(std::ostream& out, PlacedOutput* placed, const std::function<void(double)>& progress,
             const DumpAlong* along = nullptr);

 private:
  static constexpr std::uint32_t none = UINT32_MAX;
  // The ranges a placed pass cuts for the disk's sake, at most: each reads
  // the large table once more (20 million rows: four took as much
  // processor time as one, whose smaller windows are written more often;
  // eight took 15% more than four).
  static constexpr std::uint64_t most_ranges = 4;
  static constexpr unsigned row_group_bits = 20;
  static constexpr std::uint32_t row_group_mask = (std::uint32_t{1} << row_group_bits) - 1;

  // The join value of each row e of a part, or none: 2 bytes a row where
  // every value fits (below 0xFFFF), else 4, in groups of 2^row_group_bits
  // rows (no room lost to a growing vector).
  class RowValues {
   public:
    void start(bool narrow);  // empty, each value to come 2 bytes (`narrow`) or 4
    void push(std::uint32_t value);
    std::uint32_t operator[](std::uint32_t e) const {
      if (!narrow_) return wide_[e >> row_group_bits][e & row_group_mask];
      const std::uint16_t v = narrow_groups_[e >> row_group_bits][e & row_group_mask];
      return v == UINT16_MAX ? none : v;
    }
    std::uint64_t bytes() const { return std::uint64_t{rows_} * (narrow_ ? 2 : 4); }  // held
    void clear();  // none held, the memory given back

   private:
    bool narrow_ = true;
    std::uint32_t rows_ = 0;
    std::vector<std::vector<std::uint16_t>> narrow_groups_;
    std::vector<std::vector<std::uint32_t>> wide_;
  };

  // One part of the large table, taken by one thread through every pass;
  // its thread writes it row by row, so it has cache lines of its own.
  struct alignas(128) Part {
    std::size_t begin = 0;  // its row lines, from a line start
    std::size_t end = 0;
    RowValues value_of;  // per row e: its join value, or none, where kept
    std::vector<std::uint64_t> value_bytes;  // per join value: the bytes of its rows e in the result
    std::vector<std::uint32_t> value_rows;   // per join value: its rows e
    // Per f: the bytes of its result rows from this part, and where the
    // next of them go.
    std::vector<std::uint64_t> bytes;
    std::vector<std::uint64_t> at;
    std::uint32_t rows = 0;  // its rows e, as the counting pass found them
    bool values_kept = true;  // whether value_of holds every row's join value
  };

  // The small table's join values: rows_of_value_, value_of_f_, part_of_f_ and the
  // hash table that finds a row e's join value.
  void index_values();
  // The join value of the row with cells `cells` of operand `side` (0: large,
  // 1: small), or none; `shared` has room for the shared cells.
  std::uint32_t value_of(const Cell* cells, int side, Cell* shared) const;
  // The join value whose texts are shared[0..k), of hash `hash`, or none.
  std::uint32_t value_of_hashed(std::uint64_t hash, const Cell* shared, std::size_t k) const;
  // Whether join value `value` has the texts of shared[0..k).
  bool has_texts(std::uint32_t value, const Cell* shared, std::size_t k) const;
  // The counting pass over one part; with `dump`, it writes the part's
  // dump there from `dump_at` on and returns where the dump ends.
  std::uint64_t count(Part& part, PlacedOutput* dump, std::uint64_t dump_at);
  // Calls f(row f, operands) for every result row of the rows [a, b) of
  // the first table from `part`, in order.
  template <class F>
  void each_result(const Part& part, std::size_t a, std::size_t b, F&& f);
  // Calls f(e, values, n, lines, start, stop) for each row line of `part`
  // (the number of the row in the part, its values as for_each_row splits
  // them, the window of lines and where the line is in it) but those
  // skip(e) is true for, which are passed over unsplit, reading a window at
  // a time and calling window_done() before the next is read over it (the
  // values point into it).
  template <class S, class F, class W>
  void each_row(const Part& part, S&& skip, F&& f, W&& window_done);
  // One pass of `part` for the rows [a, b) into `placed`, each row f with
  // a window of at most `window` bytes in `buffer` (room for them all).
  void placed_pass(Part& part, std::size_t a, std::size_t b, std::uint64_t window, char* buffer,
                   PlacedOutput& placed);
  // Every pass of `part` into `placed`, its windows within `budget`, each
  // at least `least` bytes where the row's result is.
  void placed_passes(Part& part, std::uint64_t budget, std::uint64_t least, PlacedOutput& placed,
                     const std::function<void(double)>& told);
  // Calls f(a, b, bytes) for each range [a, b) of the first table's rows,
  // in order, with the `bytes` of its result: the longest from a whose
  // result fits the budget, or a single row whose result exceeds it (rows
  // without one are left out).
  template <class F>
  void each_range(F&& f);
  // Every pass into `placed` by whole ranges, of `total` bytes of result
  // (a row whose result exceeds the budget through windows of
  // `part_budget` a part):
  // the first table's rows are cut into ranges whose result fits the budget, each formatted by both
  // parts into `buffer` (whole_range) and written in one piece a thread.
  void whole_ranges(PlacedOutput& placed, std::uint64_t total, std::uint64_t part_budget,
                    const std::function<void(double)>& told);
  void whole_range(std::size_t a, std::size_t b, char* buffer, PlacedOutput& placed);
  // Formats the result rows of the rows [a, b) from every part (a thread
  // each) into `buffer`: part p's rows of f from parts_[p].at[f] - base on,
  // filling them exactly as counted.
  void format_range(std::size_t a, std::size_t b, std::uint64_t base, char* buffer);
  // Part `part`'s rows f in [a, b) are written: the stretch of the output
  // that every part has now written in full is passed to placed.completed.
  void range_done(std::size_t a, std::size_t b, PlacedOutput& placed);
  // One pass of every part for the rows [a, b), into a buffer written to
  // `out` (with `stream`: a single row, written as it goes).
  void stream_pass(std::size_t a, std::size_t b, bool stream, std::ostream& out);
  // The bytes of f's result rows from every part.
  std::uint64_t bytes_of(std::size_t f) const;

  const Block& large_;
  const join_engine::Chain& chain_;
  const join_engine::Operand& small_;
  platform::InputBytes& input_;
  std::uint64_t budget_;
  std::size_t window_;
  std::vector<Part> parts_;
  std::vector<std::size_t> slots_[2];  // per side: the slots of the shared columns, in key order
  std::vector<std::uint32_t> rows_of_value_begin_;  // per join value: where its rows f start in rows_of_value_
  std::vector<std::uint32_t> rows_of_value_;        // the rows f of each join value, ascending, value after value
  std::vector<std::uint32_t> value_of_f_;           // per f: its join value, or none
  std::vector<std::uint64_t> part_of_f_;          // per f: the bytes of its own cells in a result row
  // The hash table that finds a row e's join value, looked up once a row:
  // per entry the hash's upper half and the value (empty_entry when
  // empty), and each value's texts, for the comparison that decides, kept
  // together: per shared column its length (8 bytes) and its bytes, from
  // value_texts_at_[value] on. So a lookup touches two or three lines of
  // memory, not the small table's rows.
  static constexpr std::uint64_t empty_entry = UINT64_MAX;
  std::vector<std::uint64_t> table_;
  std::uint64_t table_mask_ = 0;
  std::string value_texts_;
  std::vector<std::uint64_t> value_texts_at_;
  // Whether the counting pass must keep each row e's join value (more than
  // one pass follows); where one pass follows, it keeps them while they
  // take at most kept_values_bytes_, and that pass finds the values of a
  // part whose values did not fit again.
  bool values_needed_ = true;
  std::uint64_t kept_values_bytes_;
  std::uint64_t range_bytes_;  // a placed range's result, at least, where the values are kept
  std::uint64_t whole_passes_;  // the most passes that format their ranges whole
  std::uint64_t line_end_extra_ = 0;  // bytes a result row's line end has past its "\n": 1 for "\r\n"
  std::atomic<bool> failed_{false};  // a thread has failed: the others stop
  // The placed output's progress: per f, where its rows start (and the
  // end), and how many parts have written them; rows [0, complete_) are
  // written by every part.
  std::vector<std::uint64_t> place_of_f_;
  std::vector<std::uint8_t> parts_done_;
  std::size_t complete_ = 0;
  std::mutex done_mutex_;
};
