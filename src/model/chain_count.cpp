// Counting the rows of a chain's steps without visiting them
// (join_engine::Chain::Counter).
#include <algorithm>
#include <set>
#include <utility>

#include "model/join_engine.h"

namespace join_engine {

namespace {

// Appends `cell` to a state: a mark for a missing cell, else its length
// and its bytes.
void append_cell(std::string& state, Cell cell) {
  if (!cell.present()) {
    state += '\0';
    return;
  }
  state += '\1';
  const std::string_view text = cell.text();
  const std::uint64_t n = text.size();
  state.append(reinterpret_cast<const char*>(&n), sizeof n);
  state.append(text);
}

// The cells of a state, in order; missing ones as Cell{}.
void read_state(const std::string& state, std::vector<Cell>& cells) {
  cells.clear();
  for (std::size_t p = 0; p < state.size();) {
    if (state[p++] == '\0') {
      cells.emplace_back();
      continue;
    }
    std::uint64_t n = 0;
    std::memcpy(&n, state.data() + p, sizeof n);
    p += sizeof n;
    cells.emplace_back(std::string_view(state.data() + p, static_cast<std::size_t>(n)));
    p += static_cast<std::size_t>(n);
  }
}

// States of the first step gathered before they are joined through.
constexpr std::size_t batch_states = std::size_t{1} << 16;

}  // namespace

std::string RowCount::digits() const {
  if (value == 0) return "0";
  std::string out;
  for (Value v = value; v != 0; v /= 10) out += static_cast<char>('0' + static_cast<int>(v % 10));
  std::reverse(out.begin(), out.end());
  return out;
}

Chain::Counter::Counter(const Chain& chain)
    : chain_(chain), needs_(chain.tables_.size()), left_at_(chain.tables_.size()), counts_(chain.tables_.size()) {
  // From the last step back: what step i reads, and what later steps read
  // that was bound before operand i.
  std::set<Source> later;
  for (std::size_t i = chain.tables_.size(); i-- > 1;) {
    std::set<Source> here;
    for (const Source& s : later) {
      if (s.table < i) here.insert(s);
    }
    for (const Source& s : chain.steps_[i - 1].left) here.insert(s);
    needs_[i].assign(here.begin(), here.end());
    for (const Source& s : chain.steps_[i - 1].left) {
      left_at_[i].push_back(static_cast<std::size_t>(std::lower_bound(needs_[i].begin(), needs_[i].end(), s) -
                                                     needs_[i].begin()));
    }
    later = std::move(here);
  }
  std::size_t room = 0;
  for (const Operand* t : chain.tables_) room = std::max(room, t->scratch_size());
  scratch_.resize(room);
}

void Chain::Counter::feed(const Cell* cells) {
  counts_[0].add(RowCount{1, false});
  if (needs_.size() < 2) return;
  key_.clear();
  for (const Source& s : needs_[1]) append_cell(key_, cells[s.slot]);
  const auto it = pending_.find(key_);
  if (it != pending_.end()) {
    ++it->second.value;  // no more rows are fed than fit in 64 bits
    return;
  }
  pending_.emplace(key_, RowCount{1, false});
  if (pending_.size() >= batch_states) flush();
}

void Chain::Counter::join_step(std::size_t i, const States& states, States& next) {
  const Step& step = chain_.steps_[i - 1];
  const bool last = i + 1 == chain_.tables_.size();
  // Where each cell of the next state comes from: an earlier cell of this
  // state (its position here), or this operand's row (its slot there).
  struct From {
    bool here;
    std::size_t at;
  };
  std::vector<From> plan;
  bool reads_row = false;
  if (!last) {
    for (const Source& s : needs_[i + 1]) {
      if (s.table == i) {
        plan.push_back(From{false, s.slot});
        reads_row = true;
      } else {
        plan.push_back(From{true, static_cast<std::size_t>(std::lower_bound(needs_[i].begin(), needs_[i].end(), s) -
                                                            needs_[i].begin())});
      }
    }
  }
  std::vector<Cell> cells;
  std::vector<Cell> texts(step.left.size());
  std::string state;
  for (const auto& [key, count] : states) {
    read_state(key, cells);
    bool complete = true;
    for (std::size_t c = 0; c < texts.size() && complete; ++c) {
      texts[c] = cells[left_at_[i][c]];
      complete = texts[c].present();  // a missing common cell matches nothing
    }
    if (!complete) continue;
    Index::Matches matches = step.index.matches(texts.data());
    std::size_t id = 0;
    const Cell* row = nullptr;
    if (!reads_row) {
      // Every match leads to the same state: count them, once.
      std::uint64_t n = 0;
      while (step.index.next_match(matches, texts.data(), scratch_.data(), id, row)) ++n;
      if (n == 0) continue;
      const RowCount rows = count.times(n);
      counts_[i].add(rows);
      if (last) continue;
      state.clear();
      for (const From& f : plan) append_cell(state, cells[f.at]);
      next[state].add(rows);
      continue;
    }
    while (step.index.next_match(matches, texts.data(), scratch_.data(), id, row)) {
      counts_[i].add(count);
      state.clear();
      for (const From& f : plan) append_cell(state, f.here ? cells[f.at] : row[f.at]);
      next[state].add(count);
    }
  }
}

void Chain::Counter::flush() {
  States states = std::move(pending_);
  pending_.clear();
  for (std::size_t i = 1; i < chain_.tables_.size() && !states.empty(); ++i) {
    States next;
    join_step(i, states, next);
    states = std::move(next);
  }
}

std::vector<RowCount> Chain::Counter::finish() {
  flush();
  return counts_;
}

}  // namespace join_engine
