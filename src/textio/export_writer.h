// The export writer: a database as one CSV file per table, and its formula
// as SQL that gives natjoin's result on other engines (sqlite3, DuckDB,
// PostgreSQL, Spark SQL).
//
// What the engines cannot be trusted with is named here so that they never
// see it: a table is t1, t2, ... in the byte order of the names, its file
// "t1-NAME.csv" (NAME kept to letters, digits, '_', '-' and '.'); a column
// is c1, c2, ... in the byte order of every key of the database, so that
// two keys that differ only in case (one column to an engine) stay two
// columns and NATURAL JOIN matches exactly the keys natjoin matches.
//
// A table's file holds a header row, then a row per row line:
//   ordinal   the row's place in its table, from 1
//   reached   how many declarations the row line reaches (at most all)
//   c...      a value for each distinct column, in key order: the one the
//             row takes (a key declared twice takes the later value the
//             line reaches); empty for a missing cell, "" for an empty value
// Fields are quoted where they hold a quote, a carriage return or a line
// feed, or are an empty value; lines end with a line feed. A missing cell
// is always a declaration the line does not reach, so `reached` tells it
// apart where an engine reads both as '' (sqlite3).
//
// Each engine's script loads the files, runs the query and prints the
// result as CSV: a header row of the result's keys, then its rows in
// natjoin's order, every value quoted ("" for an empty one), a missing cell
// an empty field, each line ended by a line feed. Every engine prints the
// same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "textio/layout.h"

// What the export names, decided from what an input holds.
struct ExportPlan {
  struct Table {
    std::string name;      // as the input names it
    const Schema* schema;  // its schema, in the layout the plan was made from
    std::string file;      // "t1-NAME.csv"
    std::vector<std::size_t> columns;  // each slot's column number (c1 is 1)
  };
  struct Step {
    std::size_t table;  // index into `tables`
    bool natural;       // whether it shares a column with the steps before (else a CROSS JOIN)
  };
  std::string formula;               // the formula line
  std::vector<Table> tables;         // in name order: tables[i] is t(i+1)
  std::vector<std::string> keys;     // keys[j] is column c(j+1)
  std::vector<Step> steps;           // the formula's tables, in order
  std::vector<std::size_t> result;   // the result's columns, in key order
};

// The plan for `layout` (whose formula has been checked: every name it
// gives is a table).
ExportPlan plan_export(const InputLayout& layout);
// The plan points into its layout, which must outlive it.
ExportPlan plan_export(const InputLayout&& layout) = delete;

// Appends `value` as a CSV field, quoted where it needs to be.
void append_csv_field(std::string& out, std::string_view value);
// A table file's header row, line end included.
std::string csv_header(const ExportPlan::Table& table);
// Appends the row numbered `ordinal` (from 1) whose row line gave
// values[0..n), line end included.
void append_csv_row(std::string& out, const ExportPlan::Table& table, std::uint64_t ordinal, const std::string_view* values,
                    std::size_t n);

// Which engine a script is for.
enum class Engine { sqlite, duckdb, postgres, spark };

// query.sql: the formula as standard SQL over tables t1, t2, ..., its
// columns named by the keys, its rows in natjoin's order.
std::string query_sql(const ExportPlan& plan);
// The script for `engine`; `short_rows[i]` says whether some row of table i
// lacks a cell (sqlite3 then sets those cells to NULL).
std::string engine_script(const ExportPlan& plan, Engine engine, const std::vector<bool>& short_rows);
// The script's file name ("sqlite3.sql", "duckdb.sql", ...).
const char* script_name(Engine engine);
// README.txt: what the folder holds and how to run each script.
std::string export_readme(const ExportPlan& plan);
