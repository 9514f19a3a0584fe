#include "platform/console.h"

#include <cstdlib>

#ifdef _WIN32

#include "platform/windows_api.h"

bool interactive_console() {
  // Someone can answer only where both ends are the console: a batch file
  // that redirects either never waits, nor finds a prompt in its output.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0 &&
         GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool console_is_own() {
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

void pause_for_key() {
  if (!interactive_console()) return;
  // The status of the command does not matter.
  [[maybe_unused]] const int status = std::system("PAUSE");
}

#else

#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

#include "platform/interrupt.h"

namespace {

struct termios saved_mode;
struct sigaction previous_quit;

// SIGQUIT during the pause: restores the terminal, then lets the signal do
// what it did before the pause.
void restore_and_reraise(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  sigaction(sig, &previous_quit, nullptr);
  raise(sig);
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
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);

  if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
  struct termios raw = saved_mode;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // SIGINT, SIGTERM and SIGHUP end the run through the interruption
  // handler, which restores the terminal; SIGQUIT gets a handler of its own.
  interruption::arm_terminal(&saved_mode);
  struct sigaction quit {};
  quit.sa_handler = restore_and_reraise;
  sigemptyset(&quit.sa_mask);
  const bool quit_ignored = sigaction(SIGQUIT, nullptr, &previous_quit) == 0 && previous_quit.sa_handler == SIG_IGN;
  if (!quit_ignored) sigaction(SIGQUIT, &quit, nullptr);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    char key = 0;
    [[maybe_unused]] const ssize_t got = read(STDIN_FILENO, &key, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  }
  if (!quit_ignored) sigaction(SIGQUIT, &previous_quit, nullptr);
  interruption::disarm_terminal();
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

#endif
