/*
 * Cuts formula, schema and row lines into views of the caller's line, which stay valid only while
 * its bytes do. A fault comes back as a value with a message, not as an exception. Formula names
 * and row values share one comma splitter; schema lines have their own walk, since their
 * declarations keep terminators.
 */
#include "textio/grammar.h"

#include <algorithm>

#include "textio/quoting.h"

std::vector<std::string_view> split_all_values(std::string_view line) {
  // One more slot than there are commas, so the limit given to split_values never cuts a value
  // off; an empty line gives one empty value.
  std::vector<std::string_view> values(static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1);
  split_values(line, values.size(), values.data());
  return values;
}

FormulaLine split_formula_line(std::string_view line) {
  FormulaLine formula;
  const std::size_t open = line.find('(');
  if (open == std::string_view::npos) {
    formula.fault = LineFault::no_open;
    formula.message = "expected a formula like 'Q(A,B)' naming the tables to join, got " + quote_text(line);
    return formula;
  }
  const std::size_t close = line.find(')', open + 1);
  if (close == std::string_view::npos) {
    formula.fault = LineFault::no_close;
    formula.message = "formula has no ')' after its '(': " + quote_text(line);
    return formula;
  }
  // 'Q()' gives one empty name, not an empty list.
  formula.names = split_all_values(line.substr(open + 1, close - open - 1));
  return formula;
}

namespace {

Declaration declaration_of(std::string_view token, std::size_t skipped) {
  // An empty token, as from 'T(', has no terminator to take off, and size() - 1 would wrap around.
  const std::string_view key = token.empty() ? token : token.substr(0, token.size() - 1);
  const std::size_t blank = key.find(' ');
  // The type word is read from the token, so the last declaration's
  // terminator may end it: 'T(a int' is of type int.
  const bool is_int = blank != std::string_view::npos && token.size() >= blank + 4 && token.substr(blank + 1, 3) == "int";
  return Declaration{token, key, skipped, is_int ? field_int : field_text};
}

}  // namespace

SchemaLine split_schema_line(std::string_view line) {
  SchemaLine schema;
  std::size_t p = line.find('(');
  if (p == std::string_view::npos) {
    schema.fault = LineFault::no_open;
    schema.message = "expected a table schema like 'Name(col type, ...)', got " + quote_text(line);
    return schema;
  }
  schema.name = line.substr(0, p);
  std::size_t skipped = std::string_view::npos;
  for (std::size_t i = p; i < line.size(); ++i) {
    if (line[i] != ',') continue;
    // p is the position just before the token: first the '(', then the character skipped after a
    // comma. In 'T(a int, b int)' the comma at 7 moves p to 8, so the next token starts at 9.
    schema.declarations.push_back(declaration_of(line.substr(p + 1, i - p), skipped));
    p = i + 1;
    skipped = p;
  }
  // A final comma leaves p at line.size(), where substr(p + 1) would throw.
  if (p + 1 > line.size()) {
    schema.fault = LineFault::ends_with_comma;
    schema.message = "schema line ends with ',' where another column declaration should follow: " + quote_text(line);
    return schema;
  }
  schema.declarations.push_back(declaration_of(line.substr(p + 1), skipped));
  for (const Declaration& declaration : schema.declarations) {
    if (declaration.key.find(' ') != std::string_view::npos) continue;
    schema.fault = LineFault::declaration_without_blank;
    schema.message = "column declaration " + quote_text(declaration.key) +
                     " needs a name, a blank and a type, as in 'id int'; in " + quote_text(line);
    break;
  }
  return schema;
}

bool looks_like_schema_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  const std::size_t open = line.find('(');
  return open != std::string_view::npos && open > 0 && !line.empty() && line.back() == ')' &&
         line.substr(0, open).find(',') == std::string_view::npos;
}
