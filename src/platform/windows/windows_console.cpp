// The command line and the pause on Windows (platform/command_line.h,
// platform/console.h).
#include <cstdlib>

#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/windows/text.h"
#include "platform/windows_api.h"
// After the Windows API header, which it needs.
#include <shellapi.h>

namespace platform {


std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i], -1).c_str());
  LocalFree(wide);
  return out;
}

std::filesystem::path path_of(const std::string& utf8) { return std::filesystem::path(widen(utf8)); }

std::string utf8_of(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  return narrow(w.data(), static_cast<int>(w.size()));
}

bool is_help_switch(const std::string& arg) { return arg == "/?"; }

std::string typed(const std::string& arg) {
  // cmd takes a quoted argument whole; a name holds no quote of its own.
  if (!arg.empty() && arg.find_first_of(" \t&()[]{}^=;!'+,`~%") == std::string::npos) return arg;
  return "\"" + arg + "\"";
}


bool interactive_console() {
  // Someone can answer only where both ends are the console, and the
  // console has a window: a batch file that redirects either never waits,
  // nor does a tool started without a window.
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) == 0 ||
      GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) == 0) {
    return false;
  }
  // A console created for a program started without a window
  // (CREATE_NO_WINDOW) has none. Its visibility is not asked: Windows
  // Terminal's consoles report a hidden window, and someone sees them.
  return GetConsoleWindow() != nullptr;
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

}  // namespace platform
