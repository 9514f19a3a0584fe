// Every system call of a run made to fail in turn, with every fault that
// can befall it: the run either completes with the right bytes or fails
// with a message naming the file, the target as it was, and nothing left
// behind in the target's folder or the temporary folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eval/run.h"
#include "platform/faulty_system.h"
#include "support/descriptors.h"
#include "support/files.h"
#include "support/run_message.h"

namespace {

namespace fs = std::filesystem;
using platform::Call;

using test_files::listing;
using test_files::read_file;
using test_files::write_file;

// An input whose output is a few megabytes: several writes, pieces on two
// threads.
std::string large_input() {
  std::string text = "Q(A,B)\n\nA(k int, a text)\n";
  for (int i = 0; i < 100000; ++i) text += std::to_string(i % 500) + ",left value " + std::to_string(i) + "\n";
  text += "\nB(k int, b text)\n";
  for (int i = 0; i < 500; ++i) text += std::to_string(i) + ",right " + std::to_string(i) + "\n";
  return text;
}

const char small_input[] = "Q(A,B)\n\nA(x int)\n1\n\nB(y int)\n2\n";
// For the passes: rows of A matching several rows of B, and none.
const char passes_input[] = "Q(A,B)\n\nA(k int, x int)\n1,1\n2,2\n3,3\n1,4\n\nB(k int, y int)\n1,5\n2,6\n1,7\n";
// A row with a value past its columns: into a file, the result written
// beside the dump is written again where the dumps end, the rest cut off.
const char past_columns_input[] = "Q(A,B)\n\nA(x int)\n1,surplus\n2\n\nB(y int)\n3\n4\n";

// How the output reaches its target.
enum class Route {
  fresh,      // no target yet; an unnamed temporary
  replace,    // an existing target replaced by an unnamed temporary
  named,      // no unnamed files on this file system: a named temporary
  copied_in,  // the folder refuses the rename: copied into the target
};

struct Scenario {
  const char* name;
  Route route;
  bool large;
  bool passes = false;  // the result written by passes, at its places in the file
  bool past_columns = false;  // past_columns_input
  bool crlf = false;  // a platform whose text files end their lines in "\r\n": each "\n" written as two bytes
};

class Faults : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("natjoin-faults-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "tmp");
    tmpdir_ = std::make_unique<test_files::TemporaryFolder>(root_ / "tmp");
    input_ = (root_ / "input.txt").string();
    write_file(input_, GetParam().large          ? large_input()
                       : GetParam().passes       ? std::string(passes_input)
                       : GetParam().past_columns ? std::string(past_columns_input)
                                                 : std::string(small_input));
    target_ = (root_ / "out" / "result.txt").string();
  }
  void TearDown() override {
    tmpdir_.reset();
    fs::remove_all(root_);
  }

  // Lays the target as it is before a run and sets the faults the route
  // needs on every run.
  void prepare(platform::FaultySystem& faulty) {
    faulty.reset();
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "out");
    if (GetParam().route != Route::fresh) {
      write_file(target_, old_);
      fs::permissions(target_, fs::perms(0640));
    }
    if (GetParam().route == Route::named) faulty.fail_every(Call::create_anonymous, EOPNOTSUPP);
    if (GetParam().route == Route::copied_in) faulty.fail_every(Call::rename, EPERM);
    if (GetParam().crlf) faulty.set_line_end("\r\n");
  }

  // Runs natjoin; returns "" on success, else the message.
  std::string run() {
    EvaluationOptions options;
    if (GetParam().large) {
      options.threads = 2;
      options.chunk_bytes = 128 << 10;  // pieces of output past 128 KB: their whole pages go uncached
      options.buffer_bytes = 256 << 10;
    }
    if (GetParam().passes) {
      options.big_table_cells = 0;
      options.pass_bytes = 1;
    }
    return test_runs::message_of([&] { run_join(input_, target_, options); });
  }

  fs::path root_;
  std::string input_;
  std::string target_;
  std::string old_ = "the old output, which must survive a failed run\n";
  std::unique_ptr<test_files::TemporaryFolder> tmpdir_;
};

TEST_P(Faults, EveryCallFailingLeavesTheTargetWholeAndNothingBehind) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);

  // A clean run, to count the calls and learn the expected bytes.
  prepare(faulty);
  ASSERT_EQ(run(), "");
  const std::string expected = read_file(target_);
  ASSERT_FALSE(expected.empty());
  // A new output gets what any new file gets (0666 less the umask); one
  // that replaces a file keeps that file's mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(target_).permissions()),
            GetParam().route == Route::fresh ? 0666 & ~mask : 0640);
  if (GetParam().past_columns) {
    // The surplus value dropped, and nothing of the result first put past
    // the dumps left behind.
    EXPECT_EQ(expected, "Q(A,B)\n\nA(x int)\n1\n2\n\nB(y int)\n3\n4\n\nresult(x int, y int)\n1,3\n1,4\n2,3\n2,4\n");
  }
  std::vector<std::size_t> counts(platform::call_kinds);
  for (std::size_t k = 0; k < platform::call_kinds; ++k) counts[k] = faulty.calls(static_cast<Call>(k));
  // The output is synced before anything replaces the target; copied into
  // the target, the target is synced too, after the copy.
  const std::size_t least_syncs = GetParam().route == Route::copied_in ? 2 : 1;
  EXPECT_GE(counts[static_cast<std::size_t>(Call::sync)], least_syncs);
  // Copied into the target, the target's room is reserved before it is
  // touched, so a full disk leaves it as it was.
  if (GetParam().route == Route::copied_in) {
    EXPECT_GE(counts[static_cast<std::size_t>(Call::reserve)], 1u);
  }

  const std::set<std::string> clean_listing = listing(root_ / "out");
  const std::size_t descriptors = test_files::open_descriptors();
  const int faults[] = {ENOSPC, EIO, EACCES, EEXIST, EINTR, platform::partial, platform::at_end};
  std::size_t cases = 0;
  for (std::size_t k = 0; k < platform::call_kinds; ++k) {
    const auto call = static_cast<Call>(k);
    for (std::size_t nth = 0; nth < counts[k]; ++nth) {
      for (const int fault : faults) {
        if (fault == platform::at_end && call != Call::read_at) continue;
        prepare(faulty);
        faulty.fail_nth(call, nth, fault);
        const std::string message = run();
        const std::string where = std::string(platform::call_name(call)) + " #" + std::to_string(nth) +
                                  " failing with " + (fault == platform::partial  ? "a partial transfer"
                                                                  : fault == platform::at_end ? "the file's end"
                                                                                              : std::to_string(fault));
        ++cases;
        if (!faulty.fired()) continue;  // a retry took another path
        // Interrupted and partial transfers are retried; a taken name is
        // replaced by another.
        const bool transfer =
            call == Call::read || call == Call::write || call == Call::read_at || call == Call::write_at ||
            call == Call::write_uncached;
        const bool transient = ((fault == EINTR || fault == platform::partial) && transfer) ||
                               (fault == EEXIST && (call == Call::create_new || call == Call::name_anonymous));
        if (message.empty()) {
          // A transfer that failed for good cannot end in success: the
          // bytes it should have moved never were. Nor can a read that
          // finds the end of a file whose size is known before it.
          EXPECT_FALSE(transfer && !transient) << where;
          // Nor can any other call's failure, but for the calls that only
          // advise the system or clean up, the looks a run can do without
          // (the free space, a link's text, the target's mode for a
          // temporary then copied into it), and a refusal that another
          // route takes over.
          const bool advisory = call == Call::close || call == Call::drop_cached || call == Call::start_writeback ||
                                call == Call::prefer_large_pages || call == Call::remove ||
                                call == Call::free_space || call == Call::read_link || call == Call::stat;
          const bool other_route = fault == EACCES && (call == Call::create_anonymous || call == Call::create_new ||
                                                       call == Call::rename);
          EXPECT_TRUE(fault <= 0 || transient || advisory || other_route || fault == EEXIST) << where;
          EXPECT_EQ(read_file(target_), expected) << where;
        } else {
          EXPECT_FALSE(transient) << where << ": " << message;
          EXPECT_EQ(message.rfind("natjoin: ", 0), 0u) << where;
          // The message gives the reason of the call that failed (but for
          // the question whether the target may be written, whose failure
          // is a no: the reason is then the one that asked it).
          if (fault > 0 && call != Call::may_write) {
            EXPECT_NE(message.find(std::strerror(fault)), std::string::npos) << where << ": " << message;
          }
          // A file found shorter than it is: an input changed meanwhile, or
          // an output the system lost bytes of.
          if (fault == platform::at_end) {
            EXPECT_TRUE(message.find("the input changed while it was read") != std::string::npos ||
                        message.find(std::strerror(EIO)) != std::string::npos)
                << where << ": " << message;
          }
          EXPECT_TRUE(message.find(target_) != std::string::npos || message.find(input_) != std::string::npos)
              << where << ": " << message;
          const std::string kept_at = "; the complete output is in ";
          const std::size_t kept = message.find(kept_at);
          if (kept != std::string::npos) {
            // A copy into the target that failed half-way keeps the only
            // complete output, and says where.
            const fs::path copy = message.substr(kept + kept_at.size());
            EXPECT_EQ(read_file(copy), expected) << where;
            fs::remove(copy);
          } else if (GetParam().route == Route::fresh) {
            EXPECT_FALSE(fs::exists(target_)) << where;
          } else {
            EXPECT_EQ(read_file(target_), old_) << where << ": " << message;
          }
        }
        EXPECT_EQ(listing(root_ / "out"), message.empty() ? clean_listing
                                                          : (GetParam().route == Route::fresh
                                                                 ? std::set<std::string>{}
                                                                 : clean_listing))
            << where << ": " << message;
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << where;
        // Every file and folder opened on the way is closed again, however
        // the run ended.
        EXPECT_EQ(test_files::open_descriptors(), descriptors) << where << ": " << message;
        fs::remove_all(root_ / "tmp");
        fs::create_directories(root_ / "tmp");
      }
    }
  }
  std::cout << "[ faults   ] " << GetParam().name << ": " << cases << " (call, fault) cases\n";
}

// A file system with too little room for the output's known part is
// refused before a byte is written; one with room for the whole output is
// not.
TEST_P(Faults, TooLittleFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  prepare(faulty);
  ASSERT_EQ(run(), "");
  const std::uint64_t size = read_file(target_).size();
  prepare(faulty);
  faulty.set_free_space(size);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(read_file(target_).size(), size);

  prepare(faulty);
  faulty.set_free_space(10);
  const std::string message = run();
  EXPECT_NE(message.find(target_ + ": the output needs at least "), std::string::npos) << message;
  EXPECT_NE(message.find(" has 10 bytes free"), std::string::npos) << message;
  EXPECT_EQ(faulty.calls(Call::write), 0u);
  if (GetParam().route == Route::fresh) {
    EXPECT_FALSE(fs::exists(target_));
  } else {
    EXPECT_EQ(read_file(target_), old_);
  }
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  // Exactly the room asked for is enough (where the message gives it in
  // bytes).
  const std::string needs = "the output needs at least ";
  const std::size_t at = message.find(needs) + needs.size();
  const std::string amount = message.substr(at, message.find(',', at) - at);
  if (amount.size() > 6 && amount.compare(amount.size() - 6, 6, " bytes") == 0) {
    prepare(faulty);
    faulty.set_free_space(std::stoull(amount));
    EXPECT_EQ(run(), "") << amount;
  }
}

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// A mapping refused for lack of address space says so, and names the file.
// The target, looked at again in its folder once that is open, cannot be
// looked at (the second look of the run): the run does not go on as if it
// were not there, replacing what it cannot see, but fails and leaves it.
TEST_P(Faults, ATargetThatCannotBeLookedAtIsLeftAlone) {
  if (GetParam().route == Route::fresh) GTEST_SKIP() << "no target before the run";
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  prepare(faulty);
  faulty.fail_nth(Call::stat, 1, EIO);
  const std::string message = run();
  EXPECT_TRUE(faulty.fired());
  EXPECT_NE(message.find(std::strerror(EIO)), std::string::npos) << message;
  EXPECT_EQ(read_file(target_), old_);
}

// The fault-injecting system gives the error a test asks for, whatever its
// number (EPERM is 1), and calls through to the real one otherwise.
TEST(FaultySystem, FailsACallWithWhicheverErrorIsAsked) {
  for (const int error : {EPERM, ENOENT, EIO}) {
    platform::FaultySystem faulty(platform::native_system());
    const platform::Handle none = platform::no_handle;
    platform::Handle file = none;
    platform::FileInfo info;
    fs::path path;
    std::vector<fs::path> names;
    const char* data = nullptr;
    char byte = 0;
    std::size_t moved = 0;
    std::uint64_t bytes = 0;
    // Every kind of call that can fail, each called as the faulted one.
    const std::pair<Call, std::function<int()>> calls[] = {
        {Call::open_folder, [&] { return faulty.open_folder(none, "/", file); }},
        {Call::make_folder, [&] { return faulty.make_folder(none, "/"); }},
        {Call::remove_folder, [&] { return faulty.remove_folder(none, "/"); }},
        {Call::list_folder, [&] { return faulty.list_folder(none, names); }},
        {Call::stat, [&] { return faulty.stat(none, "/", true, info); }},
        {Call::read_link, [&] { return faulty.read_link("/", path); }},
        {Call::may_write, [&] { return faulty.may_write(none, "/"); }},
        {Call::rename, [&] { return faulty.rename(none, "/", "/"); }},
        {Call::remove, [&] { return faulty.remove(none, "/"); }},
        {Call::open_read, [&] { return faulty.open_read("/", file); }},
        {Call::info, [&] { return faulty.info(none, info); }},
        {Call::read, [&] { return faulty.read(none, &byte, 1, moved); }},
        {Call::copy_rest, [&] { return faulty.copy_rest(none, none, bytes); }},
        {Call::map, [&] { return faulty.map(none, 1, data); }},
        {Call::create_anonymous, [&] { return faulty.create_anonymous(none, file); }},
        {Call::name_anonymous, [&] { return faulty.name_anonymous(none, none, "/", false); }},
        {Call::create_new, [&] { return faulty.create_new(none, "/", file); }},
        {Call::open_write, [&] { return faulty.open_write(none, "/", file); }},
        {Call::write, [&] { return faulty.write(none, &byte, 1, moved); }},
        {Call::read_at, [&] { return faulty.read_at(none, 0, &byte, 1, moved); }},
        {Call::write_at, [&] { return faulty.write_at(none, 0, &byte, 1, moved); }},
        {Call::write_uncached, [&] { return faulty.write_uncached(none, 0, &byte, 1, moved); }},
        {Call::sync, [&] { return faulty.sync(none); }},
        {Call::free_space, [&] { return faulty.free_space("/", bytes); }},
        {Call::reserve, [&] { return faulty.reserve(none, 1); }},
        {Call::truncate, [&] { return faulty.truncate(none, 1); }},
        {Call::adopt, [&] { return faulty.adopt(none, info); }},
        {Call::adopt_new, [&] { return faulty.adopt_new(none); }},
        {Call::close, [&] { return faulty.close(none); }},
        {Call::write_text, [&] { return faulty.write_text(2, ""); }},
    };
    for (const auto& [call, make] : calls) {
      faulty.fail_nth(call, 0, error);
      EXPECT_EQ(make(), error) << platform::call_name(call) << " with " << error;
    }
    faulty.fail_nth(Call::stat, faulty.calls(Call::stat), error);  // the next one
    EXPECT_EQ(faulty.stat(none, "/", true, info), error);
    EXPECT_EQ(faulty.stat(none, "/", true, info), 0) << "the stat after it is not failed";
    EXPECT_TRUE(faulty.fired());
    faulty.reset();
    EXPECT_FALSE(faulty.fired()) << "reset forgets the fault";
    faulty.fail_nth(Call::info, 0, error);
    EXPECT_EQ(faulty.info(platform::no_handle, info), error);
    faulty.fail_nth(Call::info, 5, error);
    EXPECT_FALSE(faulty.fired()) << "a fault armed anew has not fired yet";
  }
  // With no fault to give, each call is the real one's, its failure too.
  platform::FaultySystem faulty(platform::native_system());
  platform::FileInfo info;
  EXPECT_EQ(faulty.sync(platform::no_handle), EBADF);
  EXPECT_EQ(faulty.reserve(platform::no_handle, 1), EBADF);
  EXPECT_EQ(faulty.truncate(platform::no_handle, 1), EBADF);
  EXPECT_EQ(faulty.info(platform::no_handle, info), EBADF);
  EXPECT_EQ(faulty.adopt(platform::no_handle, info), EBADF);
  EXPECT_EQ(faulty.adopt_new(platform::no_handle), EBADF);
  EXPECT_EQ(faulty.may_write(platform::no_handle, "/natjoin-no-such-folder/x"), ENOENT);
  // Its terminal's text and its actor are forgotten too: each armed anew.
  faulty.be_terminal();
  EXPECT_EQ(faulty.write_text(2, "shown"), 0);
  EXPECT_EQ(faulty.terminal_text(), "shown");
  faulty.act_at(Call::sync, faulty.calls(Call::sync), [] {});
  faulty.sync(platform::no_handle);
  EXPECT_TRUE(faulty.acted());
  faulty.act_at(Call::sync, faulty.calls(Call::sync), [] {});
  EXPECT_FALSE(faulty.acted()) << "an actor armed anew has not run yet";
  faulty.sync(platform::no_handle);
  faulty.act_every(Call::sync, [] {});
  EXPECT_FALSE(faulty.acted()) << "an actor armed anew has not run yet";
  faulty.reset();
  EXPECT_EQ(faulty.terminal_text(), "");
  // A partial write or read moves half the bytes; the calls around it all
  // of theirs.
  const int fd = ::open("/dev/zero", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::size_t moved = 0;
  char buffer[10];
  const std::pair<Call, std::function<int()>> moving[] = {
      {Call::write, [&] { return faulty.write(fd, "0123456789", 10, moved); }},
      {Call::read, [&] { return faulty.read(fd, buffer, 10, moved); }},
      {Call::write_at, [&] { return faulty.write_at(fd, 0, "0123456789", 10, moved); }},
      {Call::read_at, [&] { return faulty.read_at(fd, 0, buffer, 10, moved); }},
  };
  for (const auto& [call, make] : moving) {
    faulty.fail_nth(call, faulty.calls(call) + 1, platform::partial);
    for (const std::size_t expected : {10u, 5u, 10u}) {
      EXPECT_EQ(make(), 0) << platform::call_name(call);
      EXPECT_EQ(moved, expected) << platform::call_name(call);
    }
  }
  ::close(fd);
}

// Writing all of a buffer goes on after every short write, down to its
// last byte.
TEST(FaultySystem, EveryWriteShortStillWritesAll) {
  platform::FaultySystem faulty(platform::native_system());
  faulty.fail_every(Call::write, platform::partial);
  for (const std::string text : {"x", "xy", "xyz", "0123456789"}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_EQ(platform::write_all(faulty, ends[1], text.data(), text.size()), 0) << text;
    ::close(ends[1]);
    std::string got(20, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(ends[0], got.data(), got.size()))));
    ::close(ends[0]);
    EXPECT_EQ(got, text);
  }
}

TEST(InputFaults, NoAddressSpaceForTheMappingIsExplained) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-map-" + std::to_string(getpid()));
  fs::create_directories(dir);
  write_file(dir / "in.txt", small_input);
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.fail_every(Call::map, ENOMEM);
  const std::string message =
      test_runs::message_of([&] { run_join((dir / "in.txt").string(), (dir / "out.txt").string()); });
  EXPECT_NE(message.find((dir / "in.txt").string() + ": "), std::string::npos) << message;
  EXPECT_NE(message.find("no address space to map its 1 MB"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(dir / "out.txt"));
  // The size is given in whole megabytes, rounded up.
  write_file(dir / "in.txt", std::string((std::size_t{3} << 20) + 1, 'x'));
  const std::string larger =
      test_runs::message_of([&] { run_join((dir / "in.txt").string(), (dir / "out.txt").string()); });
  EXPECT_NE(larger.find("no address space to map its 4 MB"), std::string::npos) << larger;
  write_file(dir / "in.txt", std::string(std::size_t{2} << 20, 'x'));  // exactly 2 MB
  const std::string exact =
      test_runs::message_of([&] { run_join((dir / "in.txt").string(), (dir / "out.txt").string()); });
  EXPECT_NE(exact.find("no address space to map its 2 MB"), std::string::npos) << exact;
  // Any other failure to map is the system's reason alone.
  faulty.fail_every(Call::map, ENODEV);
  const std::string other =
      test_runs::message_of([&] { run_join((dir / "in.txt").string(), (dir / "out.txt").string()); });
  EXPECT_NE(other.find(platform::system().reason(ENODEV)), std::string::npos) << other;
  EXPECT_EQ(other.find("address space"), std::string::npos) << other;
  fs::remove_all(dir);
}

// Standard input a pipe: copied into an unnamed file by the kernel, or by
// reads and writes where it cannot, or held in memory where no file can be
// made. Each way gives the same output, and a failure on it is the input's,
// named <stdin>.
TEST(InputFaults, APipedInputIsCopiedEveryWayOrNamedInTheMessage) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-pipe-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const test_files::TemporaryFolder tmpdir(dir);
  struct Case {
    const char* what;
    bool kernel_copy;  // whether the kernel may copy the pipe
    bool file;         // whether a file can be made for it
    Call failing;      // the call that fails, with EIO ...
    bool fails;        // ... or none
    bool interrupted = false;  // the call is interrupted once (EINTR) instead, and made again
    bool large = false;        // an input of megabytes, written as it is read
  };
  const Case cases[] = {
      {"copied by the kernel", true, true, Call::read, false},
      {"copied by reads and writes", false, true, Call::read, false},
      {"held in memory", true, false, Call::read, false},
      {"the kernel's copy failing", true, true, Call::copy_rest, true},
      {"a read failing while copied", false, true, Call::read, true},
      {"a write failing while copied", false, true, Call::write, true},
      {"a read failing while held in memory", true, false, Call::read, true},
      {"a read interrupted while copied", false, true, Call::read, false, true},
      {"a write interrupted while copied", false, true, Call::write, false, true},
      {"a read interrupted while held in memory", true, false, Call::read, false, true},
      {"a large input held in memory", true, false, Call::read, false, false, true},
      {"a large input copied by reads and writes", false, true, Call::read, false, false, true},
  };
  const std::string inputs[] = {small_input, large_input()};
  std::string outputs[2];
  for (int i = 0; i < 2; ++i) {
    write_file(dir / "in.txt", inputs[i]);
    run_join((dir / "in.txt").string(), (dir / "expected.txt").string());
    outputs[i] = read_file(dir / "expected.txt");
  }
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto open_before = open_descriptors();
  for (const Case& c : cases) {
    const std::string& input = inputs[c.large ? 1 : 0];
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // (A large input is written as it is read: more than the pipe holds.
    // A small one is written first, so that a run that fails at once meets
    // no writer still at work.)
    const auto write_input = [&input, end = fds[1]] {
      for (std::size_t done = 0; done < input.size();) {
        const ssize_t n = write(end, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(end);
    };
    std::thread writer;
    if (c.large) {
      writer = std::thread(write_input);
    } else {
      write_input();
    }
    const int saved = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    faulty.reset();
    if (!c.kernel_copy) faulty.fail_every(Call::copy_rest, EOPNOTSUPP);
    if (!c.file) faulty.fail_every(Call::create_anonymous, EOPNOTSUPP);
    if (c.fails) faulty.fail_nth(c.failing, 0, EIO);
    if (c.interrupted) faulty.fail_nth(c.failing, 0, EINTR);
    const std::string message = test_runs::message_of([&] { run_join("-", (dir / "out.txt").string()); });
    dup2(saved, STDIN_FILENO);
    close(saved);
    if (writer.joinable()) writer.join();
    if (c.fails) {
      EXPECT_EQ(message, "natjoin: <stdin>: Input/output error") << c.what;
      EXPECT_FALSE(fs::exists(dir / "out.txt")) << c.what;
    } else {
      EXPECT_EQ(message, "") << c.what;
      EXPECT_EQ(read_file(dir / "out.txt"), outputs[c.large ? 1 : 0]) << c.what;
    }
    EXPECT_EQ(faulty.fired(), c.fails || c.interrupted) << c.what;
    EXPECT_EQ(open_descriptors(), open_before) << c.what << ": a descriptor left open";
    fs::remove(dir / "out.txt");
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Routes, Faults,
                         ::testing::Values(Scenario{"fresh_small", Route::fresh, false},
                                           Scenario{"replace_small", Route::replace, false},
                                           Scenario{"named_small", Route::named, false},
                                           Scenario{"copied_in_small", Route::copied_in, false},
                                           Scenario{"fresh_large", Route::fresh, true},
                                           Scenario{"replace_large", Route::replace, true},
                                           Scenario{"named_large", Route::named, true},
                                           Scenario{"copied_in_large", Route::copied_in, true},
                                           Scenario{"fresh_passes", Route::fresh, false, true},
                                           Scenario{"copied_in_passes", Route::copied_in, false, true},
                                           Scenario{"fresh_past_columns", Route::fresh, false, false, true},
                                           Scenario{"copied_in_past_columns", Route::copied_in, false, false, true},
                                           Scenario{"fresh_large_crlf", Route::fresh, true, false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
