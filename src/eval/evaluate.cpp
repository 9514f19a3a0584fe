#include "eval/evaluate.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "eval/block_operand.h"
#include "eval/ordered_chunks.h"
#include "eval/ordered_passes.h"
#include "eval/placed_output.h"
#include "model/join_engine.h"
#include "platform/system.h"
#include "platform/two_threads.h"
#include "textio/grammar.h"
#include "textio/input_error.h"
#include "textio/quoting.h"
#include "textio/row_cells.h"
#include "textio/row_walker.h"
#include "textio/writer.h"


namespace {

// `name` as a person sees it: without blanks and invisible characters, in
// lower case.
std::string as_seen(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (const std::size_t n = invisible_prefix(name.substr(i))) {
      i += n;
      continue;
    }
    const char c = name[i++];
    if (c == ' ' || c == '\t' || c == '\r') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The table whose name differs from `name` only in case, blanks or
// invisible characters (the one defined last), or nullptr.
const Block* nearly_named(const TableBlocks& database, const std::string& name) {
  const std::string seen = as_seen(name);
  for (const auto& [defined, index] : database.tables) {
    if (as_seen(defined) == seen) return &database.blocks[index];
  }
  return nullptr;
}

// Where a schema line of `name` was read as a row of the table above it
// because the line before it holds only blanks (not an empty line, which
// would have ended that table): "; line 5 holds only blanks, so 'B(y int)'
// on line 6 was read as a row of 'A'", or "" when no such line is found.
std::string read_as_a_row(const TableBlocks& database, std::string_view text, const std::string& name) {
  const std::string head = name + "(";
  for (const Block& block : database.blocks) {
    std::int64_t line_no = block.line_no;
    bool blanks_before = false;
    for (std::size_t pos = block.rows_begin; pos < block.rows_end;) {
      ++line_no;
      const void* lf = std::memchr(text.data() + pos, '\n', block.rows_end - pos);
      const std::size_t at = lf == nullptr ? block.rows_end : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data());
      const std::string_view line = text.substr(pos, (lf == nullptr ? at : line_stop(text.data(), pos, at)) - pos);
      const std::size_t next = lf == nullptr ? at : at + 1;
      if (blanks_before && line.substr(0, head.size()) == head) {
        return "; line " + std::to_string(line_no - 1) + " holds only blanks, so " + quote_text(line) + " on line " +
               std::to_string(line_no) + " was read as a row of " + quote_text(block.schema.name) +
               ": an empty line ends a table";
      }
      blanks_before = !line.empty() && line.find_first_not_of(" \t\r") == std::string_view::npos;
      pos = next;
    }
  }
  return "";
}

}  // namespace

void check_formula(const InputLayout& layout, std::string_view text) {
  const std::vector<std::string>& names = layout.names;
  if (names.size() < 2) {
    const std::size_t n = names.size();
    throw InputError(1, "the formula " + quote_text(layout.formula) + " names " + std::to_string(n) +
                            (n == 1 ? " table" : " tables") + "; a join needs at least two");
  }
  for (const std::string& name : names) {
    if (layout.table_blocks.find(name) != nullptr) continue;
    std::string message = "the formula names table " + quote_text(name) + ", which the input does not define";
    if (layout.cr_only) {
      message += "; the file's lines end with a carriage return alone (as old Mac editors save them), so natjoin "
                 "sees one line: save it with LF or CR LF line ends";
    } else if (const Block* near = nearly_named(layout.table_blocks, name)) {
      message += "; did you mean " + quote_visibly(near->schema.name) + " (line " + std::to_string(near->line_no) + ")?";
    } else if (!text.empty()) {
      message += read_as_a_row(layout.table_blocks, text, name);
    }
    throw InputError(1, message);
  }
}

namespace {

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

std::uint64_t least_output_bytes(const InputLayout& layout) {
  const TableBlocks& database = layout.table_blocks;
  std::uint64_t bytes = layout.formula.size() + 2;
  for (const auto& entry : database.tables) {
    const Block& block = database.blocks[entry.second];
    // The header, a line end a row, the empty line after the block.
    bytes = saturated_sum(bytes, block.schema_line.size() + 2 + static_cast<std::uint64_t>(block.row_count));
  }
  bytes = saturated_sum(bytes, std::string_view("result()\n").size());
  // The result's rows, each at least its line end, when every step is a
  // Cartesian product; a step joined on a column makes their number unknown.
  std::uint64_t rows = 1;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < layout.names.size(); ++i) {
    const Block* block = database.find(layout.names[i]);
    if (block == nullptr) return bytes;
    if (block->row_count == 0) return bytes;
    for (const Slot& slot : block->schema.slots) {
      if (i > 0 && keys.count(slot.key.str()) != 0) rows = 0;  // counted only by joining
    }
    for (const Slot& slot : block->schema.slots) keys.insert(slot.key.str());
    rows = saturated_product(rows, static_cast<std::uint64_t>(block->row_count));
  }
  return saturated_sum(bytes, rows);
}

namespace {

// What a chunk writes of the rows it reads.
enum class Writes {
  dump,    // the block's dump
  result,  // the result's rows
  both,    // the dump, and the result's rows to a second output
};

// A chunk: the unit of work, the output written from a stretch of one
// table's row lines: of its dump, of the result, or of both.
struct Chunk {
  const Block* block;  // the table whose row lines it reads
  Writes writes;
  std::size_t begin;   // the row lines it reads, from a line start
  std::size_t end;
  bool opens;          // whether it writes the header first (the result's, with Writes::result)
  bool closes;         // whether it writes the dump's empty line last
  std::string_view text = {};  // what begin and end are offsets of, as it is worked on: the input, or its lines read
};

// The output's sections (every table's dump, then the result) cut into
// chunks one after another as they are taken: each chunk runs from where
// the one before ended to the first line start at least `bytes` further
// on. So the bounds are found just before a chunk is worked on (finding
// them all ahead would read a byte of every stretch of the input up front),
// and no byte is searched twice, however long its line.
class Chunker {
 public:
  struct Section {
    const Block* block;
    Writes writes;
    bool rows;  // whether it reads the block's rows at all
    std::size_t bytes = 0;  // the input a chunk of it reads at least; 0: the Chunker's own
  };

  Chunker(const platform::InputBytes& input, std::vector<Section> sections, std::size_t bytes)
      : input_(input), sections_(std::move(sections)), bytes_(bytes) {}

  // Cuts the next chunk into `chunks`; false when there is none.
  bool take(std::deque<Chunk>& chunks) {
    if (section_ == sections_.size()) return false;
    const Section& section = sections_[section_];
    const Block& block = *section.block;
    const bool opens = !started_;
    if (!started_) pos_ = section.rows ? block.rows_begin : 0;
    started_ = true;
    const std::size_t last = section.rows ? block.rows_end : 0;
    const std::size_t bytes = section.bytes != 0 ? section.bytes : bytes_;
    const std::size_t end = last - pos_ > bytes ? platform::next_line_start(input_, pos_ + bytes, last) : last;
    chunks.push_back(Chunk{&block, section.writes, pos_, end, opens, end == last});
    pos_ = end;
    if (end == last) {
      ++section_;
      started_ = false;
    }
    return true;
  }

 private:
  const platform::InputBytes& input_;
  std::vector<Section> sections_;
  std::size_t bytes_;
  std::size_t section_ = 0;
  bool started_ = false;
  std::size_t pos_ = 0;
};

// A first table of at most this many rows has its result counted before
// it is written (Evaluation::result_rows), and a result of at least
// large_result_rows is written on two threads.
constexpr std::int64_t small_first_rows = 1 << 16;
constexpr join_engine::RowCount::Value large_result_rows = 1 << 18;

// What each thread works with.
struct Worker {
  explicit Worker(const join_engine::Chain& chain) : cursor(chain) {}
  join_engine::Chain::Cursor cursor;
  std::vector<std::string_view> values;
  std::vector<Cell> cells;
  std::uint64_t rows_written = 0;
  // Where a chunk that writes both puts the result's rows.
  std::optional<OutputBuffer> result;
  std::vector<char> lines;  // the row lines of the chunk worked on, read from the input
};

// One evaluation: the chain over the formula's tables, the chunks of the
// output and the threads' state. Call order: construct, then run().
class Evaluation {
 public:
  Evaluation(const InputLayout& layout, platform::InputBytes& input, Progress* progress, const EvaluationOptions& options,
             PlacedOutput* placed);
  void run(std::ostream& out);

 private:
  // Runs the chunks of `sections` to `out`, in order.
  void run_chunks(std::ostream& out, std::vector<Chunker::Section> sections);
  // The first table's dump and the result in one pass, at offsets of
  // placed_ from the stream's end on; the tables dumped after it too.
  void run_one_pass();
  // The chunk numbered `index`.
  Chunk chunk_at(std::size_t index);
  // Formats chunk `index` on thread `w`.
  void work(std::size_t index, int w, OutputBuffer& buffer);
  // Puts the chunk's row lines as they stand (a block whose rows print so).
  void put_lines(OutputBuffer& buffer, const Chunk& chunk) const;
  void write_dump(const Chunk& chunk, OutputBuffer& buffer);
  // Writes the result's rows of the chunk to `out`; with `dump`, its dump
  // to that too (one split a row).
  void write_result(const Chunk& chunk, Worker& worker, OutputBuffer& out, OutputBuffer* dump);
  void write_both(const Chunk& chunk, Worker& worker, OutputBuffer& dump);
  // write_result's loop, with the dump or without it.
  template <bool with_dump>
  void write_rows(const Chunk& chunk, Worker& worker, OutputBuffer& out, OutputBuffer* dump);
  // The rows of the result, counted from the rows of `first` (the chain's
  // first table) without writing them.
  join_engine::RowCount result_rows(const Block& first) const;
  // In chunk `index`'s turn: gives back its bytes and tells the progress.
  void done(std::size_t index);
  void report(const char* phase, std::size_t done_bytes);

  const InputLayout& layout_;
  platform::InputBytes& input_;
  const std::string_view text_;
  Progress* const progress_;
  const EvaluationOptions options_;
  PlacedOutput* const placed_;
  const Plan plan_;
  const std::vector<const Block*>& blocks_;  // the formula's tables
  const bool passes_;  // whether the result is written by ordered passes
  const bool one_pass_;  // whether the first table's dump and the result are written in one pass
  const ChainOperands operands_;
  const join_engine::Chain chain_;
  const std::string header_;
  std::size_t total_ = 0;  // the bytes of row lines the chunks read
  // The bytes the progress counts: total_, and the large table's once more
  // for ordered passes.
  std::size_t progress_total_ = 0;
  bool joining_ = false;  // whether the result has begun: every chunk's progress is the join's
  int threads_ = 1;
  std::vector<Chunker::Section> sections_;  // the chunks' sections, in order
  std::size_t placed_from_ = 0;  // with one_pass_: sections_[placed_from_..] are written at offsets
  std::ostream* result_out_ = nullptr;  // with one_pass_: where chunks that write both put the result
  std::unique_ptr<Chunker> chunker_;
  std::deque<Chunk> chunks_;
  std::mutex chunks_mutex_;  // one thread may take a chunk while the other reads one
  // Bytes of the input done with, and the progress display, which the
  // worker in a long chunk of the result also updates.
  std::atomic<std::size_t> processed_{0};
  std::mutex progress_mutex_;
  double reported_ = 0;  // the fraction last told: never less after (under progress_mutex_)
  const std::unique_ptr<Worker> workers_[2];
};

// The operands in the order the plan gives. Indexing comes first, before
// anything is written.
const std::vector<const Block*>& indexed_first(const Plan& plan, Progress* progress) {
  if (progress != nullptr) progress->at("indexing", -1);
  return plan.order;
}

Evaluation::Evaluation(const InputLayout& layout, platform::InputBytes& input, Progress* progress,
                       const EvaluationOptions& options, PlacedOutput* placed)
    : layout_(layout),
      input_(input),
      text_(input.bytes()),
      progress_(progress),
      options_(options),
      placed_(placed),
      plan_(plan_for(layout, options)),
      blocks_(plan_.named),
      passes_(plan_.passes),
      one_pass_(plan_.one_pass && placed != nullptr && !placed->crlf()),
      operands_(text_, indexed_first(plan_, progress), options.parsed_cells),
      chain_(operands_.list, options.hash_bits),
      header_(chain_.header()),
      workers_{std::make_unique<Worker>(chain_), std::make_unique<Worker>(chain_)} {
  // Every table's dump, then the result's rows, streamed from the first
  // table; an empty table empties the result, however large the steps
  // before it.
  // With one pass, the rows of the table the result is read from are read
  // once for its dump and the result, and the sections from its dump on
  // are written at offsets. (For ordered passes, the counting pass writes
  // that dump; its section is written only where a row printed shorter.)
  const TableBlocks& database = layout.table_blocks;
  placed_from_ = database.tables.size();
  const Block* read = plan_.order[0];
  for (const auto& entry : database.tables) {
    const Block& block = database.blocks[entry.second];
    const bool both = one_pass_ && &block == read;
    if (both) placed_from_ = sections_.size();
    sections_.push_back(Chunker::Section{&block, both && !passes_ ? Writes::both : Writes::dump, true});
    total_ += block.rows_end - block.rows_begin;
  }
  if (!passes_ && !one_pass_) {
    sections_.push_back(Chunker::Section{blocks_[0], Writes::result, !operands_.any_empty});
    if (!operands_.any_empty) total_ += blocks_[0]->rows_end - blocks_[0]->rows_begin;
  }
  threads_ = options.threads > 0 ? options.threads : platform::threads_for(total_);
  progress_total_ = total_ + (passes_ ? blocks_[1]->rows_end - blocks_[1]->rows_begin : 0);
  // A small first table may still make a large result (a product, a join
  // of many rows to many): its rows are counted first, and a large result
  // is written on two threads, in chunks of about a megabyte of output.
  const Block& first = *blocks_[0];
  if (options.threads <= 0 && threads_ == 1 && !passes_ && !operands_.any_empty && first.row_count <= small_first_rows &&
      platform::processor_count() > 1) {
    const join_engine::RowCount rows = result_rows(first);
    if (rows.more || rows.value >= large_result_rows) {
      threads_ = 2;
      const auto lines = static_cast<std::uint64_t>(first.rows_end - first.rows_begin);
      const join_engine::RowCount::Value output = rows.value * 16;  // bytes, about
      const join_engine::RowCount::Value chunks = rows.more ? lines : std::min<join_engine::RowCount::Value>(lines, output >> 20);
      for (Chunker::Section& section : sections_) {
        if (section.block == &first && section.writes != Writes::dump) {
          section.bytes = static_cast<std::size_t>(std::max<std::uint64_t>(1, lines / static_cast<std::uint64_t>(std::max<join_engine::RowCount::Value>(chunks, 1))));
        }
      }
    }
  }
}

join_engine::RowCount Evaluation::result_rows(const Block& first) const {
  join_engine::Chain::Counter counter(chain_);
  std::vector<std::string_view> values(first.schema.declared_keys.size());
  std::vector<Cell> cells(first.schema.slots.size());
  // Few rows, but not always few bytes: read a window at a time.
  for_each_row_read(
      first.classify, input_, first.rows_begin, first.rows_end, platform::LineWindows::default_window, values.size(),
      values.data(), [] { return false; },
      [&](std::string_view, const std::string_view* row, std::size_t n, std::size_t, std::size_t) {
        cells_of_values(first.schema, row, n, cells.data());
        counter.feed(cells.data());
      },
      [](std::size_t) { return true; });
  return counter.finish().back();
}

void Evaluation::run(std::ostream& out) {
  input_.verify();  // the scan and the indexing read what is still there
  {
    OutputBuffer start(out, 1 << 12);
    start.put(layout_.formula);
    start.put("\n\n");
    start.flush();
  }
  const auto from = sections_.begin() + static_cast<std::ptrdiff_t>(one_pass_ ? placed_from_ : sections_.size());
  run_chunks(out, std::vector<Chunker::Section>(sections_.begin(), from));
  if (one_pass_ && !passes_) run_one_pass();
  if (passes_) {
    input_.verify();
    if (!one_pass_) {
      OutputBuffer start(out, 1 << 12);
      start.put(header_);
      start.put('\n');
      start.flush();
    }
    const std::size_t large = blocks_[1]->rows_end - blocks_[1]->rows_begin;
    int threads = options_.threads;
    if (threads <= 0) threads = platform::threads_for(large);
    OrderedPasses passes(*blocks_[1], chain_, input_, options_.pass_bytes, threads, options_.pass_window,
                         options_.kept_values_bytes, options_.writeback_range_bytes, options_.whole_passes);
    // The passes' share of the progress follows the dumps'.
    const auto told = [&](double done) {
      if (progress_ != nullptr) {
        progress_->at("joining", (static_cast<double>(total_) + done * static_cast<double>(large)) /
                                     static_cast<double>(progress_total_));
      }
    };
    if (!one_pass_) {
      passes.write(out, placed_, told);
      return;
    }
    // The counting pass writes the large table's dump from the stream's end
    // on; the dumps after it, and the result's header, follow it once the
    // pass is done (from the stream's end again, its own with them, where
    // a row printed shorter than its line).
    const std::uint64_t start = placed_->end_of_stream();
    const Block& dumped_along = *blocks_[1];
    OrderedPasses::DumpAlong along;
    along.rows_at = start + dumped_along.schema_line.size() + 1;
    along.result_at = [&](bool dumped) {
      std::uint64_t at = start;
      std::size_t from = placed_from_;
      if (dumped) {
        const std::string head = std::string(dumped_along.schema_line) + "\n";
        placed_->write_at(start, head.data(), head.size());
        at = along.rows_at + dumped_along.rows_printed_bytes;
        placed_->write_at(at++, "\n", 1);
        ++from;
      }
      PlacedStream rest(*placed_, at);
      run_chunks(rest.stream(), std::vector<Chunker::Section>(sections_.begin() + static_cast<std::ptrdiff_t>(from), sections_.end()));
      const std::string header = header_ + "\n";
      rest.stream().rdbuf()->sputn(header.data(), static_cast<std::streamsize>(header.size()));
      return rest.offset();
    };
    passes.write(out, placed_, told, &along);
  }
}

void Evaluation::run_chunks(std::ostream& out, std::vector<Chunker::Section> sections) {
  {
    const std::lock_guard<std::mutex> lock(chunks_mutex_);
    chunks_.clear();
    chunker_ = std::make_unique<Chunker>(input_, std::move(sections), options_.chunk_bytes);
  }
  run_ordered_chunks(
      threads_, out, options_.buffer_bytes,
      [&](std::size_t) {
        const std::lock_guard<std::mutex> lock(chunks_mutex_);
        return chunker_->take(chunks_);
      },
      [&](std::size_t index, int w, OutputBuffer& buffer) { work(index, w, buffer); },
      [&](std::size_t index) { done(index); });
}

void Evaluation::run_one_pass() {
  // Every row of these blocks prints in its line's length, so the result
  // starts after their dumps' bytes as the scan counted them.
  const std::uint64_t start = placed_->end_of_stream();
  std::uint64_t result_start = start;
  for (std::size_t i = placed_from_; i < sections_.size(); ++i) {
    const Block& block = *sections_[i].block;
    result_start += block.schema_line.size() + 1 + block.rows_printed_bytes + 1;
  }
  joining_ = true;  // the tables dumped after the first are written while the result is
  PlacedStream dump(*placed_, start);
  std::optional<PlacedStream> result(std::in_place, *placed_, result_start);
  const std::string header = header_ + "\n";
  result->stream().rdbuf()->sputn(header.data(), static_cast<std::streamsize>(header.size()));
  result_out_ = &result->stream();
  try {
    run_chunks(dump.stream(),
               std::vector<Chunker::Section>(sections_.begin() + static_cast<std::ptrdiff_t>(placed_from_), sections_.end()));
  } catch (...) {
    for (const auto& worker : workers_) worker->result.reset();
    throw;
  }
  for (const auto& worker : workers_) worker->result.reset();
  result_out_ = nullptr;
  if (dump.offset() != result_start) {
    // A row printed shorter than its line (a value past the columns is
    // dropped): the dumps end before where the result was put, so the
    // result is written again from where they end, and the rest cut off.
    result.emplace(*placed_, dump.offset());
    progress_total_ += blocks_[0]->rows_end - blocks_[0]->rows_begin;
    run_chunks(result->stream(), {Chunker::Section{blocks_[0], Writes::result, true}});
  }
  placed_->set_end(result->offset());
}

Chunk Evaluation::chunk_at(std::size_t index) {
  const std::lock_guard<std::mutex> lock(chunks_mutex_);
  return chunks_[index];
}

void Evaluation::work(std::size_t index, int w, OutputBuffer& buffer) {
  Chunk chunk = chunk_at(index);
  Worker& worker = *workers_[static_cast<std::size_t>(w)];
  // A table streamed through is read, not mapped (held ones are in memory
  // already): its lines are copied into the worker's buffer.
  chunk.text = text_;
  if (!operands_.holds(chunk.block) && chunk.end > chunk.begin) {
    const std::size_t n = chunk.end - chunk.begin;
    if (worker.lines.size() < n) worker.lines.resize(n);
    input_.read(chunk.begin, n, worker.lines.data());
    chunk.text = std::string_view(worker.lines.data(), n);
    chunk.begin = 0;
    chunk.end = n;
  }
  switch (chunk.writes) {
    case Writes::dump:
      write_dump(chunk, buffer);
      break;
    case Writes::result:
      write_result(chunk, worker, buffer, nullptr);
      break;
    case Writes::both:
      write_both(chunk, worker, buffer);
      break;
  }
}

void Evaluation::put_lines(OutputBuffer& buffer, const Chunk& chunk) const {
  // The lines as they stand; a last one without a line feed (the input's
  // last) gets one.
  buffer.put(chunk.text.substr(chunk.begin, chunk.end - chunk.begin));
  if (chunk.end > chunk.begin && chunk.text[chunk.end - 1] != '\n') buffer.put('\n');
}

void Evaluation::write_dump(const Chunk& chunk, OutputBuffer& buffer) {
  const Block& block = *chunk.block;
  if (chunk.opens) {
    buffer.put(block.schema_line);
    buffer.put('\n');
  }
  if (block.rows_as_lines) {
    put_lines(buffer, chunk);
    if (chunk.closes) buffer.put('\n');
    return;
  }
  BlockRows rows(block.schema);
  for_each_row(block.classify, chunk.text, chunk.begin, chunk.end, block.schema.declared_keys.size(), rows.values(),
               [&](const std::string_view* values, std::size_t n, std::size_t start, std::size_t stop) {
    rows.write(buffer, chunk.text, values, n, start, stop);
  });
  rows.finish(buffer, chunk.text);
  if (chunk.closes) buffer.put('\n');
}

void Evaluation::write_both(const Chunk& chunk, Worker& worker, OutputBuffer& dump) {
  // The result's bytes go in the chunk's turn too: their buffer waits on
  // the dump's gate. One that fails forgets them, as the dump's does.
  if (!worker.result) worker.result.emplace(*result_out_, options_.buffer_bytes);
  OutputBuffer& result = *worker.result;
  result.set_gate(dump.gate());
  try {
    write_result(chunk, worker, result, &dump);
    result.flush();
  } catch (...) {
    result.discard();
    result.set_gate(nullptr);
    throw;
  }
  result.set_gate(nullptr);
}

void Evaluation::write_result(const Chunk& chunk, Worker& worker, OutputBuffer& buffer, OutputBuffer* dump) {
  if (dump != nullptr) {
    write_rows<true>(chunk, worker, buffer, dump);
  } else {
    write_rows<false>(chunk, worker, buffer, nullptr);
  }
}

template <bool with_dump>
void Evaluation::write_rows(const Chunk& chunk, Worker& worker, OutputBuffer& buffer, OutputBuffer* dump) {
  const Block& block = *chunk.block;
  if (dump != nullptr && chunk.opens) {
    dump->put(block.schema_line);
    dump->put('\n');
  } else if (chunk.opens) {
    buffer.put(header_);
    buffer.put('\n');
  }
  if (chunk.end == chunk.begin) {
    if (dump != nullptr && chunk.closes) dump->put('\n');
    return;
  }
  // Rows go through the chain in batches, so that the first index is
  // probed for several rows at once.
  const std::size_t k = block.schema.slots.size();
  const std::size_t batch = join_engine::Chain::batch_for(k);
  worker.values.resize(block.schema.declared_keys.size());
  worker.cells.resize(batch * k);
  const Cell* rows[join_engine::Chain::batch];
  for (std::size_t t = 0; t < batch; ++t) rows[t] = worker.cells.data() + t * k;
  const std::vector<join_engine::Source>& plan = chain_.plan();
  std::size_t fed = chunk.begin;  // where the row last fed starts
  const auto write_row = [&](const Cell* const* cells, const std::size_t*) {
    write_result_row(buffer, cells, plan);
    // A few rows of a small table can make a long run (a Cartesian
    // product): progress is told as the result grows, not only per chunk.
    if ((++worker.rows_written & 0xFFFFF) == 0) report("joining", processed_.load() + (fed - chunk.begin));
  };
  std::size_t pending = 0;
  // The dump's rows: the lines as they stand where the scan found they
  // print so, else each row as it is split.
  std::optional<BlockRows> dump_rows;
  if constexpr (with_dump) {
    if (!block.rows_as_lines) dump_rows.emplace(block.schema);
  }
  for_each_row(block.classify, chunk.text, chunk.begin, chunk.end, worker.values.size(), worker.values.data(),
               [&](const std::string_view* values, std::size_t n, std::size_t start, std::size_t stop) {
    if constexpr (with_dump) {
      if (dump_rows) dump_rows->write(*dump, chunk.text, values, n, start, stop);
    }
    fed = start;
    cells_of_values(block.schema, values, n, worker.cells.data() + pending * k);
    if (++pending == batch) {
      worker.cursor.feed_batch(0, rows, pending, write_row);
      pending = 0;
    }
  });
  worker.cursor.feed_batch(0, rows, pending, write_row);
  if constexpr (with_dump) {
    if (dump_rows) {
      dump_rows->finish(*dump, chunk.text);
    } else {
      put_lines(*dump, chunk);
    }
    if (chunk.closes) dump->put('\n');
  }
}

void Evaluation::done(std::size_t index) {
  const Chunk chunk = chunk_at(index);
  processed_ += chunk.end - chunk.begin;
  report(chunk.writes == Writes::dump && !joining_ ? "writing tables" : "joining", processed_.load());
}

void Evaluation::report(const char* phase, std::size_t done_bytes) {
  if (progress_ == nullptr || progress_total_ == 0) return;
  const std::unique_lock<std::mutex> lock(progress_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Never back: the result put again after a dump printed shorter adds to
  // the work once the first try has told all of it.
  reported_ = std::max(reported_, static_cast<double>(done_bytes) / static_cast<double>(progress_total_));
  progress_->at(phase, reported_);
}

}  // namespace

void evaluate(const InputLayout& layout, platform::InputBytes& input, std::ostream& out, Progress* progress,
              const EvaluationOptions& options, PlacedOutput* placed) {
  Evaluation(layout, input, progress, options, placed).run(out);
}
