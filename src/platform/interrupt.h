// What an interrupted run leaves behind: nothing. On SIGINT, SIGTERM, SIGHUP
// and the other signals that would end the process (on Windows: Ctrl-C,
// Ctrl-Break and closing the console), a named temporary output file is
// removed, the terminal is restored if the pause had changed it, a progress
// line is erased, one line "natjoin: interrupted" is printed and the process
// exits with 128 plus the signal number (130 for Ctrl-C). A broken pipe
// ends it as it ends cat, without a word; SIGXFSZ does not end it (the
// write fails with "File too large"). Signals the caller left ignored
// (nohup, a script's background job) stay ignored. Once the output is
// complete, an interruption ends the run with status 0.
//
// The handler does only what is safe in a signal handler: the paths and the
// texts it needs are prepared beforehand, and it removes a file with unlink
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/system.h"

namespace platform::interruption {

// Installs the handlers for the rest of the run.
void install();

// The temporary file to remove when the run is interrupted, until
// disarm_temporary(): `name` in the open `folder`, whose whole path is
// `path`; `file` is its open handle, which Windows needs closed before the
// file can be removed.
void arm_temporary(const std::filesystem::path& path, platform::Handle folder, const std::filesystem::path& name,
                   platform::Handle file);
// The same for a temporary folder: `name` in the open `parent`, open as
// `folder`, is removed with every file in it; `file` is the one open now.
void arm_temporary_folder(const std::filesystem::path& path, platform::Handle parent, const std::filesystem::path& name,
                          platform::Handle folder, platform::Handle file);
// Neither is removed any more.
void disarm_temporary();

// How messages name the input, for the one about a mapped input that could
// not be read (SIGBUS), which ends the run with status 1.
void set_input_name(const std::string& shown);
// A mapped input, `size` bytes at `data`, open as `file`, is being read:
// a fault reading it (on any thread) is "the input changed while it was
// read" where the file is now shorter, else an I/O error.
void arm_mapped_input(const char* data, std::uint64_t size, platform::Handle file);
void disarm_mapped_input();

// The width of the progress line now shown on standard error (0: none), to
// erase it before the message.
void set_progress_width(std::size_t width);

// Holds the interruptions back from hold() until resume() (while an output
// is copied into its target, which must not stop half-way).
void hold();
void resume();

// The output is in place: from now on an interruption (at the pause) ends
// the run quietly with status 0.
void output_complete();

#ifdef _WIN32
// Called by the system layer before each call that reads or changes a file:
// once an interruption has come, the first thread here ends the run, and
// any other waits here for the end (Windows runs the handler on a thread
// of its own, beside the run's threads).
void checkpoint();
// A checkpoint, then a call on a file on a disk under way until its end:
// the handler waits for it (it ends, unlike a read of a pipe) rather than
// remove a file such a call works on. `on_disk` false: the checkpoint only.
class DiskCall {
 public:
  explicit DiskCall(bool on_disk = true);
  ~DiskCall();
  DiskCall(const DiskCall&) = delete;
  DiskCall& operator=(const DiskCall&) = delete;

 private:
  bool counted_;
};
// Does on the calling thread what the console's handler does with `event`
// (CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT): for tests, which have
// no console to send one from. Returns only for an event it does not take.
int console_event(unsigned long event);
#endif

// The run has ended with `status` and waits for a key: an interruption now
// ends the wait quietly with that status (128 + N would say the run was
// stopped, which it was not). Installs the handlers if no run did.
void pausing(int status);

}  // namespace platform::interruption
