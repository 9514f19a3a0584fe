// The Windows side's own tests, run under Wine (tests/windows.sh): the
// conversions between UTF-8 and UTF-16 names, the forms a path takes, and
// what the system's calls say of a folder, a missing file and a bad name.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/system.h"
#include "platform/windows/path_forms.h"
#include "platform/windows/text.h"

namespace fs = std::filesystem;

namespace {

struct Conversion {
  std::string utf8;
  std::wstring utf16;
};

// Every length of UTF-8 at both of its ends, and what is not UTF-8: each
// byte that begins no whole character is one U+FFFD.
TEST(Text, WidenTakesEachWholeCharacterAndReplacesEveryOtherByte) {
  const Conversion cases[] = {
      {"a", L"a"},
      {"\x7F", L"\x7F"},
      {"\xC2\x80", L"\x0080"},
      {"\xDF\xBF", L"\x07FF"},
      {"\xE0\xA0\x80", L"\x0800"},
      {"\xEF\xBF\xBF", L"\xFFFF"},
      {"\xF0\x90\x80\x80", L"\xD800\xDC00"},
      {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
      {"\xED\xA0\x80", L"\xD800"},                 // a lone surrogate, as WTF-8 holds it
      {"\xC0\x80", L"\xFFFD\xFFFD"},               // an overlong NUL
      {"\xC1\xBF", L"\xFFFD\xFFFD"},
      {"\xE0\x9F\xBF", L"\xFFFD\xFFFD\xFFFD"},     // U+07FF in three bytes
      {"\xF0\x8F\xBF\xBF", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // U+FFFF in four
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // past U+10FFFF
      {"\xF5\x80\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"\xE2\x82", L"\xFFFD\xFFFD"},               // cut short at the end
      {"\xE2\x82x", L"\xFFFD\xFFFDx"},             // and before another character
      {"\x80x", L"\xFFFDx"},
      {"a\xC3\xA9z", L"a\x00E9z"},
  };
  for (const Conversion& c : cases) {
    EXPECT_EQ(platform::widen(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
  }
}

TEST(Text, NarrowGivesUtf8AndKeepsALoneSurrogate) {
  const Conversion cases[] = {
      {"a", L"a"},
      {"\xC2\x80", L"\x0080"},
      {"\xDF\xBF", L"\x07FF"},
      {"\xE0\xA0\x80", L"\x0800"},
      {"\xEF\xBF\xBF", L"\xFFFF"},
      {"\xF0\x90\x80\x80", L"\xD800\xDC00"},
      {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
      {"\xED\xA0\x80" "a", L"\xD800" L"a"},        // a high surrogate without its low one
      {"\xED\xB0\x80", L"\xDC00"},                 // a low one alone
      {"a\xED\xAF\xBF", L"a\xDBFF"},               // a high one at the end
      {"\xED\xA0\x80\xED\xA0\x80", L"\xD800\xD800"},
  };
  for (const Conversion& c : cases) {
    EXPECT_EQ(platform::narrow(c.utf16.c_str(), -1), c.utf8) << testing::PrintToString(c.utf8);
    EXPECT_EQ(platform::widen(platform::narrow(c.utf16.c_str(), -1)), c.utf16) << testing::PrintToString(c.utf8);
  }
  // A count stops short of the text's end, and of its NUL.
  EXPECT_EQ(platform::narrow(L"abc", 2), "ab");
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

TEST_F(WindowsSystem, DevicesAreDevicesInEveryFolder) {
  for (const char* name : {"NUL", "nul.txt", "COM1", "lpt2.log"}) {
    platform::FileInfo info;
    info.kind = platform::FileKind::regular;
    EXPECT_EQ(sys_.stat(platform::no_handle, dir_ / name, true, info), 0) << name;
    EXPECT_EQ(info.kind, platform::FileKind::device) << name;
  }
}

}  // namespace
