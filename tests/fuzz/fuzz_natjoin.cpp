// Feeds arbitrary bytes through the whole run, in memory: read the formula
// and the tables, and, where the formula names at least two tables that the
// input defines, join them and write the output as the program does. Malformed input must end in
// an InputError; anything else (a crash, a sanitizer report, an exception of
// another kind, a hang, or an output that differs from folding every step
// through Tabla::join) is a finding.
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

// Joins whose steps could exceed this many cells are not run the long way:
// a Cartesian product of large tables is slow by nature, not a fault.
constexpr double max_cells = 200000;

// Whether folding the chain step by step stays within max_cells: each
// step's rows are at most the previous step's rows times the next table's.
bool small_enough(const db& database, const std::vector<std::string>& names) {
  double rows = 1;
  double columns = 0;
  for (const std::string& name : names) {
    const Tabla& t = database[name];
    rows *= static_cast<double>(t.size());
    columns += static_cast<double>(t.keys().size());
    if (rows * columns > max_cells) return false;
  }
  return true;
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

  // The run's way, which must finish whatever the sizes, unless the result
  // itself is large.
  std::ostringstream streamed;
  Tabla partial;
  bool any_empty = false;
  for (const std::string& name : names) any_empty = any_empty || database[name].size() == 0;
  if (!any_empty && !small_enough(database, names)) return 0;
  write_output(streamed, formula, names, database, partial);
  if (!small_enough(database, names)) return 0;

  // The same through built tables only, step by step.
  Tabla result = database[names[0]];
  for (std::size_t i = 1; i < names.size(); ++i) result = result.join(database[names[i]]);
  std::ostringstream built;
  built << formula << "\n\n" << database << result;
  if (streamed.str() != built.str()) std::abort();
  return 0;
}
