// The scanner: the one reader of the input format. It finds the formula
// line, the table blocks and every format error in one pass over the bytes,
// without copying them (the lines themselves are read by the grammar,
// grammar.h). The evaluation (eval/) and the table classes' readers
// (tables/) both build on what it finds (layout.h). The first pass
// classifies 64 bytes at a time into bitmasks of line feeds and carriage
// returns and walks their set bits, so it runs at memory speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/input_bytes.h"
#include "textio/classify.h"
#include "textio/input_error.h"
#include "textio/layout.h"
#include "textio/progress.h"

// How much of a table the scan reads at a time (two such windows at once
// on two processors).
inline constexpr std::size_t scan_window = std::size_t{8} << 20;

// Scans a whole input: the formula line, the skipped line, the blocks.
// Throws InputError on an empty input, UTF-16 or UTF-32 text (by its
// byte-order mark, or NUL bytes between ASCII ones), a malformed formula or schema line,
// or an empty line where a schema line should be. The rows are read from
// `input` a window at a time (scan_window), not through its mapping.
// `classify` is the way it reads 64 bytes at a time; the blocks keep it.
InputLayout scan_input(platform::InputBytes& input, Progress* progress = nullptr, Classify64 classify = classify64_for_pass());
InputLayout scan_input(std::string_view input, Classify64 classify = classify64_for_pass());

// Scans text[start..] as the part of an input after the formula line: one
// skipped line, then table blocks. `start_line` is the number of the line
// at `start`. Throws InputError as scan_input does. A block's rows are read
// `window` bytes at a time, two windows at once on two threads where there
// are two processors. With `input` (whose bytes are `text`), the rows are
// read from it into buffers, not through `text`.
TableBlocks scan_blocks(std::string_view text, std::size_t start, std::int64_t start_line,
                       platform::InputBytes* input = nullptr, Progress* progress = nullptr,
                       std::size_t window = scan_window, Classify64 classify = classify64_for_pass());

