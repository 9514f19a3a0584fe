// A reference evaluation of a whole input, written straight from the
// format's definition with no index, no hashing and no shared code with the
// program: lines split at line feeds, tables as maps from column key to
// text, the join as a nested loop over copied rows. Slow on purpose; tests
// and the fuzz target compare the program's output with it.
#pragma once

#include <string>
#include <string_view>

// The output the program must write for `input`, which must be an input the
// program accepts (a well-formed formula naming at least two tables that the
// input defines, and well-formed schema lines).
std::string reference_output(std::string_view input);

// The number of result rows the nested loop visits at most for `input`
// (the product of the named tables' row counts), to keep a caller from
// running it on an input whose result is huge.
double reference_cost(std::string_view input);
