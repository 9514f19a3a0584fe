#include "eval/ordered_passes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "eval/block_operand.h"
#include "platform/two_threads.h"
#include "textio/row_cells.h"
#include "textio/row_walker.h"
#include "textio/writer.h"

namespace {

// Formats the result row whose operands' cells are `rows` at `to`, its
// line end "\r\n" where `crlf`, else "\n".
void put_row(char* to, const Cell* const* rows, const std::vector<join_engine::Source>& plan, bool crlf = false) {
  const join_engine::Source* const sources = plan.data();
  put_line(to, plan.size(), [&](std::size_t i) { return rows[sources[i].table][sources[i].slot]; }, crlf);
}

// What cells[0..n) add to a result row: their bytes and a separator each
// (a comma, or for the last cell of the row its line end).
std::uint64_t part_bytes(const Cell* cells, std::size_t n) {
  std::uint64_t bytes = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (cells[s].present()) bytes += cells[s].text().size() + 1;
  }
  return bytes;
}

// Runs work(0) here and work(1) on another thread when there are two
// parts; rethrows the first failure once both have ended.
template <class F>
void on_each_part(std::size_t parts, std::atomic<bool>& failed, F&& work) {
  std::exception_ptr error[2];
  const auto run = [&](std::size_t p) {
    try {
      work(p);
    } catch (...) {
      error[p] = std::current_exception();
      failed = true;
    }
  };
  if (parts == 2) {
    platform::run_beside([&] { run(0); }, [&] { run(1); });
  } else {
    run(0);
  }
  for (const std::exception_ptr& e : error) {
    if (e) std::rethrow_exception(e);
  }
}

// Room for a placed pass's windows or a range's result, uninitialized, on
// ordinary pages: each pass fills it and writes it out, and large pages,
// though they take fewer faults to fill, took longer to come by (the
// reversed join at 20 million rows into a file: a fifth of its time).
std::unique_ptr<char[]> pass_buffer(std::uint64_t bytes) {
  return std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(bytes));
}

// The smallest window a row f gets in a placed pass within `budget`: 4 KB,
// or less for a smaller budget (as tests ask for).
std::uint64_t least_window(std::uint64_t budget) { return std::min<std::uint64_t>(4 << 10, budget); }

}  // namespace

void OrderedPasses::RowValues::start(bool narrow) {
  clear();
  narrow_ = narrow;
}

void OrderedPasses::RowValues::push(std::uint32_t value) {
  if (narrow_) {
    if ((rows_ & row_group_mask) == 0) narrow_groups_.emplace_back().reserve(row_group_mask + 1);
    narrow_groups_.back().push_back(value == none ? UINT16_MAX : static_cast<std::uint16_t>(value));
  } else {
    if ((rows_ & row_group_mask) == 0) wide_.emplace_back().reserve(row_group_mask + 1);
    wide_.back().push_back(value);
  }
  ++rows_;
}

void OrderedPasses::RowValues::clear() {
  narrow_groups_ = {};
  wide_ = {};
  rows_ = 0;
}

OrderedPasses::OrderedPasses(const Block& large, const join_engine::Chain& chain,
                             platform::InputBytes& input, std::size_t budget, int threads, std::size_t window,
                             std::size_t kept_values, std::size_t range_bytes, std::size_t whole_passes)
    : large_(large), chain_(chain), small_(*chain.operand(1)), input_(input),
      budget_(std::max<std::size_t>(budget, 1)), window_(window), kept_values_bytes_(kept_values),
      range_bytes_(std::max<std::size_t>(range_bytes, 1)), whole_passes_(whole_passes) {
  // Two parts cut at the line start nearest the middle.
  std::size_t middle = large.rows_end;
  if (threads == 2 && large.rows_end - large.rows_begin >= 2) {
    const std::size_t half = large.rows_begin + (large.rows_end - large.rows_begin) / 2;
    middle = platform::next_line_start(input, half, large.rows_end);
  }
  parts_.resize(middle < large.rows_end ? 2 : 1);
  parts_[0].begin = large.rows_begin;
  parts_[0].end = middle;
  if (parts_.size() == 2) {
    parts_[1].begin = middle;
    parts_[1].end = large.rows_end;
  }
}

void OrderedPasses::index_values() {
  const std::vector<std::string>& large_keys = chain_.operand(0)->keys();
  const std::vector<std::string>& small_keys = small_.keys();
  for (std::size_t i = 0, j = 0; i < large_keys.size() && j < small_keys.size();) {
    if (large_keys[i] < small_keys[j]) {
      ++i;
    } else if (small_keys[j] < large_keys[i]) {
      ++j;
    } else {
      slots_[0].push_back(i++);
      slots_[1].push_back(j++);
    }
  }
  const std::size_t rows = small_.size();
  std::vector<Cell> scratch(small_.scratch_size());
  // The bytes of each f's own cells: those of the columns the large table
  // lacks (the others come from it).
  part_of_f_.assign(rows, 0);
  value_of_f_.assign(rows, none);
  const std::vector<join_engine::Source>& plan = chain_.plan();
  std::vector<std::vector<std::uint32_t>> rows_of;
  std::size_t size = 16;
  while (size < 2 * rows) size *= 2;
  table_mask_ = size - 1;
  table_.assign(size, empty_entry);
  std::vector<Cell> texts(slots_[1].size());
  for (std::size_t f = 0; f < rows; ++f) {
    const Cell* cells = small_.row(f, scratch.data());
    for (const join_engine::Source& source : plan) {
      if (source.table == 1 && cells[source.slot].present()) part_of_f_[f] += cells[source.slot].text().size() + 1;
    }
    bool complete = true;
    for (std::size_t c = 0; c < slots_[1].size() && complete; ++c) {
      texts[c] = cells[slots_[1][c]];
      complete = texts[c].present();  // a row lacking a shared cell matches nothing
    }
    if (!complete) continue;
    std::vector<Cell> shared(slots_[1].size());
    std::uint32_t value = value_of(cells, 1, shared.data());
    if (value == none) {
      value = static_cast<std::uint32_t>(rows_of.size());
      rows_of.emplace_back();
      value_texts_at_.push_back(value_texts_.size());
      for (const Cell& text : texts) {
        const std::uint64_t n = text.text().size();
        value_texts_.append(reinterpret_cast<const char*>(&n), sizeof n);
        value_texts_.append(text.text());
      }
      const std::uint64_t hash = chain_.hash(texts.data(), texts.size());
      std::size_t i = hash & table_mask_;
      while (table_[i] != empty_entry) i = (i + 1) & table_mask_;
      table_[i] = (hash >> 32 << 32) | value;
    }
    value_of_f_[f] = value;
    rows_of[value].push_back(static_cast<std::uint32_t>(f));
  }
  for (const std::vector<std::uint32_t>& list : rows_of) {
    rows_of_value_begin_.push_back(static_cast<std::uint32_t>(rows_of_value_.size()));
    rows_of_value_.insert(rows_of_value_.end(), list.begin(), list.end());
  }
  rows_of_value_begin_.push_back(static_cast<std::uint32_t>(rows_of_value_.size()));
}

std::uint32_t OrderedPasses::value_of(const Cell* cells, int side, Cell* t) const {
  const std::vector<std::size_t>& slots = slots_[side];
  const std::size_t k = slots.size();
  for (std::size_t c = 0; c < k; ++c) {
    t[c] = cells[slots[c]];
    if (!t[c].present()) return none;
  }
  return value_of_hashed(chain_.hash(t, k), t, k);
}

std::uint32_t OrderedPasses::value_of_hashed(std::uint64_t hash, const Cell* t, std::size_t k) const {
  const std::uint64_t tag = hash >> 32;
  for (std::size_t i = hash & table_mask_; table_[i] != empty_entry; i = (i + 1) & table_mask_) {
    if (table_[i] >> 32 != tag) continue;
    const auto value = static_cast<std::uint32_t>(table_[i]);
    if (has_texts(value, t, k)) return value;
  }
  return none;
}

bool OrderedPasses::has_texts(std::uint32_t value, const Cell* shared, std::size_t k) const {
  const char* p = value_texts_.data() + value_texts_at_[value];
  for (std::size_t c = 0; c < k; ++c) {
    std::uint64_t n = 0;
    std::memcpy(&n, p, sizeof n);
    p += sizeof n;
    if (!join_engine::same_text(std::string_view(p, static_cast<std::size_t>(n)), shared[c].text())) return false;
    p += n;
  }
  return true;
}

template <class S, class F, class W>
void OrderedPasses::each_row(const Part& part, S&& skip, F&& f, W&& window_done) {
  std::vector<std::string_view> room(large_.schema.declared_keys.size());
  std::uint32_t e = 0;
  for_each_row_read(
      large_.classify, input_, part.begin, part.end, window_, room.size(), room.data(),
      [&] {
        if (!skip(e)) return false;
        ++e;
        return true;
      },
      [&](std::string_view lines, const std::string_view* values, std::size_t n, std::size_t start, std::size_t stop) {
        f(e++, values, n, lines, start, stop);
      },
      [&](std::size_t) {
        window_done();
        return !failed_.load(std::memory_order_relaxed);
      });
}

std::uint64_t OrderedPasses::count(Part& part, PlacedOutput* dump, std::uint64_t dump_at) {
  const Schema& schema = large_.schema;
  const std::vector<std::size_t>& slots = slots_[0];
  const std::size_t k = slots.size();
  std::vector<Cell> cells(schema.slots.size());
  const std::size_t values = rows_of_value_begin_.size() - 1;
  part.value_bytes.assign(values, 0);
  part.value_rows.assign(values, 0);
  // Values below 0xFFFF (none's 2-byte form) are kept in 2 bytes.
  part.value_of.start(values < UINT16_MAX);
  part.values_kept = true;
  const std::uint64_t kept_limit = kept_values_bytes_ / parts_.size();
  part.rows = 0;
  // A row's join value is looked up `ahead` rows after its hash is known
  // and its entry of the table asked for, so that several rows' loads of
  // the table overlap. Its shared cells point into its line, still there.
  constexpr std::uint32_t ahead = 8;
  struct Waiting {
    std::uint64_t hash = 0;
    std::uint64_t own = 0;  // the bytes of its cells in a result row
    bool complete = false;  // whether it has every shared cell
  };
  Waiting waiting[ahead];
  std::vector<Cell> shared(std::size_t{ahead} * k);
  const auto look_up = [&](std::uint32_t e) {
    const Waiting& row = waiting[e % ahead];
    const std::uint32_t value = row.complete ? value_of_hashed(row.hash, shared.data() + e % ahead * k, k) : none;
    if (part.values_kept) {
      part.value_of.push(value);
      if (!values_needed_ && part.value_of.bytes() > kept_limit) {
        part.value_of.clear();
        part.values_kept = false;  // the pass finds them again
      }
    }
    if (value == none) return;
    part.value_bytes[value] += row.own;
    ++part.value_rows[value];
  };
  // The dump, where the pass writes it: each row as the dump prints it,
  // from the window it lies in.
  std::optional<PlacedStream> dump_stream;
  std::optional<OutputBuffer> dump_buffer;
  std::optional<BlockRows> dump_rows;
  std::string_view window;  // the window the rows are in
  if (dump != nullptr) {
    dump_stream.emplace(*dump, dump_at);
    dump_buffer.emplace(dump_stream->stream());
    dump_rows.emplace(schema);
  }
  // Rows are looked up up to `looked`; the rest of a window's before the
  // next is read over it.
  std::uint32_t looked = 0;
  each_row(
      part, [](std::uint32_t) { return false; },
      [&](std::uint32_t e, const std::string_view* values, std::size_t n, std::string_view lines, std::size_t start,
          std::size_t stop) {
        if (dump_rows) dump_rows->write(*dump_buffer, lines, values, n, start, stop);
        window = lines;
        if (e >= looked + ahead) look_up(looked++);
        part.rows = e + 1;
        cells_of_values(schema, values, n, cells.data());
        Waiting& row = waiting[e % ahead];
        Cell* t = shared.data() + e % ahead * k;
        row.complete = true;
        for (std::size_t c = 0; c < k && row.complete; ++c) {
          t[c] = cells[slots[c]];
          row.complete = t[c].present();
        }
        if (row.complete) {
          row.hash = chain_.hash(t, k);
          join_engine::prefetch(&table_[row.hash & table_mask_]);
        }
        row.own = part_bytes(cells.data(), cells.size());
      },
      [&] {
        while (looked < part.rows) look_up(looked++);
        if (dump_rows) dump_rows->finish(*dump_buffer, window);
      });
  part.bytes.assign(small_.size(), 0);
  for (std::size_t f = 0; f < small_.size(); ++f) {
    const std::uint32_t value = value_of_f_[f];
    if (value != none) part.bytes[f] = part.value_bytes[value] + part.value_rows[value] * (part_of_f_[f] + line_end_extra_);
  }
  if (dump_buffer) {
    dump_buffer->flush();
    return dump_stream->offset();
  }
  return 0;
}

template <class F>
void OrderedPasses::each_result(const Part& part, std::size_t a, std::size_t b, F&& f) {
  const Schema& schema = large_.schema;
  std::vector<Cell> cells(schema.slots.size());
  std::vector<Cell> scratch(small_.scratch_size());
  std::vector<Cell> shared(slots_[0].size());
  const std::uint32_t* const rows = rows_of_value_.data();
  // A row whose kept join value has no row f in [a, b) is passed over
  // unsplit: per join value, whether it has one.
  std::vector<std::uint8_t> wanted;
  if (part.values_kept) {
    wanted.resize(rows_of_value_begin_.size() - 1);
    for (std::size_t v = 0; v < wanted.size(); ++v) {
      wanted[v] = rows[rows_of_value_begin_[v]] < b && rows[rows_of_value_begin_[v + 1] - 1] >= a;
    }
  }
  const auto passed_over = [&](std::uint32_t e) {
    if (!part.values_kept || e >= part.rows) return false;
    const std::uint32_t value = part.value_of[e];
    return value == none || wanted[value] == 0;
  };
  each_row(part, passed_over, [&](std::uint32_t e, const std::string_view* values, std::size_t n, std::string_view,
                                  std::size_t, std::size_t) {
    // A row the counting pass did not see: the bytes have changed since.
    if (e >= part.rows) platform::input_changed();
    std::uint32_t value = none;
    if (part.values_kept) value = part.value_of[e];
    cells_of_values(schema, values, n, cells.data());
    if (!part.values_kept) {
      value = value_of(cells.data(), 0, shared.data());
      if (value == none) return;
    }
    const std::uint32_t* first = rows + rows_of_value_begin_[value];
    const std::uint32_t* last = rows + rows_of_value_begin_[value + 1];
    if (*first >= b || last[-1] < a) return;
    const std::uint64_t own = part_bytes(cells.data(), cells.size());
    for (const std::uint32_t* it = std::lower_bound(first, last, static_cast<std::uint32_t>(a)); it != last && *it < b;
         ++it) {
      const Cell* operands[2] = {cells.data(), small_.row(*it, scratch.data())};
      f(*it, operands, static_cast<std::size_t>(own + part_of_f_[*it] + line_end_extra_));
    }
  }, [] {});
}

void OrderedPasses::placed_pass(Part& part, std::size_t a, std::size_t b, std::uint64_t window,
                                char* buffer, PlacedOutput& placed) {
  const std::vector<join_engine::Source>& plan = chain_.plan();
  // Each row's window: [start[f - a], start[f - a + 1]), filled up to used.
  std::vector<std::uint64_t> start(b - a + 1);
  for (std::size_t f = a; f < b; ++f) start[f - a + 1] = start[f - a] + std::min(part.bytes[f], window);
  std::vector<std::uint64_t> used(b - a, 0);
  std::vector<std::uint64_t> ends(b - a);
  for (std::size_t f = a; f < b; ++f) ends[f - a] = part.at[f] + part.bytes[f];
  const auto flush = [&](std::size_t f) {
    std::uint64_t& n = used[f - a];
    if (n == 0) return;
    placed.write_at(part.at[f], buffer + start[f - a], static_cast<std::size_t>(n));
    part.at[f] += n;
    n = 0;
  };
  std::vector<char> long_row;
  each_result(part, a, b, [&](std::size_t f, const Cell* const* operands, std::size_t n) {
    const std::uint64_t room = start[f - a + 1] - start[f - a];
    if (used[f - a] + n > room) flush(f);
    if (n > room) {
      // A row longer than its window goes out on its own.
      long_row.resize(n);
      put_row(long_row.data(), operands, plan, line_end_extra_ != 0);
      placed.write_at(part.at[f], long_row.data(), n);
      part.at[f] += n;
      return;
    }
    put_row(buffer + start[f - a] + used[f - a], operands, plan, line_end_extra_ != 0);
    used[f - a] += n;
  });
  if (failed_) return;
  for (std::size_t f = a; f < b; ++f) flush(f);
  // Each row f's result must fill its place exactly, as counted.
  for (std::size_t f = a; f < b; ++f) {
    if (part.at[f] != ends[f - a]) platform::input_changed();
  }
}

std::uint64_t largest_window(const std::uint64_t* bytes, std::size_t n, std::uint64_t least, std::uint64_t budget) {
  std::uint64_t largest = 0;
  for (std::size_t f = 0; f < n; ++f) largest = std::max(largest, bytes[f]);
  std::uint64_t low = least;
  std::uint64_t high = std::max(largest, least);
  while (low < high) {
    const std::uint64_t mid = low + (high - low + 1) / 2;
    std::uint64_t need = 0;
    for (std::size_t f = 0; f < n && need <= budget; ++f) need += std::min(bytes[f], mid);
    if (need <= budget) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

void OrderedPasses::placed_passes(Part& part, std::uint64_t budget, std::uint64_t least, PlacedOutput& placed,
                                  const std::function<void(double)>& told) {
  // Ranges whose windows of at least `least` bytes fit the budget, each
  // with the largest window that does. Their windows never take more than
  // the budget, or the part's whole result: the buffer is had once, and
  // its pages are touched only as they are written.
  const std::size_t rows = part.bytes.size();
  std::uint64_t all = 0;
  for (const std::uint64_t bytes : part.bytes) all += bytes;
  const std::unique_ptr<char[]> buffer = pass_buffer(std::min(budget, all));
  // Where every row's join value is kept, a range also ends once it holds
  // range_bytes_ of result (in at most most_ranges ranges), so that its
  // rows go to the disk while the next range's are found: the final sync
  // then has one range left, not the whole result. Each range reads the
  // part again, passing over the rows of other ranges unsplit.
  std::uint64_t range_result = all;
  if (part.values_kept) {
    const std::uint64_t ranges = std::clamp<std::uint64_t>(all / range_bytes_, 1, most_ranges);
    range_result = (all + ranges - 1) / ranges;
  }
  for (std::size_t a = 0; a < rows && !failed_;) {
    std::size_t b = a;
    std::uint64_t sum = 0;
    std::uint64_t result = 0;
    while (b < rows && (b == a || (sum + std::min(part.bytes[b], least) <= budget && result < range_result))) {
      result += part.bytes[b];
      sum += std::min(part.bytes[b++], least);
    }
    placed_pass(part, a, b, largest_window(part.bytes.data() + a, b - a, least, budget), buffer.get(), placed);
    if (!failed_) range_done(a, b, placed);
    std::uint64_t range = 0;
    for (std::size_t f = a; f < b; ++f) range += part.bytes[f];
    told(static_cast<double>(range));
    a = b;
  }
}

template <class F>
void OrderedPasses::each_range(F&& f) {
  const std::size_t rows = small_.size();
  for (std::size_t a = 0; a < rows && !failed_;) {
    if (bytes_of(a) == 0) {
      ++a;
      continue;
    }
    std::size_t b = a;
    std::uint64_t sum = 0;
    while (b < rows && (b == a || sum + bytes_of(b) <= budget_)) sum += bytes_of(b++);
    f(a, b, sum);
    a = b;
  }
}

void OrderedPasses::whole_ranges(PlacedOutput& placed, std::uint64_t total, std::uint64_t part_budget,
                                 const std::function<void(double)>& told) {
  const std::unique_ptr<char[]> buffer = pass_buffer(std::min(budget_, total));
  each_range([&](std::size_t a, std::size_t b, std::uint64_t sum) {
    if (sum > budget_) {
      // One row f whose result alone exceeds the budget: each part's rows
      // of it go out through a window of its own.
      on_each_part(parts_.size(), failed_, [&](std::size_t p) {
        placed_pass(parts_[p], a, b, part_budget, buffer.get() + p * part_budget, placed);
      });
    } else {
      whole_range(a, b, buffer.get(), placed);
    }
    if (!failed_) placed.completed(place_of_f_[a], place_of_f_[b] - place_of_f_[a]);
    told(static_cast<double>(sum));
  });
}

void OrderedPasses::format_range(std::size_t a, std::size_t b, std::uint64_t base, char* buffer) {
  const std::vector<join_engine::Source>& plan = chain_.plan();
  on_each_part(parts_.size(), failed_, [&](std::size_t p) {
    Part& part = parts_[p];
    std::vector<std::uint64_t> ends(b - a);
    for (std::size_t f = a; f < b; ++f) ends[f - a] = part.at[f] + part.bytes[f];
    each_result(part, a, b, [&](std::size_t f, const Cell* const* operands, std::size_t n) {
      // More bytes than counted: the bytes have changed since.
      if (part.at[f] + n > ends[f - a]) platform::input_changed();
      put_row(buffer + (part.at[f] - base), operands, plan, line_end_extra_ != 0);
      part.at[f] += n;
    });
    for (std::size_t f = a; f < b; ++f) {
      if (part.at[f] != ends[f - a]) platform::input_changed();
    }
  });
}

void OrderedPasses::whole_range(std::size_t a, std::size_t b, char* buffer, PlacedOutput& placed) {
  const std::uint64_t base = place_of_f_[a];
  const std::uint64_t size = place_of_f_[b] - base;
  format_range(a, b, base, buffer);
  // Written in one piece a thread, each cut at a page of the file.
  on_each_part(parts_.size(), failed_, [&](std::size_t p) {
    const auto cut = [&](std::size_t q) {
      if (q == 0) return std::uint64_t{0};
      if (q == parts_.size()) return size;
      const std::uint64_t at = (base + size * q / parts_.size()) & ~std::uint64_t{4095};
      return std::clamp(at, base, base + size) - base;
    };
    const std::uint64_t from = cut(p);
    const std::uint64_t to = cut(p + 1);
    if (to > from) placed.write_at(base + from, buffer + from, static_cast<std::size_t>(to - from));
  });
}

void OrderedPasses::range_done(std::size_t a, std::size_t b, PlacedOutput& placed) {
  const std::lock_guard<std::mutex> lock(done_mutex_);
  for (std::size_t f = a; f < b; ++f) ++parts_done_[f];
  const std::size_t from = complete_;
  while (complete_ < parts_done_.size() && parts_done_[complete_] == parts_.size()) ++complete_;
  if (complete_ > from) placed.completed(place_of_f_[from], place_of_f_[complete_] - place_of_f_[from]);
}

void OrderedPasses::stream_pass(std::size_t a, std::size_t b, bool stream, std::ostream& out) {
  const std::vector<join_engine::Source>& plan = chain_.plan();
  platform::LargeVector<char> buffer;
  if (stream) {
    // One row whose result exceeds the budget: its rows come in order.
    std::size_t used = 0;
    buffer.resize(static_cast<std::size_t>(budget_));
    for (const Part& part : parts_) {
      each_result(part, a, b, [&](std::size_t, const Cell* const* operands, std::size_t n) {
        if (used + n > buffer.size()) {
          out.write(buffer.data(), static_cast<std::streamsize>(used));
          used = 0;
          if (n > buffer.size()) buffer.resize(n);
        }
        put_row(buffer.data() + used, operands, plan);
        used += n;
      });
    }
    out.write(buffer.data(), static_cast<std::streamsize>(used));
    return;
  }
  // Where each part's rows of each f go in the buffer.
  std::uint64_t at = 0;
  for (std::size_t f = a; f < b; ++f) {
    for (Part& part : parts_) {
      part.at[f] = at;
      at += part.bytes[f];
    }
  }
  buffer.resize(static_cast<std::size_t>(at));
  format_range(a, b, 0, buffer.data());
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
}

std::uint64_t OrderedPasses::bytes_of(std::size_t f) const {
  std::uint64_t n = 0;
  for (const Part& part : parts_) n += part.bytes[f];
  return n;
}

void OrderedPasses::write(std::ostream& out, PlacedOutput* placed, const std::function<void(double)>& progress,
                          const DumpAlong* along) {
  // Rows written at their places get the line end the stream would give
  // them; rows written through the stream get "\n", which it converts.
  line_end_extra_ = placed != nullptr && placed->crlf() ? 1 : 0;
  index_values();
  // Where every row f's window fits one pass, the rows' join values are
  // kept for it only as far as they fit kept_values_bytes_ (so the memory
  // held does not grow with the large table); past that, the pass finds
  // them again.
  const std::uint64_t part_budget = std::max<std::uint64_t>(budget_ / parts_.size(), 1);
  values_needed_ = placed == nullptr || small_.size() * least_window(part_budget) > part_budget;
  // With the dump: each part's from where its lines would put it, so that
  // it ends where the next part's starts.
  std::uint64_t dump_ends[2] = {};
  on_each_part(parts_.size(), failed_, [&](std::size_t p) {
    Part& part = parts_[p];
    dump_ends[p] = count(part, along != nullptr ? placed : nullptr,
                         along != nullptr ? along->rows_at + (part.begin - large_.rows_begin) : 0);
  });
  input_.verify();
  bool dumped = along != nullptr;
  for (std::size_t p = 0; p < parts_.size() && dumped; ++p) {
    const std::uint64_t end = p + 1 < parts_.size() ? parts_[p + 1].begin - large_.rows_begin : large_.rows_printed_bytes;
    dumped = dump_ends[p] == along->rows_at + end;
  }
  const std::size_t rows = small_.size();
  std::uint64_t total = 0;
  for (std::size_t f = 0; f < rows; ++f) total += bytes_of(f);
  std::mutex told_mutex;
  double done = 0;
  const std::function<void(double)> told = [&](double bytes) {
    const std::lock_guard<std::mutex> lock(told_mutex);
    done += bytes;
    if (progress && total > 0) progress(done / static_cast<double>(total));
  };
  for (Part& part : parts_) part.at.assign(rows, 0);
  if (placed != nullptr) {
    std::uint64_t offset = along != nullptr ? along->result_at(dumped) : placed->end_of_stream();
    place_of_f_.assign(rows + 1, 0);
    for (std::size_t f = 0; f < rows; ++f) {
      place_of_f_[f] = offset;
      for (Part& part : parts_) {
        part.at[f] = offset;
        offset += part.bytes[f];
      }
    }
    place_of_f_[rows] = offset;
    placed->set_end(offset);
    parts_done_.assign(rows, 0);
    complete_ = 0;
    bool kept = true;
    for (const Part& part : parts_) kept = kept && part.values_kept;
    if (kept && total <= budget_ * whole_passes_) {
      whole_ranges(*placed, total, part_budget, told);
      return;
    }
    const std::uint64_t least = least_window(part_budget);
    on_each_part(parts_.size(), failed_,
                 [&](std::size_t p) { placed_passes(parts_[p], part_budget, least, *placed, told); });
    return;
  }
  each_range([&](std::size_t a, std::size_t b, std::uint64_t sum) {
    stream_pass(a, b, sum > budget_, out);
    told(static_cast<double>(sum));
  });
}
