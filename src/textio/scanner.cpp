#include "textio/scanner.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "platform/two_threads.h"
#include "textio/classify.h"
#include "textio/grammar.h"

namespace {

// Where a schema line should be, a line without "(" (an empty one).
InputError schema_error(std::int64_t line, std::string_view text) { return {line, split_schema_line(text).message}; }

// The line feeds and carriage returns among 64 bytes, one bit per byte.
struct Masks {
  std::uint64_t lf = 0;
  std::uint64_t cr = 0;
};

Masks classify(Classify64 classify64, const char* p) {
  const ByteMasks b = classify64(p, '\n', '\r');
  return Masks{b.first, b.second};
}

constexpr std::size_t none = std::string_view::npos;

// The bytes a window of the scan reads at a time from its input.
constexpr std::size_t scan_piece = std::size_t{256} << 10;

// What a stretch of row lines holds: its line feeds, and those of them
// that end a line with a carriage return before them; and, where the
// commas are counted, whether a line has more than `allowed` of them (more
// values than the block's columns). A stretch may start or end inside a
// line: the commas before its first line feed and after its last are kept
// apart, to be added to those of the stretches beside it.
struct LineEnds {
  std::int64_t lines = 0;
  std::size_t crlf = 0;
  std::uint64_t first_run = 0;  // with lines != 0: the commas before the first line feed
  std::uint64_t run = 0;        // the commas after the last line feed (all of them without one)
  bool over = false;            // a line after the first has more than `allowed`

  // The line feed of a line whose commas after the last line feed are `more`.
  void line_ends(std::uint64_t more, std::uint64_t allowed) {
    if (lines == 0) {
      first_run = run + more;
    } else if (run + more > allowed) {
      over = true;
    }
    run = 0;
    ++lines;
  }
  void add(const LineEnds& later, std::uint64_t allowed) {
    if (later.lines != 0) {
      line_ends(later.first_run, allowed);
      lines += later.lines - 1;
      over = over || later.over;
      run = later.run;
    } else {
      run += later.run;
    }
    crlf += later.crlf;
  }
  // Whether some line of the stretch, from a line start to the end of the
  // rows, has more than `allowed` commas.
  bool has_surplus(std::uint64_t allowed) const { return over || (lines != 0 && first_run > allowed) || run > allowed; }
};

// Commas are not counted: no line can have more than this many.
constexpr std::uint64_t uncounted = UINT64_MAX;

// Adds the line feeds `lf` and commas `commas` of 64 bytes to `ends`, line
// by line.
[[gnu::always_inline]] inline void count_commas(std::uint64_t lf, std::uint64_t commas, std::uint64_t allowed, LineEnds& ends) {
  while (lf != 0) {
    const std::uint64_t below = (lf & (~lf + 1)) - 1;
    ends.line_ends(static_cast<std::uint64_t>(std::popcount(commas & below)), allowed);
    commas &= ~below;
    lf &= lf - 1;
  }
  ends.run += static_cast<std::uint64_t>(std::popcount(commas));
}

// The position of the first empty line ("\n" or "\r\n") that starts in
// text[from, limit), adding the line ends before it to `ends` (and the
// commas, unless `allowed` is `uncounted`); `none` (with every line end of
// the range added) when there is none.
[[gnu::always_inline]] inline std::size_t find_empty_line_in(Classify64 classify64, std::string_view text,
                                                               std::size_t from, std::size_t limit, std::uint64_t allowed,
                                                               LineEnds& ends) {
  const char* const base = text.data();
  std::uint64_t carry = (from == 0 || base[from - 1] == '\n') ? 1 : 0;  // is `from` a line start
  for (std::size_t p = from; p < limit; p += 64) {
    const std::size_t n = std::min<std::size_t>(64, limit - p);
    Masks m;
    std::uint64_t commas = 0;
    std::uint64_t valid = ~std::uint64_t{0};
    if (n == 64) {
      m = classify(classify64, base + p);
      if (allowed != uncounted) commas = classify64(base + p, ',', ',').first;
    } else {
      char tail[64] = {};
      std::memcpy(tail, base + p, n);
      m = classify(classify64, tail);
      if (allowed != uncounted) commas = classify64(tail, ',', ',').first;
      valid = (std::uint64_t{1} << n) - 1;
    }
    const std::uint64_t next_is_lf = (p + n < text.size() && base[p + n] == '\n') ? 1 : 0;
    const std::uint64_t starts = (m.lf << 1) | carry;                  // bit i: byte i starts a line
    const std::uint64_t lf_after = (m.lf >> 1) | (next_is_lf << (n - 1));  // bit i: byte i+1 is a line feed
    const std::uint64_t empty = starts & (m.lf | (m.cr & lf_after)) & valid;
    const std::uint64_t crlf = m.cr & lf_after & valid;  // bit i: a carriage return ends a line
    if (empty != 0) {
      const int at = std::countr_zero(empty);
      const std::uint64_t before = (std::uint64_t{1} << at) - 1;
      if (allowed != uncounted) {
        count_commas(m.lf & before, commas & before, allowed, ends);
      } else {
        ends.lines += std::popcount(m.lf & before);
      }
      ends.crlf += static_cast<std::size_t>(std::popcount(crlf & before));
      return p + static_cast<std::size_t>(at);
    }
    if (allowed != uncounted) {
      count_commas(m.lf & valid, commas & valid, allowed, ends);
    } else {
      ends.lines += std::popcount(m.lf & valid);
    }
    ends.crlf += static_cast<std::size_t>(std::popcount(crlf));
    carry = m.lf >> 63;
  }
  return none;
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// The same with the processor's own bit count, which every processor of
// the wide classification (AVX2) has (the portable build counts bits in a
// library call: about a quarter of a scan's time).
__attribute__((target("popcnt"))) std::size_t find_empty_line_counting(Classify64 classify64, std::string_view text,
                                                                       std::size_t from, std::size_t limit,
                                                                       std::uint64_t allowed, LineEnds& ends) {
  return find_empty_line_in(classify64, text, from, limit, allowed, ends);
}
#endif

// find_empty_line_in, counting bits the processor's way where it can.
std::size_t find_empty_line(Classify64 classify64, std::string_view text, std::size_t from, std::size_t limit,
                            std::uint64_t allowed, LineEnds& ends) {
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
  if (classify64 == classify64_wide) {
    return find_empty_line_counting(classify64, text, from, limit, allowed, ends);
  }
#endif
  return find_empty_line_in(classify64, text, from, limit, allowed, ends);
}

// find_empty_line over text[from, limit), read from `input` (the same
// bytes as `text`) a piece at a time into `buffer`, with the byte before
// each piece and the one after it, so that nothing of `text` is touched;
// with no input, over `text` itself.
std::size_t find_empty_line_read(const platform::InputBytes* input, Classify64 classify64, std::string_view text,
                                 std::size_t from, std::size_t limit, std::uint64_t allowed, LineEnds& ends,
                                 std::vector<char>& buffer) {
  if (input == nullptr) return find_empty_line(classify64, text, from, limit, allowed, ends);
  for (std::size_t p = from; p < limit;) {
    const std::size_t stop = std::min(limit, p + scan_piece);
    const std::size_t lo = p > 0 ? p - 1 : 0;
    const std::size_t hi = std::min(text.size(), stop + 1);
    buffer.resize(hi - lo);
    input->read(lo, hi - lo, buffer.data());
    const std::size_t found =
        find_empty_line(classify64, std::string_view(buffer.data(), hi - lo), p - lo, stop - lo, allowed, ends);
    if (found != none) return found + lo;
    p = stop;
  }
  return none;
}

// The first empty line from `from` on, as find_empty_line finds it, looked
// for in windows of `window` bytes; two windows at once, the second on
// another thread, while at least two are left (the second's work is lost
// when the first has the empty line). `reached(pos)` is told after each
// step that everything before `pos` has been read.
template <class Reached>
std::size_t find_empty_line_in_windows(const platform::InputBytes* input, Classify64 classify64, std::string_view text,
                                       std::size_t from, std::size_t window, std::uint64_t allowed, LineEnds& ends,
                                       Reached&& reached) {
  const std::size_t size = text.size();
  const bool two_cores = platform::processor_count() > 1;
  std::vector<char> buffers[2];
  for (std::size_t w = from; w < size;) {
    const std::size_t middle = std::min(size, w + window);
    std::size_t end = std::min(size, middle + window);
    std::size_t empty = none;
    if (two_cores && end - middle == window) {
      LineEnds later_ends;
      std::size_t later = none;
      platform::run_beside(
          [&] { empty = find_empty_line_read(input, classify64, text, w, middle, allowed, ends, buffers[0]); },
          [&] { later = find_empty_line_read(input, classify64, text, middle, end, allowed, later_ends, buffers[1]); });
      if (empty == none) {
        empty = later;
        ends.add(later_ends, allowed);
      }
    } else {
      end = middle;
      empty = find_empty_line_read(input, classify64, text, w, end, allowed, ends, buffers[0]);
    }
    reached(end);
    if (empty != none) return empty;
    w = end;
  }
  return none;
}

// Whether every line from `pos` (a line start) to the end is empty.
bool only_empty_lines(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (text[pos] == '\n') {
      ++pos;
    } else if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
      pos += 2;
    } else {
      return false;
    }
  }
  return true;
}

// The line at `pos`, without its line end, and the position after its line
// feed (text.size() when it has none).
std::pair<std::string_view, std::size_t> line_at(std::string_view text, std::size_t pos) {
  const void* hit = std::memchr(text.data() + pos, '\n', text.size() - pos);
  if (hit == nullptr) return {text.substr(pos), text.size()};
  const auto lf = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  return {text.substr(pos, line_stop(text.data(), pos, lf) - pos), lf + 1};
}


}  // namespace

TableBlocks scan_blocks(std::string_view text, std::size_t start, std::int64_t start_line, platform::InputBytes* input,
                       Progress* progress, std::size_t window, Classify64 classify) {
  TableBlocks database;
  const std::size_t size = text.size();
  auto reached = [&](std::size_t pos) {
    if (progress != nullptr && size != 0) progress->at("reading", static_cast<double>(pos) / static_cast<double>(size));
  };
  if (start >= size) return database;
  std::int64_t line = start_line + 1;
  std::size_t pos = line_at(text, start).second;  // the skipped line
  while (pos < size) {
    const auto [schema_line, after] = line_at(text, pos);
    if (schema_line.empty()) {
      // Empty lines are harmless at the very end of the input; anywhere
      // else one stands where a schema line should.
      if (!only_empty_lines(text, pos)) throw schema_error(line, schema_line);
      break;
    }
    Block block;
    block.schema_line = schema_line;
    block.line_no = line;
    block.schema = parse_schema(schema_line, line);
    block.rows_begin = after;
    block.classify = classify;
    ++line;
    LineEnds ends;
    // Where the values are in key order, a line with no more values than
    // the columns prints as it stands: its commas are counted.
    const std::vector<std::string>& keys = block.schema.declared_keys;
    const std::uint64_t allowed = block.schema.in_key_order && !keys.empty() ? keys.size() - 1 : uncounted;
    const std::size_t empty =
        find_empty_line_in_windows(input, classify, text, after, std::max<std::size_t>(window, 1), allowed, ends, reached);
    block.rows_end = empty == none ? size : empty;
    const bool last_line_open = empty == none && size > after && text[size - 1] != '\n';
    block.row_count = ends.lines + (last_line_open ? 1 : 0);
    block.rows_printed_bytes = block.rows_end - block.rows_begin - ends.crlf + (last_line_open ? 1 : 0);
    block.rows_as_lines = allowed != uncounted && ends.crlf == 0 && !ends.has_surplus(allowed);
    line += ends.lines;
    std::string name = block.schema.name;
    database.blocks.push_back(std::move(block));
    database.tables.insert_or_assign(std::move(name), database.blocks.size() - 1);
    if (empty == none) break;
    pos = empty + (text[empty] == '\n' ? 1 : 2);
    ++line;
  }
  return database;
}

namespace {

// The name of the wide encoding `text` is in, by its byte-order mark or by
// NUL bytes next to ASCII ones at its start; nullptr for none.
const char* wide_encoding(std::string_view text) {
  if (text.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4) || text.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) {
    return "UTF-32";
  }
  if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF") return "UTF-16";
  if (text.size() >= 4) {
    const bool nul_odd = text[0] != '\0' && text[1] == '\0' && text[2] != '\0' && text[3] == '\0';
    const bool nul_even = text[0] == '\0' && text[1] != '\0' && text[2] == '\0' && text[3] != '\0';
    if (nul_odd || nul_even) return "UTF-16";
    // Three NUL bytes after an ASCII one, or before it (big-endian).
    const std::string_view three_nul("\0\0\0", 3);
    if (text.size() >= 8 && ((text[0] != '\0' && text.substr(1, 3) == three_nul) ||
                             (text.substr(0, 3) == three_nul && text[3] != '\0'))) {
      return "UTF-32";
    }
  }
  return nullptr;
}

}  // namespace

InputLayout scan_input(platform::InputBytes& input, Progress* progress, Classify64 classify) {
  const std::string_view text = input.bytes();
  if (text.empty()) throw InputError(1, "the input is empty; expected a formula line like 'Q(A,B)'");
  if (const char* wide = wide_encoding(text)) {
    throw InputError(1, std::string("the input is ") + wide + " text; natjoin reads UTF-8 or ASCII: save it as UTF-8");
  }
  InputLayout layout;
  const auto [formula, after] = line_at(text, 0);
  layout.cr_only = after >= text.size() && formula.find('\r') != std::string_view::npos;
  FormulaLine line = split_formula_line(formula);  // read in place: a bad line is not copied
  if (line.fault != LineFault::none) throw InputError(1, line.message);
  layout.names.assign(line.names.begin(), line.names.end());
  layout.formula = formula;
  layout.table_blocks = scan_blocks(text, after, 2, &input, progress, scan_window, classify);
  return layout;
}

InputLayout scan_input(std::string_view input, Classify64 classify) {
  platform::StringInput bytes(input);
  return scan_input(bytes, nullptr, classify);
}
