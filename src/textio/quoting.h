// How input text is shown in a message: control characters escaped, long
// texts shortened, and the invisible characters a name or value may carry
// unseen named.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `text` with every control character shown as \xNN, so that it cannot
// break a message's line or drive the terminal: the C0 ones, DEL, the C1
// ones as UTF-8 (C2 80 to C2 9F, each byte shown) and as single bytes 0x80
// to 0x9F outside a character. Every other byte is kept.
std::string shown_controls(std::string_view text);
// `text` in single quotes for an error message: control characters shown
// as shown_controls() shows them, and a long text cut short with its
// length noted.
std::string quote_text(std::string_view text);

// Whether `text` starts with an invisible character that a table name or a
// value may carry unseen: a byte-order mark (U+FEFF), a zero-width space,
// joiner or non-joiner, a word joiner or a no-break space. Returns its
// length in bytes (0: none).
std::size_t invisible_prefix(std::string_view text);
// `text` quoted as quote_text does, each invisible character shown as
// <U+XXXX>.
std::string quote_visibly(std::string_view text);
