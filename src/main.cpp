// natjoin INPUT OUTPUT: reads the formula line and the tables of INPUT, joins
// the tables the formula names from left to right, and writes OUTPUT: the
// formula line, an empty line, every table, and the result table.
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "eval/evaluate.h"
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
    "Reads the formula line and the tables of INPUT, joins the tables the\n"
    "formula names from left to right, and writes OUTPUT.\n"
    "'-' as INPUT reads standard input, as OUTPUT writes standard output\n"
    "(a file named '-' is './-').\n";

// A failure that ends the run: the message has been composed already.
struct RunError {
  std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw RunError{"natjoin: " + where + ": " + what};
}

// How messages name a path: "-" is a standard stream.
std::string shown(const std::string& path, const char* stream) { return path == "-" ? stream : path; }

int run(const std::string& input_path, const std::string& output_path) {
  interruption::install();
  const std::string input_name = shown(input_path, "<stdin>");
  const std::string output_name = shown(output_path, "<stdout>");
  ProgressLine progress;
  std::unique_ptr<InputFile> input;
  try {
    input = std::make_unique<InputFile>(input_path);
  } catch (const InputFileError& e) {
    fail(input_name, e.what());
  }
  InputLayout layout;
  try {
    layout = scan_input(*input, &progress);
    check_formula(layout);
  } catch (const InputError& e) {
    fail(input_name + ":" + std::to_string(e.line()), e.what());
  }

  try {
    OutputFile out(output_path);
    evaluate(layout, *input, out.stream(), &progress);
    input->close();  // the output may replace the input
    out.commit();
  } catch (const OutputError& e) {
    fail(output_name, e.what());
  }
  progress.clear();
  pause_for_key();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << usage;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "natjoin " << NATJOIN_VERSION << "\n";
    return 0;
  }
  if (args.size() < 2) {
    std::cerr << usage;
    return 2;
  }
  try {
    return run(args[0], args[1]);
  } catch (const RunError& e) {
    std::cerr << e.message << "\n";
  } catch (const std::bad_alloc&) {
    std::cerr << "natjoin: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "natjoin: " << e.what() << "\n";
  }
  return 1;
}
