// Signal handling on POSIX systems (see platform/interrupt.h).
#include <pthread.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/interrupt.h"
#include "platform/posix/terminal.h"

namespace platform::interruption {

namespace {

// Filled before a handler may look at them; each `armed` flag says whether
// its text holds something, and is set only once that is complete.
char temporary[4096];
std::atomic<int> temporary_folder{AT_FDCWD};
std::atomic<bool> temporary_armed{false};
std::atomic<int> temporary_contents{-1};  // the temporary folder's descriptor, where the temporary is one
struct termios terminal_mode;
std::atomic<bool> terminal_armed{false};
char changed_message[4096 + 64];
char unreadable_message[4096 + 64];
std::atomic<bool> input_armed{false};
std::atomic<int> input_file{-1};
std::atomic<std::uint64_t> input_size{0};
std::atomic<std::size_t> progress_width{0};
std::atomic<bool> complete{false};
std::atomic<int> paused_status{-1};  // the run's status while it waits for a key
std::atomic<bool> installed{false};

const char interrupted[] = "natjoin: interrupted\n";

void write_err(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t wrote = ::write(STDERR_FILENO, text, n);
    if (wrote <= 0) return;
    text += wrote;
    n -= static_cast<std::size_t>(wrote);
  }
}

// Everything a handler does before it ends the process.
// Removes every file in the temporary folder open as `folder`, then the
// folder, `temporary` in `parent`. The entries are read with the system
// call itself (readdir may allocate); a second round takes any entry the
// first skipped as the listing changed under it.
void remove_temporary_folder(int parent, int folder) {
#ifdef __linux__
  struct entry_head {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
  };
  alignas(8) static char entries[16384];
  for (int round = 0; round < 2; ++round) {
    ::lseek(folder, 0, SEEK_SET);
    for (;;) {
      const long n = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        entry_head head;
        std::memcpy(&head, entries + at, sizeof head);
        const char* name = entries + at + offsetof(entry_head, type) + 1;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) ::unlinkat(folder, name, 0);
        at += head.length;
      }
    }
  }
#endif
  ::unlinkat(parent, temporary, AT_REMOVEDIR);
}

void clean_up() {
  if (temporary_armed.load()) {
    if (const int contents = temporary_contents.load(); contents >= 0) {
      remove_temporary_folder(temporary_folder.load(), contents);
    } else {
      ::unlinkat(temporary_folder.load(), temporary, 0);
    }
  }
  if (terminal_armed.load()) tcsetattr(STDIN_FILENO, TCSANOW, &terminal_mode);
  std::size_t width = progress_width.load();
  if (width > 0) {
    static const char blanks[] = "                                ";
    write_err("\r", 1);
    for (; width > 0; width -= std::min(width, sizeof blanks - 1)) write_err(blanks, std::min(width, sizeof blanks - 1));
    write_err("\r", 1);
  }
}

void on_signal(int sig) {
  clean_up();
  if (const int status = paused_status.load(); status >= 0 && sig != SIGPIPE && sig != SIGBUS) {
    if (terminal_armed.load()) write_err("\n", 1);
    _exit(status);
  }
  if (complete.load()) {
    if (terminal_armed.load()) write_err("\n", 1);
    _exit(0);
  }
  if (sig == SIGBUS && input_armed.load()) {
    // A page of the input that cannot be read: the file was cut short
    // under the mapping, or the device failed to read it.
    struct stat st {};
    const bool shorter = ::fstat(input_file.load(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) < input_size.load();
    const char* message = shorter ? changed_message : unreadable_message;
    write_err(message, std::strlen(message));
    _exit(1);
  }
  if (sig == SIGPIPE || sig == SIGBUS || sig == SIGQUIT) {
    // As the signal ends any program: quietly, with its status (and a core
    // dump where SIGQUIT asks for one).
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  write_err(interrupted, sizeof interrupted - 1);
  _exit(128 + sig);
}

}  // namespace

void install() {
  installed.store(true);
  complete.store(false);
  paused_status.store(-1);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGPIPE, SIGVTALRM, SIGPROF,
                        SIGXCPU, SIGBUS}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;  // left ignored
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
  // A file size limit makes the write fail with EFBIG instead.
  signal(SIGXFSZ, SIG_IGN);
}

namespace {

// Prepares the temporary the handler removes: `name` in `folder`, and the
// folder's own descriptor where it is a folder (-1: a file).
void prepare_temporary(platform::Handle folder, const std::filesystem::path& name, int contents) {
  temporary_armed.store(false);
  temporary_contents.store(contents);
  temporary_folder.store(folder == platform::no_handle ? AT_FDCWD : static_cast<int>(folder));
  const std::string& text = name.native();
  if (text.size() >= sizeof temporary) return;  // too long to prepare: not removed
  std::memcpy(temporary, text.c_str(), text.size() + 1);
  temporary_armed.store(true);
}

}  // namespace

void arm_temporary(const std::filesystem::path&, platform::Handle folder, const std::filesystem::path& name,
                   platform::Handle) {
  prepare_temporary(folder, name, -1);
}

void arm_temporary_folder(const std::filesystem::path&, platform::Handle parent, const std::filesystem::path& name,
                          platform::Handle folder, platform::Handle) {
  prepare_temporary(parent, name, static_cast<int>(folder));
}

void disarm_temporary() {
  temporary_armed.store(false);
  temporary_contents.store(-1);
}

void set_input_name(const std::string& shown) {
  input_armed.store(false);
  const std::string name = "natjoin: " + shown.substr(0, 4096) + ": ";
  const std::string changed = name + "the input changed while it was read\n";
  const std::string unreadable = name + std::strerror(EIO) + " (the device could not read it)\n";
  std::memcpy(changed_message, changed.c_str(), changed.size() + 1);
  std::memcpy(unreadable_message, unreadable.c_str(), unreadable.size() + 1);
}

void arm_mapped_input(const char*, std::uint64_t size, platform::Handle file) {
  input_file.store(static_cast<int>(file));
  input_size.store(size);
  if (changed_message[0] != '\0') input_armed.store(true);
}

void disarm_mapped_input() { input_armed.store(false); }

void set_progress_width(std::size_t width) { progress_width.store(width); }

void output_complete() { complete.store(true); }

void pausing(int status) {
  if (!installed.load()) install();
  paused_status.store(status);
}

namespace {
sigset_t held_mask;
}  // namespace

void hold() {
  sigset_t held;
  sigemptyset(&held);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU}) {
    sigaddset(&held, sig);
  }
  pthread_sigmask(SIG_BLOCK, &held, &held_mask);
}

void resume() { pthread_sigmask(SIG_SETMASK, &held_mask, nullptr); }

void arm_terminal(const struct termios& mode) {
  terminal_armed.store(false);
  terminal_mode = mode;
  terminal_armed.store(true);
}

void disarm_terminal() { terminal_armed.store(false); }

}  // namespace platform::interruption
