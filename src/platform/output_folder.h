// A folder of output files that appears complete or not at all.
//
// The files are written into a temporary folder beside the target
// (".natjoin-" and random characters, in the target's parent as opened at
// the start), each synced as it is finished; commit() syncs the folder and
// renames it to the target in one step. The target must not exist, or be an
// empty folder (replaced by the rename where the system can, else removed
// just before it). Until commit() succeeds nothing is at the target; the
// destructor, and an interruption (platform/interrupt.h), remove the
// temporary folder and what it holds. A run killed outright (kill -9, a
// power cut) leaves the temporary folder: a folder cannot be made without
// a name.
//
// Bytes are written as they are given: no line end is converted, so a file
// reads the same on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/output_file.h"
#include "platform/system.h"

namespace platform {

class OutputFolder {
 public:
  // Checks the target and makes the temporary folder. Throws OutputError
  // (ENOTEMPTY for a target that holds something, ENOTDIR for one that is
  // not a folder).
  explicit OutputFolder(const std::filesystem::path& target);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  // Starts the file `name` (a plain name) in the folder, finishing the one
  // before. Throws OutputError.
  void begin_file(const std::filesystem::path& name);
  // Appends `bytes` to the file begun last; throws OutputError.
  void write(std::string_view bytes);
  // Finishes the last file and puts the folder in place of the target.
  // Throws OutputError, leaving nothing at the target.
  void commit();

 private:
  void open(const std::filesystem::path& path);
  void finish_file();
  void remove_temporary();
  [[noreturn]] void fail(int error) const;

  platform::System& sys_;
  platform::Handle parent_ = platform::no_handle;  // the target's parent, opened at the start
  platform::Handle folder_ = platform::no_handle;  // the temporary folder
  platform::Handle file_ = platform::no_handle;    // the file begun last
  std::filesystem::path parent_path_;              // the parent's path, for the interruption handler
  std::filesystem::path name_;                     // the target's name in its parent
  std::filesystem::path temporary_;                // the temporary folder's name in the parent
  std::string buffer_;                             // bytes not yet written to file_
  bool replaces_empty_ = false;                    // whether an empty folder is at the target
  bool committed_ = false;
};

}  // namespace platform
