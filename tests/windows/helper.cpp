// A helper for the Windows checks, run under Wine beside natjoin.exe:
//   helper nowindow MS PROGRAM [ARG...]  starts PROGRAM as a build tool or a
//       scheduler does (CREATE_NO_WINDOW: a console nobody sees), waits at
//       most MS milliseconds and prints "exit N", or "timeout" (and ends it).
//   helper hold FILE MS  opens FILE sharing nothing, as an editor may,
//       prints "held" and keeps it open for MS milliseconds.
//   helper surrogate PROGRAM INPUT  runs PROGRAM INPUT out<U+D800>.txt (a
//       surrogate without its pair, as CreateProcessW may pass one) and
//       prints "exact name", "another name" or "no file", and its status.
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

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv != nullptr && argc >= 4 && std::wcscmp(argv[1], L"nowindow") == 0) return no_window(argc, argv);
  if (argv != nullptr && argc == 4 && std::wcscmp(argv[1], L"hold") == 0) return hold(argv);
  if (argv != nullptr && argc == 4 && std::wcscmp(argv[1], L"surrogate") == 0) return surrogate(argv);
  std::printf("usage: helper nowindow MS PROGRAM [ARG...] | helper hold FILE MS | helper surrogate PROGRAM INPUT\n");
  return 2;
}
