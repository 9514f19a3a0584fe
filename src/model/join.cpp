// The natural join of two tables.
#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "model/join_engine.h"
#include "model/model.h"

namespace join_engine {

JoinShape shape_of(const Tabla& left, const Tabla& right) {
  std::vector<std::string> l = left.keys();
  std::vector<std::string> r = right.keys();
  std::sort(l.begin(), l.end());
  l.erase(std::unique(l.begin(), l.end()), l.end());
  std::sort(r.begin(), r.end());
  r.erase(std::unique(r.begin(), r.end()), r.end());

  JoinShape shape;
  std::set_union(l.begin(), l.end(), r.begin(), r.end(), std::back_inserter(shape.columns));
  std::vector<std::string> common;
  std::set_intersection(l.begin(), l.end(), r.begin(), r.end(), std::back_inserter(common));
  for (const std::string& key : common) shape.common.emplace_back(key);
  shape.header = "result(";
  for (std::size_t i = 0; i < shape.columns.size(); ++i) {
    if (i != 0) shape.header += ", ";
    shape.header += shape.columns[i];
  }
  shape.header += ')';
  return shape;
}

bool collect_cells(const Rekord& row, const std::vector<Key>& common, const Variant** out) {
  // Both lists are ascending: one merged walk finds every common cell.
  const auto& cells = row.cells();
  std::size_t i = 0;
  for (std::size_t c = 0; c < common.size(); ++c) {
    while (i < cells.size() && cells[i].first < common[c]) ++i;
    if (i == cells.size() || !(cells[i].first == common[c])) return false;
    out[c] = &cells[i].second;
  }
  return true;
}

std::uint64_t hash_cells(const Variant* const* cells, std::size_t k) {
  std::uint64_t h = 0x243F6A8885A308D3ULL;
  for (std::size_t c = 0; c < k; ++c) {
    const std::uint64_t v = std::hash<std::string_view>{}(cells[c]->str());
    h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  return h;
}

RightIndex::Group& RightIndex::find_or_add(std::uint64_t hash) {
  if (2 * (used_ + 1) > groups_.size()) {
    std::vector<Group> old(std::max<std::size_t>(16, 2 * groups_.size()), Group{0, 0, 0});
    old.swap(groups_);
    mask_ = groups_.size() - 1;
    for (const Group& g : old) {
      if (g.count == 0) continue;
      std::size_t i = g.hash & mask_;
      while (groups_[i].count != 0) i = (i + 1) & mask_;
      groups_[i] = g;
    }
  }
  std::size_t i = hash & mask_;
  while (groups_[i].count != 0 && groups_[i].hash != hash) i = (i + 1) & mask_;
  if (groups_[i].count == 0) {
    groups_[i].hash = hash;
    ++used_;
  }
  return groups_[i];
}

RightIndex::RightIndex(const Tabla& right, const std::vector<Key>& common)
    : right_(right), k_(common.size()), common_(common) {
  if (k_ == 0) return;
  const auto& rows = right.rows();
  if (rows.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("right table too large");
  // Pass 1: the hash of each row's key texts, and the size of each group.
  std::vector<const Variant*> scratch(k_);
  std::vector<std::uint64_t> hashes(rows.size());
  std::vector<bool> present(rows.size());
  std::size_t indexed = 0;
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (!collect_cells(rows[j], common_, scratch.data())) continue;
    present[j] = true;
    hashes[j] = hash_cells(scratch.data(), k_);
    ++find_or_add(hashes[j]).count;
    ++indexed;
  }
  if (groups_.empty()) find_or_add(0).count = 0;  // an empty table to probe
  // Lay the groups out one after another, then fill them in row order.
  std::uint32_t next = 0;
  for (Group& g : groups_) {
    g.begin = next;
    next += g.count;
  }
  std::vector<std::uint32_t> filled(groups_.size(), 0);
  rows_.resize(indexed);
  keys_.resize(indexed * k_);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (!present[j]) continue;
    const Group* g = find(hashes[j]);
    const std::size_t slot = g->begin + filled[static_cast<std::size_t>(g - groups_.data())]++;
    rows_[slot] = &rows[j];
    collect_cells(rows[j], common_, scratch.data());
    for (std::size_t c = 0; c < k_; ++c) keys_[slot * k_ + c] = CellText(scratch[c]->str());
  }
}

void RowMerger::plan(const std::vector<Rekord::Cell>& lc, const std::vector<Rekord::Cell>& rc) {
  left_keys_.clear();
  right_keys_.clear();
  for (const auto& cell : lc) left_keys_.push_back(cell.first);
  for (const auto& cell : rc) right_keys_.push_back(cell.first);
  steps_.clear();
  std::size_t k = 0;
  auto is_common = [&](Key key) {
    while (k < common_.size() && common_[k] < key) ++k;
    return k < common_.size() && common_[k] == key;
  };
  auto left = [](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
  auto right = [](std::size_t j) { return ~static_cast<std::ptrdiff_t>(j); };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < lc.size() && j < rc.size()) {
    const int order = lc[i].first.compare(rc[j].first);
    if (order < 0) {
      steps_.push_back(left(i++));
    } else if (order > 0) {
      if (!is_common(rc[j].first)) steps_.push_back(right(j));
      ++j;
    } else {
      steps_.push_back(is_common(rc[j].first) ? left(i) : right(j));
      ++i;
      ++j;
    }
  }
  for (; i < lc.size(); ++i) steps_.push_back(left(i));
  for (; j < rc.size(); ++j) {
    if (!is_common(rc[j].first)) steps_.push_back(right(j));
  }
}

}  // namespace join_engine

Tabla Tabla::join(const Tabla& other) const {
  join_engine::JoinShape shape = join_engine::shape_of(*this, other);
  Tabla result;
  result.set_name("result");
  result.set_sema(std::move(shape.header));
  if (shape.common.empty()) result.reserve(tabla.size() * other.tabla.size());

  join_engine::RightIndex index(other, shape.common);
  join_engine::RowMerger merger(shape.common);
  join_engine::for_each_pair(*this, index, [&](const Rekord& l, const Rekord& r) {
    Rekord row;
    row.reserve(l.cell_count() + r.cell_count());
    merger.merge(l, r, [&](Key key, const Variant& cell) { row.append_sorted(key, cell); });
    result.insert(std::move(row));
  });
  result.set_field_names(std::move(shape.columns));
  return result;
}
