#include "platform/console.h"

#include <cstdlib>

#ifdef _WIN32

void pause_for_key() {
  // The status of the command does not matter: the run has succeeded.
  [[maybe_unused]] const int status = std::system("PAUSE");
}

#else

#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {

struct termios saved_mode;
volatile std::sig_atomic_t mode_saved = 0;

// Restores the terminal, then lets the signal end the process as it would have.
void restore_and_reraise(int sig) {
  if (mode_saved != 0) tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void pause_for_key() {
  if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) return;
  std::fputs("Press any key to continue . . . ", stdout);
  std::fflush(stdout);

  struct termios raw;
  if (tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
  raw = saved_mode;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  mode_saved = 1;
  for (int sig : signals) std::signal(sig, restore_and_reraise);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
    char key = 0;
    [[maybe_unused]] const ssize_t got = read(STDIN_FILENO, &key, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  }
  mode_saved = 0;
  for (int sig : signals) std::signal(sig, SIG_DFL);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

#endif
