/*
 * Writes rows, tables and whole databases as text through an OutputBuffer laid over the target
 * stream. The stream operators share two helpers: write_table puts the header line and then calls
 * write_row for each row, and the database operator adds an empty line after each table.
 * write_join instead plans a Chain over both operands and writes each joined row as the cursor
 * delivers it.
 */
#include "tables/table_writer.h"

#include "tables/table_operand.h"
#include "textio/writer.h"

namespace {

void write_row(OutputBuffer& out, const Rekord& row) {
  bool first = true;
  for (const auto& cell : row.cells()) {
    // A column the row has no cell for leaves no empty field: a row holding just its first and
    // third cells prints two values and one comma.
    if (!first) out.put(',');
    first = false;
    out.put(cell.second.str());
  }
}

void write_table(OutputBuffer& out, const Tabla& table) {
  out.put(table.sema_ref());
  out.put('\n');
  for (const Rekord& row : table.rows()) {
    write_row(out, row);
    out.put('\n');
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rekord& row) {
  OutputBuffer buffer(out, 1 << 12);
  write_row(buffer, row);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Tabla& table) {
  OutputBuffer buffer(out);
  write_table(buffer, table);
  return out;
}

std::ostream& operator<<(std::ostream& out, const db& database) {
  OutputBuffer buffer(out);
  for (const auto& entry : database.all()) {
    write_table(buffer, entry.second);
    buffer.put('\n');
  }
  return out;
}

void write_join(std::ostream& out, const Tabla& left, const Tabla& right) {
  const join_engine::TablaOperand l(left, false);
  const join_engine::TablaOperand r(right);
  const join_engine::Chain chain({&l, &r});
  OutputBuffer buffer(out);
  buffer.put(chain.header());
  buffer.put('\n');
  join_engine::Chain::Cursor cursor(chain);
  join_engine::feed_table(left, l, cursor, [&](const Cell* const* rows, const Variant* const*, const std::size_t*) {
    write_result_row(buffer, rows, chain.plan());
  });
}

