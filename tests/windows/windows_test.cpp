// The Windows side's own tests, run under Wine (tests/windows.sh): the
// conversions between UTF-8 and UTF-16 names, the forms a path takes, and
// what the system's calls say of a folder, a missing file and a bad name.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/interrupt.h"
#include "platform/system.h"
#include "platform/windows/path_forms.h"
#include "platform/windows/text.h"
#include "platform/windows_api.h"

namespace fs = std::filesystem;

namespace {

struct Conversion {
  std::string utf8;
  std::wstring utf16;
};

// Every length of UTF-8 at both of its ends, and surrogates without their
// pair (held as WTF-8 holds them): the same text both ways.
const Conversion both_ways[] = {
    {"a", L"a"},
    {"\x7F", L"\x7F"},
    {"\xC2\x80", L"\x0080"},
    {"\xDF\xBF", L"\x07FF"},
    {"\xE0\xA0\x80", L"\x0800"},
    {"\xEF\xBF\xBF", L"\xFFFF"},
    {"\xF0\x90\x80\x80", L"\xD800\xDC00"},
    {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
    {"a\xC3\xA9z", L"a\x00E9z"},
    {"\xED\xA0\x80", L"\xD800"},
    {"\xED\xA0\x80" "a", L"\xD800" L"a"},        // a high surrogate without its low one
    {"\xED\xB0\x80", L"\xDC00"},                 // a low one alone
    {"a\xED\xAF\xBF", L"a\xDBFF"},               // a high one at the end
    {"\xED\xA0\x80\xED\xA0\x80", L"\xD800\xD800"},
    {"\xED\xB0\x80\xED\xB0\x80", L"\xDC00\xDC00"},  // two low ones: no pair
    {"\xEE\x80\x80\xED\xB0\x80", L"\xE000\xDC00"},  // nor a character and a low one
};

TEST(Text, WidenTakesEachWholeCharacterAndReplacesEveryOtherByte) {
  for (const Conversion& c : both_ways) {
    EXPECT_EQ(platform::widen(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
  }
  // What is not UTF-8: each byte that begins no whole character is one
  // U+FFFD.
  const Conversion replaced[] = {
      {"\xC0\x80", L"\xFFFD\xFFFD"},               // an overlong NUL
      {"\xC1\xBF", L"\xFFFD\xFFFD"},
      {"\xE0\x9F\xBF", L"\xFFFD\xFFFD\xFFFD"},     // U+07FF in three bytes
      {"\xF0\x8F\xBF\xBF", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // U+FFFF in four
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // past U+10FFFF
      {"\xF5\x80\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"\xE2\x82", L"\xFFFD\xFFFD"},               // cut short at the end
      {"\xE2\x82x", L"\xFFFD\xFFFDx"},             // and before another character
      {"\x80x", L"\xFFFDx"},
      {"\x80\xBF\xBF\xBF", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // no lead byte, though three bytes follow as if after one
  };
  for (const Conversion& c : replaced) {
    EXPECT_EQ(platform::widen(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
  }
}

TEST(Text, NarrowGivesUtf8AndKeepsALoneSurrogate) {
  for (const Conversion& c : both_ways) {
    EXPECT_EQ(platform::narrow(c.utf16.c_str(), -1), c.utf8) << testing::PrintToString(c.utf8);
  }
  // A count stops short of the text's end, and of its NUL; a pair cut by
  // it is a lone surrogate.
  EXPECT_EQ(platform::narrow(L"abc", 2), "ab");
  EXPECT_EQ(platform::narrow(L"abc", 0), "");
  EXPECT_EQ(platform::narrow(L"\xD83D\xDE00", 1), "\xED\xA0\xBD");
  const wchar_t with_nul[] = {L'a', 0, L'b'};
  EXPECT_EQ(platform::narrow(with_nul, 3), std::string("a\0b", 3));
}

TEST(PathForms, DevicesAreToldFromFiles) {
  const struct {
    const wchar_t* path;
    bool device;
  } cases[] = {
      {L"NUL", true},         {L"nul", true},          {L"NUL.txt", true},      {L"C:\\dir\\nul.tar.gz", true},
      {L"CON", true},         {L"PRN", true},          {L"AUX", true},          {L"aux.c", true},
      {L"CONIN$", true},      {L"CONOUT$", true},      {L"COM1", true},         {L"com9.log", true},
      {L"LPT1", true},        {L"lpt9", true},         {L"NUL ", true},         {L"COM1:", true},
      {L"dir/PRN", true},     {L"\\\\.\\COM10", true}, {L"\\\\.\\pipe\\x", true}, {L"\\\\.\\PhysicalDrive0", true},
      {L"COM0", false},       {L"COM10", false},       {L"LPT0", false},        {L"COMA", false},
      {L"NULL", false},       {L"CONSOLE", false},     {L"AUX1", false},        {L"xNUL", false},
      {L"NUL\\file", false},  {L"out.txt", false},     {L"PRNT.txt", false},    {L"", false},
      {L"\\\\.\\C:\\dir\\out.txt", false},             {L"\\\\.\\c:/dir/out.txt", false},
      {L"\\\\.\\UNC\\server\\share\\x", false},        {L"\\\\?\\C:\\dir\\out.txt", false},
      {L"\\\\?\\UNC\\server\\share\\x", false},        {L"\\\\server\\share\\out.txt", false},
      {L"\\\\.\\C:\\", false},  // a drive's root: its shortest path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::is_device_name(fs::path(c.path)), c.device) << platform::narrow(c.path, -1);
  }
}

TEST(PathForms, TheFirstCharacterNoNameMayHoldIsFound) {
  const struct {
    const wchar_t* path;
    wchar_t bad;
  } cases[] = {
      {L"out.txt", 0},          {L"C:\\dir\\out.txt", 0},     {L"C:out.txt", 0},
      {L"\\\\?\\C:\\out.txt", 0}, {L"\\\\.\\COM1", 0},        {L"a b\\c-d_e.f", 0},
      {L"a<b", L'<'},           {L"a>b", L'>'},               {L"a\"b", L'"'},
      {L"a|b", L'|'},           {L"a?b", L'?'},               {L"a*b", L'*'},
      {L"dir\\a:b", L':'},      {L"C:\\a:b", L':'},           {L"\\\\?\\C:\\a:b", L':'},
      {L"a\x1F" L"b", 0x1F},    {L"a\x01" L"b", 0x01},        {L"a\tb", L'\t'},
      {L"a<b>c", L'<'},         {L"\\\\?\\a?b", L'?'},        {L"a b ", 0},
      {L"C:*x", L'*'},  // the first character past the drive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::bad_character_in(fs::path(c.path)), c.bad) << platform::narrow(c.path, -1);
  }
}

TEST(PathForms, ALoneSurrogateIsFoundAndAPairIsNot) {
  const struct {
    std::wstring text;
    wchar_t lone;
  } cases[] = {
      {L"plain", 0},
      {L"a\xD83D\xDE00z", 0},
      {L"\xD83D\xDE00\xD834\xDD1E", 0},
      {L"a\xD800", 0xD800},
      {L"\xD800z", 0xD800},
      {L"a\xDC00z", 0xDC00},
      {L"\xDBFF\xDBFF\xDC00", 0xDBFF},
      {L"\xD83D\xDE00\xDFFF", 0xDFFF},
      {L"\xD800\xDC00", 0},  // the first pair of all
      {L"\xDBFF\xDFFF", 0},  // the last
      {L"\xD800\xE000", 0xD800},  // a character past the low surrogates is no pair's second
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::lone_surrogate(c.text), c.lone) << platform::narrow(c.text.c_str(), -1);
  }
}

class WindowsSystem : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("natjoin-windows-test-" + std::to_string(sys_.process_id()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "a folder");
  }
  void TearDown() override { fs::remove_all(dir_); }

  platform::System& sys_ = platform::native_system();
  fs::path dir_;
};

TEST_F(WindowsSystem, OpeningForReadSaysWhatIsThere) {
  platform::Handle file = platform::no_handle;
  EXPECT_EQ(sys_.open_read(dir_ / "a folder", file), EISDIR);
  EXPECT_EQ(sys_.open_read(dir_ / "missing.txt", file), ENOENT);
  EXPECT_EQ(sys_.open_read(dir_ / "missing" / "x.txt", file), ENOENT);
  EXPECT_EQ(sys_.open_read(dir_ / "a<b.txt", file), platform::error_bad_name);
  EXPECT_NE(sys_.reason(platform::error_bad_name).find("'<'"), std::string::npos) << sys_.reason(platform::error_bad_name);
  EXPECT_EQ(file, platform::no_handle);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Folders: made, listed, looked at and removed through a folder held open,
// with the error each refusal is said with.
TEST_F(WindowsSystem, FoldersAreMadeListedAndRemoved) {
  platform::Handle folder = platform::no_handle;
  ASSERT_EQ(sys_.open_folder(platform::no_handle, dir_, folder), 0);
  EXPECT_EQ(sys_.make_folder(folder, "inner"), 0);
  EXPECT_EQ(sys_.make_folder(folder, "inner"), EEXIST);
  EXPECT_EQ(sys_.make_folder(folder, "a|b"), platform::error_bad_name);
  EXPECT_NE(sys_.reason(platform::error_bad_name).find("'|'"), std::string::npos) << "the character named";
  EXPECT_EQ(sys_.make_folder(folder, fs::path("missing") / "x"), ENOENT);
  { std::ofstream(dir_ / "inner" / "file.txt") << "12345"; }
  std::vector<fs::path> names;
  EXPECT_EQ(sys_.list_folder(folder, names), 0);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{"a folder", "inner"}));
  platform::FileInfo info;
  EXPECT_EQ(sys_.stat(folder, "inner", true, info), 0);
  EXPECT_EQ(info.kind, platform::FileKind::directory);
  EXPECT_EQ(sys_.stat(folder, fs::path("inner") / "file.txt", true, info), 0);
  EXPECT_EQ(info.kind, platform::FileKind::regular);
  EXPECT_EQ(info.size, 5u);
  platform::FileInfo again;
  EXPECT_EQ(sys_.stat(platform::no_handle, dir_ / "inner" / "file.txt", false, again), 0);
  EXPECT_TRUE(again.same_state(info));
  EXPECT_EQ(sys_.stat(folder, "missing", true, info), ENOENT);
  EXPECT_EQ(sys_.remove_folder(folder, "inner"), ENOTEMPTY);
  EXPECT_EQ(sys_.rename(folder, fs::path("inner") / "file.txt", fs::path("inner") / "moved.txt"), 0);
  EXPECT_EQ(read_file(dir_ / "inner" / "moved.txt"), "12345");
  EXPECT_EQ(sys_.remove(folder, fs::path("inner") / "moved.txt"), 0);
  EXPECT_EQ(sys_.remove(folder, fs::path("inner") / "moved.txt"), ENOENT);
  EXPECT_EQ(sys_.remove_folder(folder, "inner"), 0);
  EXPECT_EQ(sys_.remove_folder(folder, "inner"), ENOENT);
  names.clear();
  EXPECT_EQ(sys_.list_folder(folder, names), 0);
  EXPECT_EQ(names, (std::vector<fs::path>{"a folder"}));
  EXPECT_EQ(sys_.close(folder), 0);
  EXPECT_EQ(sys_.open_folder(platform::no_handle, dir_ / "missing", folder), ENOENT);
  // A folder gone since it was opened lists no names (Wine finds no file
  // in it; Windows would find no path, ENOENT), whatever the list held.
  ASSERT_EQ(sys_.open_folder(platform::no_handle, dir_ / "a folder", folder), 0);
  fs::remove(dir_ / "a folder");
  EXPECT_EQ(sys_.list_folder(folder, names), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(sys_.close(folder), 0);
}

// A file made new, written, read at offsets, cut and closed; what may be
// written over, and what another program holding a file makes of it.
TEST_F(WindowsSystem, FilesAreWrittenReadAndRefusedWithTheirReasons) {
  platform::Handle folder = platform::no_handle;
  ASSERT_EQ(sys_.open_folder(platform::no_handle, dir_, folder), 0);
  platform::Handle file = platform::no_handle;
  ASSERT_EQ(sys_.create_new(folder, "new.txt", file), 0);
  platform::Handle other = platform::no_handle;
  EXPECT_EQ(sys_.create_new(folder, "new.txt", other), EEXIST);
  std::size_t n = 0;
  EXPECT_EQ(sys_.write(file, "hello world", 11, n), 0);
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(sys_.write_at(file, 6, "WORLD", 5, n), 0);
  EXPECT_EQ(sys_.write_at(file, 20, "!", 1, n), 0);  // past the end: a gap of zeros
  char buffer[32] = {};
  EXPECT_EQ(sys_.read_at(file, 0, buffer, sizeof buffer, n), 0);
  EXPECT_EQ(std::string(buffer, n), std::string("hello WORLD\0\0\0\0\0\0\0\0\0!", 21));
  EXPECT_EQ(sys_.read_at(file, 6, buffer, 5, n), 0);
  EXPECT_EQ(std::string(buffer, n), "WORLD");
  EXPECT_EQ(sys_.read_at(file, 21, buffer, 4, n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sys_.read_at(file, std::uint64_t{1} << 33, buffer, 4, n), 0);  // far past it
  EXPECT_EQ(n, 0u);
  const int reserved = sys_.reserve(file, 1 << 20);
  EXPECT_EQ(reserved, 0) << sys_.reason(reserved) << " " << GetLastError();
  EXPECT_EQ(sys_.truncate(file, 5), 0);
  EXPECT_EQ(sys_.sync(file), 0);
  platform::FileInfo info;
  EXPECT_EQ(sys_.info(file, info), 0);
  EXPECT_EQ(info.kind, platform::FileKind::regular);
  EXPECT_EQ(info.size, 5u);
  // The time of the last write, in nanoseconds since 1970: 2026-12-17
  // 00:00 UTC, which Windows keeps in 100 ns since 1601, both halves used.
  FILETIME written{};
  written.dwHighDateTime = 0x1dd8db9;
  written.dwLowDateTime = 0x8f158000;
  ASSERT_TRUE(SetFileTime(reinterpret_cast<HANDLE>(file), nullptr, nullptr, &written));
  EXPECT_EQ(sys_.info(file, info), 0);
  EXPECT_EQ(info.modified, std::int64_t{1797465600} * 1000000000);
  // Sizes past 32 bits (a sparse file of 5 GB).
  EXPECT_EQ(sys_.truncate(file, std::uint64_t{5} << 30), 0);
  EXPECT_EQ(sys_.info(file, info), 0);
  EXPECT_EQ(info.size, std::uint64_t{5} << 30);
  // Written and read at an offset past 32 bits.
  const std::uint64_t past_32_bits = (std::uint64_t{5} << 30) - 3;
  EXPECT_EQ(sys_.write_at(file, past_32_bits, "xyz", 3, n), 0);
  EXPECT_EQ(n, 3u);
  char back[4] = {};
  std::size_t got = 0;
  EXPECT_EQ(sys_.read_at(file, past_32_bits, back, 3, got), 0);
  EXPECT_EQ(std::string(back, got), "xyz");
  EXPECT_EQ(sys_.truncate(file, 5), 0);
  EXPECT_EQ(sys_.close(file), 0);
  EXPECT_EQ(read_file(dir_ / "new.txt"), "hello");

  EXPECT_EQ(sys_.open_write(folder, "missing.txt", file), ENOENT);
  ASSERT_EQ(sys_.open_write(folder, "new.txt", file), 0);
  EXPECT_EQ(sys_.write(file, "J", 1, n), 0);
  EXPECT_EQ(sys_.close(file), 0);
  EXPECT_EQ(read_file(dir_ / "new.txt"), "Jello");

  EXPECT_EQ(sys_.may_write(folder, "new.txt"), 0);
  EXPECT_EQ(sys_.may_write(folder, "missing.txt"), ENOENT);
  ASSERT_TRUE(SetFileAttributesW((dir_ / "new.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(sys_.may_write(folder, "new.txt"), platform::error_read_only);
  ASSERT_TRUE(SetFileAttributesW((dir_ / "new.txt").c_str(), FILE_ATTRIBUTE_NORMAL));

  // Held open by another program that shares nothing.
  HANDLE held = CreateFileW((dir_ / "new.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(sys_.open_read(dir_ / "new.txt", file), platform::error_in_use);
  EXPECT_NE(sys_.reason(platform::error_in_use).find("in use by another program"), std::string::npos);
  CloseHandle(held);
  ASSERT_EQ(sys_.open_read(dir_ / "new.txt", file), 0);
  EXPECT_EQ(sys_.write(file, "x", 1, n), EACCES) << "a write the handle may not make is no reader gone";
  const char* data = nullptr;
  ASSERT_EQ(sys_.map(file, 5, data), 0);
  EXPECT_EQ(std::string(data, 5), "Jello");
  sys_.unmap(data, 5);
  EXPECT_EQ(sys_.read(file, buffer, sizeof buffer, n), 0);
  EXPECT_EQ(std::string(buffer, n), "Jello");
  EXPECT_EQ(sys_.read(file, buffer, sizeof buffer, n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(sys_.close(file), 0);
  EXPECT_EQ(sys_.close(folder), 0);
}

// A temporary file is nameless until it is named: it takes a new name, or
// replaces a file only when asked to, and leaves nothing if never named.
// So by each way of naming it: a hard link made by its handle, and where
// the file system has none, the file renamed (under Wine, which cannot
// clear a delete-on-close mark, a copy of it made and renamed).
TEST_F(WindowsSystem, AnAnonymousFileTakesItsNameOnlyWhenNamed) {
  for (const bool no_links : {false, true}) {
    SCOPED_TRACE(no_links ? "without hard links" : "a hard link");
    platform::pretend_no_hard_links(no_links);
    fs::remove(dir_ / "new.txt");
    platform::Handle folder = platform::no_handle;
    ASSERT_EQ(sys_.open_folder(platform::no_handle, dir_, folder), 0);
    { std::ofstream(dir_ / "old.txt") << "old"; }
    const auto write_one = [&](const std::string& text) {
      platform::Handle file = platform::no_handle;
      EXPECT_EQ(sys_.create_anonymous(folder, file), 0);
      std::size_t n = 0;
      EXPECT_EQ(sys_.write(file, text.data(), text.size(), n), 0);
      return file;
    };
    platform::Handle file = write_one("fresh");
    EXPECT_EQ(sys_.name_anonymous(file, folder, "new.txt", false), 0);
    EXPECT_EQ(sys_.close(file), 0);
    EXPECT_EQ(read_file(dir_ / "new.txt"), "fresh");

    const auto names_now = [&] {
      std::vector<fs::path> names;
      EXPECT_EQ(sys_.list_folder(folder, names), 0);
      std::sort(names.begin(), names.end());
      return names;
    };
    const std::vector<fs::path> named = {"a folder", "new.txt", "old.txt"};
    file = write_one("kept out");
    EXPECT_EQ(sys_.name_anonymous(file, folder, "old.txt", false), EEXIST);
    EXPECT_EQ(sys_.close(file), 0);
    EXPECT_EQ(read_file(dir_ / "old.txt"), "old");
    EXPECT_EQ(names_now(), named) << "a copy left";

    // More than the copy's megabyte at a time.
    const std::string large = std::string(std::size_t{3} << 20, 'r') + "replaced";
    file = write_one(large);
    EXPECT_EQ(sys_.name_anonymous(file, folder, "old.txt", true), 0);
    EXPECT_EQ(sys_.close(file), 0);
    EXPECT_TRUE(read_file(dir_ / "old.txt") == large) << "not the bytes written";

    if (no_links) {
      // A copy that cannot be made (a folder has its name): the naming
      // fails for that reason, and nothing has the name.
      const fs::path in_the_way = dir_ / (".natjoin-" + std::to_string(GetCurrentProcessId()) + "-copy");
      fs::create_directory(in_the_way);
      file = write_one("blocked");
      EXPECT_EQ(sys_.name_anonymous(file, folder, "blocked.txt", false), EACCES);
      EXPECT_EQ(sys_.close(file), 0);
      EXPECT_FALSE(fs::exists(dir_ / "blocked.txt"));
      fs::remove(in_the_way);
    }

    file = write_one("never named");
    EXPECT_EQ(sys_.close(file), 0);
    EXPECT_EQ(names_now(), named);
    EXPECT_EQ(sys_.close(folder), 0);
    // Nothing named stays open: each opens without sharing.
    for (const char* name : {"new.txt", "old.txt"}) {
      const HANDLE alone = CreateFileW((dir_ / name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(alone, INVALID_HANDLE_VALUE) << name << " is still open";
      if (alone != INVALID_HANDLE_VALUE) CloseHandle(alone);
    }
  }
  platform::pretend_no_hard_links(false);
}

// A pipe: its end read as the end once the writer has gone, and a write
// after the reader has gone said as such.
TEST_F(WindowsSystem, APipesEndsAreToldApart) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  std::size_t n = 0;
  EXPECT_EQ(sys_.write(reinterpret_cast<platform::Handle>(write_end), "ab", 2, n), 0);
  // Synced with nothing to wait for: no file on a disk.
  EXPECT_EQ(sys_.sync(reinterpret_cast<platform::Handle>(write_end)), 0);
  CloseHandle(write_end);
  char buffer[8];
  EXPECT_EQ(sys_.read(reinterpret_cast<platform::Handle>(read_end), buffer, sizeof buffer, n), 0);
  EXPECT_EQ(std::string(buffer, n), "ab");
  EXPECT_EQ(sys_.read(reinterpret_cast<platform::Handle>(read_end), buffer, sizeof buffer, n), 0);
  EXPECT_EQ(n, 0u);
  CloseHandle(read_end);
  platform::FileInfo info;

  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  EXPECT_EQ(sys_.info(reinterpret_cast<platform::Handle>(write_end), info), 0);
  EXPECT_EQ(info.kind, platform::FileKind::fifo);
  CloseHandle(read_end);
  EXPECT_EQ(sys_.write(reinterpret_cast<platform::Handle>(write_end), "ab", 2, n), platform::error_reader_gone);
  CloseHandle(write_end);
}

// A read of a file open only for writing fails, at an offset too: it is
// not taken for the file's end.
TEST_F(WindowsSystem, AReadThatFailsIsNotTheEnd) {
  const fs::path path = dir_ / "written.txt";
  std::ofstream(path) << "abc";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[8];
  std::size_t n = 0;
  EXPECT_NE(sys_.read(reinterpret_cast<platform::Handle>(file), buffer, sizeof buffer, n), 0);
  EXPECT_NE(sys_.read_at(reinterpret_cast<platform::Handle>(file), 0, buffer, sizeof buffer, n), 0);
  CloseHandle(file);
}

// Syncing a device (NUL) has nothing to wait for and succeeds, as a pipe's
// does above.
TEST_F(WindowsSystem, OnlyFilesOnADiskAreSynced) {
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  EXPECT_EQ(sys_.sync(reinterpret_cast<platform::Handle>(nul)), 0);
  CloseHandle(nul);
}

TEST_F(WindowsSystem, TheMachinesFacts) {
  EXPECT_STREQ(sys_.line_end(), "\r\n");
  EXPECT_EQ(sys_.process_id(), static_cast<int>(GetCurrentProcessId()));
  EXPECT_TRUE(fs::is_directory(sys_.temporary_directory()));
  std::uint64_t bytes = 0;
  EXPECT_EQ(sys_.free_space(dir_, bytes), 0);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(sys_.free_space(dir_ / "missing", bytes), ENOENT);
}

// What a name Windows refuses is said to hold.
TEST_F(WindowsSystem, ABadNameIsSaidToHoldItsCharacter) {
  platform::Handle file = platform::no_handle;
  const struct {
    std::wstring name;
    const char* said;
  } cases[] = {
      {L"a\x01.txt", "the name holds a control character (\\x01), which Windows does not allow"},
      {L"a\x1f.txt", "the name holds a control character (\\x1f), which Windows does not allow"},
      {L"a*.txt", "the name holds a character Windows does not allow: '*'"},
      {L"a\"b.txt", "the name holds a character Windows does not allow: '\"'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sys_.open_read(dir_ / c.name, file), platform::error_bad_name) << c.said;
    EXPECT_EQ(sys_.reason(platform::error_bad_name), c.said);
  }
  // (dir_ / "a:b.txt" would be a path on the drive a:.)
  EXPECT_EQ(sys_.open_read(fs::path(dir_.native() + L"\\a:b.txt"), file), platform::error_bad_name);
  EXPECT_NE(sys_.reason(platform::error_bad_name).find("':'"), std::string::npos) << sys_.reason(platform::error_bad_name);
  // A surrogate without its pair, the first and the last, where the file
  // system refuses the name (Wine's does; NTFS would take it).
  platform::Handle folder = platform::no_handle;
  ASSERT_EQ(sys_.open_folder(platform::no_handle, dir_, folder), 0);
  for (const wchar_t lone : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF)}) {
    platform::Handle anonymous = platform::no_handle;
    ASSERT_EQ(sys_.create_anonymous(folder, anonymous), 0);
    const int named = sys_.name_anonymous(anonymous, folder, std::wstring(L"a") + lone + L".txt", false);
    if (named != 0) {
      EXPECT_EQ(named, platform::error_bad_name);
      EXPECT_NE(sys_.reason(named).find(lone == 0xD800 ? "(U+D800)" : "(U+DFFF)"), std::string::npos) << sys_.reason(named);
    }
    EXPECT_EQ(sys_.close(anonymous), 0);
  }
  EXPECT_EQ(sys_.close(folder), 0);
}

// A page of the mapped input that cannot be read (a fault the system
// raises as the read happens): the message, status 1, on any thread; the
// input found shorter than it was mapped is said to have changed. A fault
// elsewhere is no concern of the handler's.
class MappedInputFault : public WindowsSystem {
 protected:
  void SetUp() override {
    WindowsSystem::SetUp();
    path_ = dir_ / "in.txt";
    std::ofstream(path_) << std::string(100, 'x');
  }
  // Raises the fault a read of `address` gives, with the input (mapped as
  // `size` bytes) armed under the name `shown` after `before`.
  [[noreturn]] void fault_at(std::size_t offset, std::size_t size, const std::string& before, const std::string& shown,
                             bool disarmed = false, DWORD code = EXCEPTION_IN_PAGE_ERROR) {
    platform::interruption::install();
    platform::Handle file = platform::no_handle;
    if (sys_.open_read(path_, file) != 0) std::exit(3);
    static char mapped[4096];
    platform::interruption::set_input_name(before);
    platform::interruption::set_input_name(shown);
    platform::interruption::arm_mapped_input(mapped, size, file);
    if (disarmed) platform::interruption::disarm_mapped_input();
    // An access violation has two parameters, an in-page error three.
    const ULONG_PTR information[3] = {0, reinterpret_cast<ULONG_PTR>(mapped) + offset, 0xC000009C};
    RaiseException(code, 0, code == EXCEPTION_ACCESS_VIOLATION ? 2 : 3, information);
    std::exit(4);  // continued as if nothing had happened
  }
  fs::path path_;
};

TEST_F(MappedInputFault, AnUnreadablePageIsSaidAsSuch) {
  EXPECT_EXIT(fault_at(50, 100, std::string(300, 'n'), "in.txt"), testing::ExitedWithCode(1),
              "^natjoin: in\\.txt: Input/output error \\(the device could not read it\\)\r?\n$");
  EXPECT_EXIT(fault_at(150, 200, "x", "in.txt"), testing::ExitedWithCode(1),
              "^natjoin: in\\.txt: the input changed while it was read\r?\n$");
  // A name past 4,096 bytes is shortened to them.
  const std::string long_name(5000, 'n');
  EXPECT_EXIT(fault_at(50, 100, "x", long_name), testing::ExitedWithCode(1),
              "^natjoin: " + long_name.substr(0, 4096) + ": Input/output error \\(the device could not read it\\)\r?\n$");
  // At the input's first byte; after a longer name, only the later one.
  EXPECT_EXIT(fault_at(0, 100, "x", "in.txt"), testing::ExitedWithCode(1),
              "^natjoin: in\\.txt: Input/output error \\(the device could not read it\\)\r?\n$");
  EXPECT_EXIT(fault_at(150, 200, std::string(300, 'n'), "in.txt"), testing::ExitedWithCode(1),
              "^natjoin: in\\.txt: the input changed while it was read\r?\n$");
  // A page of the input the process may not read at all.
  EXPECT_EXIT(fault_at(50, 100, "x", "in.txt", false, EXCEPTION_ACCESS_VIOLATION), testing::ExitedWithCode(1),
              "^natjoin: in\\.txt: Input/output error \\(the device could not read it\\)\r?\n$");
}

// (The system then ends the process with the fault's own code.)
TEST_F(MappedInputFault, AFaultOutsideTheInputIsLeftAlone) {
  const int in_page_error = static_cast<int>(0xC0000006);
  EXPECT_EXIT(fault_at(100, 100, "x", "in.txt"), testing::ExitedWithCode(in_page_error), "");
  EXPECT_EXIT(fault_at(static_cast<std::size_t>(-4096), 100, "x", "in.txt"), testing::ExitedWithCode(in_page_error), "");
  EXPECT_EXIT(fault_at(50, 100, "x", "in.txt", true), testing::ExitedWithCode(in_page_error), "");  // no longer mapped
}

// A Ctrl-C, as the console's handler takes it on a thread of its own: it
// ends the run at once where the run makes no call, and waits for a call on
// a disk's file under way (a sync may take seconds) before it removes the
// temporary that call may be writing, as a thread of the run that reaches
// a checkpoint meanwhile does. Either way the temporary goes and the
// status is 130.
class Interruption : public WindowsSystem {
 protected:
  // A folder of one name for the test and for its child (a death test runs
  // in a process of its own, with a process id of its own).
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "natjoin-windows-interruption-test";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  enum class Run { calling_nothing, in_a_disk_call, beside_a_disk_call, copying_into_the_target, in_a_call_in_a_call };
  [[noreturn]] void interrupted(Run run) {
    platform::interruption::install();
    const fs::path temporary = dir_ / ".natjoin-temporary";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) std::exit(3);
    platform::interruption::arm_temporary(temporary, platform::no_handle, temporary.filename(),
                                          reinterpret_cast<platform::Handle>(file));
    const auto disk_call = [this] {
      const platform::interruption::DiskCall call;
      Sleep(1500);  // longer than the handler's own wait for a checkpoint
      std::ofstream(dir_ / "finished") << "the call ended";
    };
    if (run == Run::beside_a_disk_call) {
      std::thread(disk_call).detach();
      Sleep(100);
    }
    std::thread([] { platform::interruption::console_event(CTRL_C_EVENT); }).detach();
    if (run == Run::copying_into_the_target) {
      // A copy into the target, begun in the handler's moment: it ends first.
      Sleep(100);
      platform::interruption::hold();
      Sleep(700);
      platform::interruption::checkpoint();  // as the copy's own writes make: it goes on
      Sleep(800);
      std::ofstream(dir_ / "finished") << "the copy ended";
      platform::interruption::resume();
      platform::interruption::checkpoint();
      std::exit(4);  // not ended at the checkpoint
    }
    if (run == Run::in_a_call_in_a_call) {
      // A call on a disk's file inside another (a copy's writes): its
      // checkpoint ends the run, not waiting for the call it is in.
      const platform::interruption::DiskCall copy;
      Sleep(1500);
      std::ofstream(dir_ / "finished") << "the call ended";
      const platform::interruption::DiskCall write;
      std::exit(4);  // not ended at the inner call's checkpoint
    }
    if (run == Run::in_a_disk_call) {
      disk_call();
      platform::interruption::checkpoint();
      std::exit(4);  // not ended at the checkpoint
    }
    if (run == Run::beside_a_disk_call) {
      for (int i = 0; i < 500; ++i) {
        Sleep(10);
        platform::interruption::checkpoint();
      }
      std::exit(4);  // not ended at a checkpoint
    }
    Sleep(5000);
    std::exit(5);  // not ended by the handler
  }
};

// Once the output is in place, or at the pause, a Ctrl-C ends the run
// quietly with its own status: 0, or the status the pause waits with.
TEST_F(Interruption, AfterTheOutputIsInPlaceEndsWithTheRunsStatus) {
  const auto ended = [](bool paused) {
    platform::interruption::install();
    if (paused) {
      platform::interruption::pausing(3);
    } else {
      platform::interruption::output_complete();
    }
    platform::interruption::console_event(CTRL_C_EVENT);
    std::exit(4);  // not ended by the handler
  };
  EXPECT_EXIT(ended(false), testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(ended(true), testing::ExitedWithCode(3), "^$");
}

// The temporary a Ctrl-C removes is the one armed last, however much longer
// the name armed before it was.
TEST_F(Interruption, RemovesTheTemporaryArmedLast) {
  const auto interrupted = [this] {
    platform::interruption::install();
    for (const char* name : {"a-much-longer-name-armed-first", "short"}) {
      std::ofstream(dir_ / name) << name;
      platform::interruption::arm_temporary(dir_ / name, platform::no_handle, name, platform::no_handle);
    }
    platform::interruption::console_event(CTRL_C_EVENT);
    std::exit(4);  // not ended by the handler
  };
  EXPECT_EXIT(interrupted(), testing::ExitedWithCode(130), "");
  EXPECT_FALSE(fs::exists(dir_ / "short"));
  EXPECT_TRUE(fs::exists(dir_ / "a-much-longer-name-armed-first"));
  // So too for an export's folder; and a temporary disarmed is left.
  const auto folders = [this] {
    platform::interruption::install();
    for (const char* name : {"a-much-longer-folder-armed-first", "folder"}) {
      fs::create_directories(dir_ / name);
      std::ofstream(dir_ / name / "t1.csv") << name;
      platform::interruption::arm_temporary_folder(dir_ / name, platform::no_handle, name, platform::no_handle,
                                                   platform::no_handle);
    }
    platform::interruption::console_event(CTRL_C_EVENT);
    std::exit(4);  // not ended by the handler
  };
  EXPECT_EXIT(folders(), testing::ExitedWithCode(130), "");
  EXPECT_FALSE(fs::exists(dir_ / "folder"));
  EXPECT_TRUE(fs::exists(dir_ / "a-much-longer-folder-armed-first" / "t1.csv"));
  const auto disarmed = [this] {
    platform::interruption::install();
    std::ofstream(dir_ / "kept") << "kept";
    platform::interruption::arm_temporary(dir_ / "kept", platform::no_handle, "kept", platform::no_handle);
    platform::interruption::disarm_temporary();
    platform::interruption::console_event(CTRL_C_EVENT);
    std::exit(4);  // not ended by the handler
  };
  EXPECT_EXIT(disarmed(), testing::ExitedWithCode(130), "");
  EXPECT_TRUE(fs::exists(dir_ / "kept"));
}

// A line of progress shown is erased before the message: a carriage
// return, blanks over it (more than the 32 written at a time), and one more.
TEST_F(Interruption, ErasesTheProgressLineBeforeItsMessage) {
  const auto interrupted_at = [](std::size_t width) {
    platform::interruption::install();
    platform::interruption::set_progress_width(width);
    platform::interruption::console_event(CTRL_C_EVENT);
    std::exit(4);  // not ended by the handler
  };
  EXPECT_EXIT(interrupted_at(40), testing::ExitedWithCode(130),
              "^\\r" + std::string(40, ' ') + "\\rnatjoin: interrupted\r?\n$");
  EXPECT_EXIT(interrupted_at(1), testing::ExitedWithCode(130), "^\\r \\rnatjoin: interrupted\r?\n$");
}

TEST_F(Interruption, EndsTheRunAtOnceWhereItMakesNoCall) {
  EXPECT_EXIT(interrupted(Run::calling_nothing), testing::ExitedWithCode(130), "^natjoin: interrupted\r?\n$");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Interruption, WaitsForACallOnADisksFileOrACopyIntoTheTarget) {
  for (const Run run :
       {Run::in_a_disk_call, Run::beside_a_disk_call, Run::copying_into_the_target, Run::in_a_call_in_a_call}) {
    SetUp();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(interrupted(run), testing::ExitedWithCode(130), "^natjoin: interrupted\r?\n$");
    // Once the call has ended, not at the minute's limit of the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << static_cast<int>(run);
    EXPECT_TRUE(fs::exists(dir_ / "finished")) << static_cast<int>(run);
    EXPECT_FALSE(fs::exists(dir_ / ".natjoin-temporary")) << static_cast<int>(run);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << static_cast<int>(run);
  }
}

// An export's temporary folder goes at a Ctrl-C with the files in it, the
// one open in it too: armed with its first file, or re-armed after that was
// finished and the next begun. (Windows would refuse to remove the folder
// or the file while natjoin holds them open; Wine does not refuse.)
TEST_F(Interruption, RemovesAnExportsFolderWithItsFileOpen) {
  const auto interrupted_export = [this](bool second_file) {
    platform::interruption::install();
    const fs::path name = ".natjoin-folder";
    const fs::path folder = dir_ / name;
    platform::Handle parent = platform::no_handle;
    platform::Handle held = platform::no_handle;
    platform::Handle file = platform::no_handle;
    if (sys_.open_folder(platform::no_handle, dir_, parent) != 0 || sys_.make_folder(parent, name) != 0 ||
        sys_.open_folder(parent, name, held) != 0 || sys_.create_new(held, "a.csv", file) != 0) {
      std::exit(3);
    }
    platform::interruption::arm_temporary_folder(folder, parent, name, held, file);
    if (second_file) {
      sys_.close(file);
      platform::interruption::arm_temporary_folder(folder, parent, name, held, platform::no_handle);
      if (sys_.create_new(held, "b.csv", file) != 0) std::exit(3);
      platform::interruption::arm_temporary_folder(folder, parent, name, held, file);
    }
    platform::interruption::console_event(CTRL_C_EVENT);
    std::exit(4);  // not ended by the handler
  };
  for (const bool second_file : {false, true}) {
    SetUp();
    EXPECT_EXIT(interrupted_export(second_file), testing::ExitedWithCode(130), "^natjoin: interrupted\r?\n$");
    EXPECT_TRUE(fs::is_empty(dir_)) << (second_file ? "the second file open" : "the first file open");
  }
}

// A process without a standard stream (started with none) writes no text
// to it, and says so.
TEST_F(WindowsSystem, TextToAStreamThatIsNotThereIsRefused) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetStdHandle(STD_ERROR_HANDLE, none);
    const int error = sys_.write_text(2, "natjoin: lost\n");
    SetStdHandle(STD_ERROR_HANDLE, err);
    EXPECT_EQ(error, EBADF);
  }
  // A pipe whose reader is gone: the failed write is said, not tried again.
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  CloseHandle(reader);
  SetStdHandle(STD_ERROR_HANDLE, writer);
  const int error = sys_.write_text(2, "natjoin: lost\n");
  SetStdHandle(STD_ERROR_HANDLE, err);
  CloseHandle(writer);
  EXPECT_NE(error, 0);
}

// Text to a standard stream redirected to a file: its bytes, each line
// ending CR LF, a text of one byte too.
TEST_F(WindowsSystem, TextToARedirectedStreamIsWrittenWhole) {
  const fs::path path = dir_ / "err.txt";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, file);
  const int one = sys_.write_text(2, "x");
  const int lines = sys_.write_text(2, "a\nb\n");
  SetStdHandle(STD_ERROR_HANDLE, err);
  CloseHandle(file);
  EXPECT_EQ(one, 0);
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(read_file(path), "xa\r\nb\r\n");
}

// Text to a console goes as UTF-16, a character cut between two writes
// shown whole once its last byte comes (tests/windows.sh runs this one at
// a console and looks for "[é]"; elsewhere it has nothing to do).
TEST(Console, ACharacterCutBetweenTwoWritesShowsWhole) {
  platform::System& sys = platform::native_system();
  if (!sys.is_terminal(1)) GTEST_SKIP() << "standard output is no console";
  std::size_t n = 0;
  const platform::Handle out = sys.standard(1);
  EXPECT_EQ(sys.write(out, "[\xC3", 2, n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(sys.write(out, "\xA9]\n", 3, n), 0);
  EXPECT_EQ(n, 3u);
  // Three bytes cut after their second: the euro sign. (Wine's console
  // shows no character past 16 bits, so four bytes cannot be seen whole.)
  EXPECT_EQ(sys.write(out, "[\xE2\x82", 3, n), 0);
  EXPECT_EQ(sys.write(out, "\xAC]\n", 3, n), 0);
  // And after the lowest lead of three (0xE0: U+0939).
  EXPECT_EQ(sys.write(out, "{\xE0\xA4", 3, n), 0);
  EXPECT_EQ(sys.write(out, "\xB9}\n", 3, n), 0);
  // A write of a character's first byte alone.
  EXPECT_EQ(sys.write(out, "<", 1, n), 0);
  EXPECT_EQ(sys.write(out, "\xC3", 1, n), 0);
  EXPECT_EQ(sys.write(out, "\xA9>\n", 3, n), 0);
  // A write that ends with a whole character shows it at once, none kept
  // back for the next.
  EXPECT_EQ(sys.write(out, "(\xC3\xA9)", 4, n), 0);
  // So too where a character of two bytes ends the process's last write
  // (one kept back there would never be shown).
  EXPECT_EQ(sys.write(out, "\n|\xE2\x82\xAC\xC3\xA9", 7, n), 0);
  // Text written whole to the console says it was.
  EXPECT_EQ(sys.write_text(1, "\n"), 0);
}

// A character of three bytes that ends the process's last console write is
// shown (run alone, as its own process, by tests/windows.sh).
TEST(Console, AThreeByteCharacterEndingTheLastWriteIsShown) {
  platform::System& sys = platform::native_system();
  if (!sys.is_terminal(1)) GTEST_SKIP() << "standard output is no console";
  std::size_t n = 0;
  EXPECT_EQ(sys.write(sys.standard(1), "\n#\xE2\x82\xAC", 5, n), 0);
}

// A standard stream's handle is never closed: text still reaches it.
TEST_F(WindowsSystem, ClosingAStandardStreamLeavesItOpen) {
  for (const int which : {1, 2}) {
    EXPECT_EQ(sys_.close(sys_.standard(which)), 0);
    EXPECT_EQ(sys_.write_text(which, "still open\n"), 0) << which;
  }
}

// A replacement keeps the hidden and system attributes of the file it
// replaces (they go with the name); a plain file gives it none.
TEST_F(WindowsSystem, AReplacementKeepsTheHiddenAndSystemAttributes) {
  platform::Handle folder = platform::no_handle;
  ASSERT_EQ(sys_.open_folder(platform::no_handle, dir_, folder), 0);
  for (const DWORD kept : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}, DWORD{0}}) {
    platform::Handle file = platform::no_handle;
    ASSERT_EQ(sys_.create_new(folder, "new.txt", file), 0);
    platform::FileInfo like;
    like.attributes = kept | FILE_ATTRIBUTE_ARCHIVE;
    EXPECT_EQ(sys_.adopt(file, like), 0) << kept;
    EXPECT_EQ(sys_.close(file), 0);
    const DWORD now = GetFileAttributesW((dir_ / "new.txt").c_str());
    EXPECT_EQ(now & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), kept) << now;
    SetFileAttributesW((dir_ / "new.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(dir_ / "new.txt");
  }
  EXPECT_EQ(sys_.close(folder), 0);
}

// An anonymous file whose first names are taken (by files of another run
// of the same process id, say) takes the next free one.
TEST_F(WindowsSystem, AnAnonymousFileTakesTheNextFreeName) {
  for (int serial = 0; serial < 30; ++serial) {
    std::ofstream(dir_ / (".natjoin-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial))) << "taken";
  }
  platform::Handle folder = platform::no_handle;
  ASSERT_EQ(sys_.open_folder(platform::no_handle, dir_, folder), 0);
  platform::Handle file = platform::no_handle;
  EXPECT_EQ(sys_.create_anonymous(folder, file), 0);
  EXPECT_EQ(sys_.close(file), 0);
  EXPECT_EQ(sys_.close(folder), 0);
  // Any other failure is said at once: a folder moved meanwhile (which
  // Wine allows).
  ASSERT_EQ(sys_.open_folder(platform::no_handle, dir_ / "a folder", folder), 0);
  ASSERT_TRUE(MoveFileW((dir_ / "a folder").c_str(), (dir_ / "moved").c_str()));
  EXPECT_EQ(sys_.create_anonymous(folder, file), ENOENT);
  EXPECT_EQ(sys_.close(folder), 0);
}

TEST_F(WindowsSystem, DevicesAreDevicesInEveryFolder) {
  for (const char* name : {"NUL", "nul.txt", "COM1", "lpt2.log"}) {
    platform::FileInfo info;
    info.kind = platform::FileKind::regular;
    EXPECT_EQ(sys_.stat(platform::no_handle, dir_ / name, true, info), 0) << name;
    EXPECT_EQ(info.kind, platform::FileKind::device) << name;
  }
}

}  // namespace
