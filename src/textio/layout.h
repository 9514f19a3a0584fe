// What an input holds, as the scanner finds it and everything after reads
// it: the formula's table names, and each table block's schema and the byte
// range of its rows, all pointing into the input's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/key.h"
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
  std::vector<std::string> declared_keys;  // in declaration order, a key declared twice twice
  std::vector<field_t> types;
  std::vector<Slot> slots;
  // The position of each slot's value when no key is declared twice, for
  // the fast path; empty when some key is.
  std::vector<std::size_t> single_positions;
  // Whether the declaration order is ascending with no key twice, so that a
  // row line's values are already in key order.
  bool in_key_order = false;
};

// The schema of a schema line (split as split_schema_line splits it), its
// columns derived. Throws InputError (at `line_no`) with the grammar's
// message when the line has a fault.
Schema parse_schema(std::string_view line, std::int64_t line_no);

// One table block as it lies in the input.
struct Block {
  std::string_view schema_line;  // the schema line, without its line end
  std::int64_t line_no = 0;      // the schema line's number, from 1
  Schema schema;
  std::size_t rows_begin = 0;    // byte range of the row lines, line ends
  std::size_t rows_end = 0;      // included
  std::int64_t row_count = 0;
  // The bytes its rows take in the dump when each prints as its line (no
  // value past the declared columns, no key declared twice): the row lines
  // less the carriage return of each "\r\n", and a line feed for a last
  // line without one.
  std::uint64_t rows_printed_bytes = 0;
  // Whether its dump is its row lines as they stand (values in key order,
  // no line with a value past the columns, no "\r\n"), and a line feed
  // for a last line without one.
  bool rows_as_lines = false;
  Classify64 classify = classify64_portable;  // how the scan split it; passes over its rows take the same
};

// The tables of an input: every block in file order, and the block that
// defines each name (the last block of that name).
struct TableBlocks {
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
  TableBlocks table_blocks;
  bool cr_only = false;            // the whole input is one line holding carriage returns
};

