// Writing the output: the buffer every writer fills, a row line from its
// cells, a table block's rows from their lines, and the result rows of a
// chain. (The table classes' writers, tables/table_writer.h, use the same.)
//
// A row line is the texts of the row's cells in ascending key order joined by
// "," (no quoting, no blanks). A table block is the header line and one line
// per row, each ending with "\n" (the output file turns it into the
// platform's line end, CR LF on Windows). Nothing is flushed: the caller
// flushes once.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "model/join_engine.h"
#include "platform/large_memory.h"
#include "textio/layout.h"
#include "textio/row_cells.h"

// Copies `text` to `to`. Short texts (most cells) with a few loads and
// stores, never reading past the text; longer ones with memcpy.
inline void copy_text(char* to, std::string_view text) {
  const std::size_t n = text.size();
  const char* from = text.data();
  if (n >= 8 && n <= 16) {
    char head[8];
    char tail[8];
    std::memcpy(head, from, 8);
    std::memcpy(tail, from + n - 8, 8);
    std::memcpy(to, head, 8);
    std::memcpy(to + n - 8, tail, 8);
  } else if (n >= 4 && n < 8) {
    char head[4];
    char tail[4];
    std::memcpy(head, from, 4);
    std::memcpy(tail, from + n - 4, 4);
    std::memcpy(to, head, 4);
    std::memcpy(to + n - 4, tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
}

// Collects output in a large block and hands it to a stream's buffer in
// large pieces, so that writing a cell costs a copy, not a call into the
// stream. A stream buffer that takes less than it is given marks the stream
// bad; later output is dropped. Hands everything over when destroyed.
class OutputBuffer {
 public:
  // What a buffer waits on before it hands anything to the stream.
  class Gate {
   public:
    virtual ~Gate() = default;
    // Returns once the buffer may write to the stream (or throws).
    virtual void wait() = 0;
  };

  explicit OutputBuffer(std::ostream& out, std::size_t capacity = std::size_t{1} << 20);
  // Hands over what is left; a failure then has marked the stream bad (a
  // stream that throws should be flushed explicitly, where it may).
  ~OutputBuffer() {
    try {
      flush();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
  }
  // From now on, waits on `gate` (if any) before the first hand-over.
  void set_gate(Gate* gate) {
    gate_ = gate;
    gate_open_ = gate == nullptr;
  }
  // The gate it waits on, or nullptr: another buffer whose output must
  // wait for the same turn may wait on it too.
  Gate* gate() const { return gate_; }
  // Drops what is collected and not yet handed over.
  void discard() { used_ = 0; }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  void put(std::string_view text) {
    const std::size_t n = text.size();
    if (n > capacity_ - used_) {
      put_long(text);
      return;
    }
    copy_text(block_.get() + used_, text);
    used_ += n;
  }
  void put(char c) {
    if (used_ == capacity_) flush();
    block_[used_++] = c;
  }
  // Room for `n` more bytes at once, or nullptr when `n` exceeds the block
  // (then put them piece by piece); commit(n) keeps them.
  char* room(std::size_t n) {
    if (n > capacity_ - used_) {
      if (n > capacity_) return nullptr;
      flush();
    }
    return block_.get() + used_;
  }
  void commit(std::size_t n) { used_ += n; }
  // Hands what is collected to the stream.
  void flush();

 private:
  void put_long(std::string_view text);
  void hand_over(const char* data, std::size_t n);

  std::ostream& out_;
  // Left uninitialized: a page of it is touched only once output reaches it.
  platform::LargeBytes block_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  Gate* gate_ = nullptr;
  bool gate_open_ = true;
};

// The bytes of a row line of `count` cells (cell_at(i) gives the i-th):
// its present cells, a comma between two, and the line end.
template <class CellAt>
[[gnu::always_inline]] inline std::size_t line_bytes(std::size_t count, CellAt&& cell_at) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Cell cell = cell_at(i);
    if (cell.present()) n += cell.text().size() + 1;
  }
  return n == 0 ? 1 : n;  // a row of no cells is its line end
}

// Puts that row line at `to`, which has room for line_bytes() of it (and
// one byte more with `crlf`, whose line end is "\r\n").
template <class CellAt>
[[gnu::always_inline]] inline void put_line(char* to, std::size_t count, CellAt&& cell_at, bool crlf = false) {
  bool first = true;
  for (std::size_t i = 0; i < count; ++i) {
    const Cell cell = cell_at(i);
    if (!cell.present()) continue;
    if (!first) *to++ = ',';
    first = false;
    copy_text(to, cell.text());
    to += cell.text().size();
  }
  if (crlf) *to++ = '\r';
  *to = '\n';
}

// Writes that row line. Its length is found first, so that its bytes go in
// with one check of room.
template <class CellAt>
[[gnu::always_inline]] inline void write_cells(OutputBuffer& out, std::size_t count, CellAt&& cell_at) {
  const std::size_t n = line_bytes(count, cell_at);
  if (char* to = out.room(n)) {
    put_line(to, count, cell_at);
    out.commit(n);
    return;
  }
  bool first = true;  // a line longer than the buffer
  for (std::size_t i = 0; i < count; ++i) {
    const Cell cell = cell_at(i);
    if (!cell.present()) continue;
    if (!first) out.put(',');
    first = false;
    out.put(cell.text());
  }
  out.put('\n');
}

// Writes one result row of a chain: the cells `plan` names, from the rows
// of each operand.
inline void write_result_row(OutputBuffer& out, const Cell* const* rows,
                             const std::vector<join_engine::Source>& plan) {
  const join_engine::Source* const sources = plan.data();
  write_cells(out, plan.size(), [&](std::size_t i) { return rows[sources[i].table][sources[i].slot]; });
}

// How a table block's row lines are written, for one schema.
class BlockRows {
 public:
  explicit BlockRows(const Schema& schema) : schema_(schema), values_(schema.declared_keys.size()), cells_(schema.slots.size()) {}
  // Writes the row line whose values are values[0..n) (as for_each_row
  // gives them, the line at [start, stop) of `text`) and its line end.
  void write(OutputBuffer& out, std::string_view text, const std::string_view* values, std::size_t n,
             std::size_t start, std::size_t stop);
  // Room for the values of one row line.
  std::string_view* values() { return values_.data(); }
  // Writes out lines gathered to be copied as they stand.
  void finish(OutputBuffer& out, std::string_view text);

 private:
  const Schema& schema_;
  std::vector<std::string_view> values_;
  std::vector<Cell> cells_;
  std::size_t run_begin_ = 0;  // lines copied as they stand, line ends
  std::size_t run_end_ = 0;    // included, not yet written
};
