// The outside world acting during a run, at every system call of it: another
// program rewriting or cutting short the input, swapping the output's folder
// for a link, a signal, a kill, an allocation that fails on the second
// thread. Each case runs natjoin in a child process (a kill or a fault
// reading the input ends it) and then looks at what is on disk: the target
// as it was or complete from one version of the input, never a mix, and
// nothing left behind but what the README says a kill can leave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eval/progress_line.h"
#include "eval/run.h"
#include "platform/faulty_system.h"
#include "platform/interrupt.h"
#include "platform/output_folder.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using platform::Call;

using test_files::listing;
using test_files::read_file;
using test_files::write_file;

// The input, and what another program writes over it: the same size with
// the join keys swapped, the same size with twice the lines, or a shorter
// file.
const char input_text[] = "Q(A,B)\n\nA(k int, a text)\n1,x\n2,y\n3,z\n\nB(k int, b text)\n1,p\n2,q\n3,r\n";
const char same_size_text[] = "Q(A,B)\n\nA(k int, a text)\n2,x\n3,y\n1,z\n\nB(k int, b text)\n3,p\n1,q\n2,r\n";
const char more_lines_text[] = "Q(A,B)\n\nA(k int, a text)\n1\nx\n2\ny\n3\nz\n\nB(k int, b text)\n1\np\n2\nq\n3\nr\n";
const char shorter_text[] = "Q(A,B)\n\nA(k int)\n1\n\nB(k int)\n1\n";

// Writes `text` over the file in place (the same inode, as an editor that
// saves in place does) and moves its modification time on, as a later
// write would.
void overwrite_in_place(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(text.size())), 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  struct stat st {};
  ::fstat(fd, &st);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ::futimens(fd, times);
  ::close(fd);
}

enum class Route {
  fresh,       // no target yet; an unnamed temporary
  replace,     // an existing target replaced by an unnamed temporary
  named,       // no unnamed files on this file system: a named temporary
  copied_in,   // the folder refuses the rename: copied into the target
  from_tmpdir, // the folder refuses new files: made in TMPDIR, copied in
};

struct Scenario {
  const char* name;
  Route route;
  bool passes = false;  // the result written by passes, at its places in the file
};

void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

// What another program or the system does at the chosen call.
enum class Actor { rewrite, relines, shorten, swap_folder, terminate, kill, unreadable_page };

const char* actor_name(Actor actor) {
  switch (actor) {
    case Actor::rewrite: return "rewrite the input";
    case Actor::relines: return "rewrite the input with more lines";
    case Actor::shorten: return "shorten the input";
    case Actor::swap_folder: return "swap the output's folder for a link";
    case Actor::terminate: return "SIGTERM";
    case Actor::kill: return "SIGKILL";
    case Actor::unreadable_page: return "a page of the input the device cannot read (SIGBUS)";
  }
  return "";
}

// How a run in a child process ended.
struct Ending {
  bool killed = false;  // by SIGKILL
  int status = 0;       // the exit status otherwise
  std::string message;  // what it wrote on standard error
};

class Outside : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("natjoin-outside-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    tmpdir_ = std::make_unique<test_files::TemporaryFolder>(root_ / "tmp");
    input_ = root_ / "input.txt";
    target_ = root_ / "out" / "result.txt";
  }
  void TearDown() override {
    tmpdir_.reset();
    fs::remove_all(root_);
  }

  EvaluationOptions options() const {
    EvaluationOptions options;
    if (GetParam().passes) {
      options.big_table_cells = 0;
      options.pass_bytes = 1;
    }
    return options;
  }

  // Lays out the input and the target as before a run, and the faults the
  // route needs.
  void prepare(platform::FaultySystem& faulty, const std::string& input) {
    faulty.reset();
    fs::remove_all(root_ / "out");
    fs::remove_all(root_ / "out-moved");
    fs::remove_all(root_ / "elsewhere");
    fs::remove_all(root_ / "tmp");
    fs::create_directories(root_ / "out");
    fs::create_directories(root_ / "tmp");
    fs::remove(root_ / "late");
    write_file(input_, input);
    if (GetParam().route != Route::fresh) write_file(target_, old_);
    if (GetParam().route == Route::named) faulty.fail_every(Call::create_anonymous, EOPNOTSUPP);
    if (GetParam().route == Route::copied_in) faulty.fail_every(Call::rename, EPERM);
    if (GetParam().route == Route::from_tmpdir) faulty.fail_nth(Call::create_anonymous, 0, EACCES);
  }

  // The output natjoin writes for `input`, from a clean run.
  std::string output_of(platform::FaultySystem& faulty, const std::string& input) {
    prepare(faulty, input);
    run_join(input_.string(), target_.string(), options());
    return read_file(target_);
  }

  // Runs natjoin in a child process with `actor` acting just before call
  // `nth` of kind `call`.
  Ending run_in_child(platform::FaultySystem& faulty, Call call, std::size_t nth, Actor actor) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ::dup2(pipe_fds[1], STDERR_FILENO);
      faulty.act_at(call, nth, [this, &faulty, call, actor] { act(faulty, call, actor); });
      int status = 0;
      std::string message;
      try {
        run_join(input_.string(), target_.string(), options());
      } catch (const RunError& e) {
        message = e.what();
        status = e.status();
      } catch (const std::bad_alloc&) {
        message = "natjoin: out of memory";
        status = 1;
      }
      message += "\n";
      (void)!::write(STDERR_FILENO, message.data(), message.size());
      ::_exit(status);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int wait_status = 0;
    ::waitpid(pid, &wait_status, 0);
    Ending ending;
    ending.killed = WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
    ending.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    ending.message = text;
    return ending;
  }

  // In the child: what the outside world does.
  void act(platform::FaultySystem& faulty, Call call, Actor actor) {
    // Whether the output's folder has been opened already (the call about
    // to be made is counted).
    if (faulty.calls(Call::open_folder) > (call == Call::open_folder ? 1u : 0u)) write_file(root_ / "late", "");
    switch (actor) {
      case Actor::rewrite: overwrite_in_place(input_, same_size_text); break;
      case Actor::relines: overwrite_in_place(input_, more_lines_text); break;
      case Actor::shorten: overwrite_in_place(input_, shorter_text); break;
      case Actor::swap_folder:
        fs::rename(root_ / "out", root_ / "out-moved");
        fs::create_directories(root_ / "elsewhere");
        fs::create_directory_symlink("elsewhere", root_ / "out");
        break;
      case Actor::terminate: ::raise(SIGTERM); break;
      case Actor::kill: ::raise(SIGKILL); break;
      case Actor::unreadable_page: ::raise(SIGBUS); break;  // as a failed read of a mapped page ends
    }
  }

  fs::path root_;
  fs::path input_;
  fs::path target_;
  // Longer than the output: a copy over it that stops before the end
  // leaves the new output followed by the old one's tail.
  std::string old_ = std::string(2000, 'o') + "\n";
  std::unique_ptr<test_files::TemporaryFolder> tmpdir_;
};

TEST_P(Outside, EveryCallWithTheWorldActingLeavesOneWholeVersion) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  const Route route = GetParam().route;
  const std::string expected = output_of(faulty, input_text);
  const std::string expected_same_size = output_of(faulty, same_size_text);
  const std::string expected_more_lines = output_of(faulty, more_lines_text);
  const std::string expected_shorter = output_of(faulty, shorter_text);
  ASSERT_NE(expected, expected_same_size);
  ASSERT_EQ(std::string(input_text).size(), std::string(more_lines_text).size());

  // A clean run, to count the calls.
  prepare(faulty, input_text);
  run_join(input_.string(), target_.string(), options());
  std::vector<std::size_t> counts(platform::call_kinds);
  for (std::size_t k = 0; k < platform::call_kinds; ++k) counts[k] = faulty.calls(static_cast<Call>(k));
  // The call that puts the output in place, where one does (a copy into
  // the target has none): the last rename, or else the naming of the
  // unnamed file as the target.
  const auto count_of = [&](Call call) { return counts[static_cast<std::size_t>(call)]; };
  const bool copied = route == Route::copied_in || route == Route::from_tmpdir;
  const Call commit_call = count_of(Call::rename) > 0 ? Call::rename : Call::name_anonymous;
  const std::size_t commit_nth = copied || count_of(commit_call) == 0 ? SIZE_MAX : count_of(commit_call) - 1;
  const std::string old_target = route == Route::fresh ? std::string() : old_;
  const auto target_in = [&](const fs::path& dir) {
    return fs::exists(dir / "result.txt") ? read_file(dir / "result.txt") : std::string();
  };

  std::size_t cases = 0;
  for (std::size_t k = 0; k < platform::call_kinds; ++k) {
    const auto call = static_cast<Call>(k);
    for (std::size_t nth = 0; nth < counts[k]; ++nth) {
      for (const Actor actor :
           {Actor::rewrite, Actor::relines, Actor::shorten, Actor::swap_folder, Actor::terminate, Actor::kill}) {
        prepare(faulty, input_text);
        const Ending end = run_in_child(faulty, call, nth, actor);
        const std::string where = std::string(actor_name(actor)) + " before " + platform::call_name(call) + " #" +
                                  std::to_string(nth) + ": status " + std::to_string(end.status) + ", '" +
                                  end.message + "'";
        ++cases;
        const bool late = fs::exists(root_ / "late");
        const fs::path out = actor == Actor::swap_folder && late ? root_ / "out-moved" : root_ / "out";
        const std::string now = target_in(out);
        std::set<std::string> left = listing(out);
        left.erase("result.txt");
        std::set<std::string> temporary_left = listing(root_ / "tmp");

        switch (actor) {
          case Actor::rewrite:
          case Actor::relines:
          case Actor::shorten: {
            const std::string& other = actor == Actor::rewrite   ? expected_same_size
                                       : actor == Actor::relines ? expected_more_lines
                                                                 : expected_shorter;
            if (end.status == 0) {
              // Read wholly before the change, or wholly after it.
              EXPECT_TRUE(now == expected || now == other) << where;
            } else {
              EXPECT_EQ(end.status, 1) << where;
              EXPECT_EQ(end.message, "natjoin: " + input_.string() + ": the input changed while it was read") << where;
              EXPECT_EQ(now, old_target) << where;
            }
            EXPECT_TRUE(left.empty()) << where;
            EXPECT_TRUE(temporary_left.empty()) << where;
            break;
          }
          case Actor::swap_folder: {
            // The output goes into the folder opened at the start, never
            // through a link put in its place later.
            if (late) {
              EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "result.txt")) << where;
            }
            if (end.status == 0) {
              EXPECT_EQ(late ? now : target_in(root_ / "elsewhere"), expected) << where;
            } else {
              EXPECT_EQ(target_in(root_ / "out-moved"), old_target) << where;
              EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "result.txt")) << where;
            }
            EXPECT_TRUE(left.empty()) << where;
            EXPECT_TRUE(listing(root_ / "elsewhere").size() <= 1) << where;
            EXPECT_TRUE(temporary_left.empty()) << where;
            break;
          }
          case Actor::terminate:
            // Before the commit point, 143 and the target as it was; after
            // it, 0 and the whole output. A signal that comes as the call
            // that puts the output in place is made waits for its end.
            if (call == commit_call && nth == commit_nth) {
              EXPECT_EQ(end.status, 0) << where;
            }
            // Only that call waits: one as the finished output is given its
            // temporary name, just before, ends the run.
            if (!copied && commit_call == Call::rename && call == Call::name_anonymous) {
              EXPECT_EQ(end.status, 128 + SIGTERM) << where;
            }
            if (end.status == 0) {
              EXPECT_EQ(now, expected) << where;
            } else {
              EXPECT_EQ(end.status, 128 + SIGTERM) << where;
              EXPECT_EQ(end.message, "natjoin: interrupted") << where;
              EXPECT_EQ(now, old_target) << where;
            }
            EXPECT_TRUE(left.empty()) << where;
            EXPECT_TRUE(temporary_left.empty()) << where;
            break;
          case Actor::kill: {
            EXPECT_TRUE(end.killed) << where;
            // A kill leaves a named temporary only where the file system
            // has no unnamed files, or in the moment between naming the
            // finished output and renaming it, or while the finished output
            // is copied into the target (then it is the whole output).
            const bool may_leave = route == Route::named || call == Call::rename;
            EXPECT_LE(left.size(), 1u) << where;
            bool whole_elsewhere = false;
            for (const std::string& name : left) {
              const bool whole = read_file(out / name) == expected;
              EXPECT_TRUE(may_leave || whole) << where << ": " << name;
              whole_elsewhere = whole_elsewhere || whole;
            }
            // Copied in: the target is as it was or complete, or the whole
            // output waits in the temporary folder under its own name.
            for (const std::string& name : temporary_left) {
              EXPECT_EQ(name.rfind("natjoin-output-", 0), 0u) << where << ": " << name;
              EXPECT_EQ(read_file(root_ / "tmp" / name), expected) << where;
              whole_elsewhere = true;
            }
            if (!whole_elsewhere) {
              EXPECT_TRUE(now == old_target || now == expected) << where;
            }
            break;
          }
          case Actor::unreadable_page:
            break;  // a test of its own
        }
      }
    }
  }
  std::cout << "[ outside  ] " << GetParam().name << ": " << cases << " (call, actor) cases\n";
}

// A mapped page of the input that the device fails to read (SIGBUS, the
// file as long as ever) is an I/O error, not a changed input.
TEST_P(Outside, AnUnreadablePageOfTheInputIsAnInputOutputError) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  prepare(faulty, input_text);
  // free_space comes after the input is mapped and before it is read.
  const Ending end = run_in_child(faulty, Call::free_space, 0, Actor::unreadable_page);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(end.message.rfind("natjoin: " + input_.string() + ": Input/output error", 0), 0u) << end.message;
  EXPECT_EQ(fs::exists(target_) ? read_file(target_) : std::string(), GetParam().route == Route::fresh ? "" : old_);
  EXPECT_TRUE(listing(root_ / "out").size() <= 1);
}

// The message of a fault reading the mapped input names the input last
// named, whole, however long the name before it was; the input found
// shorter than it was mapped is said to have changed.
TEST(MappedInputFault, NamesTheInputLastNamed) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-mapped-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path path = dir / "in.txt";
  write_file(path, std::string(100, 'x'));
  // Maps two pages of the 100-byte file, armed as `size` bytes, and reads
  // the second, which lies past the file's end: SIGBUS.
  const auto fault = [&](std::uint64_t size) {
    platform::interruption::install();
    const int fd = ::open(path.c_str(), O_RDONLY);
    void* mapped = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
    if (fd < 0 || mapped == MAP_FAILED) std::exit(3);
    platform::interruption::set_input_name(std::string(300, 'n'));
    platform::interruption::set_input_name("in.txt");
    platform::interruption::arm_mapped_input(static_cast<const char*>(mapped), size, fd);
    const volatile char* page = static_cast<const char*>(mapped) + 4096;
    std::exit(*page == 0 ? 4 : 5);
  };
  EXPECT_EXIT(fault(100), ::testing::ExitedWithCode(1),
              "^natjoin: in\\.txt: Input/output error \\(the device could not read it\\)\n$");
  EXPECT_EXIT(fault(200), ::testing::ExitedWithCode(1), "^natjoin: in\\.txt: the input changed while it was read\n$");
  fs::remove_all(dir);
}

// Ends this process (a death test's) as natjoin's main ends a run of
// `run`: its status, and its message on standard error.
template <class F>
[[noreturn]] void end_as_natjoin(F&& run) {
  try {
    run();
  } catch (const RunError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(e.status());
  }
  std::exit(0);
}

// An input another program writes over while it is exported: the folder is
// not put in place, as a join's output is not, since the tables it holds
// may mix the old and the new bytes.
TEST(OutsideExport, AnInputChangedWhileExportedLeavesNoFolder) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-export-changed-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path input = dir / "input.txt";
  const fs::path folder = dir / "exported";
  write_file(input, input_text);
  const auto exported = [&] {
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    // Once the folder's files are begun.
    faulty.act_at(Call::make_folder, 0, [&] { overwrite_in_place(input, same_size_text); });
    end_as_natjoin([&] { run_export(folder.string(), input.string()); });
  };
  EXPECT_EXIT(exported(), ::testing::ExitedWithCode(1), "^natjoin: .*input\\.txt: the input changed while it was read\n$");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(listing(dir), (std::set<std::string>{"input.txt"}));

  // A SIGTERM as the finished folder is put in place waits for the
  // rename's end: the folder is there whole, and the run has succeeded.
  write_file(input, input_text);
  const auto put_in_place = [&] {
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    faulty.act_at(Call::rename, 0, [] { ::raise(SIGTERM); });
    end_as_natjoin([&] { run_export(folder.string(), input.string()); });
  };
  EXPECT_EXIT(put_in_place(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(listing(folder).size(), 8u);
  fs::remove_all(dir);
}

// An input another program writes over while it is checked: the report
// would mix the old and the new bytes, so the check fails instead.
TEST(OutsideCheck, AnInputChangedWhileCheckedIsAFailure) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-check-changed-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path input = dir / "input.txt";
  write_file(input, input_text);
  const auto checked = [&](bool changed) {
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    // The input's second look, once it has been read: the last before the
    // report is written.
    if (changed) faulty.act_at(Call::info, 1, [&] { overwrite_in_place(input, same_size_text); });
    end_as_natjoin([&] {
      run_check(input.string());
      if (faulty.calls(Call::info) != 2) std::exit(3);  // the input not looked at again
    });
  };
  EXPECT_EXIT(checked(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(checked(true), ::testing::ExitedWithCode(1), "^natjoin: .*input\\.txt: the input changed while it was read\n$");
  fs::remove_all(dir);
}

// Copied into a target whose folder refuses the rename, the output's only
// complete copy has a name of its own; a copy that fails keeps it. An
// interruption that came during that copy, and ends the run once the copy
// has, leaves it too.
TEST(OutsideCopyIn, AnInterruptionDuringAFailedCopyKeepsTheCompleteOutput) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-copy-in-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "out");
  const fs::path input = dir / "input.txt";
  const fs::path target = dir / "out" / "result.txt";
  write_file(input, input_text);
  write_file(target, std::string(2000, 'o') + "\n");
  const pid_t pid = ::fork();
  if (pid == 0) {
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    faulty.fail_every(Call::rename, EPERM);
    // The copy's first write into the target: a SIGTERM, held back while
    // the copy runs, and a disk that is full.
    faulty.act_at(Call::write, 0, [] { ::raise(SIGTERM); });
    faulty.fail_nth(Call::write, 0, ENOSPC);
    try {
      run_join(input.string(), target.string());
    } catch (const RunError& e) {
      ::_exit(e.status());
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  std::set<std::string> left = listing(dir / "out");
  left.erase("result.txt");
  ASSERT_EQ(left.size(), 1u);
  const std::string kept = *left.begin();
  EXPECT_NE(read_file(dir / "out" / kept).find("\nresult(a text, b text, k int)\nx,p,1\ny,q,2\nz,r,3\n"), std::string::npos)
      << kept;
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Routes, Outside,
                         ::testing::Values(Scenario{"fresh", Route::fresh}, Scenario{"replace", Route::replace},
                                           Scenario{"named", Route::named}, Scenario{"copied_in", Route::copied_in},
                                           Scenario{"from_tmpdir", Route::from_tmpdir},
                                           Scenario{"fresh_passes", Route::fresh, true},
                                           Scenario{"replace_passes", Route::replace, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A result written by ordered passes into a file goes to the disk range by
// range while the rest is written, not all of it after the last pass: the
// system is asked to start writing each range back once it is done, and a
// range said done before may leave the page cache.
TEST(OutsideWriteback, OrderedPassesHandTheResultToTheDiskRangeByRange) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-writeback-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string input = "Q(B,A)\n\nA(k int, t text)\n";
  for (int i = 0; i < 2000; ++i) input += std::to_string(i % 50) + "," + std::string(100, 't') + "\n";
  input += "\nB(k int, b int)\n";
  for (int i = 0; i < 50; ++i) input += std::to_string(i) + "," + std::to_string(i) + "\n";
  write_file(dir / "in.txt", input);
  run_join((dir / "in.txt").string(), (dir / "whole.txt").string());  // A held, no passes
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  EvaluationOptions options;
  options.threads = 1;
  options.big_table_cells = 100;  // A is taken by passes
  options.pass_bytes = 40 << 10;  // 50 rows of 4 KB of result: several ranges
  run_join((dir / "in.txt").string(), (dir / "out.txt").string(), options);
  EXPECT_EQ(read_file(dir / "out.txt"), read_file(dir / "whole.txt"));
  EXPECT_GE(faulty.calls(Call::start_writeback), 2u);
  EXPECT_GE(faulty.calls(Call::drop_cached), 1u);
  fs::remove_all(dir);
}

// An allocation that fails on the second thread ends the run as one on the
// first does: out of memory, nothing written, nothing left.
TEST(OutsideMemory, AnAllocationFailingOnTheSecondThreadEndsTheRunCleanly) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-memory-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string input = "Q(A,B)\n\nA(k int, a text)\n";
  for (int i = 0; i < 20000; ++i) input += std::to_string(i % 100) + ",value " + std::to_string(i) + "\n";
  input += "\nB(k int, b text)\n";
  for (int i = 0; i < 100; ++i) input += std::to_string(i) + ",other " + std::to_string(i) + "\n";
  write_file(dir / "in.txt", input);
  write_file(dir / "out.txt", "old\n");

  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  const std::thread::id first = std::this_thread::get_id();
  // The large blocks (the threads' output buffers) ask for large pages as
  // they are made: that is where the second thread's allocation fails.
  faulty.act_every(Call::prefer_large_pages, [first] {
    if (std::this_thread::get_id() != first) throw std::bad_alloc();
  });
  EvaluationOptions options;
  options.threads = 2;
  options.chunk_bytes = 4 << 10;
  EXPECT_THROW(run_join((dir / "in.txt").string(), (dir / "out.txt").string(), options), std::bad_alloc);
  EXPECT_TRUE(faulty.acted());
  EXPECT_EQ(read_file(dir / "out.txt"), "old\n");
  EXPECT_EQ(listing(dir), (std::set<std::string>{"in.txt", "out.txt"}));
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Leaves bytes that are all ones where the next call's locals will be, as
// an earlier call may.
[[gnu::noinline]] void leave_ones_on_the_stack() {
  volatile unsigned char junk[8192];
  for (auto& byte : junk) byte = 0xFF;
}

}  // namespace

// While an output is put in place the interruptions are held back, and only
// they: a stop (Ctrl-Z), a broken pipe or a child's end still act at once.
// Afterwards the signals held are those held before.
TEST(OutsideHold, HoldsBackTheInterruptionsAndNothingElse) {
  sigset_t before;
  sigset_t during;
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &before), 0);
  leave_ones_on_the_stack();
  platform::interruption::hold();
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &during), 0);
  platform::interruption::resume();
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(sigismember(&during, sig), 1) << sig;
  for (const int sig : {SIGTSTP, SIGPIPE, SIGCHLD, SIGCONT, SIGWINCH, SIGBUS}) {
    EXPECT_EQ(sigismember(&during, sig), sigismember(&before, sig)) << sig;
  }
  for (int sig = 1; sig < NSIG; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
}

namespace {

// What a child process that meets an interruption's handler shows: its
// wait status and what it wrote to standard error. `body` runs in the
// child, and ends it (the handler exits); the child's own end is 99.
struct Ended {
  int status = 0;
  std::string said;
};

Ended in_a_child(const std::function<void()>& body) {
  Ended ended;
  int ends[2];
  if (::pipe(ends) != 0) return ended;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], 2);
    ::close(ends[0]);
    body();
    ::_exit(99);
  }
  ::close(ends[1]);
  char part[512];
  for (ssize_t got; (got = ::read(ends[0], part, sizeof part)) > 0;) ended.said.append(part, static_cast<std::size_t>(got));
  ::close(ends[0]);
  if (pid < 0 || ::waitpid(pid, &ended.status, 0) != pid) ended.status = -1;
  return ended;
}

bool ended_with(const Ended& ended, int code) { return WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == code; }

}  // namespace

// A progress line on the terminal is erased before an interruption's
// message: a carriage return, as many blanks as the line is wide, another
// carriage return, then the message, for widths around the handler's
// pieces of 32 blanks.
TEST(OutsideInterruption, ErasesTheProgressLineBeforeItsMessage) {
  for (const std::size_t width : {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{70}}) {
    const Ended ended = in_a_child([&] {
      platform::interruption::install();
      platform::interruption::set_progress_width(width);
      ::raise(SIGINT);
    });
    EXPECT_TRUE(ended_with(ended, 130)) << width << ": " << ended.status;
    EXPECT_EQ(ended.said, "\r" + std::string(width, ' ') + "\rnatjoin: interrupted\n") << width;
  }
}

// A line of progress already erased is not erased again by an
// interruption: the terminal may be showing the output by then.
TEST(OutsideInterruption, ForgetsAProgressLineErased) {
  const Ended ended = in_a_child([] {
    platform::FaultySystem faulty(platform::native_system());
    faulty.be_terminal();
    const platform::SystemOverride use(faulty);
    platform::interruption::install();
    ProgressLine progress;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // shown after a second
    progress.at("reading", 0.5);
    if (faulty.terminal_text().empty()) std::_Exit(3);
    progress.clear();
    ::raise(SIGINT);
  });
  EXPECT_TRUE(ended_with(ended, 130)) << ended.status;
  EXPECT_EQ(ended.said, "natjoin: interrupted\n");
}

// The temporary an interruption removes is the one armed last, however
// much longer the name armed before it was.
TEST(OutsideInterruption, RemovesTheTemporaryArmedLast) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-armed-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_file(dir / "a-much-longer-name-armed-first", "first\n");
  write_file(dir / "short", "last\n");
  const Ended ended = in_a_child([&] {
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    platform::interruption::install();
    platform::interruption::arm_temporary(dir / "a-much-longer-name-armed-first", folder, "a-much-longer-name-armed-first",
                                          platform::no_handle);
    platform::interruption::arm_temporary(dir / "short", folder, "short", platform::no_handle);
    ::raise(SIGINT);
  });
  EXPECT_TRUE(ended_with(ended, 130)) << ended.status;
  EXPECT_FALSE(fs::exists(dir / "short"));
  EXPECT_TRUE(fs::exists(dir / "a-much-longer-name-armed-first"));
  fs::remove_all(dir);
}

// The message for an unreadable mapped input names it, cut to its first
// 4096 characters where the name is longer, and ends the run with status 1.
TEST(OutsideInterruption, AnUnreadableInputsMessageNamesItShortened) {
  for (const std::size_t length : {std::size_t{12}, std::size_t{4096}, std::size_t{5000}}) {
    const std::string name(length, 'n');
    const Ended ended = in_a_child([&] {
      platform::interruption::install();
      platform::interruption::set_input_name(name);
      const int file = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // not shorter than the 0 bytes mapped
      platform::interruption::arm_mapped_input(nullptr, 0, file);
      ::raise(SIGBUS);
    });
    EXPECT_TRUE(ended_with(ended, 1)) << length << ": " << ended.status;
    EXPECT_EQ(ended.said, "natjoin: " + name.substr(0, 4096) + ": " + std::strerror(EIO) + " (the device could not read it)\n")
        << length;
  }
}

// A temporary disarmed (put in place, or kept as the only complete copy)
// is no longer the interruption's to remove.
TEST(OutsideInterruption, LeavesATemporaryDisarmed) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-disarmed-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_file(dir / "kept", "the complete output\n");
  const Ended ended = in_a_child([&] {
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    platform::interruption::install();
    platform::interruption::arm_temporary(dir / "kept", folder, "kept", platform::no_handle);
    platform::interruption::disarm_temporary();
    ::raise(SIGINT);
  });
  EXPECT_TRUE(ended_with(ended, 130)) << ended.status;
  EXPECT_TRUE(fs::exists(dir / "kept"));
  fs::remove_all(dir);
}

// An export's temporary folder is the interruption's to remove from the
// moment it is made, before any file is begun in it, and no longer once it
// is gone or put in place: a folder that by then has its name, open under
// the descriptors it had, is another program's and stays.
TEST(OutsideInterruption, RemovesAnExportsFolderOnlyWhileItIsThere) {
  const fs::path dir = fs::temp_directory_path() / ("natjoin-export-armed-" + std::to_string(getpid()));
  enum class Then { nothing, removed, committed };
  for (const Then then : {Then::nothing, Then::removed, Then::committed}) {
    SCOPED_TRACE(then == Then::nothing ? "just made" : then == Then::removed ? "removed" : "committed");
    const bool gone_first = then != Then::nothing;
    fs::remove_all(dir);
    fs::create_directories(dir);
    const Ended ended = in_a_child([&] {
      platform::interruption::install();
      auto folder = std::make_unique<platform::OutputFolder>(dir / "exported");
      if (gone_first) {
        // Then another folder of its name appears.
        const fs::path temporary = fs::directory_iterator(dir)->path();
        if (then == Then::committed) folder->commit();
        folder.reset();
        fs::create_directory(temporary);
        write_file(temporary / "theirs", "theirs\n");
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      }
      ::raise(SIGINT);
    });
    // Once in place, the run has succeeded.
    EXPECT_TRUE(ended_with(ended, then == Then::committed ? 0 : 130)) << ended.status;
    std::size_t left = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) left += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, gone_first ? 1u : 0u);
    EXPECT_EQ(fs::is_empty(dir), !gone_first);
    EXPECT_EQ(fs::is_directory(dir / "exported"), then == Then::committed);
  }
  fs::remove_all(dir);
}
