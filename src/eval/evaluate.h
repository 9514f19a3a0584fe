// The evaluation of a whole input: from the scanned layout and the input's
// bytes to the output's bytes, without building a table.
//
// The output is the formula line, an empty line, every table's block in
// ascending name order (each written from its row lines), and the result of
// joining the tables the formula names from left to right. The first of
// those is streamed: each of its row lines is split where it lies and
// pushed through a left-deep pipeline of indexes over the others (see
// model/join_engine.h), and each result row is written as it is found.
// Only the further tables are held, as indexes over their row lines, so
// memory does not grow with the first table or with the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "platform/input_bytes.h"
#include "textio/layout.h"
#include "textio/progress.h"

// An output file whose bytes may also be written at offsets past what its
// stream has written, so that a result can be written out of order.
class PlacedOutput {
 public:
  virtual ~PlacedOutput() = default;
  // Hands over what the stream holds; returns the stream's length. The
  // stream is not written after.
  virtual std::uint64_t end_of_stream() = 0;
  // Says the file's length once the writes at offsets are done; called
  // once, before them.
  virtual void set_end(std::uint64_t end) = 0;
  // Writes data[0, n) at `offset`, past the stream's end; safe to call
  // from two threads at once for different bytes. Nothing is converted.
  virtual void write_at(std::uint64_t offset, const char* data, std::size_t n) = 0;
  // Whether lines written at offsets end with "\r\n", as the stream's do
  // (Windows text files), rather than "\n".
  virtual bool crlf() const { return false; }
};

// Checks that the formula names at least two tables, each defined by the
// input. Throws InputError (line 1) naming the problem otherwise; with the
// input's `text`, a table missing because a line of blanks before its
// schema line made that line a row of the table above is named so.
void check_formula(const InputLayout& layout, std::string_view text = {});

// A lower bound of the bytes evaluate() writes, from the layout alone:
// the formula line, every table's header and a line end for each of its
// rows, and the result's rows where every step is a Cartesian product (or a
// table is empty), so their number is known without a pass over the first
// table. Saturates at the largest std::uint64_t.
std::uint64_t least_output_bytes(const InputLayout& layout);

// How the evaluation divides its work; the output does not depend on it.
struct EvaluationOptions {
  int threads = 0;  // 1 or 2; 0: two when the input is large and there are two cores
  std::size_t chunk_bytes = std::size_t{512} << 10;  // input read per chunk of work
  std::size_t buffer_bytes = std::size_t{4} << 20;   // output a chunk holds before its turn
  // A formula of two tables whose second has more cells than this (and
  // whose first is small) is written by passes over the second
  // (eval/ordered_passes.h), each holding at most `pass_bytes` of result.
  std::size_t big_table_cells = std::size_t{4} << 20;
  std::size_t pass_bytes = std::size_t{128} << 20;
};

// Writes the whole output for `layout`, scanned from `input`, to `out`; the
// formula must have passed check_formula. Large outputs are formatted on
// two threads, in chunks written strictly in order (eval/ordered_chunks.h).
// Gives back through input.release what it will not read again, and tells
// `progress` (if any) how far it is.
// When a named table has no rows, neither has the result, and nothing is
// joined. A stream that fails is marked bad; the caller checks it.
// With `placed` (the same file as `out`), a result written by ordered
// passes may be written at its offsets.
void evaluate(const InputLayout& layout, InputBytes& input, std::ostream& out, Progress* progress = nullptr,
              const EvaluationOptions& options = {}, PlacedOutput* placed = nullptr);
