/*
 * Turns text into tables: one extractor takes a single table from a stream line by line, the other
 * takes all the remaining text, has it scanned into blocks and builds tables from them. Both start
 * a table from its schema and pass rows through the same builder, which picks values by schema
 * slot. A count of consumed lines is kept in the stream itself, so line numbers carry on across
 * successive reads. Separate splitters return the parts of one line as owned strings.
 */
#include "tables/table_reader.h"

#include <iterator>
#include <utility>

#include "textio/grammar.h"
#include "textio/row_cells.h"
#include "textio/row_walker.h"
#include "textio/scanner.h"

namespace {

// The index of the stream word that counts the lines read through read_line.
int line_counter_word() {
  // The static reserves one index for the whole program; each stream has its own word there,
  // starting at 0.
  static const int word = std::ios_base::xalloc();
  return word;
}

// Builds rows of `schema` from row lines into `table`.
class RowBuilder {
 public:
  // Keeps a reference, so the schema must outlive the builder. The value buffer is reused from row
  // to row.
  explicit RowBuilder(const Schema& schema)
      : schema_(schema), values_(schema.declared_keys.size()) {}

  void add(std::string_view line, Tabla& table) { add(values_.data(), split_values(line, values_.size(), values_.data()), table); }

  // Adds the row whose values are values[0..n).
  void add(const std::string_view* values, std::size_t n, Tabla& table) {
    Rekord row;
    row.reserve(schema_.slots.size());
    for (std::size_t s = 0; s < schema_.slots.size(); ++s) {
      // The position depends on n, the number of values this row has. A slot without a value adds
      // no cell, and the type is looked up by position, not by slot.
      const std::size_t pos = value_position(schema_, s, n);
      if (pos != no_value) row.append_sorted(schema_.slots[s].key, Variant(values[pos], schema_.types[pos]));
    }
    table.insert(std::move(row));
  }

  // Room for the values of one row line.
  std::vector<std::string_view>& room() { return values_; }

 private:
  const Schema& schema_;
  std::vector<std::string_view> values_;
};

void start_table(const Schema& schema, std::string_view schema_line, Tabla& table) {
  table.set_name(schema.name);
  table.set_sema(std::string(schema_line));
  table.set_field_names(schema.declared_keys);
}

}  // namespace

bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) {
    line.clear();
    return false;
  }
  // A last line that ends at the end of input has no line feed and is kept whole; it still counts
  // as a line.
  if (!in.eof()) line.resize(line_stop(line.data(), 0, line.size()));  // getline took the line feed
  ++in.iword(line_counter_word());
  return true;
}

std::int64_t lines_read(std::istream& in) { return in.iword(line_counter_word()); }

// The splitters take their line by value, as their interface has it.
std::vector<std::string> feldolgoz_formula(std::string line) {  // NOLINT(performance-unnecessary-value-param)
  const FormulaLine formula = split_formula_line(line);
  if (formula.fault != LineFault::none) throw InputError(1, formula.message);
  return {formula.names.begin(), formula.names.end()};
}

std::vector<std::string> feldolgoz_sema(std::string line) {  // NOLINT(performance-unnecessary-value-param)
  const SchemaLine schema = split_schema_line(line);
  // A declaration without its blank is the schema's fault, not the split's.
  if (schema.fault == LineFault::no_open || schema.fault == LineFault::ends_with_comma) {
    throw InputError(0, schema.message);
  }
  std::vector<std::string> out{std::string(schema.name)};
  for (const Declaration& declaration : schema.declarations) out.emplace_back(declaration.token);
  return out;
}

std::vector<std::string> feldolgoz_sor(std::string line) {  // NOLINT(performance-unnecessary-value-param)
  const std::vector<std::string_view> values = split_all_values(line);
  // The views point into line, which ends with this call, so the values are copied into strings.
  return {values.begin(), values.end()};
}

Tabla table_of_block(std::string_view text, const Block& block) {
  Tabla table;
  start_table(block.schema, block.schema_line, table);
  table.reserve(static_cast<std::size_t>(block.row_count));
  RowBuilder rows(block.schema);
  // The walker splits into the builder's own buffer, and add() reads the values from there before
  // the next row replaces them.
  for_each_row(block.classify, text, block.rows_begin, block.rows_end, rows.room().size(), rows.room().data(),
               [&](const std::string_view* values, std::size_t n, std::size_t, std::size_t) { rows.add(values, n, table); });
  return table;
}

// A blank line ends the table and is consumed. Running out of input ends it too, but leaves the
// stream in a failed state with the table filled.
std::istream& operator>>(std::istream& in, Tabla& table) {
  std::string line;
  if (!read_line(in, line)) return in;
  const Schema schema = parse_schema(line, lines_read(in));
  start_table(schema, line, table);
  RowBuilder rows(schema);
  std::string row;
  while (read_line(in, row) && !row.empty()) rows.add(row, table);
  return in;
}

std::istream& operator>>(std::istream& in, db& database) {
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Stream buffer iterators don't touch the stream's state, so the end of input is recorded by
  // hand.
  in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
  const TableBlocks found = scan_blocks(text, 0, lines_read(in) + 1);
  for (const auto& [name, index] : found.tables) database.insert(name, table_of_block(text, found.blocks[index]));
  std::int64_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  // An unterminated last line counts too: "a\nb" has one line feed but two lines.
  if (!text.empty() && text.back() != '\n') ++lines;
  in.iword(line_counter_word()) += lines;
  return in;
}
