// The forms a Windows path takes, told apart by its text alone (no call to
// the system): a file on a drive or a share, a device, a character no name
// may hold, a surrogate without its pair.
//
// Kept apart from the system's calls so that each form is tested as text.
#pragma once

#include <cwctype>
#include <filesystem>
#include <string>

namespace platform {

// Whether `text` is a path in the \\?\ or \\.\ namespace: whole already,
// with no '/' as a separator.
inline bool in_namespace(const std::wstring& text) {
  return text.rfind(L"\\\\?\\", 0) == 0 || text.rfind(L"\\\\.\\", 0) == 0;
}

// Whether a path in the \\.\ or \\?\ namespace names a file on a drive
// (\\.\C:\dir\out.txt, \\?\UNC\server\share\x): a file like any other.
inline bool is_drive_path(const std::wstring& text, std::size_t from) {
  const bool drive = text.size() >= from + 3 && std::iswalpha(text[from]) && text[from + 1] == L':' &&
                     (text[from + 2] == L'\\' || text[from + 2] == L'/');
  return drive || text.compare(from, 4, L"UNC\\") == 0;
}

// Whether `path` names one of the devices every folder holds (NUL, CON,
// PRN, AUX, COM1-9, LPT1-9, with or without an extension or a drive), or
// a \\.\ device path (\\.\COM1, \\.\pipe\name; not \\.\C:\dir\file).
inline bool is_device_name(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.rfind(L"\\\\.\\", 0) == 0 && !is_drive_path(text, 4)) return true;
  std::wstring name = path.filename().native();
  const std::size_t dot = name.find(L'.');
  if (dot != std::wstring::npos) name.resize(dot);
  while (!name.empty() && (name.back() == L' ' || name.back() == L':')) name.pop_back();
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  if (name == L"NUL" || name == L"CON" || name == L"PRN" || name == L"AUX" || name == L"CONIN$" ||
      name == L"CONOUT$") {
    return true;
  }
  return name.size() == 4 && (name.rfind(L"COM", 0) == 0 || name.rfind(L"LPT", 0) == 0) && name[3] >= L'1' &&
         name[3] <= L'9';
}

// The first character of `path` that no Windows name may hold (< > " | ?
// * and control characters; ':' past the drive), or 0.
inline wchar_t bad_character_in(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  std::size_t from = 0;
  if (in_namespace(text)) from = 4;
  if (text.size() >= from + 2 && text[from + 1] == L':') from += 2;
  for (std::size_t i = from; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c < 32 || c == L'<' || c == L'>' || c == L'"' || c == L'|' || c == L'?' || c == L'*' || c == L':') return c;
  }
  return 0;
}

// The first UTF-16 surrogate of `text` without its pair, or 0.
inline wchar_t lone_surrogate(const std::wstring& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return c;
    }
  }
  return 0;
}

}  // namespace platform
