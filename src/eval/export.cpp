/*
 * Exports the input as a set of files: one CSV per table, then the query, a script per engine and
 * a readme. The order matters: files are written one after another, each write following the
 * begin_file that names its target, and the scripts come after the tables because they need to
 * know which had short rows.
 */
#include "eval/export.h"

#include <cstring>
#include <vector>

#include "textio/export_writer.h"
#include "textio/row_walker.h"

namespace {

// Bytes of CSV gathered before they are handed on.
constexpr std::size_t hand_on_every = std::size_t{1} << 20;

// Writes the rows of `block` as `table`'s file; returns whether some row
// lacks a cell.
bool write_table(const Block& block, const ExportPlan::Table& table, platform::InputBytes& input, ExportFiles& files,
                 Progress* progress) {
  files.begin_file(table.file);
  files.write(csv_header(table));
  const std::size_t size = input.bytes().size();
  const std::size_t limit = block.schema.declared_keys.size();
  std::vector<std::string_view> values(limit);
  std::string out;
  // Counts from 1 within each table, as it is raised before use.
  std::uint64_t ordinal = 0;
  bool short_rows = false;
  // A window of whole lines at a time.
  for_each_row_read(block.classify, input, block.rows_begin, block.rows_end, platform::LineWindows::default_window, limit,
                    values.data(), [] { return false; },
                    [&](std::string_view, const std::string_view* row, std::size_t n, std::size_t, std::size_t) {
                      // Sticky: with three declared keys, one row of two cells marks the whole
                      // table.
                      short_rows = short_rows || n < limit;
                      append_csv_row(out, table, ++ordinal, row, n);
                      if (out.size() >= hand_on_every) {
                        files.write(out);
                        out.clear();
                      }
                    },
                    [&](std::size_t pos) {
                      // The fraction is the position in the whole input, not in this table.
                      if (progress != nullptr) progress->at("writing", static_cast<double>(pos) / static_cast<double>(size));
                      return true;
                    });
  // Hands on the rows left below the threshold; a table without rows keeps just its header.
  files.write(out);
  return short_rows;
}

}  // namespace

void export_database(const InputLayout& layout, platform::InputBytes& input, ExportFiles& files, Progress* progress) {
  const ExportPlan plan = plan_export(layout);
  // One flag per table, in the order of plan.tables.
  std::vector<bool> short_rows;
  for (const ExportPlan::Table& table : plan.tables) {
    const Block& block = *layout.table_blocks.find(table.name);
    short_rows.push_back(write_table(block, table, input, files, progress));
  }
  files.begin_file("query.sql");
  files.write(query_sql(plan));
  for (const Engine engine : {Engine::sqlite, Engine::duckdb, Engine::postgres, Engine::spark}) {
    files.begin_file(script_name(engine));
    files.write(engine_script(plan, engine, short_rows));
  }
  files.begin_file("README.txt");
  files.write(export_readme(plan));
}
