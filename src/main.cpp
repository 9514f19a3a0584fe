// natjoin INPUT OUTPUT: reads the formula line and the tables of INPUT, joins
// the tables the formula names from left to right, and writes OUTPUT: the
// formula line, an empty line, every table, and the result table.
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "eval/check.h"
#include "eval/evaluate.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/input_file.h"
#include "platform/interrupt.h"
#include "platform/output_file.h"
#include "platform/progress_line.h"
#include "textio/scanner.h"

#ifndef NATJOIN_VERSION
#define NATJOIN_VERSION "unknown"
#endif

namespace {

const char usage[] =
    "usage: natjoin INPUT OUTPUT\n"
    "       natjoin --check INPUT\n"
    "Reads the formula line and the tables of INPUT, joins the tables the\n"
    "formula names from left to right, and writes OUTPUT.\n"
    "With --check, writes nothing: prints a warning for each legal but\n"
    "suspicious construct of INPUT and what each step of the formula yields.\n"
    "'-' as INPUT reads standard input, as OUTPUT writes standard output\n"
    "(a file named '-' is './-'). Options come first; '--' ends them.\n";

// A failure that ends the run: the message has been composed already.
struct RunError {
  std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw RunError{"natjoin: " + where + ": " + what};
}

// How messages name a path: "-" is a standard stream.
std::string shown(const std::string& path, const char* stream) { return path == "-" ? stream : path; }

// Opens and scans the input and checks its formula; a failure ends the run
// with the message naming `input_name` (and the line).
InputLayout read_layout(const std::string& input_path, const std::string& input_name, Progress& progress,
                        std::unique_ptr<InputFile>& input) {
  try {
    input = std::make_unique<InputFile>(platform::path_of(input_path));
  } catch (const InputFileError& e) {
    fail(input_name, e.what());
  }
  try {
    InputLayout layout = scan_input(*input, &progress);
    check_formula(layout);
    return layout;
  } catch (const InputError& e) {
    fail(input_name + ":" + std::to_string(e.line()), e.what());
  }
}

int run(const std::string& input_path, const std::string& output_path) {
  interruption::install();
  const std::string input_name = shown(input_path, "<stdin>");
  const std::string output_name = shown(output_path, "<stdout>");
  ProgressLine progress;
  std::unique_ptr<InputFile> input;
  const InputLayout layout = read_layout(input_path, input_name, progress, input);

  try {
    OutputFile out(platform::path_of(output_path));
    evaluate(layout, *input, out.stream(), &progress);
    input->close();  // the output may replace the input
    out.commit();
  } catch (const OutputError& e) {
    fail(output_name, e.what());
  }
  progress.clear();
  return 0;
}

// natjoin --check INPUT: the warnings and the summary on standard output.
int run_check(const std::string& input_path) {
  const std::string input_name = shown(input_path, "<stdin>");
  ProgressLine progress;
  std::unique_ptr<InputFile> input;
  const InputLayout layout = read_layout(input_path, input_name, progress, input);
  progress.clear();
  std::ostringstream report;
  check_input(input_name, layout, *input, report);
  platform::write_text(1, report.str());
  if (std::ferror(stdout) != 0) fail("<stdout>", "write error");
  return 0;
}

}  // namespace

namespace {

// Ends the run with `status`, first waiting for a key where the console
// window would otherwise close on the user: after a run that wrote its
// output, and after any failure when the console is natjoin's own.
int finish(int status, bool checking) {
  const bool interactive = interactive_console();
  const bool own = console_is_own();
  const bool wait = checking ? interactive && own : should_pause(status == 0, interactive, own);
  if (wait) pause_for_key();
  return status;
}

int usage_error(const std::string& message) {
  platform::write_text(2, message + usage);
  return finish(2, false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::arguments(argc, argv);
  // Options come before the paths; "--" ends them; "-" alone is a path.
  bool check = false;
  std::size_t first = 0;
  for (; first < args.size(); ++first) {
    const std::string& arg = args[first];
    if (arg == "--") {
      ++first;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help") {
      platform::write_text(1, usage);
      return 0;
    }
    if (arg == "--version") {
      platform::write_text(1, std::string("natjoin ") + NATJOIN_VERSION + "\n");
      return 0;
    }
    if (arg == "--check") {
      check = true;
      continue;
    }
    return usage_error("natjoin: unknown option " + quote_text(arg) + " (a file whose name starts with '-' is './" +
                       arg + "' or follows '--')\n");
  }
  const std::vector<std::string> paths(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  if (!check && paths.size() == 1) {
    // As when a file is dropped onto the program.
    return usage_error("natjoin: the output path is missing; from a console, run: natjoin " + paths[0] + " OUTPUT\n");
  }
  if (paths.size() < (check ? 1u : 2u)) return usage_error("");
  std::string message;
  try {
    return finish(check ? run_check(paths[0]) : run(paths[0], paths[1]), check);
  } catch (const RunError& e) {
    message = e.message;
  } catch (const std::bad_alloc&) {
    message = "natjoin: out of memory";
  } catch (const std::exception& e) {
    message = std::string("natjoin: ") + e.what();
  }
  platform::write_text(2, message + "\n");
  return finish(1, check);
}
