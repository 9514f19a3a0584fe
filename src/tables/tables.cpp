/*
 * Implements the parts of the table classes that do more than pass a member along. A Variant
 * computes its number from its text when built, so the two agree from the start. Rekord keeps a
 * vector sorted by key, which its insert and its lookups search by halves, and db wraps a map by
 * name.
 */
#include "tables/tables.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

Variant::Variant(std::string_view text_, field_t type_) : text(text_), number(read_int(text_)), type(type_) {}

std::int32_t Variant::read_int(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  // The C locale's white space, as atoi skips it.
  while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // Accumulate the magnitude, stopping once it is past the 32-bit range.
  constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (s[i] - '0');
    // Clamping at 2147483648 after each digit keeps the next multiplication by ten far inside 64
    // bits, however long the digit run is.
    if (magnitude > limit) magnitude = limit;
  }
  // The negative side reaches one further than the positive: "-2147483648" negates the limit
  // itself, while "2147483648" is cut to 2147483647 below.
  if (negative) return static_cast<std::int32_t>(-magnitude);
  return static_cast<std::int32_t>(std::min(magnitude, limit - 1));
}

namespace {

bool cell_key_less(const Rekord::Entry& cell, std::string_view key) {
  return std::string_view(cell.first.str()) < key;
}

}  // namespace

void Rekord::insert(const std::string& key, Variant value) { insert(Key(key), std::move(value)); }

void Rekord::insert(Key key, Variant value) {
  // The search yields either the cell already under this key or the place where it belongs, so
  // inserting there keeps the order that find relies on.
  auto it = std::lower_bound(rekord.begin(), rekord.end(), std::string_view(key.str()), cell_key_less);
  if (it != rekord.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    rekord.emplace(it, key, std::move(value));
  }
}

const Variant* Rekord::find(std::string_view key) const {
  auto it = std::lower_bound(rekord.begin(), rekord.end(), key, cell_key_less);
  if (it != rekord.end() && it->first.str() == key) return &it->second;
  return nullptr;
}

Variant Rekord::operator[](const std::string& key) const {
  const Variant* cell = find(key);
  if (cell == nullptr) throw std::out_of_range("row has no cell for column '" + key + "'");
  return *cell;
}

std::map<std::string, Variant> Rekord::get_rekord() const {
  std::map<std::string, Variant> cells;
  // Cells come in the map's own key order, so the end is the right hint for each one.
  for (const Entry& cell : rekord) cells.emplace_hint(cells.end(), cell.first.str(), cell.second);
  return cells;
}

void db::insert(std::string name, Tabla table) {
  tables.insert_or_assign(std::move(name), std::move(table));
}

Tabla& db::operator[](const std::string& name) {
  auto it = tables.find(name);
  // Unlike std::map's operator[], looking up an absent name throws and adds no entry.
  if (it == tables.end()) throw std::out_of_range("no table named '" + name + "'");
  return it->second;
}

const Tabla& db::operator[](const std::string& name) const {
  auto it = tables.find(name);
  if (it == tables.end()) throw std::out_of_range("no table named '" + name + "'");
  return it->second;
}
