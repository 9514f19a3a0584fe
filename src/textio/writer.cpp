#include "textio/writer.h"

#include <cstring>
#include <string>
#include <string_view>

#include "model/join_engine.h"

namespace {

// Collects output in a block of its own and hands it to the stream's buffer
// in large pieces, so that writing a cell costs a copy, not a call into the
// stream. A stream buffer that takes less than it is given marks the stream
// bad; later output is dropped.
class Sink {
 public:
  explicit Sink(std::ostream& out) : out_(out) {}
  ~Sink() { flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void put(std::string_view text) {
    if (text.size() > sizeof block_ - used_) {
      flush();
      if (text.size() > sizeof block_) {
        hand_over(text.data(), text.size());
        return;
      }
    }
    std::memcpy(block_ + used_, text.data(), text.size());
    used_ += text.size();
  }

  void put(char c) {
    if (used_ == sizeof block_) flush();
    block_[used_++] = c;
  }

  void flush() {
    hand_over(block_, used_);
    used_ = 0;
  }

 private:
  void hand_over(const char* data, std::size_t n) {
    if (n == 0 || out_.bad()) return;
    std::streambuf* buf = out_.rdbuf();
    if (buf == nullptr || buf->sputn(data, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)) {
      out_.setstate(std::ios_base::badbit);
    }
  }

  std::ostream& out_;
  std::size_t used_ = 0;
  char block_[1 << 16];
};

// Writes cell texts joined by ",": the first without a comma before it.
class RowLine {
 public:
  explicit RowLine(Sink& sink) : sink_(sink) {}
  void cell(const Variant& v) {
    if (!first_) sink_.put(',');
    first_ = false;
    sink_.put(v.str());
  }

 private:
  Sink& sink_;
  bool first_ = true;
};

void write_row(Sink& sink, const Rekord& row) {
  RowLine line(sink);
  for (const auto& cell : row.cells()) line.cell(cell.second);
}

void write_table(Sink& sink, const Tabla& table) {
  sink.put(table.sema_ref());
  sink.put('\n');
  for (const Rekord& row : table.rows()) {
    write_row(sink, row);
    sink.put('\n');
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rekord& row) {
  Sink sink(out);
  write_row(sink, row);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Tabla& table) {
  Sink sink(out);
  write_table(sink, table);
  return out;
}

std::ostream& operator<<(std::ostream& out, const db& database) {
  Sink sink(out);
  for (const auto& entry : database.all()) {
    write_table(sink, entry.second);
    sink.put('\n');
  }
  return out;
}

void write_join(std::ostream& out, const Tabla& left, const Tabla& right) {
  const join_engine::JoinShape shape = join_engine::shape_of(left, right);
  Sink sink(out);
  sink.put(shape.header);
  sink.put('\n');
  const join_engine::RightIndex index(right, shape.common);
  join_engine::RowMerger merger(shape.common);
  join_engine::for_each_pair(left, index, [&](const Rekord& l, const Rekord& r) {
    RowLine line(sink);
    merger.merge(l, r, [&](Key, const Variant& cell) { line.cell(cell); });
    sink.put('\n');
  });
}

void write_output(std::ostream& out, const std::string& formula, const std::vector<std::string>& names,
                  const db& database, Tabla& partial) {
  out << formula << "\n\n" << database;
  // An empty table empties the whole result, however large the steps
  // before it would be: start from a table with the first one's columns
  // and no rows.
  const Tabla* left = &database[names[0]];
  Tabla columns_only;
  for (const std::string& name : names) {
    if (database[name].size() == 0) {
      columns_only.set_field_names(left->field_names());
      left = &columns_only;
      break;
    }
  }
  for (std::size_t i = 1; i + 1 < names.size(); ++i) {
    partial = left->join(database[names[i]]);
    left = &partial;
  }
  write_join(out, *left, database[names.back()]);
}
