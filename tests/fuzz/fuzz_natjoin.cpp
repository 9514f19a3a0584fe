// Feeds arbitrary bytes through the whole run, in memory: read the formula
// and the tables, and, where the formula names at least two tables that the
// input defines, join them and write the output. Malformed input must end in
// an InputError; anything else (a crash, a sanitizer report, an exception of
// another kind, or a streamed last join that differs from the built one) is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "textio/reader.h"
#include "textio/writer.h"

namespace {

// Joins whose result could exceed this many cells are not run: a Cartesian
// product of large tables is slow by nature, not a fault.
constexpr double max_cells = 200000;

bool small_enough(const db& database, const std::vector<std::string>& names) {
  double rows = 1;
  double columns = 0;
  for (const std::string& name : names) {
    const Tabla& t = database[name];
    rows *= static_cast<double>(t.size());
    columns += static_cast<double>(t.keys().size());
  }
  return rows * columns <= max_cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string formula;
  std::vector<std::string> names;
  db database;
  try {
    if (!read_line(in, formula)) return 0;
    names = feldolgoz_formula(formula);
    in >> database;
  } catch (const InputError&) {
    return 0;
  }
  if (names.size() < 2) return 0;
  for (const std::string& name : names) {
    if (!database.contains(name)) return 0;
  }
  if (!small_enough(database, names)) return 0;

  // The run's way: fold all but the last table, stream the last join.
  const Tabla* left = &database[names[0]];
  Tabla partial;
  for (std::size_t i = 1; i + 1 < names.size(); ++i) {
    partial = left->join(database[names[i]]);
    left = &partial;
  }
  std::ostringstream streamed;
  streamed << formula << "\n\n" << database;
  write_join(streamed, *left, database[names.back()]);

  // The same through built tables only.
  Tabla result = database[names[0]];
  for (std::size_t i = 1; i < names.size(); ++i) result = result.join(database[names[i]]);
  std::ostringstream built;
  built << formula << "\n\n" << database << result;
  if (streamed.str() != built.str()) std::abort();
  return 0;
}
