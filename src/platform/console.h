// The pause that keeps a console window open until its user has read it.
#pragma once

namespace platform {

// Whether to wait for a key before exiting: only where someone can answer
// (`interactive`: standard input and output both a terminal or console, and
// on a terminal natjoin in its foreground), after a run that `succeeded`,
// and after a failure too when the console window is natjoin's own
// (`own_console`: started by a double click, a drop or a shortcut, it
// closes the moment natjoin exits).
constexpr bool should_pause(bool succeeded, bool interactive, bool own_console) {
  return interactive && (succeeded || own_console);
}

// The facts should_pause takes, on this platform.
bool interactive_console();
// Windows: whether natjoin is the only process of its console. Elsewhere false.
bool console_is_own();

// Waits for one key press. On Windows, runs the command interpreter's
// "PAUSE". Elsewhere prints "Press any key to continue . . . " and waits for
// one key (no Enter needed), restoring the terminal afterwards, also when
// interrupted. Returns at once unless interactive_console().
void pause_for_key();

}  // namespace platform
