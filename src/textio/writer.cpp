#include "textio/writer.h"

#include <cstring>

OutputBuffer::OutputBuffer(std::ostream& out, std::size_t capacity)
    : out_(out), block_(platform::large_bytes(capacity)), capacity_(capacity) {}

void OutputBuffer::flush() {
  hand_over(block_.get(), used_);
  used_ = 0;
}

void OutputBuffer::put_long(std::string_view text) {
  // Earlier bytes go first, to keep the order; this also empties the block for `text`.
  flush();
  if (text.size() > capacity_) {
    hand_over(text.data(), text.size());
    return;
  }
  std::memcpy(block_.get(), text.data(), text.size());
  used_ = text.size();
}

void OutputBuffer::hand_over(const char* data, std::size_t n) {
  if (n == 0) return;
  if (!gate_open_) {
    // If this throws, the gate stays shut and nothing has been written.
    gate_->wait();
    gate_open_ = true;
  }
  if (out_.bad()) return;
  std::streambuf* buf = out_.rdbuf();
  if (buf == nullptr || buf->sputn(data, static_cast<std::streamsize>(n)) != static_cast<std::streamsize>(n)) {
    out_.setstate(std::ios_base::badbit);
  }
}

void BlockRows::write(OutputBuffer& out, std::string_view text, const std::string_view* values, std::size_t n,
                      std::size_t start, std::size_t stop) {
  if (schema_.in_key_order) {
    // The values are in key order already: the line stands as it is, up to
    // the end of its last value kept.
    const auto cut = static_cast<std::size_t>(values[n - 1].data() + values[n - 1].size() - text.data());
    if (cut == stop && stop < text.size() && text[stop] == '\n') {
      // Copied with its line feed, together with the lines before it.
      if (run_end_ != start) {
        finish(out, text);
        run_begin_ = start;
      }
      run_end_ = stop + 1;
      return;
    }
    finish(out, text);
    out.put(text.substr(start, cut - start));
    out.put('\n');
    return;
  }
  if (!schema_.single_positions.empty()) {
    // Every key declared once: each slot's value is taken as it is written.
    const std::size_t* const positions = schema_.single_positions.data();
    write_cells(out, schema_.single_positions.size(),
                [&](std::size_t s) { return single_cell(positions, values, n, s); });
    return;
  }
  cells_of_values(schema_, values, n, cells_.data());
  const Cell* const cells = cells_.data();
  write_cells(out, cells_.size(), [&](std::size_t i) { return cells[i]; });
}

void BlockRows::finish(OutputBuffer& out, std::string_view text) {
  if (run_end_ > run_begin_) out.put(text.substr(run_begin_, run_end_ - run_begin_));
  run_begin_ = run_end_ = 0;
}
