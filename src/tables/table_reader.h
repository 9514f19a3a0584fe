// Reading the table classes from text: the line splitters and the stream
// readers that fill a Tabla or a db, all built on the format's grammar and
// scanner (textio/), so they read exactly what a run reads.
//
// The input is a formula line ('Q(Emp,Dept)'), one line that is skipped, and
// table blocks separated by one empty line. A block is a schema line
// ('Emp(name text, dept int)') followed by row lines ('Ann,1').
//
// Lines end at a line feed; a carriage return right before the line feed
// belongs to the line end. The last line may lack its line feed. Each stream
// counts the lines read from it through read_line, so errors can name the
// line; input that breaks the format throws InputError.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "tables/tables.h"
#include "textio/input_error.h"
#include "textio/layout.h"
#include "textio/quoting.h"

// Reads one line into `line` (without its line end) and counts it. Returns
// false, leaving `line` empty, only when the input was already exhausted.
bool read_line(std::istream& in, std::string& line);
// The number of lines read from `in` through read_line so far.
std::int64_t lines_read(std::istream& in);

// The table names of a formula line, in order, untrimmed: 'Q(A, B)' gives
// 'A' and ' B'. Throws InputError (line 1) when the line has no "(" or no
// ")" after it.
std::vector<std::string> feldolgoz_formula(std::string line);

// A schema line split into the table name and one token per column
// declaration; each token keeps its terminator (the "," or the line's last
// character), and the character after each comma is skipped:
// 'Emp(name text, dept int)' gives 'Emp', 'name text,', 'dept int)'.
// Throws InputError (line 0) when the line has no "(" or ends with ",".
std::vector<std::string> feldolgoz_sema(std::string line);

// A row line split at every ",": 'a,,b' gives 'a', '', 'b'.
std::vector<std::string> feldolgoz_sor(std::string line);

// Reads one table block into an empty `table`: the schema line, then row
// lines up to an empty line or the end of the input. At the end of the input
// the table stays empty. Throws InputError on a malformed schema line.
std::istream& operator>>(std::istream& in, Tabla& table);

// The table of `block` of `text` (as scan_blocks found it), its cells
// holding copies of their texts.
Tabla table_of_block(std::string_view text, const Block& block);

// Skips one line, then reads table blocks until the input is exhausted,
// storing each under its name (a later block replaces an earlier one of the
// same name). Empty lines at the very end of the input are ignored. Leaves
// `in` at its end, eofbit and failbit set, as a read past the end does.
std::istream& operator>>(std::istream& in, db& database);
