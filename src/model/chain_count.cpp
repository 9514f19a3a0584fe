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

}  // namespace

std::string RowCount::digits() const {
  if (value == 0) return "0";
  std::string out;
  for (Value v = value; v != 0; v /= 10) out += static_cast<char>('0' + static_cast<int>(v % 10));
  std::reverse(out.begin(), out.end());
  return out;
}

Chain::Counter::Counter(const Chain& chain, std::size_t batch)
    : chain_(chain),
      batch_(std::max<std::size_t>(batch, 1)), needs_(chain.tables_.size()), left_at_(chain.tables_.size()), counts_(chain.tables_.size()) {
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
  final_scratch_.resize(room);
  plan_steps();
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
  if (pending_.size() >= batch_) flush();
}

void Chain::Counter::plan_steps() {
  plans_.resize(chain_.tables_.size());
  reads_row_.assign(chain_.tables_.size(), false);
  for (std::size_t i = 1; i + 1 < chain_.tables_.size(); ++i) {
    for (const Source& s : needs_[i + 1]) {
      if (s.table == i) {
        plans_[i].push_back(From{false, s.slot});
        reads_row_[i] = true;
      } else {
        plans_[i].push_back(From{true, static_cast<std::size_t>(std::lower_bound(needs_[i].begin(), needs_[i].end(), s) -
                                                                 needs_[i].begin())});
      }
    }
  }
}

void Chain::Counter::join_state(std::size_t i, const std::string& key, RowCount count, States& next) {
  const Step& step = chain_.steps_[i - 1];
  const bool last = i + 1 == chain_.tables_.size();
  const std::vector<From>& plan = plans_[i];
  read_state(key, cells_);
  texts_.resize(step.left.size());
  for (std::size_t c = 0; c < texts_.size(); ++c) {
    texts_[c] = cells_[left_at_[i][c]];
    if (!texts_[c].present()) return;  // a missing common cell matches nothing
  }
  Index::Matches matches = step.index.matches(texts_.data());
  std::size_t id = 0;
  const Cell* row = nullptr;
  if (!reads_row_[i]) {
    // Every match leads to the same state: count them, once.
    std::uint64_t n = 0;
    while (step.index.next_match(matches, texts_.data(), scratch_.data(), id, row)) ++n;
    if (n == 0) return;
    const RowCount rows = count.times(n);
    counts_[i].add(rows);
    if (last) return;
    state_.clear();
    for (const From& f : plan) append_cell(state_, cells_[f.at]);
    next[state_].add(rows);
    return;
  }
  if (i + 2 == chain_.tables_.size()) {
    // The next step is the last: each match probes it at once, with no
    // state of its own (the run probes it as often).
    const Step& final_step = chain_.steps_[i];
    Index::Matches final_matches;
    next_cells_.resize(plan.size());
    final_texts_.resize(final_step.left.size());
    while (step.index.next_match(matches, texts_.data(), scratch_.data(), id, row)) {
      counts_[i].add(count);
      for (std::size_t j = 0; j < plan.size(); ++j) next_cells_[j] = plan[j].here ? cells_[plan[j].at] : row[plan[j].at];
      bool complete = true;
      for (std::size_t c = 0; c < final_texts_.size() && complete; ++c) {
        final_texts_[c] = next_cells_[left_at_[i + 1][c]];
        complete = final_texts_[c].present();
      }
      if (!complete) continue;
      final_matches = final_step.index.matches(final_texts_.data());
      std::uint64_t n = 0;
      std::size_t final_id = 0;
      const Cell* final_row = nullptr;
      while (final_step.index.next_match(final_matches, final_texts_.data(), final_scratch_.data(), final_id, final_row)) {
        ++n;
      }
      if (n != 0) counts_[i + 1].add(count.times(n));
    }
    return;
  }
  while (step.index.next_match(matches, texts_.data(), scratch_.data(), id, row)) {
    counts_[i].add(count);
    state_.clear();
    for (const From& f : plan) append_cell(state_, f.here ? cells_[f.at] : row[f.at]);
    next[state_].add(count);
  }
}

void Chain::Counter::flush() {
  if (chain_.tables_.size() < 2 || pending_.empty()) {
    pending_.clear();
    return;
  }
  // Depth first, a batch of states at a time: the states a step makes are
  // taken through the next step as soon as a batch of them is gathered, so
  // no step holds more than a batch, however many combinations the steps
  // before it make (a chain of Cartesian products and then a join on all
  // of them). A stack of its own, not recursion: a formula of any length
  // fits.
  struct Frame {
    States states;
    States::const_iterator at;
    States next;
  };
  std::vector<Frame> stack;
  stack.reserve(chain_.tables_.size());  // never moved: the iterators stay valid
  stack.emplace_back();
  stack.back().states = std::move(pending_);
  pending_ = States(0, StateHash{});
  stack.back().at = stack.back().states.begin();
  while (!stack.empty()) {
    const std::size_t i = stack.size();  // the step of the top frame
    Frame& top = stack.back();
    const bool last = i + 1 == chain_.tables_.size();
    while (top.at != top.states.end() && top.next.size() < batch_) {
      join_state(i, top.at->first, top.at->second, top.next);
      ++top.at;
    }
    const bool done = top.at == top.states.end();
    if (!last && !top.next.empty() && (done || top.next.size() >= batch_)) {
      States states = std::move(top.next);
      top.next = States(0, StateHash{});
      stack.emplace_back();
      stack.back().states = std::move(states);
      stack.back().at = stack.back().states.begin();
      continue;
    }
    if (done) stack.pop_back();
  }
}

std::vector<RowCount> Chain::Counter::finish() {
  flush();
  return counts_;
}

}  // namespace join_engine
