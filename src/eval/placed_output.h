// An output that may also be written at offsets, for a result written out
// of order (eval/ordered_passes.h); the run's is the output file itself.
#pragma once

#include <cstddef>
#include <cstdint>

// An output file whose bytes may also be written at offsets past what its
// stream has written, so that a result can be written out of order.
class PlacedOutput {
 public:
  virtual ~PlacedOutput() = default;
  // Hands over what the stream holds; returns the stream's length. The
  // stream is not written after.
  virtual std::uint64_t end_of_stream() = 0;
  // Says the file's length once the writes at offsets are done; called
  // once, before them.
  virtual void set_end(std::uint64_t end) = 0;
  // Writes data[0, n) at `offset`, past the stream's end; safe to call
  // from two threads at once for different bytes. Nothing is converted.
  virtual void write_at(std::uint64_t offset, const char* data, std::size_t n) = 0;
  // Whether lines written at offsets end with "\r\n", as the stream's do
  // (Windows text files), rather than "\n".
  virtual bool crlf() const { return false; }
};
