// What a run of natjoin says, for tests that call it in-process.
#pragma once

#include <string>

#include "eval/run.h"

namespace test_runs {

// "" when `run` returns, else the whole message of the RunError it throws.
template <class F>
std::string message_of(F&& run) {
  try {
    run();
    return "";
  } catch (const RunError& e) {
    return e.what();
  }
}

}  // namespace test_runs
