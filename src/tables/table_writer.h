// Writing the table classes: a row as its line, a table as its block, the
// database as every block in name order, and the result of a join of two
// tables without building it. The bytes are the run's (textio/writer.h).
#pragma once

#include <ostream>

#include "tables/tables.h"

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
