// The natural join engine, shared by Tabla::join (which builds the result
// table) and the output writer (which streams the result of the last join of
// a chain straight to the file without building it).
//
// Call order: compute the JoinShape of the two operands, build a RightIndex
// over the right operand, then for_each_pair() visits the matching pairs in
// the order the result holds them (left row first, right row second), and
// a RowMerger walks the cells of each result row in key order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"

namespace join_engine {

// The columns of a join result and the columns both operands share.
struct JoinShape {
  std::vector<std::string> columns;  // every key of either operand once, ascending
  std::vector<Key> common;           // keys in both operands' column lists, ascending
  std::string header;                // "result(" + columns joined by ", " + ")"
};

// Computes the result's columns, header and common columns.
JoinShape shape_of(const Tabla& left, const Tabla& right);

// Collects into `out` (k entries) the cells of `row` under the k ascending
// `common` keys. Returns false when the row lacks one of them.
bool collect_cells(const Rekord& row, const std::vector<Key>& common, const Variant** out);

// A hash of the texts of k cells.
std::uint64_t hash_cells(const Variant* const* cells, std::size_t k);

// Asks the processor to start loading the memory at `p` (a hint only).
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// An index over the right operand's rows, keyed by the texts of their common
// cells. Rows that lack a common cell are left out: they match nothing. For
// each key, the row positions are kept in row order, so probing yields right
// rows in the order a nested loop would. Holds pointers into `right`, which
// must outlive it and stay unchanged. Without common columns it holds nothing.
//
// Layout: an open-addressing table of groups (one per hash of key texts,
// linear probing, at most half full); each group names a run of slots, and
// slot s holds the right row rows_[s] and a copy of its k key texts in
// keys_[s * k .. s * k + k). Probes go in batches, loading each batch's
// groups and then its slots ahead of use, since on a large right table
// nearly every probe misses the cache.
class RightIndex {
 public:
  RightIndex(const Tabla& right, const std::vector<Key>& common);

  // Calls f(left_row, right_row) for every matching pair, left rows in order
  // and, for each, its matching right rows in row order. A left row that
  // lacks a common cell matches nothing.
  template <class F>
  void for_each_pair(const std::vector<Rekord>& left, F&& f) const;

 private:
  // The right rows whose key texts have one hash.
  struct Group {
    std::uint64_t hash;
    std::uint32_t begin;  // first slot of the group
    std::uint32_t count;  // number of slots; 0 for an unused entry
  };
  // The group for `hash`, or nullptr when no right row has it.
  const Group* find(std::uint64_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Group& g = groups_[i];
      if (g.count == 0) return nullptr;
      if (g.hash == hash) return &g;
    }
  }
  // The group for `hash`, added when new; grows the table to stay half empty.
  Group& find_or_add(std::uint64_t hash);

  const Tabla& right_;
  std::size_t k_;                  // number of common columns
  std::vector<Key> common_;        // the common keys, ascending
  std::vector<Group> groups_;      // the open-addressing table
  std::size_t mask_ = 0;           // groups_.size() - 1 (a power of two, less one)
  std::size_t used_ = 0;           // groups in use
  std::vector<const Rekord*> rows_;  // the right row of each slot
  std::vector<CellText> keys_;       // the k key texts of each slot
};

template <class F>
void RightIndex::for_each_pair(const std::vector<Rekord>& left, F&& f) const {
  if (k_ == 0) {
    for (const Rekord& l : left) {
      for (const Rekord& r : right_.rows()) f(l, r);
    }
    return;
  }
  constexpr std::size_t batch = 16;
  std::vector<const Variant*> cells(batch * k_);
  bool complete[batch];
  std::uint64_t hashes[batch];
  const Group* groups[batch];
  for (std::size_t base = 0; base < left.size(); base += batch) {
    const std::size_t n = std::min(batch, left.size() - base);
    for (std::size_t t = 0; t < n; ++t) {
      complete[t] = collect_cells(left[base + t], common_, &cells[t * k_]);
      hashes[t] = complete[t] ? hash_cells(&cells[t * k_], k_) : 0;
      if (complete[t]) prefetch(&groups_[hashes[t] & mask_]);
    }
    for (std::size_t t = 0; t < n; ++t) {
      groups[t] = complete[t] ? find(hashes[t]) : nullptr;
      if (groups[t] != nullptr) {
        prefetch(&rows_[groups[t]->begin]);
        prefetch(&keys_[groups[t]->begin * k_]);
      }
    }
    for (std::size_t t = 0; t < n; ++t) {
      const Group* g = groups[t];
      if (g == nullptr) continue;
      const Variant* const* mine = &cells[t * k_];
      for (std::size_t slot = g->begin; slot < std::size_t{g->begin} + g->count; ++slot) {
        const CellText* theirs = &keys_[slot * k_];
        bool equal = true;
        for (std::size_t c = 0; c < k_ && equal; ++c) equal = mine[c]->str() == theirs[c].view();
        if (equal) f(left[base + t], *rows_[slot]);
      }
    }
  }
}

// Calls f(left_row, right_row) for every matching pair of `left` and the
// indexed right table, left-major, right rows in row order.
template <class F>
void for_each_pair(const Tabla& left, const RightIndex& index, F&& f) {
  index.for_each_pair(left.rows(), f);
}

// Walks the cells of result rows in ascending key order: for a pair of rows
// `l` and `r`, every cell of `l`, and every cell of `r` whose key is not
// common. Where both rows hold a key that is not common, the right row's
// cell wins, as inserting it into a copy of the left row would.
//
// Rows of one table mostly hold the same keys, so the merged order is worked
// out once per pair of key layouts and reused while the layouts repeat.
class RowMerger {
 public:
  explicit RowMerger(const std::vector<Key>& common) : common_(common) {}

  // Calls f(key, cell) for each cell of the row made from `l` and `r`.
  template <class F>
  void merge(const Rekord& l, const Rekord& r, F&& f) {
    const auto& lc = l.cells();
    const auto& rc = r.cells();
    if (!same_keys(lc, left_keys_) || !same_keys(rc, right_keys_)) plan(lc, rc);
    for (const std::ptrdiff_t step : steps_) {
      const Rekord::Cell& cell = step >= 0 ? lc[static_cast<std::size_t>(step)] : rc[static_cast<std::size_t>(~step)];
      f(cell.first, cell.second);
    }
  }

 private:
  static bool same_keys(const std::vector<Rekord::Cell>& cells, const std::vector<Key>& keys) {
    if (cells.size() != keys.size()) return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!(cells[i].first == keys[i])) return false;
    }
    return true;
  }

  // Works out the merged order for these two key layouts: a step i >= 0
  // takes the left row's cell i, a step ~j the right row's cell j.
  void plan(const std::vector<Rekord::Cell>& lc, const std::vector<Rekord::Cell>& rc);

  const std::vector<Key>& common_;
  std::vector<Key> left_keys_;
  std::vector<Key> right_keys_;
  std::vector<std::ptrdiff_t> steps_;
};

}  // namespace join_engine
