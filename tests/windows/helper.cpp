// A helper for the Windows checks, run under Wine beside natjoin.exe:
//   helper nowindow MS PROGRAM [ARG...]  starts PROGRAM as a build tool or a
//       scheduler does (CREATE_NO_WINDOW: a console nobody sees), waits at
//       most MS milliseconds and prints "exit N", or "timeout" (and ends it).
//   helper hold FILE MS  opens FILE sharing nothing, as an editor may,
//       prints "held" and keeps it open for MS milliseconds.
//   helper surrogate PROGRAM INPUT  runs PROGRAM INPUT out<U+D800>.txt (a
//       surrogate without its pair, as CreateProcessW may pass one) and
//       prints "exact name", "another name" or "no file", and its status.
//   helper killat FUNCTION N THEN PROGRAM [ARG...]  runs PROGRAM as a
//       debugger does, a breakpoint on the ntdll functions FUNCTION and
//       THEN, and ends it (TerminateProcess) just before the first call of
//       THEN after the Nth call of FUNCTION (THEN "-": the Nth call of
//       FUNCTION itself). Prints "killed" or, where the run ended first,
//       "ended after H calls of FUNCTION"; so N = 0 counts them.
#include <cstdio>
#include <cwchar>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After the Windows API header, which it needs.
#include <shellapi.h>

namespace {

// `arg` quoted for a command line.
std::wstring quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

int no_window(int argc, wchar_t** argv) {
  const DWORD wait = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  std::wstring command = quoted(argv[3]);
  for (int i = 4; i < argc; ++i) command += L" " + quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                      &process)) {
    std::printf("cannot start: %lu\n", GetLastError());
    return 2;
  }
  if (WaitForSingleObject(process.hProcess, wait) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    std::printf("timeout\n");
    return 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit %lu\n", code);
  return 0;
}

int hold(wchar_t** argv) {
  HANDLE file = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("cannot open: %lu\n", GetLastError());
    return 2;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  CloseHandle(file);
  return 0;
}

int surrogate(wchar_t** argv) {
  const std::wstring output = std::wstring(L"out") + static_cast<wchar_t>(0xD800) + L".txt";
  std::wstring command = quoted(argv[2]) + L" " + quoted(argv[3]) + L" " + quoted(output);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::printf("cannot start: %lu\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  const std::wstring replaced = std::wstring(L"out") + static_cast<wchar_t>(0xFFFD) + L".txt";
  const bool exact = GetFileAttributesW(output.c_str()) != INVALID_FILE_ATTRIBUTES;
  const bool other = GetFileAttributesW(replaced.c_str()) != INVALID_FILE_ATTRIBUTES;
  std::printf("%s, exit %lu\n", other ? "another name" : exact ? "exact name" : "no file", code);
  DeleteFileW(output.c_str());
  DeleteFileW(replaced.c_str());
  return 0;
}

// A breakpoint on a function's first instruction, the same address in
// every process (system libraries load at one address per boot).
struct Breakpoint {
  void* address = nullptr;
  BYTE original = 0;
};

void arm(HANDLE process, Breakpoint& point) {
  const BYTE trap = 0xCC;
  ReadProcessMemory(process, point.address, &point.original, 1, nullptr);
  WriteProcessMemory(process, point.address, &trap, 1, nullptr);
  FlushInstructionCache(process, point.address, 1);
}

void disarm(HANDLE process, const Breakpoint& point) {
  WriteProcessMemory(process, point.address, &point.original, 1, nullptr);
  FlushInstructionCache(process, point.address, 1);
}

int kill_at(int argc, wchar_t** argv) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto find = [&](const wchar_t* name) -> void* {
    char narrow[128] = {};
    for (int i = 0; name[i] != 0 && i < 127; ++i) narrow[i] = static_cast<char>(name[i]);
    return reinterpret_cast<void*>(GetProcAddress(ntdll, narrow));
  };
  Breakpoint first;
  Breakpoint then;
  first.address = find(argv[2]);
  const unsigned long nth = std::wcstoul(argv[3], nullptr, 10);
  const bool has_then = std::wcscmp(argv[4], L"-") != 0;
  if (has_then) then.address = find(argv[4]);
  if (first.address == nullptr || (has_then && then.address == nullptr)) {
    std::printf("no such function\n");
    return 2;
  }
  std::wstring command = quoted(argv[5]);
  for (int i = 6; i < argc; ++i) command += L" " + quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &startup,
                      &process)) {
    std::printf("cannot start: %lu\n", GetLastError());
    return 2;
  }
  unsigned long hits = 0;
  bool killed = false;
  Breakpoint* stepping = nullptr;  // put back after the instruction it covered has run
  for (;;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, 120000)) {
      TerminateProcess(process.hProcess, 99);
      std::printf("timeout\n");
      return 1;
    }
    DWORD how = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
        arm(process.hProcess, first);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        Breakpoint* hit = record.ExceptionAddress == first.address ? &first
                          : has_then && record.ExceptionAddress == then.address ? &then
                                                                                 : nullptr;
        if (record.ExceptionCode == EXCEPTION_BREAKPOINT && hit != nullptr) {
          if (hit == &first) ++hits;
          const bool now = hit == &first ? !has_then && hits == nth : true;
          if (now) {
            TerminateProcess(process.hProcess, 137);
            killed = true;
            break;
          }
          if (hit == &first && hits == nth) arm(process.hProcess, then);
          // Back over the trap, the instruction run once, the trap put back.
          HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId);
          CONTEXT context{};
          context.ContextFlags = CONTEXT_CONTROL;
          GetThreadContext(thread, &context);
          context.Rip -= 1;
          context.EFlags |= 0x100;
          SetThreadContext(thread, &context);
          CloseHandle(thread);
          disarm(process.hProcess, *hit);
          stepping = hit;
        } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && stepping != nullptr) {
          arm(process.hProcess, *stepping);
          stepping = nullptr;
        } else if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
          how = DBG_EXCEPTION_NOT_HANDLED;  // the program's own exceptions
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        if (killed) {
          std::printf("killed\n");
        } else {
          std::printf("ended after %lu calls of %ls\n", hits, argv[2]);
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
        WaitForSingleObject(process.hProcess, 10000);
        return 0;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv != nullptr && argc >= 4 && std::wcscmp(argv[1], L"nowindow") == 0) return no_window(argc, argv);
  if (argv != nullptr && argc == 4 && std::wcscmp(argv[1], L"hold") == 0) return hold(argv);
  if (argv != nullptr && argc == 4 && std::wcscmp(argv[1], L"surrogate") == 0) return surrogate(argv);
  if (argv != nullptr && argc >= 6 && std::wcscmp(argv[1], L"killat") == 0) return kill_at(argc, argv);
  std::printf("usage: helper nowindow MS PROGRAM [ARG...] | helper hold FILE MS | helper surrogate PROGRAM INPUT\n");
  return 2;
}
