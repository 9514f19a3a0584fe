/*
 * Plans how a database and its formula are named for other SQL engines, then produces the CSV text
 * and the scripts from that plan. plan_export comes first: it numbers the keys and tables, picks
 * file names and decides how each formula step joins. The CSV functions turn a table's schema and
 * row values into lines, and engine_script puts an engine's load statements before the query that
 * query_sql also uses. Everything is returned or appended as strings; nothing here opens a file.
 */
#include "textio/export_writer.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "textio/quoting.h"
#include "textio/row_cells.h"

namespace {

// `name` kept to the characters every file system takes in a file name.
std::string file_safe(std::string_view name) {
  // Other bytes are dropped with no replacement, so "Emp/Dept 1" gives "EmpDept1" and a name made
  // only of such bytes gives an empty string. Different names can give the same result;
  // plan_export keeps their files apart with the table id in front.
  std::string safe;
  for (const char c : name) {
    if (safe.size() == 40) break;
    // File names go into the load statements unescaped, so a quote or a space let through here
    // would break the scripts.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    if (plain) safe += c;
  }
  return safe;
}

bool needs_quotes(std::string_view value) {
  // An empty value has to be quoted because a bare empty field stands for a missing cell.
  if (value.empty()) return true;
  for (const char c : value) {
    if (c == '"' || c == ',' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// `text` as a string literal: standard SQL doubles a quote; Spark SQL
// escapes it and a backslash with a backslash.
std::string literal(std::string_view text, Engine engine) {
  // The text it's becomes 'it\'s' for Spark and 'it''s' for the others; a backslash is doubled for
  // Spark only.
  std::string out = "'";
  for (const char c : text) {
    if (engine == Engine::spark && (c == '\'' || c == '\\')) {
      out += '\\';
    } else if (c == '\'') {
      out += '\'';
    }
    out += c;
  }
  return out + "'";
}

// `text` as a quoted identifier: "..." in standard SQL, `...` in Spark SQL.
std::string identifier(std::string_view text, Engine engine) {
  const char quote = engine == Engine::spark ? '`' : '"';
  std::string out(1, quote);
  for (const char c : text) {
    // The quote character is doubled inside the name, so a"b becomes "a""b" in standard SQL.
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

// The two helpers count differently: column takes a number that already starts at 1, table_id an
// index from 0, so column(1) is c1 and table_id(0) is t1.
std::string column(std::size_t c) { return "c" + std::to_string(c); }
std::string table_id(std::size_t t) { return "t" + std::to_string(t + 1); }

// A comment's text: no control character may end the comment early.
std::string comment(std::string_view text) { return shown_controls(text); }

// The FROM and ORDER BY of the query: each step a derived table that
// renames the ordinal (so no two steps share it) and keeps its columns.
std::string from_and_order(const ExportPlan& plan) {
  // With t1 holding c1 and c2, and t2 holding c2 and c3, the second step reads NATURAL JOIN
  // (SELECT ordinal AS o2, c2, c3 FROM t2) AS s2, and the order is o1, o2. Numbering by step and
  // not by table lets a table appear twice in the formula.
  std::string from = "FROM ";
  std::string order = "ORDER BY ";
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    const ExportPlan::Step& step = plan.steps[i];
    const ExportPlan::Table& table = plan.tables[step.table];
    const std::string n = std::to_string(i + 1);
    if (i > 0) from += step.natural ? "\n  NATURAL JOIN " : "\n  CROSS JOIN ";
    // `reached` is left out of the derived table on purpose: NATURAL JOIN would otherwise match on
    // it as well.
    from += "(SELECT ordinal AS o" + n;
    for (const std::size_t c : table.columns) from += ", " + column(c);
    from += " FROM " + table_id(step.table) + ") AS s" + n;
    // Sorting by the ordinals in step order puts the rows in order of the left row, then the right
    // row.
    order += (i > 0 ? ", o" : "o") + n;
  }
  return from + "\n" + order;
}

// The result's header row, as the engine prints it.
std::string printed_header(const ExportPlan& plan) {
  std::string line;
  for (const std::size_t c : plan.result) {
    if (!line.empty()) line += ',';
    line += '"';
    // Column numbers start at 1 while keys is indexed from 0, hence the subtraction here and in
    // query_sql.
    for (const char ch : plan.keys[c - 1]) {
      if (ch == '"') line += '"';
      line += ch;
    }
    line += '"';
  }
  return line;
}

// The SELECT that prints the result's rows as CSV lines: each value quoted
// with its quotes doubled, a missing one (NULL) an empty field.
std::string printed_rows(const ExportPlan& plan, const std::string& name = "line") {
  std::string line;
  for (const std::size_t c : plan.result) {
    if (!line.empty()) line += " || ',' || ";
    // Joining NULL with || gives NULL, which COALESCE turns into an empty field. An empty value
    // still gets its two quotes, so the two stay distinct in the output.
    line += R"(COALESCE('"' || REPLACE()" + column(c) + R"(, '"', '""') || '"', ''))";
  }
  return "SELECT " + line + " AS " + name + "\n" + from_and_order(plan);
}

// Creates and fills each table under its plan id. short_rows is indexed by table and read only for
// sqlite, which therefore needs an entry for every table.
std::string loads(const ExportPlan& plan, Engine engine, const std::vector<bool>& short_rows) {
  std::string out;
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    const ExportPlan::Table& table = plan.tables[t];
    const std::string id = table_id(t);
    out += "-- " + id + ": table '" + comment(table.name) + "'\n";
    switch (engine) {
      case Engine::sqlite: {
        out += "CREATE TABLE " + id + " (ordinal INTEGER, reached INTEGER";
        for (const std::size_t c : table.columns) out += ", " + column(c) + " TEXT";
        // The table already exists at this point, so .import would load the header row as data
        // without the skip.
        out += ");\n.import --csv --skip 1 " + table.file + " " + id + "\n";
        // This leaves the switch, not the loop: a table with no short row skips its updates and
        // the next table follows.
        if (!short_rows[t]) break;
        // .import reads a missing cell as ''; the declarations a row line
        // does not reach are its missing cells.
        for (std::size_t s = 0; s < table.columns.size(); ++s) {
          // This is how many declarations a line must reach before the column has a value. If
          // back() is 2, first is 3 and rows with `reached` below 3 are set to NULL; if it is 0,
          // no UPDATE is written.
          const std::size_t first = table.schema->slots[s].positions.back() + 1;
          if (first > 1) {
            out += "UPDATE " + id + " SET " + column(table.columns[s]) + " = NULL WHERE reached < " +
                   std::to_string(first) + ";\n";
          }
        }
        break;
      }
      case Engine::duckdb: {
        // Detection is off and the types are given, so values such as 007 stay text. Refusing
        // quoted nulls keeps "" an empty value while a bare empty field reads as NULL.
        out += "CREATE TABLE " + id + " AS SELECT * FROM read_csv('" + table.file +
               "', header = true, auto_detect = false, delim = ',', quote = '\"', escape = '\"', "
               "allow_quoted_nulls = false, columns = {'ordinal': 'BIGINT', 'reached': 'INTEGER'";
        for (const std::size_t c : table.columns) out += ", '" + column(c) + "': 'VARCHAR'";
        out += "});\n";
        break;
      }
      case Engine::postgres: {
        out += "CREATE TEMPORARY TABLE " + id + " (ordinal bigint, reached integer";
        for (const std::size_t c : table.columns) out += ", " + column(c) + " text";
        // \copy ends at the line feed, so the whole command must stay on one line. In its CSV
        // format a bare empty field is NULL and "" is an empty string.
        out += ");\n\\copy " + id + " FROM '" + table.file + "' WITH (FORMAT csv, HEADER true)\n";
        break;
      }
      case Engine::spark: {
        out += "CREATE TEMPORARY VIEW " + id + " (ordinal BIGINT, reached INT";
        for (const std::size_t c : table.columns) out += ", " + column(c) + " STRING";
        // multiLine lets a quoted value hold a line feed, the escape option reads doubled quotes,
        // and FAILFAST stops on a malformed row where the default mode would carry on.
        out += ") USING csv OPTIONS (path '" + table.file +
               "', header 'true', multiLine 'true', quote '\"', escape '\"', nullValue '', emptyValue '', "
               "mode 'FAILFAST');\n";
        break;
      }
    }
  }
  return out;
}

}  // namespace

ExportPlan plan_export(const InputLayout& layout) {
  ExportPlan plan;
  plan.formula = std::string(layout.formula);
  // The set sorts the keys and merges those that several tables share, so a shared key gets one
  // number and NATURAL JOIN sees one column name.
  std::set<std::string> keys;
  for (const auto& [name, block] : layout.table_blocks.tables) {
    for (const Slot& slot : layout.table_blocks.blocks[block].schema.slots) keys.insert(std::string(slot.key.str()));
  }
  plan.keys.assign(keys.begin(), keys.end());
  // Turns a key into its number by binary search: with keys 'dept int' and 'name text', the second
  // gives 2. It expects the key to be present, which holds because keys was gathered from the same
  // schemas.
  const auto column_of = [&](std::string_view key) {
    return static_cast<std::size_t>(std::lower_bound(plan.keys.begin(), plan.keys.end(), key) - plan.keys.begin()) + 1;
  };
  std::map<std::string, std::size_t> index;
  for (const auto& [name, block] : layout.table_blocks.tables) {
    ExportPlan::Table table;
    table.name = name;
    table.schema = &layout.table_blocks.blocks[block].schema;
    const std::string id = table_id(plan.tables.size());
    const std::string safe = file_safe(name);
    table.file = id;
    if (!safe.empty()) table.file += "-" + safe;
    table.file += ".csv";
    for (const Slot& slot : table.schema->slots) table.columns.push_back(column_of(slot.key.str()));
    // The index is recorded before the push, while the size is still this table's own position.
    index[name] = plan.tables.size();
    plan.tables.push_back(std::move(table));
  }
  std::set<std::size_t> seen;
  for (const std::string& name : layout.names) {
    // A name that is no table makes at() throw std::out_of_range.
    ExportPlan::Step step{index.at(name), false};
    // A step is natural when an earlier one already brought in one of its columns. Steps with
    // columns 1 2, then 2 3, then 4 give false, true, false, and the result is 1 2 3 4. The step's
    // own columns join `seen` only after this test, or every step that has columns would count as
    // natural.
    for (const std::size_t c : plan.tables[step.table].columns) step.natural = step.natural || seen.count(c) != 0;
    seen.insert(plan.tables[step.table].columns.begin(), plan.tables[step.table].columns.end());
    plan.steps.push_back(step);
  }
  plan.result.assign(seen.begin(), seen.end());
  return plan;
}

void append_csv_field(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (const char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The header carries the real keys, not c1, c2; the load statements name the columns themselves
// and treat this row as a header.
std::string csv_header(const ExportPlan::Table& table) {
  std::string out = "ordinal,reached";
  for (const Slot& slot : table.schema->slots) {
    out += ',';
    append_csv_field(out, slot.key.str());
  }
  return out + "\n";
}

void append_csv_row(std::string& out, const ExportPlan::Table& table, std::uint64_t ordinal, const std::string_view* values,
                    std::size_t n) {
  // A 64-bit number has at most 20 digits, so both conversions fit.
  char number[24];
  out.append(number, std::to_chars(number, number + sizeof number, ordinal).ptr);
  out += ',';
  // Values past the last declaration do not count: five values against three declarations give 3.
  out.append(number, std::to_chars(number, number + sizeof number, std::min(n, table.schema->declared_keys.size())).ptr);
  const Schema& schema = *table.schema;
  for (std::size_t s = 0; s < schema.slots.size(); ++s) {
    out += ',';
    // value_position picks the value the slot takes from a line of n values. With three distinct
    // columns declared in key order, row 7 holding Ann and an empty value becomes 7,2,Ann,"", with
    // nothing after the last comma for the missing cell.
    const std::size_t pos = value_position(schema, s, n);
    if (pos != no_value) append_csv_field(out, values[pos]);
  }
  out += '\n';
}

std::string query_sql(const ExportPlan& plan) {
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < plan.result.size(); ++i) {
    const std::size_t c = plan.result[i];
    // The engine argument only selects double quotes as the identifier quotes here.
    select += (i > 0 ? ", " : "") + column(c) + " AS " + identifier(plan.keys[c - 1], Engine::postgres);
  }
  std::string out = "-- natjoin's formula " + comment(plan.formula) + "\n";
  out += "-- over the tables of this folder (see README.txt), its rows in natjoin's order.\n";
  return out + select + "\n" + from_and_order(plan) + ";\n";
}

// engine_script and export_readme spell these names out again in their run instructions, so a
// rename has to be made there too.
const char* script_name(Engine engine) {
  switch (engine) {
    case Engine::sqlite: return "sqlite3.sql";
    case Engine::duckdb: return "duckdb.sql";
    case Engine::postgres: return "postgres.sql";
    case Engine::spark: return "spark.sql";
  }
  return "";
}

std::string engine_script(const ExportPlan& plan, Engine engine, const std::vector<bool>& short_rows) {
  std::string out = "-- natjoin's formula " + comment(plan.formula) + ", its result printed as CSV.\n";
  // The header is printed as a constant string, so it needs the engine's own literal escaping on
  // top of the CSV quoting already in it.
  const std::string header = literal(printed_header(plan), engine);
  const std::string rows = printed_rows(plan);
  switch (engine) {
    case Engine::sqlite:
      out += "-- Run from this folder: sqlite3 < sqlite3.sql\n.bail on\n" + loads(plan, engine, short_rows);
      // Each row is a single string that is already CSV; list mode without headers prints it
      // unchanged.
      out += ".headers off\n.mode list\nSELECT " + header + ";\n" + rows + ";\n";
      break;
    case Engine::duckdb:
      // One COPY, the header row its column's name: a second COPY to a
      // standard output redirected to a file would write over the first.
      out += "-- Run from this folder: duckdb < duckdb.sql\n" + loads(plan, engine, short_rows);
      // Empty QUOTE and ESCAPE keep the engine from quoting the finished lines a second time.
      out += "COPY (" + printed_rows(plan, identifier(printed_header(plan), engine)) +
             ") TO '/dev/stdout' (FORMAT csv, HEADER true, QUOTE '', ESCAPE '');\n";
      break;
    case Engine::postgres:
      out += "-- Run from this folder: psql -f postgres.sql (the tables are temporary)\n"
             "\\set ON_ERROR_STOP on\n\\set QUIET on\n\\encoding UTF8\n" +
             loads(plan, engine, short_rows);
      // Unaligned output with tuples only drops psql's padding, column titles and row count,
      // leaving just the CSV lines.
      out += "\\pset format unaligned\n\\pset tuples_only on\nSELECT " + header + ";\n" + rows + ";\n";
      break;
    case Engine::spark:
      out += "-- Run from this folder: spark-sql -f spark.sql\n" + loads(plan, engine, short_rows);
      out += "SELECT " + header + ";\n" + rows + ";\n";
      break;
  }
  return out;
}

std::string export_readme(const ExportPlan& plan) {
  std::string out =
      "The database of a natjoin input, as CSV files, and its formula as SQL.\n"
      "\n"
      "Formula: " + comment(plan.formula) + "\n"
      "\n"
      "query.sql      the formula as standard SQL, its rows in natjoin's order\n"
      "sqlite3.sql    sqlite3 < sqlite3.sql\n"
      "duckdb.sql     duckdb < duckdb.sql\n"
      "postgres.sql   psql -f postgres.sql   (temporary tables; values must be UTF-8)\n"
      "spark.sql      spark-sql -f spark.sql\n"
      "\n"
      "Run each from this folder. Each prints natjoin's result as CSV: a header\n"
      "row of the result's columns, then its rows in natjoin's order, every\n"
      "value quoted, a cell the row lacks an empty field.\n"
      "\n"
      "A table's file holds its rows in input order: `ordinal` (the row's place),\n"
      "`reached` (how many declarations its line reaches), then one field per\n"
      "column, in byte order of the columns: empty where the row lacks the\n"
      "cell, \"\" for an empty value. Values are text; compare them as text.\n"
      "\n"
      "Tables:\n";
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    out += "  " + table_id(t) + "  " + plan.tables[t].file + "  '" + comment(plan.tables[t].name) + "'\n";
  }
  out += "\nColumns (a column is its name and its type word, byte for byte):\n";
  // The list ties the names in the scripts back to the real keys; keys[0] is shown as c1.
  for (std::size_t c = 0; c < plan.keys.size(); ++c) out += "  " + column(c + 1) + "  '" + comment(plan.keys[c]) + "'\n";
  return out;
}
