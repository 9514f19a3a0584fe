// The input file's bytes. A regular file is mapped into memory, for the
// bytes read here and there (schema lines, the tables held); the passes
// over a table read its lines into buffers instead (read(), positioned
// reads: mapping each page costs more than copying it, many times more on
// some virtual machines). Standard input that is not a regular file (a
// pipe, a terminal) is first copied into an unnamed temporary file, which
// is then mapped, so a piped input takes no more memory than a file. Where
// no temporary file can be made, the bytes are read into memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/input_bytes.h"
#include "platform/system.h"

namespace platform {

class InputFile : public InputBytes {
 public:
  // Opens `path` and maps or reads it; "-" is standard input. Throws
  // InputFault when it is a directory or a socket, or cannot be opened,
  // mapped or read.
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::string_view bytes() const override { return {data_, size_}; }
  // A mapped file's bytes are read from the file (positioned reads, which
  // map no page); bytes read into memory are copied.
  void read(std::size_t offset, std::size_t n, char* to) const override;
  // Compares the open file's size and times with those at the start.
  void verify() const override;
  // Unmaps or frees the bytes (bytes() is then empty), so the file can be
  // replaced (on Windows an open file cannot).
  void close();
  // The file read, for telling whether an output would overwrite it; its
  // `kind` is FileKind::other when it is not a file of its own (a pipe).
  const platform::FileInfo& identity() const { return identity_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::string held_;  // the bytes, when read into memory
  platform::FileInfo identity_;
  platform::Handle file_ = platform::no_handle;  // the file mapped, open until close()
  bool owned_ = false;    // whether file_ is closed by close() (not standard input)
  bool watched_ = false;  // whether another program could write to it
};

}  // namespace platform
