#include "textio/reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The slot of each stream that counts the lines read through read_line.
int line_counter_slot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

// Splits `line` at every "," into `out` (views into `line`), keeping at
// most the first `limit` values.
void split_commas(std::string_view line, std::vector<std::string_view>& out,
                  std::size_t limit = std::string_view::npos) {
  out.clear();
  const char* p = line.data();
  const char* const end = p + line.size();
  const char* start = p;
  // Values are short: a plain scan beats a library call per value.
  while (out.size() < limit) {
    while (p != end && *p != ',') ++p;
    out.emplace_back(start, static_cast<std::size_t>(p - start));
    if (p == end) return;
    start = ++p;
  }
}

InputError schema_error(std::int64_t line, std::string_view text) {
  return {line, "expected a table schema like 'Name(col type, ...)', got " + quote_text(text)};
}

// One column of a table as the row reader uses it: its key and every
// position in the schema that declares it, latest first.
struct Slot {
  Key key;
  std::vector<std::size_t> positions;
};

// What a schema line says: the table's name, its column keys and types in
// declaration order, and the columns in key order for building rows.
struct Schema {
  std::string name;
  std::vector<std::string> keys;
  std::vector<field_t> types;
  std::vector<Slot> slots;
};

Schema parse_schema(const std::string& line, std::int64_t line_no) {
  std::vector<std::string> items;
  try {
    items = feldolgoz_sema(line);
  } catch (const std::invalid_argument&) {
    if (line.find('(') == std::string::npos) throw schema_error(line_no, line);
    throw InputError(line_no, "schema line ends with ',' where another column declaration should follow: " +
                                  quote_text(line));
  }
  Schema schema;
  schema.name = std::move(items.front());
  const std::size_t n = items.size() - 1;
  schema.keys.reserve(n);
  schema.types.reserve(n);
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string& token = items[i];
    std::string key = token.empty() ? std::string() : token.substr(0, token.size() - 1);
    const std::size_t blank = key.find(' ');
    if (blank == std::string::npos) {
      throw InputError(line_no, "column declaration " + quote_text(key) +
                                    " needs a name, a blank and a type, as in 'id int'; in " + quote_text(line));
    }
    const bool is_int = token.compare(blank + 1, 3, "int") == 0 && token.size() >= blank + 4;
    schema.types.push_back(is_int ? field_int : field_text);
    schema.keys.push_back(std::move(key));
  }
  // Columns in key order; a key declared twice keeps all its positions,
  // latest first, since a later position's value replaces an earlier one.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return schema.keys[a] < schema.keys[b]; });
  for (std::size_t i : order) {
    if (schema.slots.empty() || schema.slots.back().key.str() != schema.keys[i]) {
      schema.slots.push_back(Slot{Key(schema.keys[i]), {}});
    }
    schema.slots.back().positions.push_back(i);
  }
  for (Slot& slot : schema.slots) std::reverse(slot.positions.begin(), slot.positions.end());
  return schema;
}

// Reads the row lines of a block whose schema line has been read, up to an
// empty line or the end of the input.
void read_rows(std::istream& in, const Schema& schema, Tabla& table) {
  std::string line;
  std::vector<std::string_view> values;
  while (read_line(in, line) && !line.empty()) {
    split_commas(line, values, schema.keys.size());  // surplus values are dropped
    Rekord row;
    row.reserve(std::min(schema.slots.size(), values.size()));
    for (const Slot& slot : schema.slots) {
      for (std::size_t pos : slot.positions) {
        if (pos < values.size()) {
          row.append_sorted(slot.key, Variant(values[pos], schema.types[pos]));
          break;
        }
      }
    }
    table.insert(std::move(row));
  }
}

// Fills `table` from a block whose schema line `line` has been read.
void read_block(std::istream& in, const std::string& line, Tabla& table) {
  Schema schema = parse_schema(line, lines_read(in));
  table.set_name(schema.name);
  table.set_sema(line);
  read_rows(in, schema, table);
  table.set_field_names(std::move(schema.keys));
}

}  // namespace

std::string quote_text(std::string_view text) {
  constexpr std::size_t shown = 80;
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '\'';
  if (text.size() > shown) out += " (" + std::to_string(text.size()) + " bytes, shortened)";
  return out;
}

bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) {
    line.clear();
    return false;
  }
  // A carriage return belongs to the line end only when a line feed follows.
  if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
  ++in.iword(line_counter_slot());
  return true;
}

std::int64_t lines_read(std::istream& in) { return in.iword(line_counter_slot()); }

// The splitters take their line by value, as their interface has it.
std::vector<std::string> feldolgoz_formula(std::string line) {  // NOLINT(performance-unnecessary-value-param)
  const std::size_t open = line.find('(');
  if (open == std::string::npos) {
    throw InputError(1, "expected a formula like 'Q(A,B)' naming the tables to join, got " + quote_text(line));
  }
  const std::size_t close = line.find(')', open + 1);
  if (close == std::string::npos) {
    throw InputError(1, "formula has no ')' after its '(': " + quote_text(line));
  }
  std::vector<std::string_view> parts;
  split_commas(std::string_view(line).substr(open + 1, close - open - 1), parts);
  return {parts.begin(), parts.end()};
}

std::vector<std::string> feldolgoz_sema(std::string line) {
  std::size_t p = line.find('(');
  if (p == std::string::npos) throw std::invalid_argument("schema line has no '('");
  std::vector<std::string> out;
  out.push_back(line.substr(0, p));
  for (std::size_t i = p; i < line.size(); ++i) {
    if (line[i] == ',') {
      out.push_back(line.substr(p + 1, i - p));
      p = i + 1;
    }
  }
  if (p + 1 > line.size()) throw std::invalid_argument("schema line ends with ','");
  out.push_back(line.substr(p + 1));
  return out;
}

std::vector<std::string> feldolgoz_sor(std::string line) {  // NOLINT(performance-unnecessary-value-param)
  std::vector<std::string_view> parts;
  split_commas(line, parts);
  return {parts.begin(), parts.end()};
}

std::istream& operator>>(std::istream& in, Tabla& table) {
  std::string line;
  if (!read_line(in, line)) return in;
  read_block(in, line, table);
  return in;
}

std::istream& operator>>(std::istream& in, db& database) {
  std::string line;
  if (!read_line(in, line)) return in;  // the line after the formula line
  while (read_line(in, line)) {
    if (line.empty()) {
      // Empty lines are harmless at the very end of the input; anywhere
      // else one stands where a schema line should.
      const std::int64_t at = lines_read(in);
      std::string rest;
      while (read_line(in, rest)) {
        if (!rest.empty()) throw schema_error(at, line);
      }
      break;
    }
    Tabla table;
    read_block(in, line, table);
    std::string name = table.get_name();
    database.insert(std::move(name), std::move(table));
    if (in.fail()) break;  // the block ended with the input
  }
  return in;
}
