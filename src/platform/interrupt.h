// What an interrupted run leaves behind: nothing. On SIGINT, SIGTERM and
// SIGHUP (on Windows: Ctrl-C, Ctrl-Break and closing the console), the
// temporary output file is removed, the terminal is restored if the pause
// had changed it, a progress line is erased, one line "natjoin: interrupted"
// is printed and the process exits with 128 plus the signal number (130 for
// Ctrl-C). Signals the caller left ignored (nohup, a script's background
// job) stay ignored.
//
// The handler does only what is safe in a signal handler: the paths and the
// terminal mode it needs are prepared beforehand, and it removes a file with
// unlink alone.
#pragma once

#include <cstddef>
#include <filesystem>

namespace interruption {

// Installs the handlers for the rest of the run.
void install();

// The temporary file to remove when the run is interrupted, until
// disarm_temporary(); `fd` (or -1) is its open descriptor, which Windows
// needs closed before the file can be removed.
void arm_temporary(const std::filesystem::path& path, int fd);
void disarm_temporary();

// The width of the progress line now shown on standard error (0: none), to
// erase it before the message.
void set_progress_width(std::size_t width);

#ifndef _WIN32
// The terminal mode to restore on standard input when interrupted, until
// disarm_terminal(). Takes a pointer to a struct termios.
void arm_terminal(const void* mode);
void disarm_terminal();
#endif

}  // namespace interruption
