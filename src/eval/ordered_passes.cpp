#include "eval/ordered_passes.h"

#include <algorithm>
#include <cstring>

namespace {

// The bytes of the result row whose operands' cells are `rows`: the
// present cells `plan` names, a comma between two, and the line end.
std::size_t row_bytes(const Cell* const* rows, const std::vector<join_engine::Source>& plan) {
  std::size_t n = 0;
  std::size_t present = 0;
  for (const join_engine::Source& source : plan) {
    const Cell cell = rows[source.table][source.slot];
    if (!cell.present()) continue;
    n += cell.text().size();
    ++present;
  }
  return n + (present == 0 ? 0 : present - 1) + 1;
}

// Formats that row at `to`; returns its end.
char* put_row(char* to, const Cell* const* rows, const std::vector<join_engine::Source>& plan) {
  bool first = true;
  for (const join_engine::Source& source : plan) {
    const Cell cell = rows[source.table][source.slot];
    if (!cell.present()) continue;
    if (!first) *to++ = ',';
    first = false;
    const std::string_view text = cell.text();
    std::memcpy(to, text.data(), text.size());
    to += text.size();
  }
  *to++ = '\n';
  return to;
}

}  // namespace

bool wants_ordered_passes(const std::vector<const Block*>& blocks, std::size_t big_cells) {
  if (blocks.size() != 2 || blocks[0] == blocks[1]) return false;
  const auto cells = [](const Block* b) {
    return static_cast<std::uint64_t>(b->row_count) * b->schema.slots.size();
  };
  return cells(blocks[1]) > big_cells && cells(blocks[0]) <= held_parsed_cells &&
         static_cast<std::uint64_t>(blocks[1]->row_count) < UINT32_MAX &&
         static_cast<std::uint64_t>(blocks[0]->row_count) < UINT32_MAX;
}

OrderedPasses::OrderedPasses(std::string_view text, const Block& large, const join_engine::Chain& chain,
                             std::size_t small_rows, InputBytes& input, std::size_t budget)
    : text_(text), large_(large), chain_(chain), input_(input), budget_(std::max<std::size_t>(budget, 1)),
      key_of_(small_rows, no_row), bytes_(small_rows, 0) {}

template <class F>
void OrderedPasses::each_line(F&& f) {
  const std::size_t begin = large_.rows_begin;
  const std::size_t end = large_.rows_end;
  const char* const base = text_.data();
  std::size_t line = begin;
  std::size_t given_back = begin;
  std::uint32_t e = 0;
  for (std::size_t group = begin; group < end; group += 64) {
    std::uint64_t bits;
    if (group + 64 <= end) {
      bits = classify64(base + group, '\n', '\n').first;
    } else {
      char tail[64] = {};
      std::memcpy(tail, base + group, end - group);
      bits = classify64(tail, '\n', '\n').first & ((std::uint64_t{1} << (end - group)) - 1);
    }
    while (bits != 0) {
      const std::size_t lf = group + static_cast<std::size_t>(std::countr_zero(bits));
      bits &= bits - 1;
      f(e++, std::string_view(base + line, line_stop(base, line, lf) - line));
      line = lf + 1;
    }
    if (group >= given_back + release_every) {
      input_.release(given_back, group);
      given_back = group;
    }
  }
  if (line < end) f(e, std::string_view(base + line, end - line));
  input_.release(given_back, end);
}

void OrderedPasses::count() {
  first_match_.assign(static_cast<std::size_t>(large_.row_count), no_row);
  join_engine::Chain::Cursor cursor(chain_);
  const Schema& schema = large_.schema;
  std::vector<Cell> values(schema.keys.size());
  std::vector<Cell> cells(schema.slots.size());
  const std::vector<join_engine::Source>& plan = chain_.plan();
  std::vector<std::uint32_t> matched;
  each_line([&](std::uint32_t e, std::string_view line) {
    cells_of_values(schema, values.data(), split_values(line, values.size(), values.data()), cells.data());
    matched.clear();
    cursor.feed(e, cells.data(), [&](const Cell* const* rows, const std::size_t* ids) {
      const auto f = static_cast<std::uint32_t>(ids[1]);
      bytes_[f] += row_bytes(rows, plan);
      matched.push_back(f);
    });
    if (matched.empty()) return;
    first_match_[e] = matched.front();
    if (key_of_[matched.front()] != no_row) return;
    const auto key = static_cast<std::uint32_t>(rows_of_key_.size());
    for (const std::uint32_t f : matched) key_of_[f] = key;
    rows_of_key_.push_back(matched);
  });
}

template <class F>
void OrderedPasses::each_result(std::size_t a, std::size_t b, F&& f) {
  const Schema& schema = large_.schema;
  const join_engine::Operand& small = *chain_.operand(1);
  std::vector<Cell> values(schema.keys.size());
  std::vector<Cell> cells(schema.slots.size());
  std::vector<Cell> scratch(small.scratch_size());
  each_line([&](std::uint32_t e, std::string_view line) {
    const std::uint32_t first = first_match_[e];
    if (first == no_row) return;
    const std::vector<std::uint32_t>& rows = rows_of_key_[key_of_[first]];
    if (rows.front() >= b || rows.back() < a) return;
    cells_of_values(schema, values.data(), split_values(line, values.size(), values.data()), cells.data());
    for (auto it = std::lower_bound(rows.begin(), rows.end(), static_cast<std::uint32_t>(a));
         it != rows.end() && *it < b; ++it) {
      const Cell* operands[2] = {cells.data(), small.row(*it, scratch.data())};
      f(*it, operands);
    }
  });
}

void OrderedPasses::pass(std::size_t a, std::size_t b, bool stream, std::ostream& out) {
  const std::vector<join_engine::Source>& plan = chain_.plan();
  if (stream) {
    // One row whose result exceeds the budget: its rows come in order.
    buffer_.clear();
    each_result(a, b, [&](std::size_t, const Cell* const* operands) {
      const std::size_t n = row_bytes(operands, plan);
      if (buffer_.size() + n > std::max<std::size_t>(budget_, n)) {
        out.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
      }
      const std::size_t used = buffer_.size();
      buffer_.resize(used + n);
      put_row(buffer_.data() + used, operands, plan);
    });
  } else {
    place_.assign(b - a, 0);
    std::uint64_t at = 0;
    for (std::size_t f = a; f < b; ++f) {
      place_[f - a] = at;
      at += bytes_[f];
    }
    buffer_.resize(static_cast<std::size_t>(at));
    each_result(a, b, [&](std::size_t f, const Cell* const* operands) {
      std::uint64_t& place = place_[f - a];
      place = static_cast<std::uint64_t>(put_row(buffer_.data() + place, operands, plan) - buffer_.data());
    });
  }
  out.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
}

void OrderedPasses::placed_pass(std::size_t a, std::size_t b, std::uint64_t window, std::vector<std::uint64_t>& at,
                                PlacedOutput& placed) {
  const std::vector<join_engine::Source>& plan = chain_.plan();
  // Each row's window: [start[f - a], start[f - a] + room), filled up to used.
  std::vector<std::uint64_t> start(b - a + 1);
  for (std::size_t f = a; f < b; ++f) start[f - a + 1] = start[f - a] + std::min(bytes_[f], window);
  std::vector<std::uint64_t> used(b - a, 0);
  buffer_.resize(static_cast<std::size_t>(start[b - a]));
  const auto flush = [&](std::size_t f) {
    std::uint64_t& n = used[f - a];
    if (n == 0) return;
    placed.write_at(at[f], buffer_.data() + start[f - a], static_cast<std::size_t>(n));
    at[f] += n;
    n = 0;
  };
  std::string long_row;
  each_result(a, b, [&](std::size_t f, const Cell* const* operands) {
    const std::uint64_t room = start[f - a + 1] - start[f - a];
    const std::size_t n = row_bytes(operands, plan);
    if (used[f - a] + n > room) flush(f);
    if (n > room) {
      // A row longer than its window goes out on its own.
      long_row.resize(n);
      put_row(long_row.data(), operands, plan);
      placed.write_at(at[f], long_row.data(), n);
      at[f] += n;
      return;
    }
    put_row(buffer_.data() + start[f - a] + used[f - a], operands, plan);
    used[f - a] += n;
  });
  for (std::size_t f = a; f < b; ++f) flush(f);
}

void OrderedPasses::write(std::ostream& out, PlacedOutput* placed, const std::function<void(double)>& progress) {
  count();
  std::uint64_t total = 0;
  for (const std::uint64_t n : bytes_) total += n;
  std::uint64_t done = 0;
  const std::size_t rows = bytes_.size();
  const auto report = [&](std::uint64_t bytes) {
    done += bytes;
    if (progress && total > 0) progress(static_cast<double>(done) / static_cast<double>(total));
  };
  if (placed != nullptr) {
    std::vector<std::uint64_t> at(rows);
    std::uint64_t offset = placed->end_of_stream();
    for (std::size_t f = 0; f < rows; ++f) {
      at[f] = offset;
      offset += bytes_[f];
    }
    // Ranges whose windows of at least `least` bytes fit the budget, each
    // with the largest window that does.
    constexpr std::uint64_t least = 16 << 10;
    for (std::size_t a = 0; a < rows;) {
      std::size_t b = a;
      std::uint64_t sum = 0;
      while (b < rows && (b == a || sum + std::min(bytes_[b], least) <= budget_)) sum += std::min(bytes_[b++], least);
      std::uint64_t low = least, high = UINT64_MAX / 2;
      std::uint64_t largest = 0;
      for (std::size_t f = a; f < b; ++f) largest = std::max(largest, bytes_[f]);
      high = std::max(largest, least);
      while (low < high) {
        const std::uint64_t mid = low + (high - low + 1) / 2;
        std::uint64_t need = 0;
        for (std::size_t f = a; f < b && need <= budget_; ++f) need += std::min(bytes_[f], mid);
        if (need <= budget_) {
          low = mid;
        } else {
          high = mid - 1;
        }
      }
      placed_pass(a, b, low, at, *placed);
      std::uint64_t range = 0;
      for (std::size_t f = a; f < b; ++f) range += bytes_[f];
      report(range);
      a = b;
    }
  } else {
    for (std::size_t a = 0; a < rows;) {
      // The longest range from `a` whose result fits the budget, skipping
      // rows without one.
      if (bytes_[a] == 0) {
        ++a;
        continue;
      }
      std::size_t b = a;
      std::uint64_t sum = 0;
      while (b < rows && (b == a || sum + bytes_[b] <= budget_)) sum += bytes_[b++];
      pass(a, b, sum > budget_, out);
      report(sum);
      a = b;
    }
  }
  std::vector<char>().swap(buffer_);
}
