// `natjoin --check`: what an input really says, for the person who wrote
// it. Reads the input as the run does and writes no output file; prints one
// line "FILE:LINE: warning: ..." (the form compilers use) for each legal but
// suspicious construct, saying what natjoin does with it, then a summary of
// the evaluation: each step of the formula with the columns it matches on
// (or that it is a Cartesian product) and the rows it yields, and the size
// of the result. Like the run, it streams the first table, so its memory
// does not grow with it.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "eval/plan.h"
#include "platform/input_bytes.h"
#include "textio/layout.h"

// Writes the warnings and the summary for `layout` (scanned from `input`,
// its formula checked) to `out`; `name` is how the lines name the input.
// The steps are counted as the run with `options` would evaluate them
// (plan_for). Returns the number of warnings.
std::size_t check_input(const std::string& name, const InputLayout& layout, platform::InputBytes& input, std::ostream& out,
                        const EvaluationOptions& options = {});
