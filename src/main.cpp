// natjoin INPUT OUTPUT: reads the formula line and the tables of INPUT, joins
// the tables the formula names from left to right, and writes OUTPUT: the
// formula line, an empty line, every table, and the result table.
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "model/model.h"
#include "platform/console.h"
#include "platform/output_file.h"
#include "textio/reader.h"
#include "textio/writer.h"

#ifndef NATJOIN_VERSION
#define NATJOIN_VERSION "unknown"
#endif

namespace {

const char usage[] =
    "usage: natjoin INPUT OUTPUT\n"
    "Reads the formula line and the tables of INPUT, joins the tables the\n"
    "formula names from left to right, and writes OUTPUT.\n";

// A failure that ends the run: the message has been composed already.
struct RunError {
  std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw RunError{"natjoin: " + where + ": " + what};
}

std::string system_reason(int error, const char* otherwise) {
  return error != 0 ? std::generic_category().message(error) : otherwise;
}

// What the input holds: the formula line, the names it gives, and the tables.
struct Input {
  std::string formula;
  std::vector<std::string> names;
  db database;
};

// Everything the run builds: the input, and the result of the join chain
// but its last step.
struct Work {
  Input input;
  Tabla partial;
};

Input read_input(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) fail(path, system_reason(EISDIR, ""));
  std::vector<char> space(std::size_t{1} << 20);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(space.data(), static_cast<std::streamsize>(space.size()));
  errno = 0;
  in.open(path, std::ios::binary);
  if (!in.is_open()) fail(path, system_reason(errno, "cannot open the file"));

  Input input;
  try {
    if (!read_line(in, input.formula)) {
      if (in.bad()) fail(path, system_reason(errno, "read error"));
      fail(path + ":1", "the input is empty; expected a formula line like 'Q(A,B)'");
    }
    input.names = feldolgoz_formula(input.formula);
    in >> input.database;
  } catch (const InputError& e) {
    fail(path + ":" + std::to_string(e.line()), e.what());
  }
  if (in.bad()) fail(path, system_reason(errno, "read error"));
  return input;
}

// Checks that the formula names at least two tables, each in the database.
void check_formula(const std::string& path, const Input& input) {
  if (input.names.size() < 2) {
    const std::size_t n = input.names.size();
    fail(path + ":1", "the formula " + quote_text(input.formula) + " names " + std::to_string(n) +
                          (n == 1 ? " table" : " tables") + "; a join needs at least two");
  }
  for (const std::string& name : input.names) {
    if (!input.database.contains(name)) {
      fail(path + ":1", "the formula names table " + quote_text(name) + ", which the input does not define");
    }
  }
}

}  // namespace

// Holds the run's tables until the process ends (see run). Visible outside
// this file, so the compiler keeps it and leak checkers find the tables.
const void* natjoin_kept_work = nullptr;

namespace {

int run(const std::string& input_path, const std::string& output_path) {
  // The tables live until the process ends: freeing a large database one
  // row at a time would cost about as long as reading it, for nothing.
  Work& work = *new Work{read_input(input_path), Tabla()};
  natjoin_kept_work = &work;
  const Input& input = work.input;
  check_formula(input_path, input);

  try {
    OutputFile out(output_path);
    write_output(out.stream(), input.formula, input.names, input.database, work.partial);
    out.commit();
  } catch (const OutputError& e) {
    fail(output_path, e.what());
  }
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
