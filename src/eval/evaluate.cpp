#include "eval/evaluate.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eval/block_operand.h"
#include "eval/ordered_chunks.h"
#include "model/join_engine.h"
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
const Block* nearly_named(const Database& database, const std::string& name) {
  const std::string seen = as_seen(name);
  for (const auto& [defined, index] : database.tables) {
    if (as_seen(defined) == seen) return &database.blocks[index];
  }
  return nullptr;
}

}  // namespace

void check_formula(const InputLayout& layout) {
  const std::vector<std::string>& names = layout.names;
  if (names.size() < 2) {
    const std::size_t n = names.size();
    throw InputError(InputError::Kind::formula, 1, "the formula " + quote_text(layout.formula) + " names " + std::to_string(n) +
                            (n == 1 ? " table" : " tables") + "; a join needs at least two");
  }
  for (const std::string& name : names) {
    if (layout.database.find(name) != nullptr) continue;
    std::string message = "the formula names table " + quote_text(name) + ", which the input does not define";
    if (layout.cr_only) {
      message += "; the file's lines end with a carriage return alone (as old Mac editors save them), so natjoin "
                 "sees one line: save it with LF or CR LF line ends";
    } else if (const Block* near = nearly_named(layout.database, name)) {
      message += "; did you mean " + quote_visibly(near->schema.name) + " (line " + std::to_string(near->line_no) + ")?";
    }
    throw InputError(InputError::Kind::formula, 1, message);
  }
}

namespace {

// A piece of the output: the rows a table's dump or the result writes from
// a stretch of a table's row lines.
struct Chunk {
  const Block* block;  // the table whose row lines it reads
  bool result;         // whether it writes result rows (else the dump)
  std::size_t begin;   // the row lines it reads, from a line start
  std::size_t end;
  bool opens;          // whether it writes the block's header first
  bool closes;         // whether it writes the dump's empty line last
};

// A table's rows as the dump or the result reads them, cut into chunks
// one after another as they are taken: each chunk runs from where the one
// before ended to the first line start at least `bytes` further on. So the
// bounds are found just before a chunk is worked on (finding them all
// ahead would read a byte of every stretch of the input up front), and no
// byte is searched twice, however long its line.
class Chunker {
 public:
  struct Part {
    const Block* block;
    bool result;
    bool rows;  // whether it reads the block's rows at all
  };

  Chunker(std::string_view text, std::vector<Part> parts, std::size_t bytes)
      : text_(text), parts_(std::move(parts)), bytes_(bytes) {}

  // Cuts the next chunk into `chunks`; false when there is none.
  bool take(std::deque<Chunk>& chunks) {
    if (part_ == parts_.size()) return false;
    const Part& part = parts_[part_];
    const Block& block = *part.block;
    const bool opens = !started_;
    if (!started_) pos_ = part.rows ? block.rows_begin : 0;
    started_ = true;
    const std::size_t last = part.rows ? block.rows_end : 0;
    std::size_t end = last;
    if (last - pos_ > bytes_) {
      const void* lf = std::memchr(text_.data() + pos_ + bytes_, '\n', last - pos_ - bytes_);
      if (lf != nullptr) end = static_cast<std::size_t>(static_cast<const char*>(lf) - text_.data()) + 1;
    }
    chunks.push_back(Chunk{&block, part.result, pos_, end, opens, end == last});
    pos_ = end;
    if (end == last) {
      ++part_;
      started_ = false;
    }
    return true;
  }

 private:
  std::string_view text_;
  std::vector<Part> parts_;
  std::size_t bytes_;
  std::size_t part_ = 0;
  bool started_ = false;
  std::size_t pos_ = 0;
};

}  // namespace

void evaluate(const InputLayout& layout, InputBytes& input, std::ostream& out, Progress* progress,
              const EvaluationOptions& options) {
  const std::string_view text = input.bytes();
  const Database& database = layout.database;
  const std::vector<std::string>& names = layout.names;
  std::vector<const Block*> blocks;
  blocks.reserve(names.size());
  for (const std::string& name : names) blocks.push_back(database.find(name));
  // An empty table empties the result, however large the steps before it.
  if (progress != nullptr) progress->at("indexing", -1);
  const ChainOperands operands(text, blocks);
  const bool any_empty = operands.any_empty;
  const join_engine::Chain chain(operands.list);
  const std::string header = chain.header();

  // The output after the formula line, in pieces: every table's dump, then
  // the result's rows, streamed from the first table.
  std::vector<Chunker::Part> parts;
  std::size_t total = 0;
  for (const auto& entry : database.tables) {
    const Block& block = database.blocks[entry.second];
    parts.push_back(Chunker::Part{&block, false, true});
    total += block.rows_end - block.rows_begin;
  }
  parts.push_back(Chunker::Part{blocks[0], true, !any_empty});
  if (!any_empty) total += blocks[0]->rows_end - blocks[0]->rows_begin;
  Chunker chunker(text, std::move(parts), options.chunk_bytes);
  std::deque<Chunk> chunks;
  std::mutex chunks_mutex;  // one thread may take a chunk while the other reads one
  const auto chunk_at = [&](std::size_t index) {
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    return chunks[index];
  };
  // Bytes of the input done with, and the progress display, which the
  // worker in a long chunk of the result also updates.
  std::atomic<std::size_t> processed{0};
  std::mutex progress_mutex;
  const auto report = [&](const char* phase, std::size_t done_bytes) {
    if (progress == nullptr || total == 0) return;
    const std::unique_lock<std::mutex> lock(progress_mutex, std::try_to_lock);
    if (lock.owns_lock()) progress->at(phase, static_cast<double>(done_bytes) / static_cast<double>(total));
  };
  int threads = options.threads;
  if (threads <= 0) threads = total >= (std::size_t{4} << 20) && std::thread::hardware_concurrency() > 1 ? 2 : 1;

  {
    OutputBuffer start(out, 1 << 12);
    start.put(layout.formula);
    start.put("\n\n");
    start.flush();
  }

  // What each thread works with.
  struct Worker {
    explicit Worker(const join_engine::Chain& chain) : cursor(chain) {}
    join_engine::Chain::Cursor cursor;
    std::vector<std::string_view> values;
    std::vector<Cell> cells;
    std::uint64_t rows_written = 0;
  };
  const std::unique_ptr<Worker> workers[] = {std::make_unique<Worker>(chain), std::make_unique<Worker>(chain)};
  const std::vector<join_engine::Source>& plan = chain.plan();

  const auto take = [&](std::size_t) {
    const std::lock_guard<std::mutex> lock(chunks_mutex);
    return chunker.take(chunks);
  };
  const auto work = [&](std::size_t index, int w, OutputBuffer& buffer) {
    const Chunk chunk = chunk_at(index);
    const Block& block = *chunk.block;
    const std::size_t begin = chunk.begin;
    const std::size_t end = chunk.end;
    if (!chunk.result) {
      if (chunk.opens) {
        buffer.put(block.schema_line);
        buffer.put('\n');
      }
      BlockRows rows(block.schema);
      for_each_row(text, begin, end, block.schema.keys.size(), rows.values(),
                   [&](const std::string_view* values, std::size_t n, std::size_t start, std::size_t stop) {
        rows.write(buffer, text, values, n, start, stop);
      });
      rows.finish(buffer, text);
      if (chunk.closes) buffer.put('\n');
      return;
    }
    if (chunk.opens) {
      buffer.put(header);
      buffer.put('\n');
    }
    if (end == begin) return;
    // Rows go through the chain in batches, so that the first index is
    // probed for several rows at once.
    Worker& worker = *workers[static_cast<std::size_t>(w)];
    const std::size_t k = block.schema.slots.size();
    const std::size_t batch = join_engine::Chain::batch_for(k);
    worker.values.resize(block.schema.keys.size());
    worker.cells.resize(batch * k);
    const Cell* rows[join_engine::Chain::batch];
    for (std::size_t t = 0; t < batch; ++t) rows[t] = worker.cells.data() + t * k;
    std::size_t fed = begin;  // where the row last fed starts
    const auto write_row = [&](const Cell* const* parts, const std::size_t*) {
      write_result_row(buffer, parts, plan);
      // A few rows of a small table can make a long run (a Cartesian
      // product): progress is told as the result grows, not only per chunk.
      if ((++worker.rows_written & 0xFFFFF) == 0) report("joining", processed.load() + (fed - begin));
    };
    std::size_t pending = 0;
    for_each_row(text, begin, end, worker.values.size(), worker.values.data(),
                 [&](const std::string_view* values, std::size_t n, std::size_t start, std::size_t) {
      fed = start;
      cells_of_values(block.schema, values, n, worker.cells.data() + pending * k);
      if (++pending == batch) {
        worker.cursor.feed_batch(0, rows, pending, write_row);
        pending = 0;
      }
    });
    worker.cursor.feed_batch(0, rows, pending, write_row);
  };

  const auto done = [&](std::size_t index) {
    const Chunk chunk = chunk_at(index);
    // Held tables stay; everything else is given back, the first table too
    // after its dump (the result's pass reads it again from its source).
    if (!operands.holds(chunk.block) && chunk.end > chunk.begin) input.release(chunk.begin, chunk.end);
    processed += chunk.end - chunk.begin;
    report(chunk.result ? "joining" : "writing tables", processed.load());
  };

  run_ordered_chunks(threads, out, options.buffer_bytes, take, work, done);
}
