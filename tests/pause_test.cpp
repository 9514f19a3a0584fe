// The pause after a successful run, driven through a pseudo-terminal.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"

namespace {

namespace fs = std::filesystem;

class Pause : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("natjoin-pause-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "in.txt") << "Q(A,B)\n\nA(x int)\n1\n\nB(y int)\n2\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads from `fd` until `text` has appeared or `seconds` have passed.
  static bool wait_for(int fd, const std::string& text, std::string& seen, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (seen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits up to `seconds` for the child; returns its wait status, or -1
  // when it was waited for already or had to be killed. A child waited for
  // is never signalled: its number may belong to another process by now.
  static int reap(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      int status = 0;
      const pid_t got = waitpid(pid, &status, WNOHANG);
      if (got == pid) return status;
      if (got < 0) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }

  // Starts natjoin on in.txt with output `out` at a terminal of its own,
  // whose other side is `master` (with signal `ignored` ignored, as a
  // caller may leave it); returns its process id (-1 on failure).
  pid_t at_terminal(const std::string& out, int& master, int ignored = 0) const {
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (ignored != 0) signal(ignored, SIG_IGN);
      const std::string in = (dir_ / "in.txt").string();
      execl(NATJOIN_BINARY, "natjoin", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  fs::path dir_;
};

TEST_F(Pause, WaitsForOneKeyOnATerminal) {
  int master = -1;
  const pid_t pid = at_terminal((dir_ / "out.txt").string(), master);
  ASSERT_GE(pid, 0);
  std::string seen;
  ASSERT_TRUE(wait_for(master, "Press any key to continue . . . ", seen, 20)) << seen;
  // The output is complete before the prompt.
  EXPECT_TRUE(fs::exists(dir_ / "out.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "returned without a key press";
  ASSERT_EQ(write(master, "x", 1), 1);  // one key, no Enter
  status = reap(pid, 20);
  ASSERT_NE(status, -1) << "still waiting after a key press";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The prompt's line is ended, so what the terminal shows next starts a line.
  const std::string prompt = "Press any key to continue . . . ";
  std::string after = seen.substr(seen.find(prompt) + prompt.size());
  wait_for(master, "\n", after, 2);
  EXPECT_NE(after.find('\n'), std::string::npos) << seen << after;
  termios mode{};
  if (tcgetattr(master, &mode) == 0) {
    EXPECT_NE(mode.c_lflag & ICANON, 0u) << "terminal left in raw mode";
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "terminal left without echo";
  }
  close(master);
}

// An input typed at the terminal (standard input, ended by Ctrl-D on a
// line of its own) is read to its end, as a pipe's is, and joined.
TEST_F(Pause, AnInputTypedAtTheTerminalIsRead) {
  int master = -1;
  const std::string out = (dir_ / "out.txt").string();
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execl(NATJOIN_BINARY, "natjoin", "-", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GE(pid, 0);
  const std::string typed = "Q(A,B)\n\nA(x int)\n1\n\nB(y int)\n2\n\x04";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  std::string seen;
  const bool prompted = wait_for(master, "Press any key to continue . . . ", seen, 20);
  if (prompted) {
    EXPECT_EQ(write(master, "x", 1), 1);
  }
  const int status = reap(pid, 20);
  close(master);
  ASSERT_TRUE(prompted) << seen;
  ASSERT_TRUE(WIFEXITED(status)) << seen;
  EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
  std::ifstream written(out);
  const std::string output((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(output.find("\nresult(x int, y int)\n1,2\n"), std::string::npos) << output;
}

// The output is in place once the prompt shows: Ctrl-C there (or an arrow
// key, which sends several bytes) ends the pause with success, and no
// "interrupted" is claimed; so too where the output went to the terminal
// itself (no output file was put in place).
TEST_F(Pause, AnyKeyOrCtrlCAtThePromptEndsWithSuccess) {
  for (const bool to_terminal : {false, true}) {
    for (const std::string key : {"\x03", "\x1b[A"}) {
      SCOPED_TRACE(to_terminal ? "output to the terminal" : "output to a file");
      int master = -1;
      const pid_t pid = at_terminal(to_terminal ? "-" : (dir_ / "out.txt").string(), master);
      ASSERT_GE(pid, 0);
      std::string seen;
      ASSERT_TRUE(wait_for(master, "Press any key to continue . . . ", seen, 20)) << seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(write(master, key.data(), key.size()), static_cast<ssize_t>(key.size()));
      const int status = reap(pid, 20);
      wait_for(master, "\n", seen, 1);
      close(master);
      ASSERT_NE(status, -1) << "still waiting after a key press";
      ASSERT_TRUE(WIFEXITED(status)) << "key " << key.size() << " bytes";
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(seen.find("interrupted"), std::string::npos) << seen;
    }
  }
}

// A signal at the prompt (the terminal closed under it: SIGHUP; a kill:
// SIGTERM; Ctrl-\\: SIGQUIT; SIGPIPE, which otherwise ends a run quietly)
// ends the pause of a run whose output is in place with that run's
// success, not as an interrupted run.
TEST_F(Pause, ASignalAtThePromptKeepsTheRunsSuccess) {
  for (const int sig : {SIGHUP, SIGTERM, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(sig == SIGHUP ? "SIGHUP" : sig == SIGTERM ? "SIGTERM" : sig == SIGQUIT ? "SIGQUIT" : "SIGPIPE");
    int master = -1;
    const pid_t pid = at_terminal((dir_ / "out.txt").string(), master);
    ASSERT_GE(pid, 0);
    std::string seen;
    ASSERT_TRUE(wait_for(master, "Press any key to continue . . . ", seen, 20)) << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(pid, sig), 0);
    const int status = reap(pid, 20);
    wait_for(master, "\n", seen, 1);
    // The terminal as it was before the prompt: lines and echo again.
    termios mode{};
    ASSERT_EQ(tcgetattr(master, &mode), 0);
    EXPECT_NE(mode.c_lflag & ICANON, 0u) << "terminal left in raw mode";
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "terminal left without echo";
    close(master);
    ASSERT_NE(status, -1) << "still waiting after the signal";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen.find("interrupted"), std::string::npos) << seen;
    // The prompt's line is ended, so what the terminal shows next starts a line.
    const std::string prompt = "Press any key to continue . . . ";
    EXPECT_NE(seen.find('\n', seen.find(prompt)), std::string::npos) << seen;
  }
}

// A Ctrl-\\ or Ctrl-Z the caller left ignored stays ignored at the prompt:
// the run neither ends nor stops, the terminal stays in the prompt's mode,
// and one key (no Enter) ends it.
TEST_F(Pause, AnIgnoredQuitOrStopLeavesThePromptAsItWas) {
  for (const int sig : {SIGQUIT, SIGTSTP}) {
    SCOPED_TRACE(sig == SIGQUIT ? "SIGQUIT" : "SIGTSTP");
    int master = -1;
    const pid_t pid = at_terminal((dir_ / "out.txt").string(), master, sig);
    ASSERT_GE(pid, 0);
    std::string seen;
    ASSERT_TRUE(wait_for(master, "Press any key to continue . . . ", seen, 20)) << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(pid, sig), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int status = 0;
    const pid_t changed = waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (changed == pid && WIFSTOPPED(status)) kill(pid, SIGCONT);
    EXPECT_EQ(changed, 0) << "ended or stopped by a signal it ignores";
    termios mode{};
    ASSERT_EQ(tcgetattr(master, &mode), 0);
    EXPECT_EQ(mode.c_lflag & ICANON, 0u) << "the prompt's mode given up";
    ASSERT_EQ(write(master, "x", 1), 1);
    status = reap(pid, 5);
    close(master);
    ASSERT_NE(status, -1) << "still waiting after a key press";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A terminal that hangs up at the prompt ends the wait, also where the
// hang-up's signal is ignored (nohup) and a signal interrupted the wait
// before: the run ends with its success, it does not read on forever.
TEST_F(Pause, AHangUpAfterAnInterruptedWaitEndsIt) {
  int master = -1;
  const pid_t pid = at_terminal((dir_ / "out.txt").string(), master, SIGHUP);
  ASSERT_GE(pid, 0);
  std::string seen;
  ASSERT_TRUE(wait_for(master, "Press any key to continue . . . ", seen, 20)) << seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(kill(pid, SIGCONT), 0);  // handled at the prompt: its read is interrupted
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  close(master);
  const int status = reap(pid, 5);
  ASSERT_NE(status, -1) << "still waiting after the terminal hung up";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A background job of the terminal (not in its foreground process group)
// neither prompts nor waits, and is not stopped for touching the terminal.
TEST_F(Pause, NeverWaitsInTheBackground) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);  // a process group of its own, not the terminal's foreground
      const std::string in = (dir_ / "in.txt").string();
      const std::string out = (dir_ / "out.txt").string();
      execl(NATJOIN_BINARY, "natjoin", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(job, &status, WUNTRACED);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);  // 99: stopped or killed
  }
  const int status = reap(pid, 20);
  std::string seen;
  wait_for(master, "Press any key", seen, 1);
  close(master);
  ASSERT_NE(status, -1) << "still running: it waited for a key";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "99: stopped by the terminal or killed";
  EXPECT_EQ(seen.find("Press any key"), std::string::npos) << seen;
  EXPECT_TRUE(fs::exists(dir_ / "out.txt"));
}

// A check's report is read where it is printed, in a terminal that stays
// open: --check, a good input or a bad one, neither prompts nor waits.
TEST_F(Pause, CheckNeverWaitsOnATerminal) {
  std::ofstream(dir_ / "bad.txt") << "Q(A,B)\n\nA(x int)\n1\n";
  for (const char* input : {"in.txt", "bad.txt"}) {
    SCOPED_TRACE(input);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string in = (dir_ / input).string();
      execl(NATJOIN_BINARY, "natjoin", "--check", in.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string seen;
    wait_for(master, "Press any key", seen, 3);
    const int status = reap(pid, 20);
    close(master);
    ASSERT_NE(status, -1) << "still running: it waited for a key";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(seen.find("Press any key"), std::string::npos) << seen;
  }
}

// The output written to the terminal itself ('-' at a terminal) gets no
// progress line drawn among its rows, however long the run: the terminal
// here is read slowly at first, so the run lasts well over the second
// after which the line would show.
TEST_F(Pause, NoProgressLineAmongTheOutputOnTheTerminal) {
  {
    std::ofstream in(dir_ / "wide.txt");
    in << "Q(A,B)\n\nA(a int)\n";
    for (int i = 0; i < 1000; ++i) in << i << "\n";
    in << "\nB(b int)\n";
    for (int i = 0; i < 1000; ++i) in << i << "\n";
  }
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string in = (dir_ / "wide.txt").string();
    execl(NATJOIN_BINARY, "natjoin", in.c_str(), "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  const auto slow_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1800);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.find("Press any key") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const bool slow = std::chrono::steady_clock::now() < slow_until;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[1 << 16];
    const ssize_t n = read(master, buf, slow ? 512 : sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(seen.find("Press any key"), std::string::npos) << seen.size() << " bytes seen";
  ASSERT_EQ(write(master, "x", 1), 1);
  const int status = reap(pid, 20);
  close(master);
  ASSERT_NE(status, -1);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(seen.find("999,999"), std::string::npos);
  EXPECT_EQ(seen.find("natjoin: joining"), std::string::npos);
  EXPECT_EQ(seen.find("natjoin: writing"), std::string::npos);
}

// An arrow key at the prompt sends several bytes (ESC [ A): the pause takes
// them all, so none reaches what reads the terminal next (the shell).
TEST_F(Pause, AKeysWholeSequenceIsTakenFromTheTerminal) {
  // An arrow key's sequence at once, and in pieces a moment apart, as a
  // slow line may bring it.
  const std::vector<std::vector<std::string>> keys = {{"\x1b[A"}, {"\x1b", "[", "A"}};
  for (const auto& pieces : keys) {
    SCOPED_TRACE(pieces.size() == 1 ? "at once" : "in pieces");
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const pid_t run = fork();
      if (run == 0) {
        const std::string in = (dir_ / "in.txt").string();
        const std::string out = (dir_ / "out.txt").string();
        execl(NATJOIN_BINARY, "natjoin", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      waitpid(run, &status, 0);
      // What is left for the shell, read in raw mode for a moment.
      termios mode{};
      tcgetattr(STDIN_FILENO, &mode);
      cfmakeraw(&mode);
      mode.c_cc[VMIN] = 0;
      mode.c_cc[VTIME] = 3;
      tcsetattr(STDIN_FILENO, TCSANOW, &mode);
      char left[16];
      const ssize_t n = read(STDIN_FILENO, left, sizeof left);
      _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? (n > 0 ? 10 + static_cast<int>(n) : 0) : 99);
    }
    std::string seen;
    ASSERT_TRUE(wait_for(master, "Press any key to continue . . . ", seen, 20)) << seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(write(master, pieces[i].data(), pieces[i].size()), static_cast<ssize_t>(pieces[i].size()));
    }
    const int status = reap(pid, 20);
    close(master);
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + N: N bytes of the key left for the shell; 99: the run failed";
  }
}

// Ctrl-Z at the prompt, under a shell that runs natjoin as a job of its
// own: natjoin stops with the terminal as the shell had it (lines, echo);
// after "fg" the pause takes one key again, and the run ends with success.
// A second Ctrl-Z after the first "fg" does the same.
TEST_F(Pause, CtrlZStopsWithTheTerminalRestoredAndFgWaitsForAKey) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The shell: natjoin in a process group of its own, in the terminal's
    // foreground; told by a line on the terminal when to bring it back.
    signal(SIGTTOU, SIG_IGN);
    const pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      tcsetpgrp(STDIN_FILENO, getpgrp());
      signal(SIGTTOU, SIG_DFL);
      const std::string in = (dir_ / "in.txt").string();
      const std::string out = (dir_ / "out.txt").string();
      execl(NATJOIN_BINARY, "natjoin", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(job, job);
    int status = 0;
    for (int round = 0; round < 2; ++round) {
      waitpid(job, &status, WUNTRACED);
      if (!WIFSTOPPED(status)) _exit(98);
      tcsetpgrp(STDIN_FILENO, getpgrp());
      (void)!write(STDOUT_FILENO, "[stopped]\n", 10);
      char line[2];
      if (read(STDIN_FILENO, line, sizeof line) != 2) _exit(97);  // "f\n": fg
      tcsetpgrp(STDIN_FILENO, job);
      kill(-job, SIGCONT);
    }
    waitpid(job, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  std::string seen;
  ASSERT_TRUE(wait_for(master, "Press any key to continue . . . ", seen, 20)) << seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first Ctrl-Z" : "the second");
    ASSERT_EQ(write(master, "\x1a", 1), 1);  // Ctrl-Z
    seen.clear();
    ASSERT_TRUE(wait_for(master, "[stopped]", seen, 20)) << seen;
    termios mode{};
    ASSERT_EQ(tcgetattr(master, &mode), 0);
    EXPECT_NE(mode.c_lflag & ICANON, 0u) << "stopped with the terminal in raw mode";
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "stopped with the terminal without echo";
    ASSERT_EQ(write(master, "f\n", 2), 2);  // fg
    // Back in the foreground, the pause puts the terminal in raw mode again.
    bool raw = false;
    for (int i = 0; i < 200 && !raw; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      raw = tcgetattr(master, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
    }
    EXPECT_TRUE(raw) << "the pause did not take the terminal again";
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended without a key";
  ASSERT_EQ(write(master, "x", 1), 1);  // one key, no Enter
  status = reap(pid, 20);
  close(master);
  ASSERT_NE(status, -1) << "still waiting after a key press";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "98: not stopped by Ctrl-Z; 99: killed";
}

// With standard input and output on two terminals, the prompt and its line
// end go to standard output's, and the key is read from standard input's.
// A run that lasts over a second shows its progress on the terminal of
// standard error, and erases it before anything else is written there: at
// the end of the run, and before the output when the output is that
// terminal too, and only once. The input is typed slowly at the terminal,
// so the reading alone lasts that second.
TEST_F(Pause, AProgressLineShownIsErasedBeforeTheTerminalIsUsed) {
  const std::string out = (dir_ / "out.txt").string();
  const std::string folder = (dir_ / "exported").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool output_to_a_file;  // standard output a file ('-' then writes there)
    bool long_join = false;  // a product of four tables into /dev/null, whose evaluation shows its progress too
  };
  const Case cases[] = {
      {"into a file", {"-", out}, false},
      {"into standard output, a file", {"-", "-"}, true},
      {"into the terminal", {"-", "-"}, false},
      {"exported", {"--export", folder, "-"}, false},
      {"checked, the report to the terminal", {"--check", "-"}, false},
      {"a long join into standard output, /dev/null", {"-", "-"}, true, true},
  };
  const std::string shown = "natjoin: reading 100%";
  // Where a line of progress is erased from `from` on: a carriage return,
  // blanks over the line's length, and a carriage return.
  const auto erased_at = [](const std::string& seen, std::size_t from) {
    for (std::size_t at = seen.find('\r', from); at != std::string::npos; at = seen.find('\r', at + 1)) {
      const std::size_t blanks = seen.find_first_not_of(' ', at + 1);
      if (blanks != std::string::npos && blanks - at > std::string("natjoin: 99%").size() && seen[blanks] == '\r') return at;
    }
    return std::string::npos;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.output_to_a_file) {
        const int fd = open(c.long_join ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      }
      std::vector<char*> argv{const_cast<char*>("natjoin")};
      for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(NATJOIN_BINARY, argv.data());
      _exit(127);
    }
    std::string first = c.long_join ? "Q(A,B,C,D)\n\nA(x int)\n1\n" : "Q(A,B)\n\nA(x int)\n1\n";
    std::string rest = "\nB(y int)\n2\n";
    if (c.long_join) {
      // 90 rows a table: 66 million rows of result.
      for (int i = 2; i <= 90; ++i) first += std::to_string(i) + "\n";
      for (int i = 3; i <= 91; ++i) rest += std::to_string(i) + "\n";
      for (const char* table : {"\nC(z int)\n", "\nD(w int)\n"}) {
        rest += table;
        for (int i = 1; i <= 90; ++i) rest += std::to_string(i) + "\n";
      }
    }
    rest += "\x04";
    // The progress line's second counts from natjoin's start: the input is
    // typed once the child has become natjoin.
    const fs::path program = fs::path("/proc") / std::to_string(pid) / "exe";
    for (int i = 0; i < 1000; ++i) {
      std::error_code error;
      if (fs::read_symlink(program, error) == fs::path(NATJOIN_BINARY)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(write(master, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_EQ(write(master, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    std::string seen;
    // (The long join takes seconds under a sanitizer.) A check's report
    // ends the run without a prompt.
    const bool checked = c.args[0] == "--check";
    if (wait_for(master, checked ? "result: " : "Press any key to continue . . . ", seen, 120) && !checked) {
      EXPECT_EQ(write(master, "x", 1), 1);
    }
    const int status = reap(pid, 60);
    wait_for(master, "\n\n", seen, 1);  // what is left to read
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    const std::size_t line = seen.rfind(shown);
    ASSERT_NE(line, std::string::npos) << seen;
    const std::size_t last = seen.rfind("\rnatjoin: ");
    ASSERT_GE(last + 1, line);
    const std::size_t erase = erased_at(seen, last);
    EXPECT_NE(erase, std::string::npos) << seen;
    EXPECT_EQ(erased_at(seen, erase + 1), std::string::npos) << "erased twice: " << seen;
    if (c.long_join) {
      EXPECT_NE(seen.find("natjoin: joining", line), std::string::npos) << seen;
    }
    if (!c.output_to_a_file && c.args[1] == "-") {
      const std::size_t output = seen.find("result(x int, y int)", line);
      ASSERT_NE(output, std::string::npos) << seen;
      EXPECT_LT(erase, output) << seen;
    }
  }
}

TEST_F(Pause, ThePromptGoesToStandardOutputsTerminal) {
  int output_master = -1;
  int output_slave = -1;
  ASSERT_EQ(openpty(&output_master, &output_slave, nullptr, nullptr, nullptr), 0);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(output_slave, 1);
    const std::string in = (dir_ / "in.txt").string();
    const std::string out = (dir_ / "out.txt").string();
    execl(NATJOIN_BINARY, "natjoin", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(output_slave);
  std::string shown;
  ASSERT_TRUE(wait_for(output_master, "Press any key to continue . . . ", shown, 20)) << shown;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(write(master, "x", 1), 1);
  const int status = reap(pid, 10);
  EXPECT_TRUE(wait_for(output_master, ". . . \r\n", shown, 5)) << shown;  // the line end, as the terminal shows it
  std::string on_input;
  wait_for(master, "Press", on_input, 1);
  close(master);
  close(output_master);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(on_input.find("Press"), std::string::npos) << on_input;
}

// Asked to wait where no one can answer (standard input and output not a
// terminal), the prompt itself returns at once and prints nothing.
TEST_F(Pause, ThePromptAloneReturnsAtOnceWithoutATerminal) {
  const std::string printed = (dir_ / "printed.txt").string();
  const int out = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ASSERT_GE(none, 0);
  const int saved_out = dup(1);
  const int saved_in = dup(0);
  dup2(out, 1);
  dup2(none, 0);
  platform::pause_for_key();
  dup2(saved_out, 1);
  dup2(saved_in, 0);
  for (const int fd : {out, none, saved_out, saved_in}) close(fd);
  EXPECT_EQ(fs::file_size(printed), 0u);
}

TEST_F(Pause, ReturnsAtOnceWithoutATerminal) {
  const std::string command = std::string(NATJOIN_BINARY) + " " + (dir_ / "in.txt").string() + " " +
                              (dir_ / "out.txt").string() + " </dev/null >" + (dir_ / "stdout.txt").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(fs::file_size(dir_ / "stdout.txt"), 0u);  // no prompt either
}

}  // namespace

#endif
