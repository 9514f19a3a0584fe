/*
 * Two versions of the same functions follow, chosen by _WIN32. The Windows half converts between
 * UTF-16 and UTF-8 at its edges, through narrow() and widen(), so callers handle plain UTF-8
 * strings. The other half passes bytes through as they are.
 */
#include "platform/command_line.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include "platform/windows_api.h"
// After the Windows API header, which it needs.
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32

namespace {

// Converts in two passes: the first call, with no buffer, measures, and the second fills a string
// of that size. With `n` of -1 the text runs to its terminator, which is converted and counted
// too: L"ab" gives size 3. Empty or failing input gives an empty string.
std::string narrow(const wchar_t* text, int n) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  const int n = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
  return out;
}

}  // namespace

std::vector<std::string> arguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  // The c_str() drops the terminator that narrow() counts in when `n` is -1; without it every
  // argument would end in a stray zero byte.
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i], -1).c_str());
  LocalFree(wide);
  return out;
}

std::filesystem::path path_of(const std::string& utf8) { return std::filesystem::path(widen(utf8)); }

std::string utf8_of(const std::filesystem::path& path) {
  const std::wstring& w = path.native();
  return narrow(w.data(), static_cast<int>(w.size()));
}

void write_text(int fd, const std::string& utf8) {
  HANDLE handle = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // WriteConsoleW bypasses the stream's buffer, so text already waiting there must go out first to
  // keep the order.
  std::fflush(fd == 1 ? stdout : stderr);
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    const std::wstring wide = widen(utf8);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // Redirected: UTF-8 bytes, through the descriptor's text mode (CR LF).
  std::fputs(utf8.c_str(), fd == 1 ? stdout : stderr);
  std::fflush(fd == 1 ? stdout : stderr);
}

#else

// The braces pick the constructor that takes two iterators. With `argc` 0 both are the same and
// the result is empty.
std::vector<std::string> arguments(int argc, char** argv) { return {argv + (argc > 0 ? 1 : 0), argv + argc}; }

std::filesystem::path path_of(const std::string& utf8) { return {utf8}; }

std::string utf8_of(const std::filesystem::path& path) { return path.string(); }

void write_text(int fd, const std::string& utf8) {
  std::FILE* stream = fd == 1 ? stdout : stderr;
  std::fputs(utf8.c_str(), stream);
  std::fflush(stream);
}

#endif

}  // namespace platform
