#include "textio/quoting.h"

#include <utility>

std::string shown_controls(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The length of the UTF-8 character starting here, 0 for none.
    const std::size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool whole = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (whole) {
      if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        // A C1 control (U+0080 to U+009F, such as CSI), in UTF-8.
        escape(c);
        escape(static_cast<unsigned char>(text[i + 1]));
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    // C0 controls, DEL, and a byte 0x80 to 0x9F outside a character: a C1
    // control to a terminal that takes 8-bit ones.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      escape(c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

std::string quote_text(std::string_view text) {
  constexpr std::size_t shown = 80;
  std::string out = "'" + shown_controls(text.substr(0, shown)) + "'";
  if (text.size() > shown) out += " (" + std::to_string(text.size()) + " bytes, shortened)";
  return out;
}

namespace {

// The invisible characters a name or value may carry unseen, as UTF-8, and
// how a message shows each.
constexpr std::pair<std::string_view, const char*> invisible_marks[] = {
    {"\xEF\xBB\xBF", "<U+FEFF>"}, {"\xE2\x80\x8B", "<U+200B>"}, {"\xE2\x80\x8C", "<U+200C>"},
    {"\xE2\x80\x8D", "<U+200D>"}, {"\xE2\x81\xA0", "<U+2060>"}, {"\xC2\xA0", "<U+00A0>"}};

}  // namespace

std::size_t invisible_prefix(std::string_view text) {
  for (const auto& [mark, name] : invisible_marks) {
    if (text.substr(0, mark.size()) == mark) return mark.size();
  }
  return 0;
}

std::string quote_visibly(std::string_view text) {
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = invisible_prefix(text.substr(i));
    if (n == 0) {
      shown += text[i++];
      continue;
    }
    for (const auto& [mark, name] : invisible_marks) {
      if (text.substr(i, n) == mark) shown += name;
    }
    i += n;
  }
  return quote_text(shown);
}
