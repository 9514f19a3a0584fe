/*
 * Computes the expected output and cost of a join by the plainest means, string maps and nested
 * loops, to serve as a reference. Both entry points parse the whole input first; reference_output
 * then prints the formula, the tables and the join taken left to right over the formula's names,
 * while reference_cost needs only the row counts. The input must be well formed and define each
 * table the formula names: parse reports no errors of its own, and at() throws for a missing
 * table.
 */
#include "oracle.h"

#include <map>
#include <set>
#include <vector>

namespace {

using Row = std::map<std::string, std::string>;

struct Table {
  std::string header;
  std::vector<std::string> columns;  // declaration order, as listed
  // A row holds only the keys its line had values for, so an absent key differs from an empty
  // value.
  std::vector<Row> rows;
};

struct Parsed {
  std::string formula;
  // Kept in formula order, which decides the join order; the map below sorts by name, which
  // decides the printing order.
  std::vector<std::string> names;
  std::map<std::string, Table> tables;
};

// The lines of the input: split at line feeds; a carriage return right
// before a line feed belongs to the line end; no empty line after a final
// line feed.
std::vector<std::string> lines_of(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < input.size()) {
    const std::size_t lf = input.find('\n', start);
    if (lf == std::string_view::npos) {
      // Without a line feed after it, a final carriage return stays in the line.
      lines.emplace_back(input.substr(start));
      break;
    }
    std::string line(input.substr(start, lf - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : s) {
    if (c == sep) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

Parsed parse(std::string_view input) {
  Parsed p;
  const std::vector<std::string> lines = lines_of(input);
  p.formula = lines.at(0);
  const std::size_t open = p.formula.find('(');
  const std::size_t close = p.formula.find(')', open + 1);
  p.names = split(p.formula.substr(open + 1, close - open - 1), ',');
  std::size_t i = 2;  // line 2 is skipped
  while (i < lines.size()) {
    const std::string& schema = lines[i++];
    if (schema.empty()) break;  // only empty lines may follow
    Table t;
    t.header = schema;
    // The declarations: the first starts after "(", each later one two
    // characters after the comma ending the one before; a key is its token
    // without the token's last character.
    const std::size_t paren = schema.find('(');
    const std::string name = schema.substr(0, paren);
    std::size_t from = paren + 1;
    // Runs one step past the last character so that the end of the line closes the last token as a
    // comma would. For "T(a int, b text)" the comma at 7 gives "a int" and moves the start to 9;
    // the end at 16 gives "b text".
    for (std::size_t j = paren; j <= schema.size(); ++j) {
      if (j == schema.size() || schema[j] == ',') {
        const std::string token = j == schema.size() ? schema.substr(from) : schema.substr(from, j - from + 1);
        t.columns.push_back(token.substr(0, token.size() - 1));
        from = j + 2;
      }
    }
    while (i < lines.size() && !lines[i].empty()) {
      const std::vector<std::string> values = split(lines[i++], ',');
      Row row;
      // Surplus values are dropped and missing ones leave their key absent. For a key declared
      // twice the later value overwrites the earlier.
      for (std::size_t c = 0; c < values.size() && c < t.columns.size(); ++c) row[t.columns[c]] = values[c];
      t.rows.push_back(row);
    }
    if (i < lines.size()) ++i;  // the empty line ending the block
    p.tables[name] = t;
  }
  return p;
}

// Cells print in key order, not declaration order: under "Emp(name text, dept int)" the row
// "Ann,1" becomes "1,Ann".
std::string block(const std::string& header, const std::vector<Row>& rows) {
  std::string out = header + "\n";
  for (const Row& row : rows) {
    std::string line;
    for (const auto& cell : row) line += cell.second + ",";
    if (!line.empty()) line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string reference_output(std::string_view input) {
  const Parsed p = parse(input);
  std::string out = p.formula + "\n\n";
  for (const auto& entry : p.tables) out += block(entry.second.header, entry.second.rows) + "\n";

  const Table& first = p.tables.at(p.names[0]);
  // Collected from the declarations, not the rows, so a column counts as common even if no row has
  // a value for it.
  std::set<std::string> columns(first.columns.begin(), first.columns.end());
  std::vector<Row> result = first.rows;
  for (std::size_t n = 1; n < p.names.size(); ++n) {
    const Table& right = p.tables.at(p.names[n]);
    std::set<std::string> common;
    for (const std::string& key : right.columns) {
      if (columns.count(key) != 0) common.insert(key);
    }
    std::vector<Row> next;
    for (const Row& l : result) {
      for (const Row& r : right.rows) {
        bool match = true;
        for (const std::string& key : common) {
          const auto a = l.find(key);
          const auto b = r.find(key);
          // A key missing on either side prevents a match, even when both rows lack it. With no
          // common key the loop does not run and every pair matches.
          if (a == l.end() || b == r.end() || a->second != b->second) match = false;
        }
        if (!match) continue;
        Row row = l;
        for (const auto& cell : r) {
          if (common.count(cell.first) == 0) row[cell.first] = cell.second;
        }
        // Result rows follow the left row's order, then the right's, and duplicates are kept.
        next.push_back(row);
      }
    }
    result = next;
    columns.insert(right.columns.begin(), right.columns.end());
  }
  std::string header = "result(";
  for (const std::string& key : columns) header += key + ", ";
  // Cuts the final ", "; there is at least one column, since parse gives every table one.
  header.resize(header.size() - 2);
  header += ")";
  return out + block(header, result);
}

// Sums the running products of the table sizes, ignoring what matches: 2, 3 and 4 rows give 2 + 6
// + 24 = 32. Doubles keep large products from overflowing an integer.
double reference_cost(std::string_view input) {
  const Parsed p = parse(input);
  double rows = 1;
  double cost = 0;
  for (const std::string& name : p.names) {
    rows *= static_cast<double>(p.tables.at(name).rows.size());
    cost += rows;
  }
  return cost;
}
