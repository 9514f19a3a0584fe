// The system on Windows: handles, file mappings, and output files marked
// for deletion until the moment they replace their target, so a killed run
// leaves nothing.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/command_line.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "platform/windows/path_forms.h"
#include "platform/windows/text.h"
#include "platform/windows_api.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

HANDLE h(Handle file) { return reinterpret_cast<HANDLE>(file); }
Handle handle_of(HANDLE file) { return reinterpret_cast<Handle>(file); }

thread_local wchar_t bad_character = 0;

// Whether tests have asked for the way of a file system without hard links.
std::atomic<bool> pretend_no_links{false};

// The error number for a Windows error code.
int error_of(DWORD code) {
  if (code == ERROR_INVALID_NAME || code == ERROR_BAD_PATHNAME) bad_character = 0;  // none that natjoin saw
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return error_in_use;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return error_bad_name;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:  // a system without the call (Wine's reservation)
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_PARAMETER:
      return EOPNOTSUPP;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EIO;
  }
}

int last_error() { return error_of(GetLastError()); }

// Whether `path` holds a character no Windows name may, noting it in
// `bad_character` above for the message.
bool has_bad_character(const fs::path& path) {
  bad_character = bad_character_in(path);
  return bad_character != 0;
}

void fill(HANDLE file, FileInfo& info) {
  info = FileInfo{};
  const DWORD type = GetFileType(file);
  if (type == FILE_TYPE_CHAR) {
    info.kind = FileKind::device;
    return;
  }
  if (type == FILE_TYPE_PIPE) {
    info.kind = FileKind::fifo;
    return;
  }
  BY_HANDLE_FILE_INFORMATION by{};
  if (!GetFileInformationByHandle(file, &by)) {
    info.kind = FileKind::other;
    return;
  }
  info.attributes = by.dwFileAttributes;
  if ((by.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = FileKind::directory;
  } else if ((by.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info.kind = FileKind::symlink;
  } else {
    info.kind = FileKind::regular;
  }
  info.size = (static_cast<std::uint64_t>(by.nFileSizeHigh) << 32) | by.nFileSizeLow;
  info.device = by.dwVolumeSerialNumber;
  info.inode = (static_cast<std::uint64_t>(by.nFileIndexHigh) << 32) | by.nFileIndexLow;
  // 100-nanosecond units since 1601, as nanoseconds since 1970 (which fit
  // 64 bits, where nanoseconds since 1601 do not).
  const auto time = (static_cast<std::uint64_t>(by.ftLastWriteTime.dwHighDateTime) << 32) | by.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t from_1601_to_1970 = 116444736000000000;
  info.modified = (static_cast<std::int64_t>(time) - static_cast<std::int64_t>(from_1601_to_1970)) * 100;
  info.changed = info.modified;
}

// `path` made whole, with the system's own separators (the rename by handle
// takes no '/'). A path in the \\?\ or \\.\ namespace is whole already,
// and is kept as it is: there '/' is no separator, and the library's
// absolute() would mangle it (\\?\C:\x into C:\?\C:\x).
fs::path full_path(const fs::path& path, std::error_code& ec) {
  const std::wstring& text = path.native();
  if (in_namespace(text)) return path;
  return fs::absolute(path, ec).make_preferred();
}

bool is_standard(HANDLE file) {
  return file == GetStdHandle(STD_INPUT_HANDLE) || file == GetStdHandle(STD_OUTPUT_HANDLE) ||
         file == GetStdHandle(STD_ERROR_HANDLE);
}

int set_deleted(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) ? 0 : last_error();
}

// Clears the delete-on-close mark a file was created with (Windows 10 1809
// and later; FileDispositionInfoEx with FILE_DISPOSITION_FLAG_ON_CLOSE and
// no FILE_DISPOSITION_FLAG_DELETE).
int keep_on_close(HANDLE file) {
  struct {
    ULONG flags;
  } disposition{0x8};
  return SetFileInformationByHandle(file, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &disposition, sizeof disposition)
             ? 0
             : last_error();
}

// Gives the open `file` the further name `full` (a whole path), replacing
// what has that name when `replace`, in one step: NtSetInformationFile
// with FileLinkInformation, the path in the system's own form (\??\...).
// EOPNOTSUPP where the file system has no hard links.
int link_by_handle(HANDLE file, const std::wstring& full, bool replace) {
  struct UnicodeText {
    USHORT length;
    USHORT capacity;
    PWSTR text;
  };
  struct IoStatus {
    ULONG_PTR status;
    ULONG_PTR information;
  };
  using SetInformation = LONG(WINAPI*)(HANDLE, IoStatus*, PVOID, ULONG, int);
  using ToSystemPath = BOOLEAN(WINAPI*)(PCWSTR, UnicodeText*, PWSTR*, PVOID);
  using ToError = ULONG(WINAPI*)(LONG);
  using FreeText = void(WINAPI*)(UnicodeText*);
  static const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  static const auto set_information = reinterpret_cast<SetInformation>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
  static const auto to_system_path = reinterpret_cast<ToSystemPath>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U")));
  static const auto to_error = reinterpret_cast<ToError>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  static const auto free_text = reinterpret_cast<FreeText>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlFreeUnicodeString")));
  if (set_information == nullptr || to_system_path == nullptr || to_error == nullptr || free_text == nullptr) return EOPNOTSUPP;
  UnicodeText system_path{};
  if (!to_system_path(full.c_str(), &system_path, nullptr, nullptr)) return ENOENT;
  struct Link {
    BOOLEAN replace;
    HANDLE root;
    ULONG length;
    WCHAR name[1];
  };
  std::vector<unsigned char> space(sizeof(Link) + system_path.length, 0);
  auto* link = reinterpret_cast<Link*>(space.data());
  link->replace = replace ? TRUE : FALSE;
  link->root = nullptr;
  link->length = system_path.length;
  std::memcpy(link->name, system_path.text, system_path.length);
  free_text(&system_path);
  IoStatus io{};
  const LONG status = set_information(file, &io, link, static_cast<ULONG>(space.size()), 11 /* FileLinkInformation */);
  if (status >= 0) return 0;
  const ULONG code = to_error(status);
  if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION || code == ERROR_INVALID_PARAMETER) return EOPNOTSUPP;
  return error_of(code);
}

class WindowsSystem final : public System {
 public:
  // A folder is held open without sharing the right to delete it, so it
  // cannot be renamed or removed while natjoin works in it; calls in it use
  // its path as it was opened.
  int open_folder(Handle in_folder, const fs::path& name, Handle& folder) override {
    const fs::path path = in(in_folder, name);
    std::error_code ec;
    const fs::path full = full_path(path.empty() ? fs::path(L".") : path, ec);
    if (ec) return ENOENT;
    HANDLE opened = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    folder = handle_of(opened);
    const std::lock_guard<std::mutex> lock(folders_mutex_);
    folders_[folder] = full;
    return 0;
  }

  int make_folder(Handle folder, const fs::path& path) override {
    const interruption::DiskCall call;
    if (has_bad_character(path)) return error_bad_name;
    return CreateDirectoryW(in(folder, path).c_str(), nullptr) ? 0 : last_error();
  }

  int remove_folder(Handle folder, const fs::path& path) override {
    const interruption::DiskCall call;
    return RemoveDirectoryW(in(folder, path).c_str()) ? 0 : last_error();
  }

  int list_folder(Handle folder, std::vector<fs::path>& names) override {
    names.clear();
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((in(folder, fs::path()) / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : last_error();
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") names.emplace_back(name);
    } while (FindNextFileW(search, &found));
    const DWORD why = GetLastError();
    FindClose(search);
    return why == ERROR_NO_MORE_FILES ? 0 : error_of(why);
  }

  int stat(Handle folder, const fs::path& name, bool follow, FileInfo& info) override {
    const fs::path path = in(folder, name);
    if (is_device_name(path)) {
      info = FileInfo{};
      info.kind = FileKind::device;
      return 0;
    }
    if (has_bad_character(path)) return error_bad_name;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    fill(file, info);
    CloseHandle(file);
    return 0;
  }

  // A symbolic link (or another name surrogate, a junction) is seen by its
  // reparse point, and what it leads to is asked of the system by opening
  // it (the library's symlink_status() here is stat(), which never sees a
  // link). A link that leads nowhere is taken for a file of its own.
  int read_link(const fs::path& path, fs::path& target) override {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return EINVAL;
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return EINVAL;
    std::wstring final(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(file);
    if (n == 0 || n >= final.size()) return EINVAL;
    final.resize(n);
    if (final == fs::path(path).native()) return EINVAL;
    target = fs::path(final);
    return 0;
  }

  int may_write(Handle folder, const fs::path& name) override {
    const fs::path path = in(folder, name);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? error_read_only : 0;
  }

  int rename(Handle folder, const fs::path& from, const fs::path& to) override {
    const interruption::DiskCall call;
    return MoveFileExW(in(folder, from).c_str(), in(folder, to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : last_error();
  }

  int remove(Handle folder, const fs::path& path) override {
    const interruption::DiskCall call;
    return DeleteFileW(in(folder, path).c_str()) ? 0 : last_error();
  }

  fs::path temporary_directory() override {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
    return n > 0 && n <= MAX_PATH + 1 ? fs::path(std::wstring(buffer, n)) : fs::path(L".");
  }

  int open_read(const fs::path& path, Handle& file) override {
    if (has_bad_character(path)) return error_bad_name;
    HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EISDIR;
      }
      return error_of(code);
    }
    file = handle_of(opened);
    return 0;
  }

  Handle standard(int which) override {
    return handle_of(GetStdHandle(which == 0 ? STD_INPUT_HANDLE : which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
  }

  Handle held(const fs::path&) override { return no_handle; }

  int info(Handle file, FileInfo& info) override {
    fill(h(file), info);
    return 0;
  }

  int read(Handle file, char* data, std::size_t n, std::size_t& got) override {
    interruption::checkpoint();
    DWORD done = 0;
    const DWORD ask = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!ReadFile(h(file), data, ask, &done, nullptr)) {
      const DWORD code = GetLastError();
      if (code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF) return error_of(code);
      done = 0;  // the writer has gone: the end
    }
    got = done;
    return 0;
  }

  int copy_rest(Handle, Handle, std::uint64_t& copied) override {
    copied = 0;
    return EOPNOTSUPP;
  }

  int map(Handle file, std::size_t size, const char*& data) override {
    HANDLE mapping = CreateFileMappingW(h(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return last_error();
    void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
    const int error = view == nullptr ? last_error() : 0;
    CloseHandle(mapping);  // the view keeps the mapping
    if (error != 0) return error;
    data = static_cast<const char*>(view);
    return 0;
  }

  void unmap(const char* data, std::size_t) override { UnmapViewOfFile(data); }

  // Large pages on Windows need a privilege few accounts have.
  void prefer_large_pages(void*, std::size_t) override {}


  int create_anonymous(Handle folder, Handle& file) override {
    const interruption::DiskCall call;
    const fs::path dir = in(folder, fs::path());
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::wstring name = L".natjoin-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
      const fs::path path = (dir.empty() ? fs::path(L".") : dir) / name;
      // Deleted when the handle closes, however the process ends, from the
      // moment it exists.
      HANDLE created = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      if (created == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
        return error_of(code);
      }
      file = handle_of(created);
      return 0;
    }
    return EEXIST;
  }

  int name_anonymous(Handle file, Handle folder, const fs::path& name, bool replace) override {
    const interruption::DiskCall call;
    const fs::path path = in(folder, name);
    // A full path with the system's own separators: the rename takes no '/'.
    std::error_code ec;
    const std::wstring full = full_path(path, ec).native();
    if (ec) return ENOENT;
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t);
    std::vector<unsigned char> space(bytes, 0);
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(space.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, full.c_str(), full.size() * sizeof(wchar_t));
    // The target gets the file as a further name, in one step; the
    // temporary name goes as the handle closes. Nothing is left at any
    // moment: before the call the file has only its delete-on-close name,
    // after it the target holds it.
    int error = pretend_no_links.load() ? EOPNOTSUPP : link_by_handle(h(file), full, replace);
    if (error == EOPNOTSUPP) error = rename_unlinkable(h(file), rename, bytes, full);
    if (error == 0) return 0;
    // Access denied on a file that is not read-only, in a folder natjoin
    // could write (it made the temporary there): another program holds it.
    const DWORD attributes = GetFileAttributesW(full.c_str());
    if (error == EACCES && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0) {
      error = error_in_use;
    }
    // A name the file system refuses that holds a surrogate without its
    // pair (NTFS takes one; others may not): say that, not "not found".
    if (error != error_in_use && error != EACCES) {
      const wchar_t lone = lone_surrogate(full);
      if (lone != 0) {
        bad_character = lone;
        error = error_bad_name;
      }
    }
    return error;
  }

  // Where the file system has no hard links (FAT, some shares): the
  // delete-on-close mark cleared and the file renamed, two calls in a row
  // with nothing between them (a kill landing exactly between them leaves
  // the complete output under its temporary name). Where the mark cannot be
  // cleared (before Windows 10 1809) the bytes are copied into a file marked
  // for deletion just after it is made, which is then un-marked and renamed.
  int rename_unlinkable(HANDLE file, FILE_RENAME_INFO* rename, std::size_t bytes, const std::wstring& full) {
    HANDLE named = file;
    if (keep_on_close(file) != 0) {
      if (const int error = copy_to_new(file, full, named)) return error;
    }
    const auto put = [&] { return SetFileInformationByHandle(named, FileRenameInfo, rename, static_cast<DWORD>(bytes)); };
    if (put()) {
      if (named != file) CloseHandle(named);
      return 0;
    }
    const int error = last_error();
    set_deleted(named, true);
    if (named != file) CloseHandle(named);
    return error;
  }

  // A copy of `file`'s bytes in a new file beside `full`, marked for
  // deletion, then un-marked, synced and open as `copy`.
  int copy_to_new(HANDLE file, const std::wstring& full, HANDLE& copy) {
    const fs::path dir = fs::path(full).parent_path();
    const std::wstring name = L".natjoin-" + std::to_wstring(GetCurrentProcessId()) + L"-copy";
    copy = CreateFileW((dir / name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (copy == INVALID_HANDLE_VALUE) return last_error();
    int error = set_deleted(copy, true);
    std::vector<char> space(1 << 20);
    for (std::uint64_t offset = 0; error == 0;) {
      std::size_t got = 0;
      error = read_at(handle_of(file), offset, space.data(), space.size(), got);
      if (error != 0 || got == 0) break;
      std::size_t wrote = 0;
      for (std::size_t done = 0; error == 0 && done < got; done += wrote) {
        error = write(handle_of(copy), space.data() + done, got - done, wrote);
      }
      offset += got;
    }
    if (error == 0 && !FlushFileBuffers(copy)) error = last_error();
    if (error == 0) error = set_deleted(copy, false);
    if (error != 0) CloseHandle(copy);
    return error;
  }

  bool replaces_by_handle() override { return true; }

  int create_new(Handle folder, const fs::path& path, Handle& file) override {
    const interruption::DiskCall call;
    HANDLE created = CreateFileW(in(folder, path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (created == INVALID_HANDLE_VALUE) return last_error();
    file = handle_of(created);
    return 0;
  }

  int open_write(Handle folder, const fs::path& path, Handle& file) override {
    const interruption::DiskCall call;
    HANDLE opened = CreateFileW(in(folder, path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return last_error();
    file = handle_of(opened);
    return 0;
  }

  bool writable(Handle) override { return true; }

  int write(Handle file, const char* data, std::size_t n, std::size_t& wrote) override {
    const DWORD type = GetFileType(h(file));
    const interruption::DiskCall call(type == FILE_TYPE_DISK);
    DWORD mode = 0;
    if (type == FILE_TYPE_CHAR && GetConsoleMode(h(file), &mode)) return write_console(file, data, n, wrote);
    DWORD done = 0;
    const DWORD ask = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!WriteFile(h(file), data, ask, &done, nullptr)) {
      const DWORD code = GetLastError();
      // The reader has gone: a broken pipe, a pipe being closed, a named
      // pipe whose other end is no longer connected.
      return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED
                 ? error_reader_gone
                 : error_of(code);
    }
    if (done == 0 && n > 0) return ENOSPC;
    wrote = done;
    return 0;
  }

  // Text for the console goes as UTF-16, so it shows as written whatever
  // the console's code page; a character cut between two writes waits for
  // its other bytes.
  int write_console(Handle file, const char* data, std::size_t n, std::size_t& wrote) {
    std::string text = console_carry_;
    const std::size_t taken = std::min<std::size_t>(n, std::size_t{1} << 20);  // a megabyte at most a call
    text.append(data, taken);
    wrote = taken;
    std::size_t whole = text.size();
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const auto c = static_cast<unsigned char>(text[text.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (length > back) whole = text.size() - back;
      break;
    }
    console_carry_ = text.substr(whole);
    text.resize(whole);
    const std::wstring wide = widen(text);
    DWORD written = 0;
    if (!wide.empty() && !WriteConsoleW(h(file), wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      return last_error();
    }
    return 0;
  }

  int read_at(Handle file, std::uint64_t offset, char* data, std::size_t n, std::size_t& got) override {
    interruption::checkpoint();
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const DWORD ask = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!ReadFile(h(file), data, ask, &done, &at)) {
      if (GetLastError() != ERROR_HANDLE_EOF) return last_error();
      done = 0;
    }
    got = done;
    return 0;
  }

  int write_at(Handle file, std::uint64_t offset, const char* data, std::size_t n, std::size_t& wrote) override {
    const interruption::DiskCall call;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    const DWORD ask = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!WriteFile(h(file), data, ask, &done, &at)) return last_error();
    if (done == 0 && n > 0) return ENOSPC;
    wrote = done;
    return 0;
  }

  int write_uncached(Handle, std::uint64_t, const char*, std::size_t, std::size_t&) override { return EOPNOTSUPP; }

  int sync(Handle file) override {
    const interruption::DiskCall call;
    if (GetFileType(h(file)) != FILE_TYPE_DISK) return 0;
    {
      // A folder's entries are written through by the calls that change them.
      const std::lock_guard<std::mutex> lock(folders_mutex_);
      if (folders_.count(file) != 0) return 0;
    }
    return FlushFileBuffers(h(file)) ? 0 : last_error();
  }

  void start_writeback(Handle, std::uint64_t, std::uint64_t) override {}
  void drop_cached(Handle, std::uint64_t, std::uint64_t) override {}

  int free_space(const fs::path& dir, std::uint64_t& bytes) override {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(dir.c_str(), &available, nullptr, nullptr)) return last_error();
    bytes = available.QuadPart;
    return 0;
  }

  int reserve(Handle file, std::uint64_t size) override {
    const interruption::DiskCall call;
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (SetFileInformationByHandle(h(file), FileAllocationInfo, &allocation, sizeof allocation)) return 0;
    const int error = last_error();
    return error == EOPNOTSUPP ? 0 : error;
  }

  int truncate(Handle file, std::uint64_t size) override {
    const interruption::DiskCall call;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return SetFileInformationByHandle(h(file), FileEndOfFileInfo, &end, sizeof end) ? 0 : last_error();
  }

  int adopt(Handle file, const FileInfo& like) override {
    const interruption::DiskCall call;
    // The hidden and system attributes stay with the file's name.
    const DWORD kept = like.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept == 0) return 0;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = kept | FILE_ATTRIBUTE_ARCHIVE;
    return SetFileInformationByHandle(h(file), FileBasicInfo, &basic, sizeof basic) ? 0 : last_error();
  }

  int adopt_new(Handle) override { return 0; }

  int close(Handle file) override {
    const interruption::DiskCall call;
    if (is_standard(h(file))) return 0;
    {
      const std::lock_guard<std::mutex> lock(folders_mutex_);
      folders_.erase(file);
    }
    return CloseHandle(h(file)) ? 0 : last_error();
  }

  const char* line_end() override { return "\r\n"; }

 private:
  // `name` in the open folder `folder`, or `name` itself for no_handle.
  fs::path in(Handle folder, const fs::path& name) {
    if (folder == no_handle) return name;
    const std::lock_guard<std::mutex> lock(folders_mutex_);
    const auto found = folders_.find(folder);
    if (found == folders_.end()) return name;
    return name.empty() ? found->second : found->second / name;
  }

  std::mutex folders_mutex_;
  std::map<Handle, fs::path> folders_;  // the open folders' paths
  std::string console_carry_;

 public:

  int process_id() override { return static_cast<int>(GetCurrentProcessId()); }

  bool is_terminal(int which) override {
    DWORD mode = 0;
    return GetConsoleMode(h(standard(which)), &mode) != 0;
  }

  int write_text(int which, const std::string& utf8) override {
    interruption::checkpoint();
    HANDLE out = h(standard(which));
    if (out == INVALID_HANDLE_VALUE || out == nullptr) return EBADF;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
      const std::wstring wide = widen(utf8);
      DWORD written = 0;
      return WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) ? 0 : last_error();
    }
    // Redirected: UTF-8 bytes, with the line ends of a text file.
    std::string text;
    text.reserve(utf8.size() + utf8.size() / 16);
    for (const char c : utf8) {
      if (c == '\n') text += '\r';
      text += c;
    }
    const char* data = text.data();
    std::size_t n = text.size();
    while (n > 0) {
      std::size_t wrote = 0;
      if (const int error = write(handle_of(out), data, n, wrote)) return error;
      data += wrote;
      n -= wrote;
    }
    return 0;
  }

  std::string reason(int error) override {
    switch (error) {
      case error_in_use: return "the file is in use by another program; close it there and run natjoin again";
      case error_read_only: return "the file is read-only";
      case error_bad_name: {
        if (bad_character == 0) {
          return "Windows does not accept the name (each part of a path may have at most 255 characters)";
        }
        if (bad_character < 32) {
          static const char hex[] = "0123456789abcdef";
          return std::string("the name holds a control character (\\x") + hex[bad_character >> 4] +
                 hex[bad_character & 15] + "), which Windows does not allow";
        }
        if (bad_character >= 0xD800 && bad_character <= 0xDFFF) {
          static const char hex[] = "0123456789ABCDEF";
          std::string code = "U+";
          for (int shift = 12; shift >= 0; shift -= 4) code += hex[(bad_character >> shift) & 15];
          return "the name holds a UTF-16 surrogate without its pair (" + code +
                 "), which this file system does not accept";
        }
        if (bad_character == L':') {
          return "the name holds ':', which on Windows names a stream of a file (as in out.txt:notes); natjoin "
                 "writes files, not streams";
        }
        return "the name holds a character Windows does not allow: '" + utf8_of(fs::path(std::wstring(1, bad_character))) + "'";
      }
      case error_reader_gone: return "the program reading the output has closed it";
      case error_is_socket: return "it is a socket, not a file";
      case ENOSPC: return "the disk is full";
      case EACCES: return "access is denied: this user may not write here";
      default: return std::generic_category().message(error);
    }
  }
};

}  // namespace

void pretend_no_hard_links(bool pretend) { pretend_no_links.store(pretend); }

System& native_system() {
  static WindowsSystem instance;
  return instance;
}

}  // namespace platform
