#include "textio/writer.h"

#include <string>
#include <string_view>

#include "model/join_engine.h"

namespace {

// Writes `text` straight into the stream's buffer, marking the stream bad
// when the buffer cannot take it all.
void put(std::ostream& out, std::string_view text) {
  if (text.empty()) return;
  std::streambuf* buf = out.rdbuf();
  if (buf == nullptr || buf->sputn(text.data(), static_cast<std::streamsize>(text.size())) !=
                            static_cast<std::streamsize>(text.size())) {
    out.setstate(std::ios_base::badbit);
  }
}

void put(std::ostream& out, char c) {
  std::streambuf* buf = out.rdbuf();
  if (buf == nullptr || std::char_traits<char>::eq_int_type(buf->sputc(c), std::char_traits<char>::eof())) {
    out.setstate(std::ios_base::badbit);
  }
}

// Writes cell texts joined by ",": the first without a comma before it.
class RowLine {
 public:
  explicit RowLine(std::ostream& out) : out_(out) {}
  void cell(const Variant& v) {
    if (!first_) put(out_, ',');
    first_ = false;
    put(out_, v.str());
  }

 private:
  std::ostream& out_;
  bool first_ = true;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const Rekord& row) {
  RowLine line(out);
  for (const auto& cell : row.cells()) line.cell(cell.second);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Tabla& table) {
  put(out, table.sema_ref());
  put(out, '\n');
  for (const Rekord& row : table.rows()) {
    out << row;
    put(out, '\n');
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const db& database) {
  for (const auto& entry : database.all()) {
    out << entry.second;
    put(out, '\n');
  }
  return out;
}

void write_join(std::ostream& out, const Tabla& left, const Tabla& right) {
  const join_engine::JoinShape shape = join_engine::shape_of(left, right);
  put(out, shape.header);
  put(out, '\n');
  const join_engine::RightIndex index(right, shape.common);
  join_engine::for_each_pair(left, index, [&](const Rekord& l, const Rekord& r) {
    RowLine line(out);
    join_engine::for_each_merged_cell(l, r, shape.common,
                                      [&](Key, const Variant& cell) { line.cell(cell); });
    put(out, '\n');
  });
}
