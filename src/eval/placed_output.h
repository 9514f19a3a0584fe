// An output that may also be written at offsets, for a result written out
// of order (eval/ordered_passes.h) or beside the dump it follows
// (eval/evaluate.h); the run's is the output file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>

// An output file whose bytes may also be written at offsets past what its
// stream has written, so that a result can be written out of order.
class PlacedOutput {
 public:
  virtual ~PlacedOutput() = default;
  // Hands over what the stream holds; returns the stream's length. The
  // stream is not written after.
  virtual std::uint64_t end_of_stream() = 0;
  // Says the file's length once the writes at offsets are done; called
  // once, before or after them. Bytes written past it are cut off.
  virtual void set_end(std::uint64_t end) = 0;
  // Writes data[0, n) at `offset`, past the stream's end; safe to call
  // from two threads at once for different bytes. Nothing is converted.
  virtual void write_at(std::uint64_t offset, const char* data, std::size_t n) = 0;
  // Whether lines written at offsets end with "\r\n", as the stream's do
  // (Windows text files), rather than "\n".
  virtual bool crlf() const = 0;
  // Says that the bytes [offset, offset + n) written at offsets are
  // written, so that they may go to the disk now, while the rest is
  // written, rather than all at the end. A hint: it may do nothing. Bytes
  // written there again after (a result put again where the dumps end) go
  // to the disk again.
  virtual void completed(std::uint64_t offset, std::uint64_t n) {
    (void)offset;
    (void)n;
  }
};

// A stream whose bytes go to a PlacedOutput one after another from
// `offset` on. It buffers nothing (its writers do: OutputBuffer); a failed
// write throws as write_at does. Every megabyte it says the bytes before
// are complete, so that they go to the disk while it writes on.
class PlacedStream {
 public:
  PlacedStream(PlacedOutput& placed, std::uint64_t offset) : buffer_(placed, offset), stream_(&buffer_) {}
  PlacedStream(const PlacedStream&) = delete;
  PlacedStream& operator=(const PlacedStream&) = delete;
  std::ostream& stream() { return stream_; }
  // Where the next byte goes.
  std::uint64_t offset() const { return buffer_.offset; }

 private:
  struct Buffer : std::streambuf {
    Buffer(PlacedOutput& to, std::uint64_t at) : placed(to), offset(at), complete(at) {}
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      placed.write_at(offset, s, static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
      if (offset - complete >= completed_every) {
        placed.completed(complete, offset - complete);
        complete = offset;
      }
      return n;
    }
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
      }
      return traits_type::not_eof(c);
    }
    static constexpr std::uint64_t completed_every = std::uint64_t{1} << 20;
    PlacedOutput& placed;
    std::uint64_t offset;
    std::uint64_t complete;  // the bytes before it have been said complete
  };
  Buffer buffer_;
  std::ostream stream_;
};
