// The terminal mode the interruption handler restores, shared by the pause
// and the handler on POSIX systems.
#pragma once

#include <termios.h>

namespace platform::interruption {

// The mode to restore on standard input when interrupted, until
// disarm_terminal().
void arm_terminal(const struct termios& mode);
void disarm_terminal();

}  // namespace platform::interruption
