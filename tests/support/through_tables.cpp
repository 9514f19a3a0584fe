/*
 * The formula line must leave the stream before the database is read; names[0] needs at least one
 * named table, and with exactly one, that table is printed unjoined as the result.
 */
#include "through_tables.h"

#include <sstream>
#include <vector>

#include "tables/table_reader.h"
#include "tables/table_writer.h"
#include "tables/tables.h"
#include "textio/writer.h"

std::string output_through_tables(const std::string& input) {
  std::istringstream in(input);
  std::string formula;
  read_line(in, formula);
  const std::vector<std::string> names = feldolgoz_formula(formula);
  db database;
  in >> database;
  Tabla result = database[names[0]];
  for (std::size_t i = 1; i < names.size(); ++i) result = result.join(database[names[i]]);
  std::ostringstream out;
  out << formula << "\n\n" << database << result;
  return out.str();
}
