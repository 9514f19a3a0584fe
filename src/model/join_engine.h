// The natural join engine, shared by the evaluation of a whole formula
// (which streams the first table's rows from the input and writes each
// result row as it is found) and Tabla::join (tables/, which builds a
// result table).
//
// It works on operands: tables seen as rows of cells (model/cell.h) under
// their distinct column keys, in ascending key order. Words used here and
// in the readers: a *slot* is one of those distinct columns, by its
// position in that order, and a row's cells are indexed by slot; a *step*
// joins one more operand to the rows so far. A chain A, B, C, ... is
// evaluated as a left-deep pipeline: every operand after the first is
// indexed on the columns it shares with the ones before it; each row of the
// first operand is probed through the second's index, each match through
// the third's, and so on. Result rows come out in the nested loop's order
// (first operand's row, then second's, ...), and no middle step is built.
//
// Call order: make the operands, build a Chain over them (it builds the
// indexes), then feed() it each row of the first operand in order; feed()
// calls the sink once per result row. Chain::plan() says where each result
// column's cell comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/cell.h"
#include "model/key.h"
#include "platform/large_memory.h"

namespace join_engine {


// Asks the processor to start loading the memory at `p` (a hint only).
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Whether two texts hold the same bytes; short texts are compared with a
// few loads instead of a library call, never reading past either text.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8 && n <= 16) {
    std::uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::memcpy(&x0, p, 8);
    std::memcpy(&y0, q, 8);
    std::memcpy(&x1, p + n - 8, 8);
    std::memcpy(&y1, q + n - 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::memcpy(&x0, p, 4);
    std::memcpy(&y0, q, 4);
    std::memcpy(&x1, p + n - 4, 4);
    std::memcpy(&y1, q + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  return std::memcmp(p, q, n) == 0;
}

// A hash of k texts (only their bytes count).
std::uint64_t hash_texts(const Cell* texts, std::size_t k);

// The mask that keeps the lowest `bits` bits (1 to 64) of a hash. A chain
// built with fewer than 64 (as tests build one) makes rows with different
// texts share a hash, so that the comparison of texts after a hash match is
// what tells them apart.
constexpr std::uint64_t hash_mask_of(int bits) {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// One operand: a table as rows of cells under its distinct column keys.
class Operand {
 public:
  explicit Operand(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  virtual ~Operand() = default;
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  // The distinct column keys, ascending.
  const std::vector<std::string>& keys() const { return keys_; }
  // Number of rows.
  virtual std::size_t size() const = 0;
  // The cells of row i (0 <= i < size()), one per key. `scratch` has room
  // for scratch_size() views; the result points into it or into the
  // operand, and stays valid until `scratch` is used again. Safe to call
  // from several threads at once, each with scratch of its own.
  virtual const Cell* row(std::size_t i, Cell* scratch) const = 0;
  // The room row() needs.
  virtual std::size_t scratch_size() const { return keys_.size(); }
  // Starts loading what row(i) reads: at stage 0 what locates the row, at
  // stage 1 (some time later) the row's bytes. A hint only.
  virtual void prefetch(std::size_t i, int stage) const {
    (void)i;
    (void)stage;
  }

 private:
  std::vector<std::string> keys_;
};


// An index over an operand's rows by the texts of their cells under some
// of its keys. Rows that lack one of those cells are left out: they match
// nothing. With no keys, every row matches.
//
// Layout: an open-addressing table of groups (one per hash, linear probing,
// at most half full); each group names a run of entries of a row list, and
// each entry holds the number of a row with that hash. Within a group rows are in row order, so
// probing yields them in the order a nested loop would.
class Index {
 public:
  // Indexes `table` (which must outlive the index) by the cells at `slots`
  // (positions in table.keys()), each hash cut to `hash_mask`.
  Index(const Operand& table, std::vector<std::size_t> slots, std::uint64_t hash_mask = ~std::uint64_t{0});

  // The hash of k = keys() texts, as the index takes it.
  std::uint64_t hash(const Cell* texts) const { return hash_texts(texts, slots_.size()) & hash_mask_; }

  // A probe in steps, so that a caller probing many rows can start the
  // memory loads of several probes before it waits for the first:
  // hash, prefetch_group, find, prefetch_rows, then matches(group)
  // and next_match.
  struct Group {
    std::uint64_t hash;
    std::uint32_t begin;  // the group's first entry of the row list
    std::uint32_t count;  // its number of entries; 0 for an unused group
  };
  // Number of keys the index matches on.
  std::size_t keys() const { return slots_.size(); }
  void prefetch_group(std::uint64_t hash) const { join_engine::prefetch(&groups_[hash & mask_]); }
  void prefetch_rows(const Group* g, int stage) const {
    if (stage == 0) {
      join_engine::prefetch(&rows_[g->begin]);
    } else {
      table_.prefetch(rows_[g->begin], stage - 1);
    }
  }
  // A probe walked one match at a time: matches() starts it for the rows
  // whose cells at the slots equal `texts` (all rows, with no keys), and
  // next_match() yields them in row order.
  struct Matches {
    std::size_t next = 0;  // the next entry (with no keys: row) to look at
    std::size_t end = 0;
  };
  Matches matches(const Cell* texts) const {
    if (slots_.empty()) return {0, table_.size()};
    const Group* g = find(hash(texts));
    return matches(g);
  }
  static Matches matches(const Group* g) {
    return g == nullptr ? Matches{} : Matches{g->begin, std::size_t{g->begin} + g->count};
  }
  // Sets `id` and `cells` to the next row of `m` whose cells equal `texts`;
  // false when none is left. `scratch` as for Operand::row.
  // (Inlined where it is called: it is the inner loop of every step.)
  [[gnu::always_inline]] bool next_match(Matches& m, const Cell* texts, Cell* scratch, std::size_t& id,
                                         const Cell*& cells) const {
    if (slots_.empty()) {
      if (m.next == m.end) return false;
      id = m.next++;
      cells = table_.row(id, scratch);
      return true;
    }
    const std::size_t k = slots_.size();
    const std::size_t* const slots = slots_.data();
    const std::uint32_t* const rows = rows_.data();
    // Rows of a large group lie all over the operand: load ahead of use.
    constexpr std::size_t ahead = 8;
    const std::size_t end = m.end;
    for (std::size_t s = m.next; s < end; ++s) {
      if (s + 2 * ahead < end) table_.prefetch(rows[s + 2 * ahead], 0);
      if (s + ahead < end) table_.prefetch(rows[s + ahead], 1);
      const std::size_t i = rows[s];
      const Cell* row = table_.row(i, scratch);
      bool equal = true;
      for (std::size_t c = 0; c < k && equal; ++c) equal = same_text(row[slots[c]].text(), texts[c].text());
      if (equal) {
        m.next = s + 1;
        id = i;
        cells = row;
        return true;
      }
    }
    m.next = end;
    return false;
  }

  // The group for `hash`, or nullptr when no row has it.
  const Group* find(std::uint64_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Group& g = groups_[i];
      if (g.count == 0) return nullptr;
      if (g.hash == hash) return &g;
    }
  }

 private:
  // The group for `hash`, added when new; grows the table to stay half empty.
  Group& find_or_add(std::uint64_t hash);
  // The texts of row `cells` at the slots into `out`; false when one is missing.
  bool gather(const Cell* cells, Cell* out) const;

  const Operand& table_;
  std::vector<std::size_t> slots_;
  platform::LargeVector<Group> groups_;
  std::size_t mask_ = 0;
  std::uint64_t hash_mask_;
  std::size_t used_ = 0;
  platform::LargeVector<std::uint32_t> rows_;  // the row list: each group's rows, group after group
};

// Where a result column's cell comes from: the first operand of the chain
// that has the column, and the column's position among its keys.
struct Source {
  std::size_t table;
  std::size_t slot;
  friend bool operator<(const Source& a, const Source& b) {
    return a.table != b.table ? a.table < b.table : a.slot < b.slot;
  }
};

// The natural join of several operands, left to right. Built once, it
// changes no more: walks through it go through a Cursor, one per thread.
class Chain {
 public:
  // `tables` (at least one; each must outlive the chain) in formula order;
  // `hash_bits` as for hash_mask_of (fewer than 64 only in tests).
  explicit Chain(std::vector<const Operand*> tables, int hash_bits = 64);

  // The hash of k texts, as the chain's indexes take it.
  std::uint64_t hash(const Cell* texts, std::size_t k) const { return hash_texts(texts, k) & hash_mask_; }

  // Every key of every operand once, ascending.
  const std::vector<std::string>& columns() const { return columns_; }
  // "result(" + the columns joined by ", " + ")".
  std::string header() const;
  // The source of each column's cell, in column order.
  const std::vector<Source>& plan() const { return plan_; }
  // Operand i, in formula order.
  const Operand* operand(std::size_t i) const { return tables_[i]; }
  // The keys step i (joining operand i, i >= 1) matches on, ascending.
  std::vector<std::string> common(std::size_t i) const;

  // Rows fed at once to Cursor::feed_batch, at most.
  static constexpr std::size_t batch = 16;
  // How many rows of `cells` cells each are worth feeding at once: a batch
  // of very wide rows costs more memory than its prefetching saves.
  static constexpr std::size_t batch_for(std::size_t cells) { return cells > 1024 ? 1 : batch; }

  // Counts the rows of each step without walking them (below).
  class Counter;

  // One walk through the chain: the rows it is at and room for their cells.
  class Cursor {
   public:
    explicit Cursor(const Chain& chain);

    // Joins row `id` of the first operand, whose cells are `cells`: calls
    // sink(rows, ids) for every result row it takes part in, in order,
    // where rows[j] are the cells and ids[j] the number of operand j's row.
    template <class Sink>
    void feed(std::size_t id, const Cell* cells, Sink&& sink) {
      rows_[0] = cells;
      ids_[0] = id;
      descend(1, sink);
    }

    // The same for n (at most `batch`) consecutive rows: rows first_id + t
    // with cells cells[t]. Probes the second operand's index for all of
    // them in steps, loading ahead of use, and in longer chains the third's
    // for the rows they reach, a batch of those at a time.
    template <class Sink>
    void feed_batch(std::size_t first_id, const Cell* const* cells, std::size_t n, Sink&& sink);


   private:
    // Walks the steps from `i` on; with `probed`, probes_[i] and texts_[i - 1]
    // are set already.
    template <class Sink>
    void descend(std::size_t i, Sink& sink, bool probed = false);
    // feed_batch past the first step, in a chain of three or more, where
    // groups[t] is row t's group of the first step. (Kept out of
    // feed_batch, whose loop for a chain of two stays small enough to
    // inline its sink.)
    template <class Sink>
    [[gnu::noinline]] void feed_longer(std::size_t first_id, const Cell* const* cells, std::size_t n,
                                       const Index::Group* const* groups, Sink& sink);
    // The second step for reached_[0..n): their probes started together, then
    // walked in order.
    template <class Sink>
    [[gnu::noinline]] void second_steps(std::size_t n, Sink& sink);
    // The groups of step s's index for n rows (at most `batch`), whose
    // common cells cell_of(r, source) gives, into groups[r] (nullptr: no
    // match), their texts into texts[r * k..]: every probe's loads started
    // before the first is waited for.
    template <class Cells>
    void find_groups(std::size_t s, std::size_t n, Cell* texts, const Index::Group** groups, Cells&& cell_of);

    // A row of the first step's result, reached in a batch: the rows of
    // operands 0 and 1 and their numbers.
    struct Reached {
      const Cell* rows[2];
      std::size_t ids[2];
    };

    const Chain& chain_;
    std::vector<const Cell*> rows_;
    std::vector<std::size_t> ids_;
    std::vector<std::vector<Cell>> texts_;    // per step: the left side's common cells
    std::vector<std::vector<Cell>> scratch_;  // per step: room for the operand's rows
    std::vector<Cell> batch_texts_;           // the first step's common cells of a batch
    std::vector<Index::Matches> probes_;          // per step: where its probe has come to
    std::vector<Reached> reached_;                // a batch's first-step rows, for second_steps
    std::vector<Cell> reached_scratch_;           // room for each one's row of operand 1
    std::vector<Cell> reached_texts_;             // each one's second-step common cells
  };

 private:
  // Joining operand i with the rows before it.
  struct Step {
    std::vector<Source> left;        // where the left side's common cells are
    std::vector<std::size_t> right;  // the same keys' positions in operand i
    Index index;
  };

  std::vector<const Operand*> tables_;
  std::vector<std::string> columns_;
  std::vector<Source> plan_;
  std::vector<Step> steps_;  // steps_[i - 1] joins operand i
  std::uint64_t hash_mask_;
};

// A count of rows that may pass 2^64: exact, unless `more`, when it is
// larger than `value` (past 2^128).
struct RowCount {
  __extension__ using Value = unsigned __int128;
  Value value = 0;
  bool more = false;

  void add(const RowCount& other) {
    const Value sum = value + other.value;
    more = more || other.more || sum < value;
    value = sum < value ? ~Value{0} : sum;
  }
  RowCount times(std::uint64_t n) const {
    if (n != 0 && value > ~Value{0} / n) return RowCount{~Value{0}, true};
    return RowCount{value * n, more};
  }
  // The decimal digits of `value`.
  std::string digits() const;
};

// How many rows each step of a chain yields, counted without visiting
// them: the partial rows of a step are grouped by the cells that later
// steps look at (their "state"), each group with its number of rows, and a
// step joins each group once, so a Cartesian step multiplies a count and a
// many-to-many step adds the sizes of its matching groups. The first
// operand's rows are taken a batch at a time, so memory stays bounded.
//
// Call order: feed() each row of the first operand, then finish().
class Chain::Counter {
 public:
  // `batch`: the states a step gathers before they are taken through the
  // next (tests set it small).
  explicit Counter(const Chain& chain, std::size_t batch = std::size_t{1} << 16);

  // Counts row `cells` of the first operand (one cell per key).
  void feed(const Cell* cells);
  // counts[0] is the rows fed, counts[i] the rows of the join of the first
  // i + 1 operands.
  std::vector<RowCount> finish();

 private:
  // States hashed with the keyed hash of the engine: their texts come from
  // the input, and collisions must not be choosable there either.
  struct StateHash {
    std::size_t operator()(const std::string& state) const {
      const Cell cell(state);
      return static_cast<std::size_t>(hash_texts(&cell, 1));
    }
  };
  using States = std::unordered_map<std::string, RowCount, StateHash>;
  // Where each cell of a step's next state comes from: an earlier cell of
  // its state (its position there), or the step's operand's row (its slot).
  struct From {
    bool here;
    std::size_t at;
  };
  // Fills plans_ and reads_row_.
  void plan_steps();
  // Joins one state of step i (operand i), reached by `count` rows, into
  // the states of step i + 1.
  void join_state(std::size_t i, const std::string& key, RowCount count, States& next);
  // The states pending for step 1 through every step.
  void flush();

  const Chain& chain_;
  const std::size_t batch_;
  // Per operand i >= 1: the cells bound before it that steps i and later
  // read, as sources, and where each of step i's common cells is among them.
  std::vector<std::vector<Source>> needs_;
  std::vector<std::vector<std::size_t>> left_at_;
  std::vector<std::vector<From>> plans_;  // per step i: where its next state's cells come from
  std::vector<bool> reads_row_;           // per step i: whether its next state reads the operand's row
  std::vector<Cell> scratch_;
  std::vector<Cell> cells_;  // room for a state's cells
  std::vector<Cell> texts_;  // room for a step's common cells
  std::string state_;        // room for a next state
  std::vector<Cell> next_cells_;     // room for the cells the last step reads
  std::vector<Cell> final_texts_;    // room for the last step's common cells
  std::vector<Cell> final_scratch_;  // room for the last operand's rows
  States pending_;  // the states of step 1 from the rows fed since the last flush
  std::string key_;  // room for a fed row's state
  std::vector<RowCount> counts_;
};

template <class Sink>
void Chain::Cursor::descend(std::size_t top, Sink& sink, bool probed) {
  // Depth first through the steps from `top` on, with a stack of probes of
  // its own rather than recursion, so a formula of any length fits. What it
  // reads is held in locals: the sink writes memory, after which the
  // compiler would load the vectors' bounds again.
  const std::size_t depth = rows_.size();
  const Step* const steps = chain_.steps_.data();
  const Cell** const rows = rows_.data();
  std::size_t* const ids = ids_.data();
  Index::Matches* const probes = probes_.data();
  std::vector<Cell>* const texts_of = texts_.data();
  std::vector<Cell>* const scratch_of = scratch_.data();
  std::size_t i = top;
  bool entering = !probed;
  for (;;) {
    if (entering) {
      if (i == depth) {
        sink(rows, ids);
        if (i == top) return;
        --i;
      } else {
        const Step& step = steps[i - 1];
        Cell* texts = texts_of[i - 1].data();
        bool complete = true;
        for (std::size_t c = 0; c < step.left.size() && complete; ++c) {
          const Cell cell = rows[step.left[c].table][step.left[c].slot];
          complete = cell.present();  // a missing common cell matches nothing
          texts[c] = cell;
        }
        probes[i] = complete ? step.index.matches(texts) : Index::Matches{};
      }
    }
    const Step& step = steps[i - 1];
    Cell* const texts = texts_of[i - 1].data();
    Cell* const scratch = scratch_of[i - 1].data();
    if (i + 1 == depth) {
      // The last step: every match is a result row.
      while (step.index.next_match(probes[i], texts, scratch, ids[i], rows[i])) sink(rows, ids);
    } else if (step.index.next_match(probes[i], texts, scratch, ids[i], rows[i])) {
      ++i;
      entering = true;
      continue;
    }
    if (i == top) return;
    --i;
    entering = false;
  }
}

template <class Sink>
void Chain::Cursor::feed_batch(std::size_t first_id, const Cell* const* cells, std::size_t n, Sink&& sink) {
  if (chain_.steps_.empty() || chain_.steps_[0].index.keys() == 0) {
    for (std::size_t t = 0; t < n; ++t) feed(first_id + t, cells[t], sink);
    return;
  }
  const Step& step = chain_.steps_[0];
  const Index& index = step.index;
  const std::size_t k = step.left.size();
  if (batch_texts_.size() < n * k) batch_texts_.resize(n * k);
  const Index::Group* groups[batch];
  find_groups(0, n, batch_texts_.data(), groups,
              [&](std::size_t t, const Source& source) { return cells[t][source.slot]; });
  if (rows_.size() > 2) {
    feed_longer(first_id, cells, n, groups, sink);
    return;
  }
  // A chain of two: every match is a result row.
  for (std::size_t t = 0; t < n; ++t) {
    if (groups[t] == nullptr) continue;
    rows_[0] = cells[t];
    ids_[0] = first_id + t;
    Index::Matches matches = Index::matches(groups[t]);
    const Cell* const texts = &batch_texts_[t * k];
    while (index.next_match(matches, texts, scratch_[0].data(), ids_[1], rows_[1])) sink(rows_.data(), ids_.data());
  }
}

template <class Sink>
void Chain::Cursor::feed_longer(std::size_t first_id, const Cell* const* cells, std::size_t n,
                                const Index::Group* const* groups, Sink& sink) {
  const Index& index = chain_.steps_[0].index;
  const std::size_t k = chain_.steps_[0].left.size();
  const std::size_t room = scratch_[0].size();
  const bool cartesian = chain_.steps_[1].index.keys() == 0;
  std::size_t reached = 0;  // rows in reached_
  for (std::size_t t = 0; t < n; ++t) {
    if (groups[t] == nullptr) continue;
    rows_[0] = cells[t];
    ids_[0] = first_id + t;
    Index::Matches matches = Index::matches(groups[t]);
    const Cell* const texts = &batch_texts_[t * k];
    if (cartesian) {
      while (index.next_match(matches, texts, scratch_[0].data(), ids_[1], rows_[1])) descend(2, sink);
      continue;
    }
    // The first step's rows are gathered, so that their probes of the
    // second step load ahead of use too.
    for (;;) {
      Reached& next = reached_[reached];
      if (!index.next_match(matches, texts, &reached_scratch_[reached * room], next.ids[1], next.rows[1])) break;
      next.rows[0] = cells[t];
      next.ids[0] = first_id + t;
      if (++reached == batch) {
        second_steps(batch, sink);
        reached = 0;
      }
    }
  }
  if (reached != 0) second_steps(reached, sink);
}

template <class Cells>
void Chain::Cursor::find_groups(std::size_t s, std::size_t n, Cell* texts, const Index::Group** groups,
                                Cells&& cell_of) {
  const Step& step = chain_.steps_[s];
  const Index& index = step.index;
  const std::size_t k = step.left.size();
  std::uint64_t hashes[batch];
  bool complete[batch];
  for (std::size_t r = 0; r < n; ++r) {
    Cell* own = texts + r * k;
    groups[r] = nullptr;
    complete[r] = true;
    for (std::size_t c = 0; c < k && complete[r]; ++c) {
      own[c] = cell_of(r, step.left[c]);
      complete[r] = own[c].present();  // a missing common cell matches nothing
    }
    hashes[r] = complete[r] ? index.hash(own) : 0;
    if (complete[r]) index.prefetch_group(hashes[r]);
  }
  for (std::size_t r = 0; r < n; ++r) {
    if (!complete[r]) continue;
    groups[r] = index.find(hashes[r]);
    if (groups[r] != nullptr) index.prefetch_rows(groups[r], 0);
  }
  for (int stage = 1; stage <= 2; ++stage) {
    for (std::size_t r = 0; r < n; ++r) {
      if (groups[r] != nullptr) index.prefetch_rows(groups[r], stage);
    }
  }
}

template <class Sink>
void Chain::Cursor::second_steps(std::size_t n, Sink& sink) {
  const Step& step = chain_.steps_[1];
  const std::size_t k = step.left.size();
  const Index::Group* groups[batch];
  find_groups(1, n, reached_texts_.data(), groups,
              [&](std::size_t r, const Source& source) { return reached_[r].rows[source.table][source.slot]; });
  for (std::size_t r = 0; r < n; ++r) {
    if (groups[r] == nullptr) continue;
    for (std::size_t j = 0; j < 2; ++j) {
      rows_[j] = reached_[r].rows[j];
      ids_[j] = reached_[r].ids[j];
    }
    const Cell* const texts = &reached_texts_[r * k];
    if (rows_.size() == 3) {
      // A chain of three: every match is a result row.
      Index::Matches matches = Index::matches(groups[r]);
      while (step.index.next_match(matches, texts, scratch_[1].data(), ids_[2], rows_[2])) {
        sink(rows_.data(), ids_.data());
      }
      continue;
    }
    probes_[2] = Index::matches(groups[r]);
    std::copy(texts, texts + k, texts_[1].data());
    descend(2, sink, true);
  }
}


}  // namespace join_engine
