// Ctrl-C, Ctrl-Break and closing the console on Windows (see
// platform/interrupt.h). The handler runs on a thread of its own.
#include <atomic>
#include <cstring>
#include <string>

#include "platform/interrupt.h"
#include "platform/windows_api.h"

namespace interruption {

namespace {

wchar_t temporary[32768];
std::atomic<bool> temporary_armed{false};
std::atomic<platform::Handle> temporary_handle{platform::no_handle};
std::atomic<std::size_t> progress_width{0};
std::atomic<bool> complete{false};
std::atomic<int> holding{0};
std::atomic<int> paused_status{-1};  // the run's status while it waits for a key
std::atomic<bool> installed{false};

void write_err(const char* text, std::size_t n) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n), &written, nullptr);
}

BOOL WINAPI on_console_event(DWORD event) {
  UINT code = 0;
  switch (event) {
    case CTRL_C_EVENT: code = 130; break;      // 128 + SIGINT
    case CTRL_BREAK_EVENT: code = 149; break;  // 128 + SIGBREAK
    case CTRL_CLOSE_EVENT: code = 129; break;  // 128 + SIGHUP
    default: return FALSE;
  }
  // A copy into the target finishes first.
  while (holding.load() > 0) Sleep(10);
  // At the pause the run is over: its own status, without a word.
  if (const int status = paused_status.load(); status >= 0) ExitProcess(static_cast<UINT>(status));
  if (complete.load()) ExitProcess(0);
  if (temporary_armed.load()) {
    const platform::Handle file = temporary_handle.load();
    if (file != platform::no_handle) CloseHandle(reinterpret_cast<HANDLE>(file));
    DeleteFileW(temporary);
  }
  std::size_t width = progress_width.load();
  if (width > 0) {
    static const char blanks[] = "                                ";
    write_err("\r", 1);
    for (; width > 0; width -= (width < sizeof blanks - 1 ? width : sizeof blanks - 1)) {
      write_err(blanks, width < sizeof blanks - 1 ? width : sizeof blanks - 1);
    }
    write_err("\r", 1);
  }
  static const char message[] = "natjoin: interrupted\r\n";
  write_err(message, sizeof message - 1);
  // Unnamed outputs are deleted as their handles close.
  ExitProcess(code);
}

}  // namespace

void install() {
  complete.store(false);
  paused_status.store(-1);
  if (!installed.exchange(true)) SetConsoleCtrlHandler(on_console_event, TRUE);
}

void arm_temporary(const std::filesystem::path& path, platform::Handle, const std::filesystem::path&,
                   platform::Handle file) {
  temporary_armed.store(false);
  const std::wstring& text = path.native();
  if (text.size() >= sizeof temporary / sizeof temporary[0]) return;  // too long to prepare: not removed
  std::memcpy(temporary, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  temporary_handle.store(file);
  temporary_armed.store(true);
}

void disarm_temporary() {
  temporary_armed.store(false);
  temporary_handle.store(platform::no_handle);
}

void set_input_name(const std::string&) {}
void arm_mapped_input(platform::Handle, std::uint64_t) {}
void disarm_mapped_input() {}

void set_progress_width(std::size_t width) { progress_width.store(width); }

void hold() { holding.fetch_add(1); }
void resume() { holding.fetch_sub(1); }

void output_complete() { complete.store(true); }

void pausing(int status) {
  if (!installed.load()) install();
  paused_status.store(status);
}

}  // namespace interruption
