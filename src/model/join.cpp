// The join engine: the keyed hash, the indexes and the chain.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

#include "model/join_engine.h"

namespace join_engine {

namespace {

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t load8(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}

std::uint64_t load4(const char* p) {
  std::uint32_t w = 0;
  std::memcpy(&w, p, 4);
  return w;
}

// The hash is keyed with two random words chosen once a run, so that texts
// whose hashes collide cannot be chosen in advance (an input of such texts
// would make every probe of an index walk one long group). The key enters
// every step through a full 64 x 64 -> 128-bit product, whose halves are
// folded together: no difference between two inputs cancels out the same
// way whatever the key, as it would with a fixed multiplier.
struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

HashKey random_key() {
  std::uint64_t k0 = 0x243F6A8885A308D3ULL;
  std::uint64_t k1 = 0x13198A2E03707344ULL;
  try {
    std::random_device device;
    k0 ^= (std::uint64_t{device()} << 32) | device();
    k1 ^= (std::uint64_t{device()} << 32) | device();
  } catch (const std::exception&) {
    // No source of randomness: the clock and the address space's layout.
    k0 ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k1 ^= reinterpret_cast<std::uintptr_t>(&k0);
  }
  return {k0 | 1, k1 | 1};
}

const HashKey hash_key = random_key();

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t step(std::uint64_t h, std::uint64_t w) { return fold(w ^ hash_key.k0, h ^ hash_key.k1); }

// Reads every byte of `s` exactly within its bounds: whole words, then the
// last word overlapping the one before it.
std::uint64_t hash_bytes(std::string_view s, std::uint64_t h) {
  const char* p = s.data();
  const std::size_t n = s.size();
  h = step(h, n);
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) h = step(h, load8(p + i));
    if (i < n) h = step(h, load8(p + n - 8));
  } else if (n >= 4) {
    h = step(h, load4(p) | (load4(p + n - 4) << 32));
  } else if (n > 0) {
    const auto b = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    h = step(h, b(0) | (b(n / 2) << 8) | (b(n - 1) << 16));
  }
  return h;
}

}  // namespace

std::uint64_t hash_texts(const Cell* texts, std::size_t k) {
  std::uint64_t h = hash_key.k0;
  for (std::size_t c = 0; c < k; ++c) h = hash_bytes(texts[c].text(), h);
  return mix(h);
}

bool Index::gather(const Cell* cells, Cell* out) const {
  for (std::size_t c = 0; c < slots_.size(); ++c) {
    out[c] = cells[slots_[c]];
    if (!out[c].present()) return false;
  }
  return true;
}

Index::Group& Index::find_or_add(std::uint64_t hash) {
  if (2 * (used_ + 1) > groups_.size()) {
    platform::LargeVector<Group> old(std::max<std::size_t>(16, 2 * groups_.size()), Group{0, 0, 0});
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

Index::Index(const Operand& table, std::vector<std::size_t> slots, std::uint64_t hash_mask)
    : table_(table), slots_(std::move(slots)), hash_mask_(hash_mask) {
  const std::size_t k = slots_.size();
  if (k == 0) return;
  const std::size_t n = table.size();
  if (n >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("table too large to index");
  std::vector<Cell> scratch(table.scratch_size());
  std::vector<Cell> texts(k);
  // Pass 1: the size of each group. Pass 2: the rows, in row order.
  std::size_t indexed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!gather(table.row(i, scratch.data()), texts.data())) continue;
    ++find_or_add(hash(texts.data())).count;
    ++indexed;
  }
  if (groups_.empty()) find_or_add(0).count = 0;  // an empty table to probe
  std::uint32_t next = 0;
  for (Group& g : groups_) {
    g.begin = next;
    next += g.count;
  }
  platform::LargeVector<std::uint32_t> filled(groups_.size(), 0);
  rows_.resize(indexed);
  for (std::size_t i = 0; i < n; ++i) {
    if (!gather(table.row(i, scratch.data()), texts.data())) continue;
    const Group* g = find(hash(texts.data()));
    rows_[g->begin + filled[static_cast<std::size_t>(g - groups_.data())]++] = static_cast<std::uint32_t>(i);
  }
}

Chain::Chain(std::vector<const Operand*> tables, int hash_bits)
    : tables_(std::move(tables)), hash_mask_(hash_mask_of(hash_bits)) {
  // The first operand that has each key, and the key's position there.
  std::map<std::string, Source> seen;
  for (std::size_t j = 0; j < tables_.size(); ++j) {
    const std::vector<std::string>& keys = tables_[j]->keys();
    if (j > 0) {
      std::vector<Source> left;
      std::vector<std::size_t> right;
      for (std::size_t s = 0; s < keys.size(); ++s) {
        auto it = seen.find(keys[s]);
        if (it == seen.end()) continue;
        left.push_back(it->second);
        right.push_back(s);
      }
      steps_.push_back(Step{std::move(left), right, Index(*tables_[j], right, hash_mask_)});
    }
    for (std::size_t s = 0; s < keys.size(); ++s) seen.emplace(keys[s], Source{j, s});
  }
  for (const auto& [key, source] : seen) {
    columns_.push_back(key);
    plan_.push_back(source);
  }
}

Chain::Cursor::Cursor(const Chain& chain)
    : chain_(chain), rows_(chain.tables_.size()), ids_(chain.tables_.size()), probes_(chain.tables_.size()) {
  for (std::size_t i = 0; i < chain.steps_.size(); ++i) {
    texts_.emplace_back(chain.steps_[i].left.size());
    scratch_.emplace_back(chain.tables_[i + 1]->scratch_size());
  }
  if (chain.steps_.size() >= 2) {
    reached_.resize(batch);
    reached_scratch_.resize(batch * scratch_[0].size());
    reached_texts_.resize(batch * chain.steps_[1].left.size());
  }
}

std::string Chain::header() const {
  std::string header = "result(";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i != 0) header += ", ";
    header += columns_[i];
  }
  header += ')';
  return header;
}

std::vector<std::string> Chain::common(std::size_t i) const {
  std::vector<std::string> keys;
  for (const std::size_t s : steps_[i - 1].right) keys.push_back(tables_[i]->keys()[s]);
  return keys;
}

}  // namespace join_engine
