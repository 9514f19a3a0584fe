#include <gtest/gtest.h>

#include "platform/console.h"

namespace {

TEST(Console, PausesOnlyWhereSomeoneCanAnswerAndTheWindowWouldClose) {
  struct Case {
    bool succeeded;
    bool interactive;
    bool own_console;
    bool pauses;
  };
  const Case cases[] = {
      // A console or terminal at both ends.
      {true, true, false, true},    // a successful run from cmd, PowerShell or a terminal
      {false, true, false, false},  // a failure there: the message stays on screen anyway
      {true, true, true, true},     // double-clicked, dropped onto, started from a shortcut
      {false, true, true, true},    // ... failed: the window would close on the message
      // Standard input or output redirected (a script, a pipe): never.
      {true, false, false, false},
      {false, false, false, false},
      {true, false, true, false},
      {false, false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::should_pause(c.succeeded, c.interactive, c.own_console), c.pauses)
        << "succeeded " << c.succeeded << ", interactive " << c.interactive << ", own console " << c.own_console;
  }
}

}  // namespace
