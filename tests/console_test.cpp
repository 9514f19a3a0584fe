#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "eval/progress_line.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/faulty_system.h"

namespace {

// The arguments after the program's name; a program started with none at
// all (argc 0, as execve allows) has none either.
TEST(CommandLine, TakesTheArgumentsAfterTheProgramsName) {
  char name[] = "natjoin";
  char first[] = "in.txt";
  char second[] = "out.txt";
  char* argv[] = {name, first, second, nullptr};
  EXPECT_EQ(platform::arguments(3, argv), (std::vector<std::string>{"in.txt", "out.txt"}));
  EXPECT_EQ(platform::arguments(1, argv), std::vector<std::string>{});
  char* none[] = {nullptr};
  EXPECT_EQ(platform::arguments(0, none), std::vector<std::string>{});
}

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

// The progress line on a terminal: nothing in the first second, then the
// phase and its share in whole percent (none for a phase without one, 100
// at most), each line drawn over the last, and erased at the end.
TEST(ProgressLine, ShowsThePhaseAndItsShareAfterASecond) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.be_terminal();
  struct Step {
    const char* phase;
    double fraction;
    const char* drawn;  // what is written for it
  };
  const Step steps[] = {
      {"reading", 0.0, "\rnatjoin: reading 0%"},      {"reading", 0.506, "\rnatjoin: reading 50%"},
      {"joining", 1.0, "\rnatjoin: joining 100%"},    {"joining", 1.5, "\rnatjoin: joining 100%"},
      {"writing", -1.0, "\rnatjoin: writing     "},  // over the longer line before
  };
  {
    ProgressLine line;
    line.at("reading", 0.1);
    EXPECT_EQ(faulty.terminal_text(), "") << "drawn within the first second";
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    for (const Step& step : steps) {
      const std::size_t before = faulty.terminal_text().size();
      line.at(step.phase, step.fraction);
      EXPECT_EQ(faulty.terminal_text().substr(before), step.drawn);
      line.at(step.phase, step.fraction);  // again at once: not redrawn
      EXPECT_EQ(faulty.terminal_text().size(), before + std::string(step.drawn).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(260));
    }
  }
  const std::string all = faulty.terminal_text();
  EXPECT_EQ(all.substr(all.size() - 18), "\r                \r") << "not erased at the end";
}

}  // namespace
