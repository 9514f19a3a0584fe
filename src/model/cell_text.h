// The text of a cell, in 16 bytes: texts of up to 15 bytes are held inline,
// longer ones on the heap. A plain value type, like std::string, but half its
// size, since a database holds one per cell.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

class CellText {
 public:
  CellText() noexcept { bytes_[last] = 0; }
  explicit CellText(std::string_view text) { assign(text); }
  CellText(const CellText& other) { assign(other.view()); }
  CellText(CellText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[last] = 0;
  }
  CellText& operator=(const CellText& other) {
    if (this != &other) {
      CellText copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  CellText& operator=(CellText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.bytes_[last] = 0;
    }
    return *this;
  }
  ~CellText() { release(); }

  // The text, valid while this value lives unchanged.
  std::string_view view() const noexcept {
    if (on_heap()) return {heap_data(), heap_size()};
    return {reinterpret_cast<const char*>(bytes_), bytes_[last]};
  }

 private:
  // Inline: bytes 0-14 hold the text, byte 15 its length (0 to 15).
  // On the heap: bytes 0-7 hold the pointer, bytes 8-14 the length, and
  // byte 15 is heap_mark.
  static constexpr std::size_t last = 15;
  static constexpr unsigned char heap_mark = 0xFF;

  bool on_heap() const noexcept { return bytes_[last] == heap_mark; }
  const char* heap_data() const noexcept {
    const char* p = nullptr;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t heap_size() const noexcept {
    unsigned long long n = 0;
    for (std::size_t i = 0; i < 7; ++i) n |= static_cast<unsigned long long>(bytes_[8 + i]) << (8 * i);
    return static_cast<std::size_t>(n);
  }

  void assign(std::string_view text) {
    if (text.size() < last + 1) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      bytes_[last] = static_cast<unsigned char>(text.size());
      return;
    }
    char* p = new char[text.size()];
    std::memcpy(p, text.data(), text.size());
    std::memcpy(bytes_, &p, sizeof p);
    auto n = static_cast<unsigned long long>(text.size());
    for (std::size_t i = 0; i < 7; ++i) bytes_[8 + i] = static_cast<unsigned char>(n >> (8 * i));
    bytes_[last] = heap_mark;
  }

  void release() noexcept {
    if (on_heap()) delete[] heap_data();
    bytes_[last] = 0;
  }

  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(CellText) == 16);
