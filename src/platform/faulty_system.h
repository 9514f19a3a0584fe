// A system for tests that passes every call through to another (the real
// one) and makes chosen calls fail: the Nth call of a kind, or every call
// of a kind, with a given error, or as a short write or read. It counts
// the calls of each kind, so a test can run once to count them and then
// fail each in turn. It also plays the outside world: an actor, run just
// before a chosen call, does what another program might do at that moment
// (write to the input, swap a folder for a link, send a signal) or what
// the machine might (an allocation that fails, thrown from the call), so
// that each race is a test that happens the same way every time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include "platform/system.h"

namespace platform {

// The calls that can be made to fail.
enum class Call {
  open_folder, make_folder, remove_folder, list_folder, stat, read_link, may_write, rename, remove, open_read, info, read, copy_rest, map, create_anonymous, name_anonymous,
  create_new, open_write, write, read_at, write_at, write_uncached, sync, free_space, reserve, truncate, adopt, adopt_new, close, write_text,
  prefer_large_pages, start_writeback, drop_cached,  // these cannot fail: counted, and acted at, only
  count_  // the number of kinds
};
inline constexpr std::size_t call_kinds = static_cast<std::size_t>(Call::count_);
// The name of a kind of call, for messages.
const char* call_name(Call call);

// A fault that is not an error: the call does only part of its work (a
// write, write_at, write_uncached, read or read_at moves half the bytes asked for, at least
// one).
inline constexpr int partial = -1;
// A fault that is not an error either: a read_at moves no bytes, as at
// the end of the file (another program has cut the file short).
inline constexpr int at_end = -2;

class FaultySystem final : public System {
 public:
  explicit FaultySystem(System& real) : real_(real) {}

  // Fails the call of kind `call` numbered `nth` (from 0, counting from the
  // last reset()) with `error` (an error number, or `partial`).
  void fail_nth(Call call, std::size_t nth, int error);
  // Fails every call of kind `call` with `error`, until reset().
  void fail_every(Call call, int error);
  // Counts from 0 again and forgets the faults.
  void reset();
  // The calls of kind `call` since the last reset().
  std::size_t calls(Call call) const { return counts_[static_cast<std::size_t>(call)].load(); }
  // Whether the fault of fail_nth() has happened.
  bool fired() const { return fired_.load(); }
  // Runs `actor` just before the call of kind `call` numbered `nth`
  // (counting as fail_nth does), once; or before every call of that kind.
  void act_at(Call call, std::size_t nth, std::function<void()> actor);
  void act_every(Call call, std::function<void()> actor);
  // Whether the actor has run.
  bool acted() const { return acted_.load(); }
  // Makes line_end() answer `end` ("\r\n": a platform whose text files end
  // their lines so, as Windows) until reset().
  void set_line_end(const char* end) { line_end_ = end; }
  // Makes standard error a terminal, whose text write_text keeps (in
  // terminal_text()) instead of writing it.
  void be_terminal() { terminal_ = true; }
  std::string terminal_text() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return terminal_text_;
  }
  // Makes free_space() answer `bytes` (as for a nearly full disk) until
  // reset().
  void set_free_space(std::uint64_t bytes);

  int open_folder(Handle folder, const std::filesystem::path& path, Handle& opened) override;
  int make_folder(Handle folder, const std::filesystem::path& path) override;
  int remove_folder(Handle folder, const std::filesystem::path& path) override;
  int list_folder(Handle folder, std::vector<std::filesystem::path>& names) override;
  int stat(Handle folder, const std::filesystem::path& path, bool follow, FileInfo& info) override;
  int read_link(const std::filesystem::path& path, std::filesystem::path& target) override;
  int may_write(Handle folder, const std::filesystem::path& path) override;
  int rename(Handle folder, const std::filesystem::path& from, const std::filesystem::path& to) override;
  int remove(Handle folder, const std::filesystem::path& path) override;
  std::filesystem::path temporary_directory() override { return real_.temporary_directory(); }
  int open_read(const std::filesystem::path& path, Handle& file) override;
  Handle standard(int which) override { return real_.standard(which); }
  Handle held(const std::filesystem::path& path) override { return real_.held(path); }
  int info(Handle file, FileInfo& info) override;
  int read(Handle file, char* data, std::size_t n, std::size_t& got) override;
  int copy_rest(Handle from, Handle to, std::uint64_t& copied) override;
  int map(Handle file, std::size_t size, const char*& data) override;
  void unmap(const char* data, std::size_t size) override { real_.unmap(data, size); }
  void prefer_large_pages(void* data, std::size_t size) override;
  int create_anonymous(Handle folder, Handle& file) override;
  int name_anonymous(Handle file, Handle folder, const std::filesystem::path& path, bool replace) override;
  bool replaces_by_handle() override { return real_.replaces_by_handle(); }
  int create_new(Handle folder, const std::filesystem::path& path, Handle& file) override;
  int open_write(Handle folder, const std::filesystem::path& path, Handle& file) override;
  bool writable(Handle file) override { return real_.writable(file); }
  int write(Handle file, const char* data, std::size_t n, std::size_t& wrote) override;
  int read_at(Handle file, std::uint64_t offset, char* data, std::size_t n, std::size_t& got) override;
  int write_at(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) override;
  int write_uncached(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) override;
  int sync(Handle file) override;
  void start_writeback(Handle file, std::uint64_t offset, std::uint64_t n) override {
    fault(Call::start_writeback);
    real_.start_writeback(file, offset, n);
  }
  void drop_cached(Handle file, std::uint64_t offset, std::uint64_t n) override {
    fault(Call::drop_cached);
    real_.drop_cached(file, offset, n);
  }
  int free_space(const std::filesystem::path& dir, std::uint64_t& bytes) override;
  int reserve(Handle file, std::uint64_t size) override;
  int truncate(Handle file, std::uint64_t size) override;
  int adopt(Handle file, const FileInfo& like) override;
  int adopt_new(Handle file) override;
  int close(Handle file) override;
  const char* line_end() override { return line_end_ != nullptr ? line_end_ : real_.line_end(); }
  int process_id() override { return real_.process_id(); }
  bool is_terminal(int which) override { return (terminal_ && which == 2) || real_.is_terminal(which); }
  int write_text(int which, const std::string& utf8) override;
  std::string reason(int error) override { return real_.reason(error); }

 private:
  // The fault for this call of kind `call` (0: none), counting it.
  int fault(Call call);

  System& real_;
  std::array<std::atomic<std::size_t>, call_kinds> counts_{};
  std::mutex mutex_;
  bool nth_armed_ = false;
  Call nth_call_ = Call::stat;
  std::size_t nth_ = 0;
  int nth_error_ = 0;
  std::array<int, call_kinds> every_{};
  std::atomic<bool> fired_{false};
  bool free_space_set_ = false;
  std::uint64_t free_space_ = 0;
  const char* line_end_ = nullptr;
  bool terminal_ = false;
  std::string terminal_text_;
  bool actor_armed_ = false;
  Call actor_call_ = Call::stat;
  std::size_t actor_nth_ = 0;
  bool actor_every_ = false;
  std::function<void()> actor_;
  std::atomic<bool> acted_{false};
};

}  // namespace platform
