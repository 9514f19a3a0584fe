// The scanner: the one reader of the input format. It finds the formula
// line, the table blocks and every format error in one pass over the bytes,
// without copying them, and splits row lines into values in place. The
// stream readers (reader.h) and the evaluation (eval/) both build on it.
//
// The format has no quoting: a line ends at a line feed (a carriage return
// right before it belongs to the line end), a value at a comma. The first
// pass classifies 64 bytes at a time into bitmasks of line feeds and
// carriage returns and walks their set bits, so it runs at memory speed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/cell.h"
#include "model/model.h"
#include "platform/input_bytes.h"
#include "platform/input_error.h"
#include "textio/classify.h"

// A slot: one of a table's distinct columns, as rows are read: its key and
// every position in the schema line that declares it, latest first (a
// later position's value replaces an earlier one's). A schema's slots are
// in ascending key order, and a row's cells are indexed by slot.
struct Slot {
  Key key;
  std::vector<std::size_t> positions;
};

// What a schema line says: the table's name, its column keys and types in
// declaration order, and its distinct columns in ascending key order.
struct Schema {
  std::string name;
  std::vector<std::string> keys;
  std::vector<field_t> types;
  std::vector<Slot> slots;
  // The position of each slot's value when no key is declared twice, for
  // the fast path; empty when some key is.
  std::vector<std::size_t> single_positions;
  // Whether the declaration order is ascending with no key twice, so that a
  // row line's values are already in key order.
  bool in_key_order = false;
};

// Splits a schema line and derives its columns. Throws InputError (at
// `line_no`) when the line has no "(", ends with "," or has a declaration
// without a blank.
Schema parse_schema(std::string_view line, std::int64_t line_no);

// One table block as it lies in the input.
struct Block {
  std::string_view schema_line;  // the schema line, without its line end
  std::int64_t line_no = 0;      // the schema line's number, from 1
  Schema schema;
  std::size_t rows_begin = 0;    // byte range of the row lines, line ends
  std::size_t rows_end = 0;      // included
  std::int64_t row_count = 0;
};

// The tables of an input: every block in file order, and the block that
// defines each name (the last block of that name).
struct Database {
  std::vector<Block> blocks;
  std::map<std::string, std::size_t> tables;

  // The block defining `name`, or nullptr when no block has that name.
  const Block* find(const std::string& name) const {
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : &blocks[it->second];
  }
};

// What an input holds.
struct InputLayout {
  std::string_view formula;        // the formula line, without its line end
  std::vector<std::string> names;  // the table names it gives, in order
  Database database;
  bool cr_only = false;            // the whole input is one line holding carriage returns
};

// Whether `text` starts with an invisible character that a table name or a
// value may carry unseen: a byte-order mark (U+FEFF), a zero-width space,
// joiner or non-joiner, a word joiner or a no-break space. Returns its
// length in bytes (0: none).
std::size_t invisible_prefix(std::string_view text);
// `text` quoted as quote_text does, each invisible character shown as
// <U+XXXX>.
std::string quote_visibly(std::string_view text);

// Scans a whole input: the formula line, the skipped line, the blocks.
// Throws InputError on an empty input, UTF-16 or UTF-32 text (by its
// byte-order mark, or NUL bytes between ASCII ones), a malformed formula or schema line,
// or an empty line where a schema line should be. Gives back what it has
// scanned through input.release as it goes.
InputLayout scan_input(InputBytes& input, Progress* progress = nullptr);
InputLayout scan_input(std::string_view input);

// Scans text[start..] as the part of an input after the formula line: one
// skipped line, then table blocks. `start_line` is the number of the line
// at `start`. Throws InputError as scan_input does. A block's rows are read
// `window` bytes at a time, two windows at once on two threads where there
// are two processors, giving back what is behind after each.
Database scan_database(std::string_view text, std::size_t start, std::int64_t start_line,
                       InputBytes* release_to = nullptr, Progress* progress = nullptr,
                       std::size_t window = release_every);

// The end of the line that starts at `start` and whose line feed is at
// `lf`: a carriage return right before the line feed belongs to the line
// end. (A line without a line feed, the input's last, keeps every byte.)
inline std::size_t line_stop(const char* base, std::size_t start, std::size_t lf) {
  return lf > start && base[lf - 1] == '\r' ? lf - 1 : lf;
}


// Calls f(values, n, line_start, line_end) for every row line in
// text[begin, end) (`begin` a line start), where values[0..n) are the
// line's values as split_values(line, limit, ...) gives them and
// [line_start, line_end) is the line without its line end. One pass over
// the bytes, 64 at a time, finds commas and line feeds together.
template <class F>
void for_each_row(std::string_view text, std::size_t begin, std::size_t end, std::size_t limit,
                  std::string_view* values, F&& f) {
  const char* const base = text.data();
  std::size_t line_start = begin;
  std::size_t value_start = begin;
  std::size_t n = 0;
  const Classify64 classify64 = classify64_for_pass();
  for (std::size_t group = begin; group < end; group += 64) {
    ByteMasks m;
    if (group + 64 <= end) {
      m = classify64(base + group, ',', '\n');
    } else {
      char tail[64] = {};
      std::memcpy(tail, base + group, end - group);
      m = classify64(tail, ',', '\n');
    }
    std::uint64_t bits = m.first | m.second;
    while (bits != 0) {
      const int b = std::countr_zero(bits);
      const std::uint64_t bit = bits & (~bits + 1);
      bits ^= bit;
      const std::size_t pos = group + static_cast<std::size_t>(b);
      if ((m.second & bit) != 0) {
        const std::size_t stop = line_stop(base, line_start, pos);
        if (n < limit) values[n++] = std::string_view(base + value_start, stop - value_start);
        f(values, n, line_start, stop);
        n = 0;
        line_start = value_start = pos + 1;
      } else if (n < limit) {
        values[n++] = std::string_view(base + value_start, pos - value_start);
        value_start = pos + 1;
      }
    }
  }
  if (line_start < end) {
    if (n < limit) values[n++] = std::string_view(base + value_start, end - value_start);
    f(values, n, line_start, end);
  }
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

// Every value of a row line, as split_values gives them with no limit.
std::vector<std::string_view> split_all_values(std::string_view line);

// The position of the value that slot `s` of `schema` takes from a row line
// of `n` values: its latest declaration the line reaches, or `no_value`
// when the line is too short to reach any.
constexpr std::size_t no_value = static_cast<std::size_t>(-1);
inline std::size_t value_position(const Schema& schema, std::size_t s, std::size_t n) {
  if (!schema.single_positions.empty()) {
    const std::size_t pos = schema.single_positions[s];
    return pos < n ? pos : no_value;
  }
  for (const std::size_t pos : schema.slots[s].positions) {
    if (pos < n) return pos;
  }
  return no_value;
}

// The cells of a row under each of the schema's slots, into cells[0..slots),
// from the row's values[0..n) (std::string_view or Cell, split from a line).
template <class Value>
void cells_of_repeated_values(const Schema& schema, const Value* values, std::size_t n, Cell* cells) {
  for (std::size_t s = 0; s < schema.slots.size(); ++s) {
    const std::size_t pos = value_position(schema, s, n);
    cells[s] = pos == no_value ? Cell() : cell_of(values[pos]);
  }
}
template <class Value>
inline void cells_of_values(const Schema& schema, const Value* values, std::size_t n, Cell* cells) {
  if (schema.single_positions.empty()) {
    cells_of_repeated_values(schema, values, n, cells);  // a key declared twice
    return;
  }
  // value_position's rule where every key is declared once, hoisted.
  const std::size_t slots = schema.single_positions.size();
  const std::size_t* const positions = schema.single_positions.data();
  for (std::size_t s = 0; s < slots; ++s) cells[s] = positions[s] < n ? cell_of(values[positions[s]]) : Cell();
}

// The same from a row line. `values` needs room for the schema's column count.
inline void row_cells(const Schema& schema, std::string_view line, Cell* values, Cell* cells) {
  cells_of_values(schema, values, split_values(line, schema.keys.size(), values), cells);
}

// `text` with every control character shown as \xNN, so that it cannot
// break a message's line or drive the terminal: the C0 ones, DEL, the C1
// ones as UTF-8 (C2 80 to C2 9F, each byte shown) and as single bytes 0x80
// to 0x9F outside a character. Every other byte is kept.
std::string shown_controls(std::string_view text);
// `text` in single quotes for an error message: control characters shown
// as shown_controls() shows them, and a long text cut short with its
// length noted.
std::string quote_text(std::string_view text);
