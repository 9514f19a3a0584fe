// Feeds arbitrary bytes through the whole run, in memory: scan the input,
// check the formula, run `--check` on it, and evaluate it as the program
// does, on one thread and on two with pieces of a few bytes. Malformed input must end in an
// InputError; anything else (a crash, a sanitizer report, an exception of
// another kind, a hang, or an output that differs from the nested loop of
// the reference evaluation, or from reading the tables with the stream
// readers and folding them through Tabla::join) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "eval/block_operand.h"
#include "eval/check.h"
#include "eval/evaluate.h"
#include "model/join_engine.h"
#include "support/first_table.h"
#include "support/oracle.h"
#include "support/placed_string.h"
#include "support/through_tables.h"
#include "tables/table_reader.h"
#include "tables/tables.h"
#include "textio/classify.h"
#include "textio/input_error.h"
#include "textio/layout.h"
#include "textio/scanner.h"
#include "textio/writer.h"

namespace {

// Inputs whose nested loop would visit more rows than this are evaluated
// only when a named table is empty (which must be quick however large the
// other tables are); a Cartesian product of large tables is slow by
// nature, not a fault.
constexpr double max_rows = 20000;

// The output of `input`; with `placed`, into an output that may be written
// at offsets, as a file is (the dump and the result in one pass, ordered
// passes writing each row at its place).
std::string evaluated(const std::string& input, const InputLayout& layout, const EvaluationOptions& options,
                      bool placed = false) {
  platform::StringInput bytes(input);
  std::ostringstream out;
  PlacedString places(out);
  evaluate(layout, bytes, out, nullptr, options, placed ? &places : nullptr);
  if (places.misplaced() || places.completed_early()) std::abort();
  return places.whole();
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  InputLayout layout;
  try {
    layout = scan_input(input);
    check_formula(layout);
  } catch (const InputError&) {
    return 0;
  }
  {
    // The blocks found in windows of a few bytes, two at once, are the same.
    const std::size_t lf = input.find('\n');
    const std::size_t start = lf == std::string::npos ? input.size() : lf + 1;
    const TableBlocks windowed = scan_blocks(input, start, 2, nullptr, nullptr, 5);
    if (windowed.blocks.size() != layout.table_blocks.blocks.size()) std::abort();
    for (std::size_t i = 0; i < windowed.blocks.size(); ++i) {
      const Block& a = windowed.blocks[i];
      const Block& b = layout.table_blocks.blocks[i];
      if (a.rows_begin != b.rows_begin || a.rows_end != b.rows_end || a.row_count != b.row_count) std::abort();
    }
  }
  bool any_empty = false;
  for (const std::string& name : layout.names) any_empty = any_empty || layout.table_blocks.find(name)->row_count == 0;
  const bool small = reference_cost(input) <= max_rows;
  if (!small && !any_empty) return 0;  // the check counts the result as the run writes it

  // The check reads every such input too; it must finish and say where the
  // result stands.
  std::string summary;
  {
    platform::StringInput bytes(input);
    std::ostringstream report;
    check_input("input.txt", layout, bytes, report);
    // The summary's last line (a column's name may hold "result: " too).
    const std::string text = report.str();
    const std::size_t at = text.rfind("\nresult: ");
    if (at == std::string::npos && text.rfind("result: ", 0) != 0) std::abort();
    summary = text.substr(at == std::string::npos ? 8 : at + 9);
  }

  const std::string one = evaluated(input, layout, EvaluationOptions{1, 512 << 10, 4 << 20});
  // Its count is the rows the run's pipeline yields, walked one by one.
  std::uint64_t walked = 0;
  if (!any_empty) {
    std::vector<const Block*> blocks;
    for (const std::string& name : layout.names) blocks.push_back(layout.table_blocks.find(name));
    const ChainOperands operands(input, blocks);
    const join_engine::Chain chain(operands.list);
    join_engine::Chain::Cursor cursor(chain);
    for_each_first_row(input, *blocks[0], [&](const Cell* cells) {
      cursor.feed(0, cells, [&](const Cell* const*, const std::size_t*) { ++walked; });
    });
  }
  if (summary.rfind(std::to_string(walked) + " row", 0) != 0) std::abort();
  const std::string two = evaluated(input, layout, EvaluationOptions{2, 3, 2});
  if (one != two) std::abort();
  // A formula of two tables by passes over the second, in ranges of a few
  // bytes of result, reading it a line at a time; and the whole run on the
  // portable scanning path.
  if (evaluated(input, layout, EvaluationOptions{2, 3, 2, 0, 300, 1}) != one) std::abort();
  // The same at offsets: the first table's dump and the result in one
  // pass; passes keeping the rows' join values, or only the first few;
  // ranges of 300 bytes each formatted whole (a row of more in windows);
  // a window a row, the result cut into ranges of a byte for the disk.
  if (evaluated(input, layout, EvaluationOptions{2, 3, 2}, true) != one) std::abort();
  if (evaluated(input, layout, EvaluationOptions{2, 3, 2, 0, std::size_t{1} << 20, 1, 5}, true) != one) std::abort();
  if (evaluated(input, layout, EvaluationOptions{1, 512 << 10, 4 << 20, 0, std::size_t{1} << 20, 16}, true) != one) {
    std::abort();
  }
  if (evaluated(input, layout, EvaluationOptions{2, 3, 2, 0, 300, 1, std::size_t{64} << 20, 1, 1000}, true) != one) {
    std::abort();
  }
  if (evaluated(input, layout,
                EvaluationOptions{2, 3, 2, 0, std::size_t{1} << 20, 1, std::size_t{64} << 20, 1, 0}, true) != one) {
    std::abort();
  }
  const InputLayout portable_layout = scan_input(input, classify64_portable);
  const std::string portable = evaluated(input, portable_layout, EvaluationOptions{1, 512 << 10, 4 << 20});
  if (portable != one) std::abort();
  if (!small) return 0;
  if (one != reference_output(input)) std::abort();
  if (output_through_tables(input) != one) std::abort();
  return 0;
}
