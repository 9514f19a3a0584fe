// The console pause that ends a successful run.
#pragma once

// On Windows, runs the command interpreter's "PAUSE". Elsewhere, when both
// standard input and standard output are terminals, prints "Press any key to
// continue . . . " and waits for one key press (no Enter needed), restoring
// the terminal afterwards, also when interrupted. When either is not a
// terminal (a script, a pipe), or natjoin is not in the terminal's
// foreground process group (a background job), returns at once.
void pause_for_key();
