/*
 * Builds tables from text, either line by line from a stream or from blocks already located in a
 * buffer. Both ways set up the table from its schema, then pass each row's split values to
 * RowBuilder, which inserts one record per row. The line count lives in the stream itself, so
 * successive extractions go on numbering where the last one stopped.
 */
#include "textio/reader.h"

#include <iterator>
#include <utility>

namespace {

// The index of the stream word that counts the lines read through read_line.
int line_counter_word() {
  // xalloc gives a new index on each call, so it is called once and the result kept; the word
  // starts at 0 in a stream.
  static const int word = std::ios_base::xalloc();
  return word;
}

// Builds rows of `schema` from row lines into `table`.
class RowBuilder {
 public:
  // The schema is held by reference and must outlive the builder.
  explicit RowBuilder(const Schema& schema)
      : schema_(schema), values_(schema.keys.size()) {}

  void add(std::string_view line, Tabla& table) { add(values_.data(), split_values(line, values_.size(), values_.data()), table); }

  // Adds the row whose values are values[0..n).
  void add(const std::string_view* values, std::size_t n, Tabla& table) {
    Rekord row;
    row.reserve(schema_.slots.size());
    for (std::size_t s = 0; s < schema_.slots.size(); ++s) {
      const std::size_t pos = value_position(schema_, s, n);
      // Slots are visited in ascending key order, so the appends come sorted. A slot the line is
      // too short for gets no field: with columns 'a int' and 'b int', the line '5' gives a row
      // with 'a int' alone.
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
  table.set_field_names(schema.keys);
}

}  // namespace

bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) {
    line.clear();
    return false;
  }
  // size() is where the line feed stood, so a carriage return before it is cut. At end of input
  // there was no line feed, and a trailing carriage return stays as data.
  if (!in.eof()) line.resize(line_stop(line.data(), 0, line.size()));  // getline took the line feed
  ++in.iword(line_counter_word());
  return true;
}

std::int64_t lines_read(std::istream& in) { return in.iword(line_counter_word()); }

// The splitters take their line by value, as their interface has it.
std::vector<std::string> feldolgoz_formula(std::string line) {  // NOLINT(performance-unnecessary-value-param)
  return formula_names(line);
}

std::vector<std::string> formula_names(std::string_view line) {
  const std::size_t open = line.find('(');
  if (open == std::string::npos) {
    throw InputError(InputError::Kind::formula, 1, "expected a formula like 'Q(A,B)' naming the tables to join, got " + quote_text(line));
  }
  const std::size_t close = line.find(')', open + 1);
  if (close == std::string::npos) {
    throw InputError(InputError::Kind::formula, 1, "formula has no ')' after its '(': " + quote_text(line));
  }
  const std::vector<std::string_view> names = split_all_values(line.substr(open + 1, close - open - 1));
  return {names.begin(), names.end()};
}

std::vector<std::string> feldolgoz_sema(std::string line) {
  std::size_t p = line.find('(');
  if (p == std::string::npos) throw InputError(InputError::Kind::schema, 0, "a schema line has no '('");
  std::vector<std::string> out;
  out.push_back(line.substr(0, p));
  for (std::size_t i = p; i < line.size(); ++i) {
    if (line[i] == ',') {
      // A declaration keeps its terminator, and the character after a comma is dropped: 'T(a int,
      // b int)' gives 'T', 'a int,' and 'b int)'.
      out.push_back(line.substr(p + 1, i - p));
      p = i + 1;
    }
  }
  if (p + 1 > line.size()) throw InputError(InputError::Kind::schema_comma, 0, "a schema line ends with ','");
  out.push_back(line.substr(p + 1));
  return out;
}

std::vector<std::string> feldolgoz_sor(std::string line) {  // NOLINT(performance-unnecessary-value-param)
  const std::vector<std::string_view> values = split_all_values(line);
  return {values.begin(), values.end()};
}

Tabla table_of_block(std::string_view text, const Block& block) {
  Tabla table;
  start_table(block.schema, block.schema_line, table);
  table.reserve(static_cast<std::size_t>(block.row_count));
  RowBuilder rows(block.schema);
  for_each_row(text, block.rows_begin, block.rows_end, rows.room().size(), rows.room().data(),
               [&](const std::string_view* values, std::size_t n, std::size_t, std::size_t) { rows.add(values, n, table); });
  return table;
}

std::istream& operator>>(std::istream& in, Tabla& table) {
  std::string line;
  if (!read_line(in, line)) return in;
  // The schema line has just been counted, so lines_read gives its own number.
  const Schema schema = parse_schema(line, lines_read(in));
  start_table(schema, line, table);
  RowBuilder rows(schema);
  // An empty line ends the table; it is consumed and counted too, so the next read starts after
  // it.
  std::string row;
  while (read_line(in, row) && !row.empty()) rows.add(row, table);
  return in;
}

std::istream& operator>>(std::istream& in, db& database) {
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The buffer iterators leave the stream's state alone, so the end is marked by hand; failbit
  // makes a loop on this extraction stop.
  in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
  const Database found = scan_database(text, 0, lines_read(in) + 1);
  for (const auto& [name, index] : found.tables) database.insert(name, table_of_block(text, found.blocks[index]));
  std::int64_t lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  // A last line without a line feed counts as well, as it does in read_line.
  if (!text.empty() && text.back() != '\n') ++lines;
  in.iword(line_counter_word()) += lines;
  return in;
}
