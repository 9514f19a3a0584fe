#include "platform/output_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <streambuf>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/interrupt.h"
#include "platform/large_memory.h"

namespace fs = std::filesystem;

namespace platform {
using platform::FileKind;
using platform::Handle;

namespace {

[[noreturn]] void throw_error(int error) { throw OutputError(error, platform::system().reason(error)); }

}  // namespace

fs::path temporary_name(const fs::path& target, const std::string& prefix) {
  static std::uint64_t state = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                               (static_cast<std::uint64_t>(platform::system().process_id()) << 32);
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::size_t own = target.filename().native().size();
  const bool roomy = own >= 15 || target.native().size() + 15 - own < 4000;
  std::string name = roomy ? prefix : "";
  const std::size_t random = roomy ? 6 : (own > 0 ? own : 1);
  for (std::size_t i = 0; i < random; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    name += letters[(state >> 33) % (sizeof letters - 1)];
  }
  return {name};
}

namespace {

// Removes a temporary file, trying again where the system refuses at first
// (a virus scanner holding it on Windows, an interrupted call).
void remove_temporary(platform::System& sys, Handle folder, const fs::path& name) {
  for (int attempt = 0; attempt < 3 && sys.remove(folder, name) != 0; ++attempt) {
  }
}

// The folder a path is in, "." for a bare name.
fs::path folder_of(const fs::path& p) { return p.has_parent_path() ? p.parent_path() : fs::path("."); }

}  // namespace

// A stream buffer over an open file, with one large buffer. Line ends are
// written as the platform's text files have them. A failed write throws
// OutputError (the stream passes it on) and the buffer writes nothing more.
// Into a file natjoin made (`made`), the bytes go at their offsets, as
// OutputFile::put_at() writes them; else at the file's position.
class OutputFile::Buffer : public std::streambuf {
 public:
  Buffer(platform::System& sys, Handle file, bool write_back, OutputFile* made)
      : sys_(sys), file_(file), made_(made), write_back_(write_back), crlf_(std::strcmp(sys.line_end(), "\r\n") == 0),
        space_(platform::large_bytes(space_size)) {
    setp(space_.get(), space_.get() + space_size);
  }

  // Writes out what is buffered; throws OutputError on failure.
  void finish() {
    if (!drain()) throw_error(error_);
  }

  std::uint64_t written() const { return written_; }
  // Counts bytes written past the stream's end, up to `end`.
  void written_up_to(std::uint64_t end) { written_ = std::max(written_, end); }
  bool converts_line_ends() const { return crlf_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) throw_error(error_);
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Large writes go to the file directly instead of through the buffer.
    const auto large = static_cast<std::streamsize>(space_size / 2);
    const auto room = epptr() - pptr();
    if (n <= room && n < large) {
      traits_type::copy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    if (!drain()) throw_error(error_);
    if (n < large) return xsputn(s, n);
    if (!put(s, static_cast<std::size_t>(n))) throw_error(error_);
    return n;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const bool ok = put(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(space_.get(), space_.get() + space_size);
    return ok;
  }

  // Writes data[0, n), each "\n" as the platform's line end.
  bool put(const char* data, std::size_t n) {
    if (error_ != 0) return false;
    if (!crlf_) return put_raw(data, n);
    char out[1 << 16];
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (used + 2 > sizeof out) {
        if (!put_raw(out, used)) return false;
        used = 0;
      }
      if (data[i] == '\n') out[used++] = '\r';
      out[used++] = data[i];
    }
    return put_raw(out, used);
  }

  bool put_raw(const char* data, std::size_t n) {
    error_ = made_ != nullptr ? made_->put_at(written_, data, n) : platform::write_all(sys_, file_, data, n);
    if (error_ != 0) return false;
    written_ += n;
    // Start writing to the disk every megabyte, so the disk is busy from the
    // first one on, the sync before the file is put in place has little left
    // to do, and the page cache does not fill up with a large output's dirty
    // pages.
    if (write_back_ && written_ >= started_ + writeback_every) {
      sys_.start_writeback(file_, started_, written_ - started_);
      started_ = written_;
    }
    return true;
  }

  static constexpr std::uint64_t writeback_every = std::uint64_t{1} << 20;

  platform::System& sys_;
  Handle file_;
  OutputFile* made_;
  bool write_back_;
  bool crlf_;
  int error_ = 0;
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t started_ = 0;  // bytes whose writeback has been started
  static constexpr std::size_t space_size = std::size_t{1} << 20;
  // Left uninitialized: large writes pass it by, so it may never be filled.
  platform::LargeBytes space_;
};

void OutputFile::fail(int error) const { throw_error(error); }

OutputFile::OutputFile(fs::path target, const platform::FileInfo* input)
    : sys_(platform::system()), target_(std::move(target)) {
  // A constructor that throws runs no destructor: what it opened is
  // released here, as the destructor would.
  try {
    open(input);
  } catch (...) {
    release();
    throw;
  }
}

void OutputFile::open(const platform::FileInfo* input) {
  const fs::path& target = target_;
  const bool is_input_file = input != nullptr && input->kind == FileKind::regular;
  if (target.empty()) fail(ENOENT);
  Handle held = target == "-" ? sys_.standard(1) : sys_.held(target);
  platform::FileInfo st;
  const int missing = held != platform::no_handle ? 0 : sys_.stat(platform::no_handle, target, true, st);
  if (missing != 0 && missing != ENOENT) fail(missing);
  if (held == platform::no_handle && missing == 0 && st.kind == FileKind::directory) fail(EISDIR);
  if (held == platform::no_handle && missing == 0 && st.kind != FileKind::regular) {
    // A device, a FIFO, a terminal: written as it is.
    if (const int error = sys_.open_write(platform::no_handle, target, held)) fail(error);
    owns_file_ = true;
  }
  if (held != platform::no_handle) {
    file_ = held;
    if (!sys_.writable(file_)) fail(EBADF);
    platform::FileInfo now;
    if (is_input_file && sys_.info(file_, now) == 0 && now.same_file(*input)) {
      throw OutputError(0, "it is the input file, which natjoin would overwrite while reading it; write to another file");
    }
    buffer_ = std::make_unique<Buffer>(sys_, file_, false, nullptr);
  } else {
    // A regular file, or none yet: a link is followed to the file it names.
    for (int hops = 0; hops < 40; ++hops) {
      fs::path link;
      if (sys_.read_link(target_, link) != 0) break;
      target_ = link.is_absolute() ? link : folder_of(target_) / link;
    }
    // From here on, everything happens in the target's folder as it is now.
    if (const int error = sys_.open_folder(platform::no_handle, folder_of(target_), folder_)) fail(error);
    name_ = target_.filename();
    if (name_.empty()) fail(EISDIR);
    const int gone = sys_.stat(folder_, name_, false, st);
    if (gone != 0 && gone != ENOENT) fail(gone);
    target_exists_ = gone == 0;
    if (target_exists_) {
      if (st.kind == FileKind::directory) fail(EISDIR);
      if (st.kind != FileKind::regular) fail(ELOOP);  // changed into a link or a device since the look above
      old_ = st;
      if (const int error = sys_.may_write(folder_, name_)) fail(error);
    }
    open_temporary_beside();
    // Copied in, the temporary is read back at the end: it stays cached.
    uncached_.store(way_ != Way::copy_in);
    buffer_ = std::make_unique<Buffer>(sys_, file_, way_ != Way::copy_in, this);
  }
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  stream_->exceptions(std::ios::badbit);
}

void OutputFile::open_temporary_beside() {
  work_folder_ = folder_;
  written_in_ = folder_of(target_);
  int error = sys_.create_anonymous(work_folder_, file_);
  if (error == 0) {
    way_ = Way::anonymous;
    owns_file_ = true;
    return;
  }
  if (error == EOPNOTSUPP) {
    error = create_named();
    if (error == 0) {
      way_ = Way::named;
      owns_file_ = true;
      return;
    }
  }
  if (!open_temporary_elsewhere(error)) fail(error);
}

// A named temporary in the work folder, with a short name not yet taken;
// returns 0 or the error.
int OutputFile::create_named() {
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const fs::path name = temporary_name(target_);
    error = sys_.create_new(work_folder_, name, file_);
    if (error == 0) {
      temporary_ = name;
      interruption::arm_temporary(written_in_ / temporary_, work_folder_, temporary_, file_);
    }
  }
  return error;
}

void OutputFile::name_temporary(const std::string& prefix, bool armed) {
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    const fs::path name = prefix.empty() ? temporary_name(target_) : temporary_name(target_, prefix);
    error = sys_.name_anonymous(file_, work_folder_, name, false);
    if (error == 0) {
      temporary_ = name;
      if (armed) interruption::arm_temporary(written_in_ / temporary_, work_folder_, temporary_, file_);
    }
  }
  if (error != 0) fail(error);
}

void OutputFile::remove_named_temporary() {
  if (temporary_.empty()) return;
  interruption::disarm_temporary();
  remove_temporary(sys_, work_folder_, temporary_);
  temporary_.clear();
}

// A writable target in a folder this user may not change: the output goes
// to the temporary folder first.
bool OutputFile::open_temporary_elsewhere(int why_not_beside) {
  if ((why_not_beside != EACCES && why_not_beside != EPERM) || !target_exists_) return false;
  const fs::path dir = sys_.temporary_directory();
  written_in_ = dir;
  int error = sys_.open_folder(platform::no_handle, dir, work_folder_);
  if (error == 0) {
    own_work_folder_ = true;
    error = sys_.create_anonymous(work_folder_, file_);
    if (error == EOPNOTSUPP) error = create_named();
  }
  if (error != 0) {
    throw OutputError(error, "its folder may not be written, and no temporary file can be made in " +
                      platform::utf8_of(dir) + " (TMPDIR) either: " + sys_.reason(error));
  }
  way_ = Way::copy_in;
  owns_file_ = true;
  return true;
}

namespace {

// A size for a message: "812 bytes", "3.4 MB", "1200.0 GB".
std::string size_text(std::uint64_t bytes, bool round_up) {
  if (bytes < 10000) return std::to_string(bytes) + " bytes";
  const bool gigabytes = bytes >= 1000000000;
  const double unit = gigabytes ? 1e9 : 1e6;
  double tenths = static_cast<double>(bytes) / unit * 10;
  tenths = round_up ? std::ceil(tenths) : std::floor(tenths);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", tenths / 10, gigabytes ? "GB" : "MB");
  return text;
}

}  // namespace

bool OutputFile::placeable() const { return way_ != Way::direct; }

bool OutputFile::converts_line_ends() const { return buffer_->converts_line_ends(); }

std::uint64_t OutputFile::end_of_stream() {
  buffer_->finish();  // the stream holds nothing of its own
  return buffer_->written();
}

void OutputFile::set_end(std::uint64_t end) {
  if (placed_end_.load() > end) {
    if (const int error = sys_.truncate(file_, end)) fail(error);
  }
  buffer_->written_up_to(end);
}

void OutputFile::write_at(std::uint64_t offset, const char* data, std::size_t n) {
  // Unlike the stream's, these writes ask for no writeback every megabyte
  // (only the pages of a large write sent uncached start theirs at once, in
  // the system): they land all over the file, often on part of a page that
  // a later write completes, and starting the whole file's writeback every
  // 32 MB made a 20-million-row result written at its places a fifth slower
  // (the pages were written twice, and the writers waited on the disk).
  // Their writers say which stretches are final (write_back); the system's
  // own writeback and the final sync write the rest.
  for (std::uint64_t end = placed_end_.load(); end < offset + n && !placed_end_.compare_exchange_weak(end, offset + n);) {
  }
  if (const int error = put_at(offset, data, n)) fail(error);
}

// The fewest bytes of whole pages a write takes uncached.
constexpr std::uint64_t uncached_least = std::uint64_t{128} << 10;
// The most an uncached write takes at once: its pages leave the cache as
// they reach the disk and serve the writes after it, where one write of
// tens of megabytes takes all its pages at once, fresh (the reversed join
// at 20 million rows, whose ranges of 96 MB went out in two writes, took an
// eighth longer than in writes of a megabyte).
constexpr std::uint64_t uncached_most = std::uint64_t{1} << 20;

int OutputFile::put_at(std::uint64_t offset, const char* data, std::size_t n) {
  // The pages this write fills whole, [first, last), go uncached where they
  // are many; a page it fills in part stays in the cache, where the write
  // next to it completes it without reading it back from the disk. Each
  // uncached write starts its pages' writeback at once: for a few pages
  // (the ordered passes' windows of tens of kilobytes) that is a small
  // disk write each, slower than the cache's.
  constexpr std::uint64_t page = 4096;
  const std::uint64_t first = (offset + page - 1) / page * page;
  const std::uint64_t last = (offset + n) / page * page;
  while (n > 0) {
    std::size_t ask = n;
    bool whole = false;
    if (uncached_.load(std::memory_order_relaxed) && first + uncached_least <= last) {
      if (offset < first) {
        ask = static_cast<std::size_t>(first - offset);
      } else if (offset < last) {
        ask = static_cast<std::size_t>(std::min(last - offset, uncached_most));
        whole = true;
      }
    }
    std::size_t wrote = 0;
    const int error = whole ? sys_.write_uncached(file_, offset, data, ask, wrote) : sys_.write_at(file_, offset, data, ask, wrote);
    if (error == EOPNOTSUPP && whole) {
      uncached_.store(false, std::memory_order_relaxed);  // nothing written: cached from now on
      continue;
    }
    if (error == EINTR) continue;
    if (error != 0) return error;
    data += wrote;
    offset += wrote;
    n -= wrote;
  }
  return 0;
}

void OutputFile::write_back(std::uint64_t offset, std::uint64_t n) {
  if (way_ == Way::direct || n == 0) return;
  sys_.start_writeback(file_, offset, n);
  if (way_ == Way::copy_in) return;  // read back at the end: it stays cached
  // The stretch said final before this one has had this one's time to reach
  // the disk: what of it has leaves the cache, and its pages serve the
  // writes to come instead of fresh memory.
  std::pair<std::uint64_t, std::uint64_t> before;
  {
    const std::lock_guard<std::mutex> lock(written_back_mutex_);
    before = written_back_;
    written_back_ = {offset, n};
  }
  if (before.second > 0) sys_.drop_cached(file_, before.first, before.second);
}

void OutputFile::require(std::uint64_t bytes) {
  if (way_ == Way::direct || written_in_.empty()) return;
  std::uint64_t free = 0;
  if (sys_.free_space(written_in_, free) != 0 || free >= bytes) return;
  throw OutputError(ENOSPC, "the output needs at least " + size_text(bytes, true) + ", and its file system (" +
                                platform::utf8_of(written_in_) + ") has " + size_text(free, false) + " free");
}

OutputFile::~OutputFile() { release(); }

void OutputFile::release() noexcept {
  stream_.reset();
  buffer_.reset();
  if (owns_file_ && file_ != platform::no_handle) sys_.close(file_);
  owns_file_ = false;
  if (!committed_) remove_named_temporary();
  if (own_work_folder_) sys_.close(work_folder_);
  own_work_folder_ = false;
  if (folder_ != platform::no_handle) sys_.close(folder_);
  folder_ = platform::no_handle;
}

std::ostream& OutputFile::stream() { return *stream_; }

void OutputFile::commit() {
  buffer_->finish();
  if (way_ == Way::direct) {
    committed_ = true;
    return;
  }
  if (way_ == Way::copy_in) {
    copy_into_target();
  } else {
    adopt_owner();
    if (const int error = sys_.sync(file_)) fail(error);
    put_in_place();
  }
  committed_ = true;
  // Copied in: the temporary has done its work.
  remove_named_temporary();
}

void OutputFile::adopt_owner() {
  platform::FileInfo now;
  const bool same = target_exists_ && sys_.stat(folder_, name_, false, now) == 0 && now.same_file(old_);
  if (const int error = same ? sys_.adopt(file_, now) : sys_.adopt_new(file_)) fail(error);
}

// Puts the finished, synced temporary in place of the target in one step:
// the commit point. Interruptions wait until it has happened or failed, so
// an interrupted run's status tells which: 0 once the output is in place,
// 128 + the signal's number with the target as it was.
void OutputFile::put_in_place() {
  int error = 0;
  if (way_ == Way::anonymous && sys_.replaces_by_handle()) {
    interruption::hold();
    error = sys_.name_anonymous(file_, folder_, name_, true);
  } else {
    if (way_ == Way::anonymous) {
      interruption::hold();
      // A target that did not exist gets the file's name at once, in one
      // step that leaves nothing behind; else the file is named only for
      // the moment before the rename.
      error = target_exists_ ? EEXIST : sys_.name_anonymous(file_, folder_, name_, false);
      if (error == EEXIST) {
        interruption::resume();
        name_temporary("", true);
        interruption::hold();
        error = sys_.rename(work_folder_, temporary_, name_);
      }
    } else {
      interruption::hold();
      error = sys_.rename(work_folder_, temporary_, name_);
    }
    if (error == 0) {
      interruption::disarm_temporary();
      temporary_.clear();
    }
  }
  if (error == 0) interruption::output_complete();
  interruption::resume();
  if (error == 0) return;
  // A folder whose entries this user may not replace (a sticky one holding
  // another user's file): the target itself may still be writable.
  if ((error == EACCES || error == EPERM) && target_exists_ && sys_.may_write(folder_, name_) == 0) {
    copy_into_target();
    return;
  }
  fail(error);
}

// Copies the finished temporary over the content of the existing target,
// having first reserved the space for it, and syncs it. The complete output
// has a name of its own while the copy runs.
void OutputFile::copy_into_target() {
  const std::uint64_t size = buffer_->written();
  Handle out = platform::no_handle;
  if (const int error = sys_.open_write(folder_, name_, out)) fail(error);
  platform::FileInfo now;
  int error = sys_.info(out, now);
  if (error == 0 && !now.same_file(old_)) {
    sys_.close(out);
    throw OutputError(0, "it was replaced by another file while natjoin ran; nothing was written");
  }
  if (error == 0) error = sys_.reserve(out, size);
  if (error == 0 && temporary_.empty()) {
    // The only complete copy gets a name before the target is touched.
    try {
      name_temporary("natjoin-output-" + std::to_string(sys_.process_id()) + "-", false);
    } catch (const OutputError&) {
      sys_.close(out);
      throw;
    }
  }
  if (error == 0) {
    // A kill from now on leaves the complete output under that name.
    interruption::disarm_temporary();
  }
  if (error != 0) {
    sys_.close(out);
    fail(error);
  }
  // The target is touched only now that the whole output exists and its
  // space is reserved; an interruption waits for the copy to end.
  interruption::hold();
  std::vector<char> space(std::size_t{1} << 20);
  for (std::uint64_t at = 0; error == 0 && at < size;) {
    std::size_t got = 0;
    error = sys_.read_at(file_, at, space.data(), static_cast<std::size_t>(std::min<std::uint64_t>(space.size(), size - at)), got);
    if (error == EINTR) {
      error = 0;
      continue;
    }
    if (error == 0 && got == 0) error = EIO;
    if (error == 0) error = platform::write_all(sys_, out, space.data(), got);
    at += got;
  }
  if (error == 0) error = sys_.truncate(out, size);
  if (error == 0) error = sys_.sync(out);
  const int closed = sys_.close(out);
  if (error == 0) error = closed;
  if (error == 0) {
    remove_named_temporary();
    interruption::output_complete();
  }
  interruption::resume();
  if (error == 0) return;
  // The target holds part of the new output: the complete one is kept and named.
  committed_ = true;  // keep the temporary: it is the only complete copy
  const fs::path kept = written_in_ / temporary_;
  temporary_.clear();
  throw OutputError(error, "copying the finished output into it failed: " + sys_.reason(error) +
                    "; the complete output is in " + platform::utf8_of(kept));
}

}  // namespace platform
