/*
 * Tidies up when a signal or console event ends the process. Ordinary code stores a path, a
 * terminal mode and a line width in static storage beforehand; the handler reads them in
 * clean_up() and exits. The path and the mode each have an armed flag, cleared before the data
 * changes and set after, so that the handler skips data that is half written.
 */
#include "platform/interrupt.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <io.h>
#include "platform/windows_api.h"
#else
#include <csignal>
#include <termios.h>
#include <unistd.h>
#endif

namespace interruption {

namespace {

// Filled before a handler may look at them; `armed` says whether they hold
// something, and is set only once they are complete.
#ifdef _WIN32
wchar_t temporary[32768];
#else
char temporary[4096];
struct termios terminal_mode;
std::atomic<bool> terminal_armed{false};
#endif
std::atomic<bool> temporary_armed{false};
std::atomic<int> temporary_fd{-1};
std::atomic<std::size_t> progress_width{0};

const char message[] = "natjoin: interrupted\n";

#ifdef _WIN32

void write_err(const char* text, std::size_t n) { _write(2, text, static_cast<unsigned>(n)); }

#else

void write_err(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t wrote = ::write(STDERR_FILENO, text, n);
    if (wrote <= 0) return;
    text += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
}

#endif

// Everything the handler does, but exiting.
void clean_up() {
  if (temporary_armed.load()) {
#ifdef _WIN32
    const int fd = temporary_fd.load();
    // The descriptor is closed first because Windows by default does not delete a file that is
    // open.
    if (fd >= 0) _close(fd);
    DeleteFileW(temporary);
#else
    ::unlink(temporary);
#endif
  }
#ifndef _WIN32
  if (terminal_armed.load()) tcsetattr(STDIN_FILENO, TCSANOW, &terminal_mode);
#endif
  std::size_t width = progress_width.load();
  if (width > 0) {
    static const char blanks[] = "                                ";
    write_err("\r", 1);
    // A line may be wider than blanks, so width counts down by what each pass writes; the - 1
    // leaves out the terminating zero.
    for (; width > 0; width -= std::min(width, sizeof blanks - 1)) write_err(blanks, std::min(width, sizeof blanks - 1));
    write_err("\r", 1);
  }
  write_err(message, sizeof message - 1);
}

#ifdef _WIN32

BOOL WINAPI on_console_event(DWORD event) {
  int code = 0;
  switch (event) {
    case CTRL_C_EVENT: code = 130; break;       // 128 + SIGINT
    case CTRL_BREAK_EVENT: code = 149; break;   // 128 + SIGBREAK
    case CTRL_CLOSE_EVENT: code = 129; break;   // 128 + SIGHUP
    default: return FALSE;
  }
  clean_up();
  ExitProcess(static_cast<UINT>(code));
}

#else

void on_signal(int sig) {
  clean_up();
  // _exit runs no destructors or atexit functions, which a signal handler could not call reliably.
  // SIGINT, number 2, gives 130.
  _exit(128 + sig);
}

#endif

}  // namespace

void install() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // left ignored
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
#endif
}

void arm_temporary(const std::filesystem::path& path, int fd) {
  temporary_armed.store(false);
#ifdef _WIN32
  const std::wstring text = path.wstring();
#else
  const std::string text = path.string();
#endif
  // The terminating zero needs a place too: in the 4,096 places of the POSIX buffer 4,095
  // characters fit and 4,096 do not. A refused path leaves nothing armed, as the flag was cleared
  // above.
  if (text.size() >= sizeof temporary / sizeof temporary[0]) return;  // too long to prepare: not removed
  std::memcpy(temporary, text.c_str(), (text.size() + 1) * sizeof temporary[0]);
  temporary_fd.store(fd);
  temporary_armed.store(true);
}

void disarm_temporary() {
  temporary_armed.store(false);
  temporary_fd.store(-1);
}

void set_progress_width(std::size_t width) { progress_width.store(width); }

#ifndef _WIN32
// `mode` must point to a struct termios; it is copied, so the caller may change its own
// afterwards.
void arm_terminal(const void* mode) {
  terminal_armed.store(false);
  std::memcpy(&terminal_mode, mode, sizeof terminal_mode);
  terminal_armed.store(true);
}

void disarm_terminal() { terminal_armed.store(false); }
#endif

}  // namespace interruption
