// The input file's bytes. A regular file is mapped into memory where the
// platform allows it (Linux), so that nothing is copied and the pages a pass
// has finished with can be given back; anything else (a pipe, a terminal,
// and every file on Windows) is read whole into memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "textio/scanner.h"

// A failure to open or read an input file. `what()` is the system's reason,
// such as "No such file or directory".
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InputFile : public InputBytes {
 public:
  // Opens `path` and maps or reads it; "-" is standard input. Throws
  // InputFileError when it is a directory or cannot be opened or read.
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile() override;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::string_view bytes() const override { return {data_, size_}; }
  // Drops the mapped pages wholly inside [begin, end) from this process's
  // memory; they are read again from the file if touched later. Does
  // nothing for input read into memory.
  void release(std::size_t begin, std::size_t end) override;
  // Unmaps or frees the bytes (bytes() is then empty), so the file can be
  // replaced (on Windows an open file cannot).
  void close();

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::string held_;  // the bytes, when read into memory
};
