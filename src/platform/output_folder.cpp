#include "platform/output_folder.h"

#include <cerrno>
#include <vector>

#include "platform/interrupt.h"

namespace fs = std::filesystem;

namespace platform {
using platform::FileKind;
using platform::Handle;

namespace {

// Bytes gathered before they are handed to the system.
constexpr std::size_t write_every = std::size_t{1} << 20;

// `target` without the separators a user may type after a folder's name.
fs::path without_trailing_separators(const fs::path& target) {
  fs::path::string_type text = target.native();
  while (text.size() > 1 && (text.back() == '/' || text.back() == fs::path::preferred_separator)) text.pop_back();
  return {text};
}

}  // namespace

OutputFolder::OutputFolder(const fs::path& target) : sys_(platform::system()) {
  try {
    open(without_trailing_separators(target));
  } catch (...) {
    if (parent_ != platform::no_handle) sys_.close(parent_);
    throw;
  }
}

void OutputFolder::open(const fs::path& path) {
  name_ = path.filename();
  parent_path_ = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (name_.empty() || name_ == "." || name_ == "..") fail(EEXIST);
  if (const int error = sys_.open_folder(platform::no_handle, parent_path_, parent_)) fail(error);
  platform::FileInfo info;
  const int error = sys_.stat(parent_, name_, false, info);
  if (error == 0) {
    if (info.kind != FileKind::directory) fail(ENOTDIR);
    Handle existing = platform::no_handle;
    std::vector<fs::path> names;
    int listed = sys_.open_folder(parent_, name_, existing);
    if (listed == 0) {
      listed = sys_.list_folder(existing, names);
      sys_.close(existing);
    }
    if (listed != 0) fail(listed);
    if (!names.empty()) fail(ENOTEMPTY);
    replaces_empty_ = true;
  } else if (error != ENOENT) {
    fail(error);
  }
  for (int attempt = 0;; ++attempt) {
    temporary_ = temporary_name(path);
    const int made = sys_.make_folder(parent_, temporary_);
    if (made == 0) break;
    if (made != EEXIST || attempt == 9) fail(made);
  }
  if (const int opened = sys_.open_folder(parent_, temporary_, folder_)) {
    remove_temporary();
    fail(opened);
  }
  interruption::arm_temporary_folder(parent_path_ / temporary_, parent_, temporary_, folder_, platform::no_handle);
}

OutputFolder::~OutputFolder() {
  if (!committed_) remove_temporary();
  if (parent_ != platform::no_handle) sys_.close(parent_);
}

void OutputFolder::begin_file(const fs::path& name) {
  finish_file();
  if (const int error = sys_.create_new(folder_, name, file_)) {
    file_ = platform::no_handle;
    fail(error);
  }
  // A file as any program makes it (0666 less the umask), not a private one.
  if (const int error = sys_.adopt_new(file_)) fail(error);
  interruption::arm_temporary_folder(parent_path_ / temporary_, parent_, temporary_, folder_, file_);
}

void OutputFolder::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() < write_every) return;
  const int error = platform::write_all(sys_, file_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (error != 0) fail(error);
}

void OutputFolder::finish_file() {
  if (file_ == platform::no_handle) return;
  int error = platform::write_all(sys_, file_, buffer_.data(), buffer_.size());
  buffer_.clear();
  if (error == 0) error = sys_.sync(file_);
  const int closed = sys_.close(file_);
  file_ = platform::no_handle;
  interruption::arm_temporary_folder(parent_path_ / temporary_, parent_, temporary_, folder_, platform::no_handle);
  if (error == 0) error = closed;
  if (error != 0) fail(error);
}

void OutputFolder::commit() {
  finish_file();
  if (const int error = sys_.sync(folder_)) fail(error);
  // Windows renames no folder it holds open.
  sys_.close(folder_);
  folder_ = platform::no_handle;
  interruption::hold();
  int error = sys_.rename(parent_, temporary_, name_);
  if (error != 0 && replaces_empty_) {
    // A system that renames no folder over an empty one: the empty one goes
    // first (and stays where it is not empty by now).
    if (sys_.remove_folder(parent_, name_) == 0) error = sys_.rename(parent_, temporary_, name_);
  }
  if (error == 0) {
    committed_ = true;
    interruption::disarm_temporary();
    interruption::output_complete();
  }
  interruption::resume();
  if (error != 0) {
    // Another program may have put something at the target meanwhile.
    fail(error == EEXIST || error == ENOTEMPTY || error == EISDIR ? ENOTEMPTY : error);
  }
  // The new name lasts once the parent is synced too (a failure here leaves
  // the folder complete in place, so it is not reported).
  sys_.sync(parent_);
}

void OutputFolder::remove_temporary() {
  if (temporary_.empty()) return;
  interruption::disarm_temporary();
  if (file_ != platform::no_handle) {
    sys_.close(file_);
    file_ = platform::no_handle;
  }
  if (folder_ == platform::no_handle) sys_.open_folder(parent_, temporary_, folder_);
  if (folder_ != platform::no_handle) {
    std::vector<fs::path> names;
    if (sys_.list_folder(folder_, names) == 0) {
      for (const fs::path& name : names) sys_.remove(folder_, name);
    }
    sys_.close(folder_);
    folder_ = platform::no_handle;
  }
  sys_.remove_folder(parent_, temporary_);
  temporary_.clear();
}

void OutputFolder::fail(int error) const {
  if (error == ENOTEMPTY) throw OutputError(error, "the folder exists and is not empty");
  if (error == ENOTDIR) throw OutputError(error, "it exists and is not a folder");
  if (error == EEXIST) throw OutputError(error, "it names no new folder");
  throw OutputError(error, sys_.reason(error));
}

}  // namespace platform
