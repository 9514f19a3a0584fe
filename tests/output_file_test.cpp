// The output file on its own: how bytes reach it (a character at a time,
// line ends as the platform's text files have them) and a target that
// changes between natjoin's first look and its work in the target's folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "platform/faulty_system.h"
#include "platform/output_file.h"
#include "support/descriptors.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using platform::Call;
using test_files::read_file;
using test_files::write_file;
using test_files::listing;

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("natjoin-output-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // What an empty output to `target` says when made and committed: its
  // error's message, or "" when it succeeds.
  static std::string committing_says(const fs::path& target) {
    try {
      platform::OutputFile out(target);
      out.commit();
    } catch (const platform::OutputError& e) {
      return e.what();
    }
    return "";
  }
  fs::path dir_;
};

// Past the stream's buffer one character at a time, then in pieces of every
// size: the file holds every byte, in order.
TEST_F(OutputFileTest, EveryWayOfWritingArrivesWhole) {
  std::string expected;
  {
    platform::OutputFile out(dir_ / "out.txt");
    for (int i = 0; i < (3 << 20); ++i) {
      const char c = static_cast<char>('a' + i % 26);
      out.stream().put(c);
      expected += c;
    }
    for (std::size_t n : {1u, 100u, 600000u, 3000000u}) {
      const std::string piece(n, static_cast<char>('0' + n % 10));
      out.stream().write(piece.data(), static_cast<std::streamsize>(n));
      expected += piece;
    }
    out.commit();
  }
  EXPECT_EQ(read_file(dir_ / "out.txt"), expected);
}

// Pieces that fill whole pages, part of one, or cross several, through the
// stream and at offsets: the file holds exactly their bytes whether the
// whole pages go uncached, in several short writes, after an interrupted
// one, or cached because the system cannot (asked once, then not again);
// an uncached write that fails is the output failing. Megabytes of whole
// pages go uncached a megabyte a call.
TEST_F(OutputFileTest, UncachedPagesArriveAsCachedOnesDo) {
  struct Case {
    const char* what;
    int fault;     // every write_uncached's, or the first one's with `first`
    bool first;
    bool fails;
  };
  const Case cases[] = {
      {"as the system takes them", 0, false, false},
      {"each in short writes", platform::partial, false, false},
      {"the first interrupted", EINTR, true, false},
      {"not supported", EOPNOTSUPP, false, false},
      {"the disk full", ENOSPC, true, true},
  };
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  for (const Case& c : cases) {
    faulty.reset();
    if (c.fault != 0 && c.first) faulty.fail_nth(Call::write_uncached, 0, c.fault);
    if (c.fault != 0 && !c.first) faulty.fail_every(Call::write_uncached, c.fault);
    const fs::path path = dir_ / "pages.txt";
    std::string expected;
    std::string message;
    try {
      platform::OutputFile out(path);
      // Three and a half times the least uncached write through the stream,
      // then pieces at offsets past it: a single byte, inside one page,
      // across a page's end, many whole ones from a page's middle, one
      // ending on a page's end, and three megabytes and more.
      const std::string stream((128 << 10) * 3 + 2048, 's');
      out.stream().write(stream.data(), static_cast<std::streamsize>(stream.size()));
      const std::uint64_t start = out.end_of_stream();
      expected = stream;
      const std::size_t many = (128 << 10) + 3 * 4096 + 7;
      const std::size_t megabytes = (std::size_t{3} << 20) + 4096 + 5;
      const std::size_t sizes[] = {1, 100, 5000, many, 4096 - (start + 1 + 100 + 5000 + many) % 4096, megabytes};
      std::uint64_t at = start;
      char fill = 'a';
      for (const std::size_t n : sizes) {
        const std::string piece(n, fill++);
        const std::size_t before = faulty.calls(Call::write_uncached);
        out.write_at(at, piece.data(), n);
        if (n == megabytes && c.fault == 0) {
          // Its whole pages, from a page's start: 3 MB and one page.
          EXPECT_EQ(at % 4096, 0u);
          EXPECT_EQ(faulty.calls(Call::write_uncached) - before, 4u) << c.what;
        }
        expected += piece;
        at += n;
      }
      out.set_end(at);
      out.commit();
    } catch (const platform::OutputError& e) {
      message = e.what();
    }
    if (c.fails) {
      EXPECT_EQ(message, std::strerror(c.fault)) << c.what;
      EXPECT_FALSE(fs::exists(path)) << c.what;
    } else {
      EXPECT_EQ(message, "") << c.what;
      EXPECT_EQ(read_file(path), expected) << c.what;
    }
    EXPECT_GE(faulty.calls(Call::write_uncached), 1u) << c.what;
    if (c.fault == EOPNOTSUPP) {
      EXPECT_EQ(faulty.calls(Call::write_uncached), 1u) << c.what;
    }
    fs::remove(path);
  }
}

// Copied into an existing target (where it cannot be replaced), a close of
// the target that fails after the copy is the copy failing: the run says
// so and keeps the complete output under a name of its own, for each of the
// calls that finish the copy.
TEST_F(OutputFileTest, ACopyIntoTheTargetThatFailsToFinishIsAFailure) {
  for (const Call call : {Call::sync, Call::close}) {
    SCOPED_TRACE(platform::call_name(call));
    write_file(dir_ / "out.txt", "old contents\n");
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    faulty.fail_every(Call::rename, EPERM);  // as on a share that refuses renames over a file
    platform::OutputFile out(dir_ / "out.txt");
    out.stream() << "new contents\n";
    // The first of these calls in the commit: the temporary's own come
    // later, or were made before.
    faulty.fail_nth(call, faulty.calls(call) + (call == Call::sync ? 1 : 0), EIO);
    try {
      out.commit();
      ADD_FAILURE() << "the commit succeeded";
    } catch (const platform::OutputError& e) {
      const std::string message = e.what();
      const std::string kept_at = "; the complete output is in ";
      ASSERT_NE(message.find(kept_at), std::string::npos) << message;
      const fs::path kept = message.substr(message.find(kept_at) + kept_at.size());
      EXPECT_EQ(read_file(kept), "new contents\n") << message;
      fs::remove(kept);
    }
    EXPECT_TRUE(faulty.fired());
  }
  // No room for the copy: said so, the target untouched, and no copy kept
  // (none was needed).
  write_file(dir_ / "out.txt", "old contents\n");
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.fail_every(Call::rename, EPERM);
  platform::OutputFile out(dir_ / "out.txt");
  out.stream() << "new contents\n";
  faulty.fail_nth(Call::reserve, faulty.calls(Call::reserve), ENOSPC);
  try {
    out.commit();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const platform::OutputError& e) {
    EXPECT_EQ(e.error(), ENOSPC) << e.what();
    EXPECT_EQ(std::string(e.what()).find("the complete output is in"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(faulty.fired());
  EXPECT_EQ(read_file(dir_ / "out.txt"), "old contents\n");
}

// A commit that cannot go on leaves the target as it was and nothing
// open: the target copied into replaced meanwhile (another program's new
// file under its name, which is not written), or the output refused the
// name it needs before it replaces the target.
TEST_F(OutputFileTest, ACommitThatCannotGoOnLeavesTheTargetAlone) {
  struct Case {
    const char* what;
    std::function<void(platform::FaultySystem&)> arrange;  // once the output is written
    int error;
    const char* message;  // the whole message, or nullptr
    const char* target;   // what out.txt holds after
  };
  const Case cases[] = {
      {"the target replaced",
       [this](platform::FaultySystem& faulty) {
         faulty.act_at(Call::open_write, faulty.calls(Call::open_write), [this] {
           fs::rename(dir_ / "out.txt", dir_ / "moved.txt");  // (kept, so its inode is not reused)
           write_file(dir_ / "out.txt", "another program's\n");
         });
       },
       0, "it was replaced by another file while natjoin ran; nothing was written", "another program's\n"},
      {"no name for the output", [](platform::FaultySystem& faulty) { faulty.fail_every(Call::name_anonymous, EPERM); },
       EPERM, nullptr, "old contents\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(dir_ / "out.txt", "old contents\n");
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    faulty.fail_every(Call::rename, EPERM);
    const std::size_t descriptors = test_files::open_descriptors();
    {
      platform::OutputFile out(dir_ / "out.txt");
      out.stream() << "new contents\n";
      c.arrange(faulty);
      try {
        out.commit();
        ADD_FAILURE() << "the commit succeeded";
      } catch (const platform::OutputError& e) {
        EXPECT_EQ(e.error(), c.error) << e.what();
        if (c.message != nullptr) {
          EXPECT_EQ(std::string(e.what()), c.message);
        }
      }
    }
    EXPECT_EQ(read_file(dir_ / "out.txt"), c.target);
    for (const std::string& name : listing(dir_)) {
      if (name != "out.txt") {
        EXPECT_EQ(read_file(dir_ / name), "old contents\n") << name << " left";
      }
    }
    EXPECT_EQ(test_files::open_descriptors(), descriptors);
  }
}

// A target that cannot be replaced only because its folder refuses (as a
// sticky folder does another user's file: EACCES, EPERM) gets the output
// copied into it, from a temporary beside it, or, where the folder refuses
// new files too, from one in the temporary folder. A refusal for any other
// reason is a failure, and the target stays as it was.
TEST_F(OutputFileTest, OnlyARefusalIsWorkedAroundByCopyingIntoTheTarget) {
  const struct {
    Call refused;  // the replacement, or the temporary beside the target
    bool every;
  } calls[] = {{Call::rename, true}, {Call::create_anonymous, false}};
  for (const auto& c : calls) {
    for (const int error : {EACCES, EPERM, EIO, ENOSPC, EROFS}) {
      SCOPED_TRACE(std::string(platform::call_name(c.refused)) + ": " + std::strerror(error));
      write_file(dir_ / "out.txt", "old contents\n");
      platform::FaultySystem faulty(platform::native_system());
      const platform::SystemOverride use(faulty);
      if (c.every) {
        faulty.fail_every(c.refused, error);
      } else {
        faulty.fail_nth(c.refused, 0, error);
      }
      std::string message;
      try {
        platform::OutputFile out(dir_ / "out.txt");
        out.stream() << "new contents\n";
        out.commit();
      } catch (const platform::OutputError& e) {
        message = e.what();
      }
      ASSERT_GT(faulty.calls(c.refused), 0u);
      if (error == EACCES || error == EPERM) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(read_file(dir_ / "out.txt"), "new contents\n");
      } else {
        EXPECT_NE(message.find(std::strerror(error)), std::string::npos) << message;
        EXPECT_EQ(read_file(dir_ / "out.txt"), "old contents\n");
      }
    }
  }
}

// A file system with less room than the output needs is refused with both
// sizes: the need rounded up, the room rounded down, in bytes below 10,000,
// then in MB, then in GB, a tenth at a time. A device is not asked about.
TEST_F(OutputFileTest, TooLittleRoomSaysBothSizes) {
  const struct {
    std::uint64_t free, need;
    const char* says;
  } cases[] = {
      {9999, 10000, "needs at least 0.1 MB, and its file system (%) has 9999 bytes free"},
      {10000, 10001, "needs at least 0.1 MB, and its file system (%) has 0.0 MB free"},
      {3499999, 3500001, "needs at least 3.6 MB, and its file system (%) has 3.4 MB free"},
      {999999999, 1000000001, "needs at least 1.1 GB, and its file system (%) has 999.9 MB free"},
      {1000000000, 1000000001, "needs at least 1.1 GB, and its file system (%) has 1.0 GB free"},  // a gigabyte exactly
  };
  for (const auto& c : cases) {
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    faulty.set_free_space(c.free);
    std::string message;
    try {
      platform::OutputFile out(dir_ / "out.txt");
      out.require(c.need);
    } catch (const platform::OutputError& e) {
      message = e.what();
    }
    std::string says = c.says;
    says.replace(says.find('%'), 1, dir_.string());
    EXPECT_EQ(message, "the output " + says) << c.need;
  }
  // A device is written whatever room a file system has.
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.set_free_space(10);
  platform::OutputFile out("/dev/null");
  EXPECT_NO_THROW(out.require(1000));
}

// A temporary the system will not remove (a virus scanner holding it, on
// Windows) is tried three times, and the run ends with its own failure.
TEST_F(OutputFileTest, ATemporaryThatWillNotGoIsTriedThreeTimes) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.fail_every(Call::create_anonymous, EOPNOTSUPP);  // a named temporary
  faulty.fail_every(Call::rename, EIO);
  faulty.fail_every(Call::remove, EBUSY);
  EXPECT_EQ(committing_says(dir_ / "out.txt"), std::strerror(EIO));
  EXPECT_EQ(faulty.calls(Call::remove), 3u);
  faulty.reset();
  for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
}

// An empty output copied into the target (its folder refusing the rename)
// empties it: there is nothing to reserve room for, and that is no failure.
TEST_F(OutputFileTest, AnEmptyOutputCopiedIntoTheTargetEmptiesIt) {
  write_file(dir_ / "out.txt", "old contents\n");
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.fail_every(Call::rename, EPERM);
  EXPECT_EQ(committing_says(dir_ / "out.txt"), "");
  EXPECT_GE(faulty.calls(Call::reserve), 1u);
  EXPECT_EQ(read_file(dir_ / "out.txt"), "");
}

// A temporary that has a name while it is written (on a file system
// without unnamed files) is its owner's alone until the output is complete:
// no one else may read a private target's new contents early.
TEST_F(OutputFileTest, ANamedTemporaryIsPrivateWhileWritten) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.fail_every(Call::create_anonymous, EOPNOTSUPP);
  platform::OutputFile out(dir_ / "out.txt");
  out.stream() << "contents\n";
  std::size_t temporaries = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    ++temporaries;
  }
  EXPECT_EQ(temporaries, 1u);
  out.commit();
}

// A device named through a symbolic link (the link's last step is
// followed, as a shell's redirection does) is written in place: the run
// succeeds, and the link and the device stay as they were.
TEST_F(OutputFileTest, ADeviceBehindALinkIsWrittenInPlace) {
  const fs::path link = dir_ / "to-null";
  fs::create_symlink("/dev/null", link);
  {
    platform::OutputFile out(link);
    out.stream() << "x\n";
    out.commit();
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "/dev/null");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A link whose target is longer than a first guess at its length (256
// bytes, and exactly that) is followed to the whole target.
TEST_F(OutputFileTest, ALinkToALongPathIsFollowedWhole) {
  for (const std::size_t length : {std::size_t{256}, std::size_t{300}}) {
    fs::path folder = dir_;
    while (folder.native().size() + 1 + 60 + 1 < length) folder /= std::string(60, 'd');
    fs::create_directories(folder);
    const fs::path file = folder / std::string(length - folder.native().size() - 1, 'f');
    ASSERT_EQ(file.native().size(), length);
    const fs::path link = dir_ / ("to-long-" + std::to_string(length));
    fs::create_symlink(file, link);
    {
      platform::OutputFile out(link);
      out.stream() << "through the link\n";
      out.commit();
    }
    EXPECT_EQ(read_file(file), "through the link\n") << length;
    EXPECT_TRUE(fs::is_symlink(link)) << length;
  }
}

// A chain of 40 links in front of a held descriptor's name is more than the
// system follows: refused as the system refuses it, not written to the
// descriptor.
TEST_F(OutputFileTest, AChainOfLinksPastTheSystemsLimitIsRefused) {
  fs::path next = "/dev/stdout";
  for (int i = 40; i >= 1; --i) {
    const fs::path link = dir_ / ("link" + std::to_string(i));
    fs::create_symlink(next, link);
    next = link;
  }
  EXPECT_EQ(committing_says(next), std::strerror(ELOOP));
  // So too for a file: 40 links are followed to it, 41 are not.
  write_file(dir_ / "file.txt", "old\n");
  next = dir_ / "file.txt";
  for (int i = 1; i <= 41; ++i) {
    const fs::path link = dir_ / ("to-file" + std::to_string(i));
    fs::create_symlink(next, link);
    next = link;
    if (i == 40) {
      EXPECT_EQ(committing_says(next), "");
      EXPECT_EQ(read_file(dir_ / "file.txt"), "");
      write_file(dir_ / "file.txt", "old\n");
    }
  }
  EXPECT_EQ(committing_says(next), std::strerror(ELOOP));
  EXPECT_EQ(read_file(dir_ / "file.txt"), "old\n");
  EXPECT_TRUE(fs::is_symlink(next));
}

// A device whose driver is missing refuses to open with ENXIO, as a socket
// does; only a socket is called one: the device's message is the system's.
TEST_F(OutputFileTest, ADeviceWithoutADriverIsNotCalledASocket) {
  const fs::path node = dir_ / "no-driver";
  // A character device number set aside for local use, which no driver here takes.
  if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(240, 77)) != 0) GTEST_SKIP() << "cannot make a device node";
  const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENXIO) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "the device number has a driver here";
  }
  EXPECT_EQ(committing_says(node), std::strerror(ENXIO));
}

// A target written in place (a device, as /dev/null is) that cannot be
// opened says why, with the system's reason.
TEST_F(OutputFileTest, ADeviceThatCannotBeOpenedSaysWhy) {
  for (const int error : {EACCES, ENXIO, EROFS}) {
    SCOPED_TRACE(std::strerror(error));
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    faulty.fail_every(Call::open_write, error);
    std::string message;
    try {
      platform::OutputFile out("/dev/null");
      out.stream() << "x\n";
      out.commit();
    } catch (const platform::OutputError& e) {
      message = e.what();
    }
    EXPECT_GT(faulty.calls(Call::open_write), 0u);
    EXPECT_NE(message.find(std::strerror(error)), std::string::npos) << message;
  }
}

// Where the platform's text files end lines with CR LF, every "\n" becomes
// "\r\n", in small writes and in large ones, and no other byte changes.
TEST_F(OutputFileTest, LineEndsAreThePlatforms) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.set_line_end("\r\n");
  const std::string large = std::string(700000, 'x') + "\n" + std::string(10, 'y');
  {
    platform::OutputFile out(dir_ / "out.txt");
    EXPECT_TRUE(out.converts_line_ends());
    out.stream() << "a\nb\r\n\nc";
    out.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
    out.commit();
  }
  EXPECT_EQ(read_file(dir_ / "out.txt"),
            "a\r\nb\r\r\n\r\nc" + std::string(700000, 'x') + "\r\n" + std::string(10, 'y'));
}

// A target that becomes a folder between natjoin's first look and its work
// in the target's folder is refused as a folder, and the folder stays as it
// is: the target itself turned into one, or a link to a name with a slash at
// the end ("d/") whose folder appears meanwhile. A target that becomes a
// link meanwhile is refused too, the link left as it is.
TEST_F(OutputFileTest, ATargetTurnedIntoAFolderOrALinkMeanwhileIsRefused) {
  struct Case {
    const char* name;
    bool link;   // out.txt is a link to "d/"
    Call call;   // the call before which the folder appears
    int index;
    bool becomes_link = false;  // out.txt becomes a link to other.txt instead
  };
  for (const Case& c : {Case{"the target", false, Call::stat, 1},  // the second stat: the look in the folder
                        Case{"a link to d/", true, Call::read_link, 1},
                        Case{"the target, into a link", false, Call::stat, 1, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path target = dir_ / "out.txt";
    const fs::path folder = c.link ? dir_ / "d" : target;
    if (c.link) {
      fs::create_symlink("d/", target);
    } else {
      write_file(target, "old\n");
    }
    platform::FaultySystem faulty(platform::native_system());
    const platform::SystemOverride use(faulty);
    const fs::path other = dir_ / "other.txt";
    faulty.act_at(c.call, c.index, [&] {
      if (!c.link) fs::remove(target);
      if (c.becomes_link) {
        write_file(other, "other\n");
        fs::create_symlink(other.filename(), target);
      } else {
        fs::create_directory(folder);
      }
    });
    try {
      platform::OutputFile out(target);
      out.stream() << "new\n";
      out.commit();
      ADD_FAILURE() << "no error";
    } catch (const platform::OutputError& e) {
      EXPECT_EQ(e.error(), c.becomes_link ? ELOOP : EISDIR) << e.what();
    }
    EXPECT_TRUE(faulty.acted());
    if (c.becomes_link) {
      EXPECT_TRUE(fs::is_symlink(target));
      EXPECT_EQ(read_file(other), "other\n");
    } else {
      EXPECT_TRUE(fs::is_directory(folder));
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
}

// A descriptor natjoin was handed (/dev/fd/N) is written and left open for
// its owner, also when natjoin fails on it.
TEST_F(OutputFileTest, AHandedDescriptorIsLeftOpen) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "given up");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    {
      platform::OutputFile out("/dev/fd/" + std::to_string(ends[1]));
      out.stream() << "row\n";
      if (commit) out.commit();
    }
    EXPECT_EQ(write(ends[1], "more\n", 5), 5) << "the descriptor was closed";
    close(ends[1]);
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    close(ends[0]);
    EXPECT_EQ(got, commit ? "row\nmore\n" : "more\n");
  }
}

// The room for a copy is had before the copy starts, so that a full disk
// stops it before the target's first byte is overwritten: the blocks are
// the file's at once, its size and bytes unchanged.
TEST_F(OutputFileTest, AReservationTakesTheBlocksAndLeavesTheBytes) {
  const fs::path path = dir_ / "reserved.txt";
  write_file(path, "kept");
  platform::System& sys = platform::native_system();
  platform::Handle file = platform::no_handle;
  ASSERT_EQ(sys.open_write(platform::no_handle, path, file), 0);
  constexpr std::uint64_t size = 8 << 20;
  ASSERT_EQ(sys.reserve(file, size), 0);
  sys.close(file);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (st.st_blocks == 0) {
    // A file system that cannot reserve finds a full disk at the write.
    const int fd = ::open(path.c_str(), O_WRONLY);
    const bool supported = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0 || errno != EOPNOTSUPP;
    ::close(fd);
    if (!supported) GTEST_SKIP() << "the file system of " << dir_ << " reserves no space";
  }
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, size);
  EXPECT_EQ(read_file(path), "kept");
}

// The system's transfers of every size, the smallest too: each succeeds and
// moves exactly its bytes, in order and at its offset.
TEST_F(OutputFileTest, TransfersOfEverySizeMoveExactlyTheirBytes) {
  platform::System& sys = platform::native_system();
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4097}}) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
    const fs::path path = dir_ / ("transfers-" + std::to_string(n));
    platform::Handle file = platform::no_handle;
    ASSERT_EQ(sys.create_new(platform::no_handle, path, file), 0);
    std::size_t moved = 99;
    EXPECT_EQ(sys.write(file, data.data(), n, moved), 0) << n;
    EXPECT_EQ(moved, n) << n;
    moved = 99;
    EXPECT_EQ(sys.write_at(file, n + 1, data.data(), n, moved), 0) << n;
    EXPECT_EQ(moved, n) << n;
    // Uncached where the system can (Linux 6.14 on), with the same bytes.
    moved = 99;
    const int uncached = sys.write_uncached(file, 2 * n + 1, data.data(), n, moved);
    EXPECT_TRUE(uncached == 0 || uncached == EOPNOTSUPP) << n << ": " << uncached;
    if (uncached == 0) {
      EXPECT_EQ(moved, n) << n;
    } else {
      EXPECT_EQ(sys.write_at(file, 2 * n + 1, data.data(), n, moved), 0) << n;
    }
    std::string back(3 * n + 1, '?');
    moved = 99;
    EXPECT_EQ(sys.read_at(file, 0, back.data(), back.size(), moved), 0) << n;
    EXPECT_EQ(moved, n == 0 ? 0 : back.size()) << n;
    sys.close(file);
    if (n != 0) {
      EXPECT_EQ(back, data + std::string(1, '\0') + data + data) << n;
    }
    ASSERT_EQ(sys.open_read(path, file), 0);
    std::string front(n, '?');
    moved = 99;
    EXPECT_EQ(sys.read(file, front.data(), n, moved), 0) << n;
    EXPECT_EQ(moved, n) << n;
    EXPECT_EQ(front, data) << n;
    sys.close(file);
  }
  // The standard streams are not natjoin's to close: closing their
  // handles leaves them open for whatever writes to them after.
  for (const int which : {0, 1, 2}) {
    EXPECT_EQ(sys.close(sys.standard(which)), 0) << which;
    EXPECT_NE(::fcntl(which, F_GETFD), -1) << "standard stream " << which << " was closed";
  }
  // Text of every length is written whole, a single byte too.
  for (const std::string text : {"x", "xy", "a message\n"}) {
    const fs::path path = dir_ / "text";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(sys.write_text(fd, text), 0) << text;
    ::close(fd);
    EXPECT_EQ(read_file(path), text);
  }
  // A transfer the system refuses says why, whatever it was asked to move.
  char bytes[16] = {};
  std::size_t moved = 0;
  EXPECT_EQ(sys.read(platform::no_handle, bytes, sizeof bytes, moved), EBADF);
  EXPECT_EQ(sys.read_at(platform::no_handle, 0, bytes, sizeof bytes, moved), EBADF);
  EXPECT_EQ(sys.write(platform::no_handle, bytes, sizeof bytes, moved), EBADF);
  EXPECT_EQ(sys.write_at(platform::no_handle, 0, bytes, sizeof bytes, moved), EBADF);
  EXPECT_EQ(sys.write_uncached(platform::no_handle, 0, bytes, sizeof bytes, moved), EBADF);
}

// A temporary's name: the prefix and six random characters, unless the
// path would then pass 4000 bytes and the target's own name is shorter
// than that; then as many random characters as the target's name has.
TEST(TemporaryName, IsAsLongAsThePathHasRoomFor) {
  const struct {
    std::size_t folder;  // bytes of the path before the name, its '/' included
    std::size_t own;     // bytes of the target's name
    bool prefixed;
  } cases[] = {
      {100, 8, true},    {3984, 1, true},  // 3984 + 15 = 3999 bytes
      {3985, 1, false},                    // 4000: the target's length instead
      {3985, 14, false}, {3984, 14, true},
      {5000, 15, true},  {5000, 40, true},  // no longer than the target's own path
  };
  for (const auto& c : cases) {
    const fs::path target = std::string(c.folder - 1, 'd') + "/" + std::string(c.own, 'n');
    const std::string name = platform::temporary_name(target).string();
    const std::string shown = std::to_string(c.folder) + "+" + std::to_string(c.own) + ": " + name;
    if (c.prefixed) {
      EXPECT_EQ(name.rfind(".natjoin-", 0), 0u) << shown;
      EXPECT_EQ(name.size(), 15u) << shown;
    } else {
      EXPECT_EQ(name.find('.'), std::string::npos) << shown;
      EXPECT_EQ(name.size(), c.own) << shown;
    }
  }
  EXPECT_NE(platform::temporary_name("x"), platform::temporary_name("x"));
  // Its random part is of lower-case letters and digits only: a name every
  // file system takes, in any case, and no NUL that would cut it short.
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = platform::temporary_name("x", "").string();
    ASSERT_EQ(name.size(), 6u);
    seen.insert(name.begin(), name.end());
  }
  EXPECT_EQ(seen.size(), 36u);
  for (const char c : seen) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) << int(c);
}

// Temporary files go to TMPDIR, any path of one character too, or to /tmp
// where it is unset or empty.
TEST(TemporaryFolder, IsTmpdirWhereItIsSet) {
  const char* kept = std::getenv("TMPDIR");
  const std::string before = kept != nullptr ? kept : "";
  const struct {
    const char* tmpdir;
    const char* folder;
  } cases[] = {{"/", "/"}, {".", "."}, {"/var/tmp", "/var/tmp"}, {"", "/tmp"}, {nullptr, "/tmp"}};
  for (const auto& c : cases) {
    if (c.tmpdir != nullptr) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(platform::native_system().temporary_directory(), fs::path(c.folder)) << (c.tmpdir ? c.tmpdir : "unset");
  }
  if (kept != nullptr) {
    setenv("TMPDIR", before.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
