// The grammar of the format's lines, the one place it is written: a row
// line split into values, a formula line into table names and a schema line
// into a name and column declarations, each as spans of the line itself,
// with what is wrong (if anything) as a value. The scanner, the table
// classes' readers and the check all read lines through these functions,
// so they read them alike.
//
// A line ends at a line feed, a carriage return right before it belonging
// to the line end. There is no quoting: a value ends at a comma.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell.h"
#include "model/key.h"

// The end of the line that starts at `start` and whose line feed is at
// `lf`: a carriage return right before the line feed belongs to the line
// end. (A line without a line feed, the input's last, keeps every byte.)
inline std::size_t line_stop(const char* base, std::size_t start, std::size_t lf) {
  return lf > start && base[lf - 1] == '\r' ? lf - 1 : lf;
}

// A value split from a line (so never missing), as a view or as a cell.
template <class Value>
Value split_value(const char* data, std::size_t size);
template <>
inline std::string_view split_value(const char* data, std::size_t size) {
  return {data, size};
}
template <>
inline Cell split_value(const char* data, std::size_t size) {
  return Cell::of(data, size);
}
inline Cell cell_of(std::string_view value) { return Cell::of(value.data(), value.size()); }
inline Cell cell_of(Cell value) { return value; }

// Splits a row line at its commas into out[0..n), keeping at most `limit`
// values (limit >= 1); returns n. Surplus values are not split off. `Value`
// is std::string_view or Cell.
template <class Value>
std::size_t split_values(std::string_view line, std::size_t limit, Value* out) {
  const char* p = line.data();
  const char* const end = p + line.size();
  std::size_t n = 0;
  for (;;) {
    const char* start = p;
    // Values are short: a plain scan beats a library call per value.
    while (p != end && *p != ',') ++p;
    out[n++] = split_value<Value>(start, static_cast<std::size_t>(p - start));
    if (p == end || n == limit) return n;
    ++p;
  }
}

// Every value of a row line, as split_values gives them with no limit:
// 'a,,b' gives 'a', '', 'b'.
std::vector<std::string_view> split_all_values(std::string_view line);

// What is wrong with a formula or schema line.
enum class LineFault {
  none,
  no_open,                    // no "("
  no_close,                   // a formula line with no ")" after its "("
  ends_with_comma,            // a schema line whose last character is ","
  declaration_without_blank,  // a column declaration with no blank in it
};

// A formula line: the table names between its "(" and the first ")" after
// it, split at every comma and untrimmed ('Q(A, B)' gives 'A' and ' B').
struct FormulaLine {
  LineFault fault = LineFault::none;  // none, no_open or no_close
  std::string message;                // what is wrong, for the user; empty when nothing is
  std::vector<std::string_view> names;
};
FormulaLine split_formula_line(std::string_view line);

// One column declaration of a schema line. Its token runs from after the
// "(" (the first) or from the character after the one a comma is followed
// by (the others: that character is skipped), up to and including its
// terminator: the next comma, or for the last the line's last character.
struct Declaration {
  std::string_view token;           // 'name text,' or 'dept int)'
  std::string_view key;             // the token less its terminator: 'dept int'
  std::size_t skipped;              // where the skipped character is; npos for the first
  field_t type;                     // field_int where the word after the key's first blank starts with "int"
};

// A schema line: the table's name (everything before the first "(") and
// its declarations, 'Emp(name text, dept int)' giving 'Emp', 'name text,'
// and 'dept int)'. With a fault, the declarations are those found before
// it (none for no_open; all for declaration_without_blank).
struct SchemaLine {
  LineFault fault = LineFault::none;  // none, no_open, ends_with_comma or declaration_without_blank
  std::string message;                // what is wrong, for the user; empty when nothing is
  std::string_view name;
  std::vector<Declaration> declarations;
};
SchemaLine split_schema_line(std::string_view line);

// Whether a line has the look of a schema line (as a row line it is taken
// as a row): a name without commas, "(", and ")" at its end, blanks and
// carriage returns after it aside.
bool looks_like_schema_line(std::string_view line);
