// Ctrl-C, Ctrl-Break and closing the console on Windows (see
// platform/interrupt.h).
//
// The handler runs on a thread of its own while the run's threads go on, so
// it does not remove the temporary itself at once: a thread of the run may
// be creating or writing a file in it that Windows will not remove. It asks
// instead, and the run's first thread to reach a system call (a checkpoint)
// ends the run there, between two calls, where the armed temporary is the
// whole truth, once the other threads' calls on a disk's files have ended.
// Only if none comes within a moment (the run is counting, or waits on a
// pipe), and no call on a disk's file is under way (a sync may take
// seconds), does the handler end the run itself; the run's threads then
// stop at their next system call.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/interrupt.h"
#include "platform/windows_api.h"

namespace platform::interruption {

namespace {

wchar_t temporary[32768];
std::atomic<bool> temporary_armed{false};
std::atomic<bool> temporary_is_folder{false};
std::atomic<platform::Handle> temporary_handle{platform::no_handle};
std::atomic<platform::Handle> temporary_folder{platform::no_handle};
std::atomic<std::size_t> progress_width{0};
std::atomic<bool> complete{false};
std::atomic<int> holding{0};
std::atomic<int> paused_status{-1};  // the run's status while it waits for a key
// The mapped input, for a fault reading it.
char changed_message[4096 + 64];
char unreadable_message[4096 + 64];
std::atomic<bool> input_armed{false};
std::atomic<std::uintptr_t> input_begin{0};
std::atomic<std::uintptr_t> input_end{0};
std::atomic<platform::Handle> input_file{platform::no_handle};
std::atomic<bool> installed{false};

// Where an interruption stands: none yet; asked, with its status in
// `interrupt_code`; taken by the thread that ends the run.
enum Stage : int { running, asked, taken };
std::atomic<int> stage{running};
std::atomic<UINT> interrupt_code{0};
std::atomic<int> disk_calls{0};  // threads with a call on a disk's file under way (DiskCall)
thread_local int own_disk_calls = 0;  // this thread's, one inside another (a copy's writes)

void write_err(const char* text, std::size_t n) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n), &written, nullptr);
}

// Removes the armed temporary: a file, or a folder and every file in it,
// closing the file open now first (Windows removes no open file).
void remove_temporary() {
  if (!temporary_armed.load()) return;
  const platform::Handle file = temporary_handle.load();
  if (file != platform::no_handle) CloseHandle(reinterpret_cast<HANDLE>(file));
  if (!temporary_is_folder.load()) {
    DeleteFileW(temporary);
    return;
  }
  // The folder is held open without the right to delete it.
  const platform::Handle folder_handle = temporary_folder.load();
  if (folder_handle != platform::no_handle) CloseHandle(reinterpret_cast<HANDLE>(folder_handle));
  const std::wstring folder = temporary;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") DeleteFileW((folder + L"\\" + name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(temporary);
}

// Ends the interrupted run with `code`, on whichever thread took it.
[[noreturn]] void end_interrupted(UINT code) {
  // At the pause the run is over: its own status, without a word.
  if (const int status = paused_status.load(); status >= 0) ExitProcess(static_cast<UINT>(status));
  if (complete.load()) ExitProcess(0);
  remove_temporary();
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
  if (paused_status.load() >= 0 || complete.load()) end_interrupted(code);
  interrupt_code.store(code);
  int expected = running;
  if (!stage.compare_exchange_strong(expected, asked)) {
    for (;;) Sleep(INFINITE);  // a second event: the first ends the run
  }
  // A moment for a thread of the run to take it; a copy begun meanwhile
  // ends first, and so does a call on a disk's file (a sync may take
  // seconds), for a minute at most (a network share that hangs).
  for (int waited = 0; waited < 500 || holding.load() > 0 || (disk_calls.load() > 0 && waited < 60000);
       waited += 5) {
    Sleep(5);
    if (stage.load() != asked) break;
    if (paused_status.load() >= 0) end_interrupted(code);
  }
  expected = asked;
  if (stage.compare_exchange_strong(expected, taken)) end_interrupted(code);
  for (;;) Sleep(INFINITE);  // a thread of the run ends it
}

// A page of the mapped input that cannot be read, on any thread (the file
// was cut short, or a network share or a device failed): the message, the
// temporary gone, status 1, as on POSIX systems.
LONG WINAPI on_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (!input_armed.load()) return EXCEPTION_CONTINUE_SEARCH;
  const DWORD code = record->ExceptionCode;
  if (code != EXCEPTION_IN_PAGE_ERROR && code != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
  const std::uintptr_t address = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
  if (address < input_begin.load() || address >= input_end.load()) return EXCEPTION_CONTINUE_SEARCH;
  LARGE_INTEGER size{};
  const bool shorter = GetFileSizeEx(reinterpret_cast<HANDLE>(input_file.load()), &size) &&
                       static_cast<std::uint64_t>(size.QuadPart) < input_end.load() - input_begin.load();
  const char* message = shorter ? changed_message : unreadable_message;
  remove_temporary();
  write_err(message, std::strlen(message));
  ExitProcess(1);
}

}  // namespace

void checkpoint() {
  if (stage.load(std::memory_order_relaxed) == running) return;
  int expected = asked;
  // Not in the middle of a copy into the target, which goes on to its end.
  if (holding.load() == 0 && stage.compare_exchange_strong(expected, taken)) {
    // The other threads' calls on a disk's files end first (they stop at
    // their next checkpoint), for a minute at most.
    const int mine = own_disk_calls > 0 ? 1 : 0;
    for (int waited = 0; disk_calls.load() > mine && waited < 60000; waited += 5) Sleep(5);
    end_interrupted(interrupt_code.load());
  }
  if (expected == asked) return;
  for (;;) Sleep(INFINITE);  // another thread ends the run
}

DiskCall::DiskCall(bool on_disk) : counted_(on_disk) {
  checkpoint();
  if (counted_ && own_disk_calls++ == 0) disk_calls.fetch_add(1);
}

DiskCall::~DiskCall() {
  // The next call's checkpoint ends the run, once what this one made (a
  // file created) is armed.
  if (counted_ && --own_disk_calls == 0) disk_calls.fetch_sub(1);
}

int console_event(unsigned long event) { return on_console_event(static_cast<DWORD>(event)); }

void install() {
  complete.store(false);
  paused_status.store(-1);
  if (!installed.exchange(true)) {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    AddVectoredExceptionHandler(1, on_exception);
  }
}

void arm_temporary(const std::filesystem::path& path, platform::Handle, const std::filesystem::path&,
                   platform::Handle file) {
  temporary_armed.store(false);
  const std::wstring& text = path.native();
  if (text.size() >= sizeof temporary / sizeof temporary[0]) return;  // too long to prepare: not removed
  temporary_is_folder.store(false);
  std::memcpy(temporary, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  temporary_handle.store(file);
  temporary_folder.store(platform::no_handle);
  temporary_armed.store(true);
}

void arm_temporary_folder(const std::filesystem::path& path, platform::Handle, const std::filesystem::path&,
                          platform::Handle folder, platform::Handle file) {
  const std::wstring& text = path.native();
  if (temporary_armed.load() && temporary_is_folder.load() && text == temporary) {
    // The same folder with another file open: armed all along.
    temporary_handle.store(file);
    temporary_folder.store(folder);
    return;
  }
  temporary_armed.store(false);
  if (text.size() >= sizeof temporary / sizeof temporary[0]) return;  // too long to prepare: not removed
  std::memcpy(temporary, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  temporary_is_folder.store(true);
  temporary_handle.store(file);
  temporary_folder.store(folder);
  temporary_armed.store(true);
}

void disarm_temporary() {
  temporary_is_folder.store(false);
  temporary_armed.store(false);
  temporary_handle.store(platform::no_handle);
  temporary_folder.store(platform::no_handle);
}

void set_input_name(const std::string& shown) {
  input_armed.store(false);
  const std::string name = "natjoin: " + shown.substr(0, 4096) + ": ";
  const std::string changed = name + "the input changed while it was read\r\n";
  const std::string unreadable = name + "Input/output error (the device could not read it)\r\n";
  std::memcpy(changed_message, changed.c_str(), changed.size() + 1);
  std::memcpy(unreadable_message, unreadable.c_str(), unreadable.size() + 1);
}

void arm_mapped_input(const char* data, std::uint64_t size, platform::Handle file) {
  input_begin.store(reinterpret_cast<std::uintptr_t>(data));
  input_end.store(reinterpret_cast<std::uintptr_t>(data) + size);
  input_file.store(file);
  if (changed_message[0] != '\0') input_armed.store(true);
}

void disarm_mapped_input() { input_armed.store(false); }

void set_progress_width(std::size_t width) { progress_width.store(width); }

void hold() { holding.fetch_add(1); }
void resume() { holding.fetch_sub(1); }

void output_complete() { complete.store(true); }

void pausing(int status) {
  if (!installed.load()) install();
  paused_status.store(status);
}

}  // namespace platform::interruption
