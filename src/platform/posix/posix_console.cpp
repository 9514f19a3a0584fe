// The command line and the pause on POSIX systems (platform/command_line.h,
// platform/console.h).
#include <csignal>
#include <termios.h>
#include <unistd.h>

#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/posix/terminal.h"
#include "platform/system.h"

namespace platform {

std::vector<std::string> arguments(int argc, char** argv) { return {argv + (argc > 0 ? 1 : 0), argv + argc}; }

std::filesystem::path path_of(const std::string& utf8) { return {utf8}; }

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

bool is_help_switch(const std::string&) { return false; }

std::string typed(const std::string& arg) {
  const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                           "0123456789_./-:,@%+=") == std::string::npos;
  if (plain) return arg;
  std::string out = "'";
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}


namespace {

struct termios saved_mode;
struct termios raw_mode;
struct sigaction previous_quit;
struct sigaction previous_stop;
struct sigaction previous_continue;

// SIGQUIT during the pause: restores the terminal, then lets the signal do
// what it did before the pause.
void restore_and_reraise(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  sigaction(sig, &previous_quit, nullptr);
  raise(sig);
}

// Ctrl-Z during the pause: the shell gets its terminal back as it was...
void restore_and_stop(int) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
}

// ... and after fg the pause takes one key again.
void resume(int) {
  struct sigaction stop {};
  stop.sa_handler = restore_and_stop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, nullptr);
  tcsetattr(STDIN_FILENO, TCSANOW, &raw_mode);
}

void handle(int sig, void (*handler)(int), struct sigaction& previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, &previous);
}

}  // namespace

bool interactive_console() {
  // Someone must be there to answer: both ends a terminal, and natjoin in
  // the terminal's foreground (a background job would be stopped by it).
  return isatty(STDIN_FILENO) != 0 && isatty(STDOUT_FILENO) != 0 && tcgetpgrp(STDIN_FILENO) == getpgrp();
}

bool console_is_own() { return false; }

void pause_for_key() {
  if (!interactive_console()) return;
  platform::System& sys = platform::system();
  sys.write_text(1, "Press any key to continue . . . ");
  if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
  raw_mode = saved_mode;
  raw_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw_mode.c_cc[VMIN] = 1;
  raw_mode.c_cc[VTIME] = 0;
  // SIGINT, SIGTERM and SIGHUP end the run through the interruption
  // handler, which restores the terminal; SIGQUIT, SIGTSTP and SIGCONT get
  // handlers of their own for the pause.
  interruption::arm_terminal(saved_mode);
  struct sigaction old {};
  const bool quit_ignored = sigaction(SIGQUIT, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  const bool stop_ignored = sigaction(SIGTSTP, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
  if (!quit_ignored) handle(SIGQUIT, restore_and_reraise, previous_quit);
  if (!stop_ignored) handle(SIGTSTP, restore_and_stop, previous_stop);
  handle(SIGCONT, resume, previous_continue);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw_mode) == 0) {
    char key[64];
    ssize_t got = 0;
    do {
      got = read(STDIN_FILENO, key, 1);
    } while (got < 0 && errno == EINTR);
    // The rest of a key's sequence (an arrow key, F5: ESC [ ...) arrives
    // with its first byte; it is read too, so none of it reaches the shell.
    struct termios drain = raw_mode;
    drain.c_cc[VMIN] = 0;
    drain.c_cc[VTIME] = 1;
    if (got > 0 && tcsetattr(STDIN_FILENO, TCSANOW, &drain) == 0) {
      while (read(STDIN_FILENO, key, sizeof key) > 0) {
      }
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  }
  sigaction(SIGCONT, &previous_continue, nullptr);
  if (!stop_ignored) sigaction(SIGTSTP, &previous_stop, nullptr);
  if (!quit_ignored) sigaction(SIGQUIT, &previous_quit, nullptr);
  interruption::disarm_terminal();
  sys.write_text(1, "\n");
}

}  // namespace platform
