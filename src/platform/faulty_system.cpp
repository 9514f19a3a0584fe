/*
 * Wraps a real system so that the calls defined here first go through fault(), which numbers the
 * call, may run an actor and returns a verdict. A positive verdict is returned to the caller as
 * the error, zero lets the call through, and the negative values shorten the transfers that know
 * them. Tests arm faults, actors and canned answers through the setters, which share one mutex
 * with fault(), while the counters are atomic. Numbering starts at reset(), so faults and actors
 * are armed after it and before the calls they aim at.
 */
#include "platform/faulty_system.h"

namespace platform {

// The names stand in the order of the enumerators in Call, which index them. The assertion checks
// only how many there are, so a new kind must be put at the same position in both lists.
const char* call_name(Call call) {
  static const char* const names[] = {
      "open_folder", "make_folder", "remove_folder", "list_folder", "stat", "read_link", "may_write", "rename", "remove", "open_read", "info", "read", "copy_rest", "map",
      "create_anonymous", "name_anonymous", "create_new", "open_write", "write", "read_at", "write_at", "write_uncached", "sync", "free_space", "reserve",
      "truncate", "adopt", "adopt_new", "close", "write_text", "prefer_large_pages",
      "start_writeback", "drop_cached"};
  static_assert(sizeof names / sizeof names[0] == call_kinds);
  return names[static_cast<std::size_t>(call)];
}

// There is one slot, so a second request replaces the first. The counters keep running: after
// three calls of this kind, only an `nth` of 3 or more can still be hit before reset().
void FaultySystem::fail_nth(Call call, std::size_t nth, int error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  nth_armed_ = true;
  nth_call_ = call;
  nth_ = nth;
  nth_error_ = error;
  fired_.store(false);
}

// Each kind has its own entry, so several kinds can fail at once. An `error` of 0 lifts the fault
// for that kind, since fault() reads 0 as none.
void FaultySystem::fail_every(Call call, int error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  every_[static_cast<std::size_t>(call)] = error;
}

void FaultySystem::reset() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto& count : counts_) count.store(0);
  every_.fill(0);
  nth_armed_ = false;
  fired_.store(false);
  free_space_set_ = false;
  actor_armed_ = false;
  actor_ = nullptr;
  line_end_ = nullptr;
  terminal_ = false;
  terminal_text_.clear();
}

void FaultySystem::act_at(Call call, std::size_t nth, std::function<void()> actor) {
  const std::lock_guard<std::mutex> lock(mutex_);
  actor_armed_ = true;
  actor_call_ = call;
  actor_nth_ = nth;
  // Needed when act_every() came before: both share one slot, and a flag left true would run the
  // actor at each call of the kind.
  actor_every_ = false;
  actor_ = std::move(actor);
  acted_.store(false);
}

void FaultySystem::act_every(Call call, std::function<void()> actor) {
  const std::lock_guard<std::mutex> lock(mutex_);
  actor_armed_ = true;
  actor_call_ = call;
  actor_every_ = true;
  actor_ = std::move(actor);
  acted_.store(false);
}

// The count goes up before anything else, so calls that are made to fail are numbered too. With
// fail_nth(Call::write, 2, e), the writes get indexes 0, 1 and 2; the third returns e and the
// fourth, with index 3, passes.
int FaultySystem::fault(Call call) {
  const auto kind = static_cast<std::size_t>(call);
  const std::size_t index = counts_[kind].fetch_add(1);
  std::function<void()> actor;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (actor_armed_ && actor_call_ == call && (actor_every_ || actor_nth_ == index)) {
      // A copy is taken so that the actor can arm another one or call reset() without destroying
      // the function that is running.
      actor = actor_;
      acted_.store(true);
    }
  }
  // The outside actor runs before the call, without the lock: it may throw
  // (as an allocation that fails) or make calls of its own.
  if (actor) actor();
  // The lock is taken afresh after the actor, so a fault the actor has just armed already applies
  // to this call. Had the first lock been held throughout, an actor calling back into this object
  // would block on the mutex.
  const std::lock_guard<std::mutex> lock(mutex_);
  // A fault on the whole kind wins over one on a single call, and fired_ then stays as it was.
  if (every_[kind] != 0) return every_[kind];
  if (nth_armed_ && nth_call_ == call && nth_ == index) {
    fired_.store(true);
    return nth_error_;
  }
  return 0;
}

namespace {

// How many bytes a partial transfer of `n` moves.
std::size_t part_of(std::size_t n) { return n > 1 ? n / 2 : n; }

}  // namespace

// On an injected error the real system is not called and `opened` is left untouched. The test is
// `> 0`, so the negative `partial` and `at_end` let a call that has no parts run in full.
int FaultySystem::open_folder(Handle folder, const std::filesystem::path& path, Handle& opened) {
  const int error = fault(Call::open_folder);
  return error > 0 ? error : real_.open_folder(folder, path, opened);
}

int FaultySystem::make_folder(Handle folder, const std::filesystem::path& path) {
  const int error = fault(Call::make_folder);
  return error > 0 ? error : real_.make_folder(folder, path);
}

int FaultySystem::remove_folder(Handle folder, const std::filesystem::path& path) {
  const int error = fault(Call::remove_folder);
  return error > 0 ? error : real_.remove_folder(folder, path);
}

int FaultySystem::list_folder(Handle folder, std::vector<std::filesystem::path>& names) {
  const int error = fault(Call::list_folder);
  return error > 0 ? error : real_.list_folder(folder, names);
}

int FaultySystem::stat(Handle folder, const std::filesystem::path& path, bool follow, FileInfo& info) {
  const int error = fault(Call::stat);
  return error > 0 ? error : real_.stat(folder, path, follow, info);
}

int FaultySystem::read_link(const std::filesystem::path& path, std::filesystem::path& target) {
  const int error = fault(Call::read_link);
  return error > 0 ? error : real_.read_link(path, target);
}

int FaultySystem::may_write(Handle folder, const std::filesystem::path& path) {
  const int error = fault(Call::may_write);
  return error > 0 ? error : real_.may_write(folder, path);
}

// The injected error comes before any renaming, so a failure made here leaves both names as they
// were.
int FaultySystem::rename(Handle folder, const std::filesystem::path& from, const std::filesystem::path& to) {
  const int error = fault(Call::rename);
  return error > 0 ? error : real_.rename(folder, from, to);
}

int FaultySystem::remove(Handle folder, const std::filesystem::path& path) {
  const int error = fault(Call::remove);
  return error > 0 ? error : real_.remove(folder, path);
}

int FaultySystem::open_read(const std::filesystem::path& path, Handle& file) {
  const int error = fault(Call::open_read);
  return error > 0 ? error : real_.open_read(path, file);
}

int FaultySystem::info(Handle file, FileInfo& info) {
  const int error = fault(Call::info);
  return error > 0 ? error : real_.info(file, info);
}

int FaultySystem::read(Handle file, char* data, std::size_t n, std::size_t& got) {
  const int error = fault(Call::read);
  if (error > 0) return error;
  // The real system fills `got` for the shortened request, so the caller sees an ordinary success
  // with fewer bytes. Asked for 4096 bytes, a partial read requests 2048.
  return real_.read(file, data, error == partial ? part_of(n) : n, got);
}

int FaultySystem::copy_rest(Handle from, Handle to, std::uint64_t& copied) {
  // Set before the fault is looked up, so that an injected failure reports nothing copied instead
  // of the caller's old value.
  copied = 0;
  const int error = fault(Call::copy_rest);
  return error > 0 ? error : real_.copy_rest(from, to, copied);
}

int FaultySystem::map(Handle file, std::size_t size, const char*& data) {
  const int error = fault(Call::map);
  return error > 0 ? error : real_.map(file, size, data);
}

int FaultySystem::create_anonymous(Handle folder, Handle& file) {
  const int error = fault(Call::create_anonymous);
  return error > 0 ? error : real_.create_anonymous(folder, file);
}

int FaultySystem::name_anonymous(Handle file, Handle folder, const std::filesystem::path& path, bool replace) {
  const int error = fault(Call::name_anonymous);
  return error > 0 ? error : real_.name_anonymous(file, folder, path, replace);
}

int FaultySystem::create_new(Handle folder, const std::filesystem::path& path, Handle& file) {
  const int error = fault(Call::create_new);
  return error > 0 ? error : real_.create_new(folder, path, file);
}

int FaultySystem::open_write(Handle folder, const std::filesystem::path& path, Handle& file) {
  const int error = fault(Call::open_write);
  return error > 0 ? error : real_.open_write(folder, path, file);
}

int FaultySystem::write(Handle file, const char* data, std::size_t n, std::size_t& wrote) {
  const int error = fault(Call::write);
  if (error > 0) return error;
  return real_.write(file, data, error == partial ? part_of(n) : n, wrote);
}

int FaultySystem::read_at(Handle file, std::uint64_t offset, char* data, std::size_t n, std::size_t& got) {
  const int error = fault(Call::read_at);
  if (error > 0) return error;
  // Success with no bytes: the real file is not read and `data` keeps its contents. Among the
  // transfers, only this one gives `at_end` a meaning.
  if (error == at_end) {
    got = 0;
    return 0;
  }
  return real_.read_at(file, offset, data, error == partial ? part_of(n) : n, got);
}

int FaultySystem::write_at(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) {
  const int error = fault(Call::write_at);
  if (error > 0) return error;
  // The bytes that are moved really reach the file at `offset`; the caller has to go on from
  // `offset + wrote` for the rest.
  return real_.write_at(file, offset, data, error == partial ? part_of(n) : n, wrote);
}

int FaultySystem::write_uncached(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) {
  const int error = fault(Call::write_uncached);
  if (error > 0) return error;
  return real_.write_uncached(file, offset, data, error == partial ? part_of(n) : n, wrote);
}

int FaultySystem::sync(Handle file) {
  const int error = fault(Call::sync);
  return error > 0 ? error : real_.sync(file);
}

void FaultySystem::set_free_space(std::uint64_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A flag of its own marks the answer as set, so 0 bytes can be given as a full disk.
  free_space_set_ = true;
  free_space_ = bytes;
}

// An injected error goes before the figure from set_free_space(), which is given for any `dir`.
// The inner block releases the lock before the real system is asked.
int FaultySystem::free_space(const std::filesystem::path& dir, std::uint64_t& bytes) {
  const int error = fault(Call::free_space);
  if (error > 0) return error;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (free_space_set_) {
      bytes = free_space_;
      return 0;
    }
  }
  return real_.free_space(dir, bytes);
}

int FaultySystem::reserve(Handle file, std::uint64_t size) {
  const int error = fault(Call::reserve);
  return error > 0 ? error : real_.reserve(file, size);
}

int FaultySystem::truncate(Handle file, std::uint64_t size) {
  const int error = fault(Call::truncate);
  return error > 0 ? error : real_.truncate(file, size);
}

int FaultySystem::adopt(Handle file, const FileInfo& like) {
  const int error = fault(Call::adopt);
  return error > 0 ? error : real_.adopt(file, like);
}

int FaultySystem::adopt_new(Handle file) {
  const int error = fault(Call::adopt_new);
  return error > 0 ? error : real_.adopt_new(file);
}

int FaultySystem::close(Handle file) {
  const int error = fault(Call::close);
  if (error > 0) {
    // Without this the handle would stay open in the real system after the caller had given it up.
    // The result is dropped in favour of the injected error.
    real_.close(file);  // a failed close still closes
    return error;
  }
  return real_.close(file);
}

int FaultySystem::write_text(int which, const std::string& utf8) {
  const int error = fault(Call::write_text);
  if (error > 0) return error;
  // Reached only when no error was injected, so text whose write failed is not kept. Output other
  // than standard error (2) still goes to the real system.
  if (terminal_ && which == 2) {
    const std::lock_guard<std::mutex> lock(mutex_);
    terminal_text_ += utf8;
    return 0;
  }
  return real_.write_text(which, utf8);
}

}  // namespace platform

namespace platform {

void FaultySystem::prefer_large_pages(void* data, std::size_t size) {
  // The verdict is dropped because the call returns nothing; fault() is run for its count and its
  // actor.
  fault(Call::prefer_large_pages);
  real_.prefer_large_pages(data, size);
}

}  // namespace platform
