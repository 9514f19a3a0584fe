// UTF-8 and UTF-16 text on Windows, for the platform layer's Windows files.
#pragma once

#include <string>

#include "platform/windows_api.h"

namespace platform {

// `text[0, n)` (n = -1: to its NUL) as UTF-8.
inline std::string narrow(const wchar_t* text, int n) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), size, nullptr, nullptr);
  return out;
}

// UTF-8 `text` as UTF-16.
inline std::wstring widen(const std::string& text) {
  const int n = static_cast<int>(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), n, out.data(), size);
  return out;
}

}  // namespace platform
