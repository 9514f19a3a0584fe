// The natural join engine, shared by Tabla::join (which builds the result
// table) and the output writer (which streams the result of the last join of
// a chain straight to the file without building it).
//
// Call order: compute the JoinShape of the two operands, build a RightIndex
// over the right operand, then for_each_pair() visits the matching pairs in
// the order the result holds them (left row first, right row second), and
// for_each_merged_cell() walks the cells of one result row in key order.
#pragma once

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

// An index over the right operand's rows, keyed by the texts of their common
// cells. Rows that lack a common cell are left out: they match nothing. For
// each key, the row positions are kept in row order, so probing yields right
// rows in the order a nested loop would. Holds pointers into `right`, which
// must outlive it and stay unchanged. Without common columns it holds nothing.
class RightIndex {
 public:
  RightIndex(const Tabla& right, const std::vector<Key>& common);

  // Calls f(right_row) for every right row that matches `left`, in row order.
  // A left row that lacks a common cell matches nothing.
  template <class F>
  void for_each_match(const Rekord& left, F&& f) const;

 private:
  // The right rows whose key texts have one hash.
  struct Group {
    std::uint64_t hash;
    std::size_t begin;  // first slot of the group in rows_ / cells_
    std::size_t count;  // number of rows in the group; 0 for an unused entry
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
  std::size_t k_;                                // number of common columns
  std::vector<Key> common_;                      // the common keys, ascending
  std::vector<Group> groups_;                    // open addressing by hash, linear probing
  std::size_t mask_ = 0;                         // groups_.size() - 1, a power of two less one
  std::size_t used_ = 0;                         // groups in use
  std::vector<const Rekord*> rows_;              // rows grouped by hash, row order within a group
  std::vector<const Variant*> cells_;            // k common cells per slot of rows_
  mutable std::vector<const Variant*> probe_;    // scratch for the left row's cells
};

template <class F>
void RightIndex::for_each_match(const Rekord& left, F&& f) const {
  if (k_ == 0) {
    for (const Rekord& r : right_.rows()) f(r);
    return;
  }
  if (!collect_cells(left, common_, probe_.data())) return;
  const Group* found = find(hash_cells(probe_.data(), k_));
  if (found == nullptr) return;
  const Group g = *found;
  for (std::size_t slot = g.begin; slot < g.begin + g.count; ++slot) {
    const Variant* const* theirs = &cells_[slot * k_];
    bool equal = true;
    for (std::size_t c = 0; c < k_; ++c) {
      if (probe_[c]->str() != theirs[c]->str()) {
        equal = false;
        break;
      }
    }
    if (equal) f(*rows_[slot]);
  }
}

// Calls f(left_row, right_row) for every matching pair of `left` and `right`,
// left-major, right rows in row order.
template <class F>
void for_each_pair(const Tabla& left, const RightIndex& index, F&& f) {
  for (const Rekord& l : left.rows()) {
    index.for_each_match(l, [&](const Rekord& r) { f(l, r); });
  }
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
