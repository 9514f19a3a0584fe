#include "eval/check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "eval/block_operand.h"
#include "eval/plan.h"
#include "model/join_engine.h"
#include "textio/grammar.h"
#include "textio/quoting.h"
#include "textio/row_cells.h"
#include "textio/row_walker.h"


namespace {

// Collects the warnings, kept in line order (then in the order found).
class Warnings {
 public:
  void add(std::int64_t line, std::string text) { found_.push_back({line, found_.size(), std::move(text)}); }

  std::size_t write(const std::string& name, std::ostream& out) {
    std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
      return a.line != b.line ? a.line < b.line : a.order < b.order;
    });
    for (const Found& f : found_) out << name << ':' << f.line << ": warning: " << f.text << '\n';
    return found_.size();
  }

 private:
  struct Found {
    std::int64_t line;
    std::size_t order;
    std::string text;
  };
  std::vector<Found> found_;
};

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A count of rows: exact, or where it passes 2^128 "more than" the most
// that fits.
std::string plural(const join_engine::RowCount& n, const char* one, const char* many) {
  const bool single = !n.more && n.value == 1;
  return (n.more ? "more than " : "") + n.digits() + " " + (single ? one : many);
}
std::string number(const join_engine::RowCount& n) { return (n.more ? "more than " : "") + n.digits(); }

// "has" or "have" for n things.
const char* has(std::uint64_t n) { return n == 1 ? "has" : "have"; }

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + quote_text(keys[i]);
  return out;
}

// What the schema line itself says that the writer may not have meant, read
// by the grammar that read it.
void check_schema(const Block& block, Warnings& warnings) {
  const std::string_view line = block.schema_line;
  const SchemaLine parts = split_schema_line(line);  // one the scanner accepted
  for (const Declaration& declaration : parts.declarations) {
    if (declaration.skipped == std::string_view::npos || line[declaration.skipped] == ' ') continue;
    warnings.add(block.line_no, "no blank after the comma before " +
                                    quote_text(line.substr(declaration.skipped, declaration.key.size() + 1)) +
                                    ": natjoin skips the " + quote_text(line.substr(declaration.skipped, 1)) +
                                    " and reads the column as " + quote_text(declaration.key));
  }
  // The last declaration's ")", looked for from the character before its
  // token (one skipped after a comma counts as the line's).
  const Declaration& last = parts.declarations.back();
  const std::size_t from = last.skipped != std::string_view::npos
                               ? last.skipped
                               : static_cast<std::size_t>(last.token.data() - line.data());
  const std::size_t close = line.find(')', from);
  const std::string& last_key = block.schema.declared_keys.back();
  if (close == std::string_view::npos) {
    warnings.add(block.line_no, "the schema line has no closing ')': natjoin drops its last character and reads the "
                                "last column as " + quote_text(last_key));
  } else if (close + 1 != line.size()) {
    warnings.add(block.line_no, "text after the ')' of the schema line: " + quote_text(line.substr(close + 1)) +
                                    "; natjoin reads the last column as " + quote_text(last_key));
  }
}

// What the rows of a table say: surplus or missing values, carriage returns
// inside a line, and empty values in the columns the formula joins on.
// Fed every row in order, split with room for one value more than the
// table's columns (to see surplus).
class RowChecks {
 public:
  RowChecks(const Block& block, const std::set<std::string>& join_keys)
      : block_(block), n_(block.schema.declared_keys.size()), line_no_(block.line_no), cells_(block.schema.slots.size()),
        empty_(block.schema.slots.size(), 0), first_empty_(block.schema.slots.size(), 0) {
    for (std::size_t s = 0; s < block.schema.slots.size(); ++s) {
      if (join_keys.count(block.schema.slots[s].key.str()) != 0) joined_.push_back(s);
    }
  }

  // Room for the values of one row.
  std::size_t room() const { return n_ + 1; }

  void row(std::string_view text, const std::string_view* values, std::size_t count, std::size_t start,
           std::size_t stop) {
    ++line_no_;
    if (count > n_) {
      if (longer_++ == 0) first_longer_ = line_no_;
    } else if (count < n_ && shorter_++ == 0) {
      first_shorter_ = line_no_;
      shorter_values_ = count;
    }
    const std::string_view line = text.substr(start, stop - start);
    if (line.find('\r') != std::string_view::npos && with_cr_++ == 0) first_cr_ = line_no_;
    if (line.find('\0') != std::string_view::npos && with_nul_++ == 0) first_nul_ = line_no_;
    for (std::size_t v = 0; v < std::min(count, n_); ++v) {
      if (invisible_prefix(values[v]) != 0 && invisible_++ == 0) {
        first_invisible_ = line_no_;
        invisible_value_ = std::string(values[v]);
      }
    }
    // A line of blanks does not end a table: a schema line after it is read
    // as a row.
    if (blank_line_ != 0 && blank_before_schema_ == 0 && looks_like_schema_line(line)) {
      blank_before_schema_ = blank_line_;
      schema_as_row_ = std::string(line);
    }
    blank_line_ = !line.empty() && line.find_first_not_of(" \t\r") == std::string_view::npos ? line_no_ : 0;
    if (joined_.empty()) return;
    cells_of_values(block_.schema, values, std::min(count, n_), cells_.data());
    for (const std::size_t s : joined_) {
      if (cells_[s].present() && cells_[s].text().empty() && empty_[s]++ == 0) first_empty_[s] = line_no_;
    }
  }

  void report(Warnings& warnings) const {
    const Schema& schema = block_.schema;
    const std::string table = quote_text(schema.name);
    if (longer_ > 0) {
      warnings.add(first_longer_, plural(longer_, "row", "rows") + " of " + table + " " + has(longer_) +
                                      " more values than its " + plural(n_, "column", "columns") +
                                      "; natjoin drops the surplus values (the first such row here)");
    }
    if (shorter_ > 0) {
      // A column declared twice takes its value from any position the row
      // has: it lacks only the columns none of whose positions it reaches.
      std::vector<std::string> lacking;
      for (const Slot& slot : schema.slots) {
        const bool reached = std::any_of(slot.positions.begin(), slot.positions.end(),
                                         [&](std::size_t p) { return p < shorter_values_; });
        if (!reached) lacking.push_back(slot.key.str());
      }
      warnings.add(first_shorter_, plural(shorter_, "row", "rows") + " of " + table + " " + has(shorter_) +
                                       " fewer values than its " + plural(n_, "column", "columns") +
                                       "; this one (the first) lacks " + quoted_list(lacking) +
                                       ", and a row matches nothing on a common column it lacks");
    }
    if (with_cr_ > 0) {
      warnings.add(first_cr_, plural(with_cr_, "row line", "row lines") + " of " + table + " " +
                                  (with_cr_ == 1 ? "holds" : "hold") +
                                  " a carriage return that is not part of a line end; natjoin keeps it as part of "
                                  "a value (the first here)");
    }
    if (with_nul_ > 0) {
      warnings.add(first_nul_, plural(with_nul_, "row line", "row lines") + " of " + table + " " +
                                   (with_nul_ == 1 ? "holds" : "hold") +
                                   " a NUL byte, which no text file has: is this a binary file? (the first here)");
    }
    if (invisible_ > 0) {
      warnings.add(first_invisible_, plural(invisible_, "row", "rows") + " of " + table + " " + has(invisible_) +
                                         " a value that starts with an invisible character, as " +
                                         quote_visibly(invisible_value_) +
                                         ": it never equals the value without it (the first here)");
    }
    if (blank_before_schema_ != 0) {
      warnings.add(blank_before_schema_, "this line of " + table + " holds only blanks, so it does not end the table: "
                                         "natjoin reads the next line, " + quote_text(schema_as_row_) +
                                         ", as a row of it; an empty line ends a table");
    }
    for (const std::size_t s : joined_) {
      if (empty_[s] == 0) continue;
      warnings.add(first_empty_[s], plural(empty_[s], "row", "rows") + " of " + table + " " + has(empty_[s]) +
                                        " an empty value in " + quote_text(schema.slots[s].key.str()) +
                                        ", a column the formula joins on; empty values match each other (the first "
                                        "here)");
    }
  }

 private:
  const Block& block_;
  std::size_t n_;
  std::int64_t line_no_;
  std::vector<std::size_t> joined_;  // the distinct columns joined on
  std::vector<Cell> cells_;
  std::uint64_t longer_ = 0, shorter_ = 0, with_cr_ = 0;
  std::int64_t first_longer_ = 0, first_shorter_ = 0, first_cr_ = 0;
  std::size_t shorter_values_ = 0;
  std::uint64_t with_nul_ = 0, invisible_ = 0;
  std::int64_t first_nul_ = 0, first_invisible_ = 0;
  std::string invisible_value_;
  std::int64_t blank_line_ = 0;           // the row line just read, when it holds only blanks
  std::int64_t blank_before_schema_ = 0;  // the first such line before a line like a schema line
  std::string schema_as_row_;
  std::vector<std::uint64_t> empty_;
  std::vector<std::int64_t> first_empty_;
};

// Walks the rows of `block`, calling f(lines, values, count, start, stop)
// with values split for `checks` and [start, stop) the line in `lines`
// (the row lines read at a time).
template <class F>
void walk_rows(const Block& block, std::size_t room, platform::InputBytes& input, F&& f) {
  std::vector<std::string_view> values(room);
  for_each_row_read(block.classify, input, block.rows_begin, block.rows_end, platform::LineWindows::default_window, room,
                    values.data(), [] { return false; }, f, [](std::size_t) { return true; });
}

// Warns of tables defined twice, of every schema line's faults and of
// table names holding an invisible character.
void check_blocks(const TableBlocks& database, Warnings& warnings) {
  std::map<std::string, const Block*> seen;
  for (const Block& block : database.blocks) {
    check_schema(block, warnings);
    const std::string& table_name = block.schema.name;
    for (std::size_t i = 0; i < table_name.size(); ++i) {
      if (invisible_prefix(std::string_view(table_name).substr(i)) == 0) continue;
      warnings.add(block.line_no, "the table name " + quote_visibly(table_name) +
                                      " holds an invisible character (files joined with 'copy /b' carry a byte-order "
                                      "mark): the formula must name it with that character");
      break;
    }
    auto [it, fresh] = seen.emplace(block.schema.name, &block);
    if (!fresh) {
      warnings.add(block.line_no, "table " + quote_text(block.schema.name) + " is defined again; natjoin ignores its "
                                  "earlier block at line " + std::to_string(it->second->line_no));
      it->second = &block;
    }
  }
}

// The columns the formula's steps join on: every key some step shares with
// the tables before it, and each step's shared keys (none for the first).
struct JoinColumns {
  std::set<std::string> keys;
  std::vector<std::vector<std::string>> common;
};

// The name of a column key: the text before its first blank.
std::string name_of(const std::string& key) { return key.substr(0, key.find(' ')); }

// The join columns of the formula's tables; warns, once a pair, of columns
// of the same name whose type words differ.
JoinColumns join_columns(const std::vector<const Block*>& blocks, Warnings& warnings) {
  JoinColumns join;
  join.common.resize(blocks.size());
  std::map<std::string, std::pair<std::string, const Block*>> by_name;  // column name -> a key and its table
  std::set<std::string> known;
  std::set<std::pair<std::string, std::string>> told;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Schema& schema = blocks[i]->schema;
    for (const Slot& slot : schema.slots) {
      const std::string& key = slot.key.str();
      if (i > 0 && known.count(key) != 0) {
        join.common[i].push_back(key);
        join.keys.insert(key);
      }
      auto [it, fresh] = by_name.emplace(name_of(key), std::make_pair(key, blocks[i]));
      if (!fresh && it->second.first != key && told.emplace(it->second.first, key).second) {
        warnings.add(blocks[i]->line_no, "column " + quote_text(key) + " of " + quote_text(schema.name) + " and " +
                                             quote_text(it->second.first) + " of " +
                                             quote_text(it->second.second->schema.name) +
                                             " differ in their type words: they are different columns, not joined");
      }
    }
    for (const Slot& slot : schema.slots) known.insert(slot.key.str());
  }
  return join;
}

// For each of the formula's tables, the first of its keys alike to a key
// of the tables before it but for the type word or a first character
// skipped after a comma, as {earlier key, its key}; empty where none is.
std::vector<std::pair<std::string, std::string>> alike_columns(const std::vector<const Block*>& blocks) {
  std::vector<std::pair<std::string, std::string>> alike(blocks.size());
  // Each distinct earlier key by its name and by its name less the first
  // character, with the place it first appeared: the alike key named is
  // the earliest, found without comparing every pair.
  std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> by_name;
  std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> by_tail;
  std::set<std::string> before;
  std::size_t place = 0;
  const auto earliest = [](const auto& index, const std::string& at, const std::string& key, std::size_t& best,
                           const std::string*& found) {
    const auto it = index.find(at);
    if (it == index.end()) return;
    for (const auto& [where, earlier] : it->second) {
      if (earlier != key && where < best) {
        best = where;
        found = &earlier;
      }
    }
  };
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (const Slot& slot : blocks[i]->schema.slots) {
      if (!alike[i].first.empty()) break;
      const std::string& key = slot.key.str();
      const std::string a = name_of(key);
      std::size_t best = SIZE_MAX;
      const std::string* found = nullptr;
      earliest(by_name, a, key, best, found);                          // the same name
      if (!a.empty()) earliest(by_name, a.substr(1), key, best, found);  // a character more here
      earliest(by_tail, a, key, best, found);                          // a character more there
      if (found != nullptr) alike[i] = {*found, key};
    }
    for (const Slot& slot : blocks[i]->schema.slots) {
      const std::string& key = slot.key.str();
      const std::size_t where = place++;
      if (!before.insert(key).second) continue;
      const std::string b = name_of(key);
      by_name[b].emplace_back(where, key);
      if (!b.empty()) by_tail[b.substr(1)].emplace_back(where, key);
    }
  }
  return alike;
}

// The evaluation, counted: the rows of each step (none when a table is
// empty), streamed as the run streams them, with the first table's rows
// checked in the same pass; every other table's rows are checked in a pass
// of their own. Steps are counted by groups of rows alike in what later
// steps read, never row by row, so a Cartesian product of many rows costs
// little.
std::vector<join_engine::RowCount> count_steps(const TableBlocks& database, const std::vector<const Block*>& blocks,
                                               const ChainOperands& operands, const join_engine::Chain& chain,
                                               const std::set<std::string>& join_keys, platform::InputBytes& input,
                                               Warnings& warnings) {
  for (const auto& entry : database.tables) {
    const Block& block = database.blocks[entry.second];
    if (&block == blocks[0]) continue;
    RowChecks checks(block, join_keys);
    walk_rows(block, checks.room(), input,
              [&](std::string_view lines, const std::string_view* values, std::size_t count, std::size_t start,
                  std::size_t stop) { checks.row(lines, values, count, start, stop); });
    checks.report(warnings);
  }
  const Block& first = *blocks[0];
  RowChecks checks(first, join_keys);
  join_engine::Chain::Counter counter(chain);
  std::vector<Cell> cells(first.schema.slots.size());
  const std::size_t n = first.schema.declared_keys.size();
  walk_rows(first, checks.room(), input,
            [&](std::string_view lines, const std::string_view* values, std::size_t count, std::size_t start,
                std::size_t stop) {
    checks.row(lines, values, count, start, stop);
    if (operands.any_empty) return;
    cells_of_values(first.schema, values, std::min(count, n), cells.data());
    counter.feed(cells.data());
  });
  checks.report(warnings);
  if (operands.any_empty) return {};
  return counter.finish();
}

// Warns of each Cartesian step that looks like an accident: one whose table
// has a key alike to an earlier one.
void warn_of_cartesian_steps(const InputLayout& layout, const std::vector<const Block*>& blocks,
                             const JoinColumns& join, const std::vector<join_engine::RowCount>& rows,
                             Warnings& warnings) {
  const std::vector<std::pair<std::string, std::string>> alike = alike_columns(blocks);
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    if (!join.common[i].empty() || alike[i].first.empty()) continue;
    std::string size = rows.empty() ? std::string() : " of " + number(rows[i - 1]) + " x " +
                                                          std::to_string(blocks[i]->row_count) + " rows";
    warnings.add(1, "the formula joins " + quote_text(layout.names[i]) +
                        " on no column, as a Cartesian product" + size + ", though its " + quote_text(alike[i].second) +
                        " looks like " + quote_text(alike[i].first) + " before it");
  }
}

// The summary: each step with its table's rows, what it joins on and the
// rows it makes (`rows`, empty when a table is empty), then the result.
void write_summary(const InputLayout& layout, const std::vector<const Block*>& blocks, const JoinColumns& join,
                   const std::vector<join_engine::RowCount>& rows, const std::string& header, std::size_t columns,
                   std::ostream& out) {
  const bool any_empty = rows.empty();
  out << "formula " << quote_text(layout.formula) << ":\n";
  out << "  " << quote_text(layout.names[0]) << ": " << plural(static_cast<std::uint64_t>(blocks[0]->row_count), "row", "rows")
      << "\n";
  for (std::size_t i = 1; i < blocks.size(); ++i) {
    out << "  joined with " << quote_text(layout.names[i]) << " ("
        << plural(static_cast<std::uint64_t>(blocks[i]->row_count), "row", "rows") << ") ";
    if (!join.common[i].empty()) {
      out << "on " << quoted_list(join.common[i]);
    } else {
      out << "as a Cartesian product";
      if (!any_empty) out << " of " << number(rows[i - 1]) << " x " << blocks[i]->row_count << " rows";
    }
    if (!any_empty) out << ": " << plural(rows[i], "row", "rows");
    out << "\n";
  }
  out << "result: ";
  if (any_empty) {
    std::string empty;
    for (std::size_t i = 0; i < blocks.size() && empty.empty(); ++i) {
      if (blocks[i]->row_count == 0) empty = layout.names[i];
    }
    out << "0 rows, because " << quote_text(empty) << " has no rows,";
  } else {
    out << plural(rows.back(), "row", "rows");
  }
  out << " in " << plural(columns, "column", "columns") << ": " << header << "\n";
}

}  // namespace

std::size_t check_input(const std::string& name, const InputLayout& layout, platform::InputBytes& input, std::ostream& out,
                        const EvaluationOptions& options) {
  const TableBlocks& database = layout.table_blocks;
  Warnings warnings;
  check_blocks(database, warnings);
  // Counted in the order the run evaluates: for ordered passes the two
  // tables the other way round, streaming the large one (the result's rows
  // are as many).
  const Plan plan = plan_for(layout, options);
  const std::vector<const Block*>& blocks = plan.named;
  const JoinColumns join = join_columns(blocks, warnings);
  const bool reversed = plan.passes;
  const std::vector<const Block*>& order = plan.order;
  const ChainOperands operands(input.bytes(), order, options.parsed_cells);
  const join_engine::Chain chain(operands.list, options.hash_bits);
  std::vector<join_engine::RowCount> rows = count_steps(database, order, operands, chain, join.keys, input, warnings);
  if (reversed) rows = {join_engine::RowCount{static_cast<std::uint64_t>(blocks[0]->row_count), false}, rows[1]};
  warn_of_cartesian_steps(layout, blocks, join, rows, warnings);
  const std::size_t count = warnings.write(name, out);
  write_summary(layout, blocks, join, rows, chain.header(), chain.columns().size(), out);
  return count;
}
