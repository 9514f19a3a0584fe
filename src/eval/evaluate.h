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

#include "eval/placed_output.h"
#include "eval/plan.h"
#include "platform/input_bytes.h"
#include "textio/layout.h"
#include "textio/progress.h"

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

// Writes the whole output for `layout`, scanned from `input`, to `out`; the
// formula must have passed check_formula. Large outputs are formatted on
// two threads, in chunks written strictly in order (eval/ordered_chunks.h).
// Tells `progress` (if any) how far it is.
// When a named table has no rows, neither has the result, and nothing is
// joined. A stream that fails is marked bad; the caller checks it.
// With `placed` (the same file as `out`), a result written by ordered
// passes may be written at its offsets; and where every row of the first
// table and of the tables dumped after it prints in its line's length
// (Plan::one_pass), its dump and the result are written in one pass over
// its rows, each row split once: the dumps from the stream's end on, the
// result from where the scan says they end. A row that prints shorter (a
// value past the columns) shows there once the dumps are written, and the
// result is written again where they end. For a result written by ordered
// passes, the counting pass writes the large table's dump in the same way
// (each part's rows where its lines would put them), and the tables dumped
// after it and the result follow where it ends.
void evaluate(const InputLayout& layout, platform::InputBytes& input, std::ostream& out, Progress* progress = nullptr,
              const EvaluationOptions& options = {}, PlacedOutput* placed = nullptr);
