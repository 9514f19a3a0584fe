// A cell as the join and the writers read it: the text of one value of a
// row, or nothing. A row line with fewer values than its table has columns
// lacks the cells of the columns past its end; a missing cell is not an
// empty one: it matches nothing in a join and is not written.
#pragma once

#include <cstddef>
#include <string_view>

class Cell {
 public:
  // A missing cell.
  constexpr Cell() = default;
  // A present cell holding `text`, which may be empty.
  constexpr explicit Cell(std::string_view text)
      : data_(text.data() == nullptr ? "" : text.data()), size_(text.size()) {}

  // A present cell of the `size` bytes at `data`, which is not null (a
  // value split from a line): no check on the way.
  static constexpr Cell of(const char* data, std::size_t size) {
    Cell cell;
    cell.data_ = data;
    cell.size_ = size;
    return cell;
  }

  // Whether the row has this cell.
  constexpr bool present() const { return data_ != nullptr; }
  // The cell's text; empty when it is missing.
  constexpr std::string_view text() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};
