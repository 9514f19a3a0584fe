// Writing the output file: a row as its line, a table as its block, the
// database as every block in name order.
//
// A row line is the texts of the row's cells in ascending key order joined by
// "," (no quoting, no blanks). A table block is the header line and one line
// per row, each ending with "\n" (the stream's text mode turns it into the
// platform's line end). Nothing is flushed: the caller flushes once.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "model/model.h"

// Writes the row line of `row`, without a line end.
std::ostream& operator<<(std::ostream& out, const Rekord& row);
// Writes the header line and the row lines of `table`.
std::ostream& operator<<(std::ostream& out, const Tabla& table);
// Writes every table's block, in ascending name order, each followed by an
// empty line.
std::ostream& operator<<(std::ostream& out, const db& database);

// Writes the block of left.join(right) exactly as `out << left.join(right)`
// would, producing each row straight from the operands without building the
// result table.
void write_join(std::ostream& out, const Tabla& left, const Tabla& right);

// Writes the whole output: the formula line, an empty line, every table of
// `database`, and the result of joining the tables `names` lists (at least
// two, each in `database`) from left to right. Every step but the last is
// folded into `partial`, which the caller owns; the last is streamed. When a
// named table has no rows, the result has none either, and the chain is
// evaluated on the tables' columns alone.
void write_output(std::ostream& out, const std::string& formula, const std::vector<std::string>& names,
                  const db& database, Tabla& partial);
