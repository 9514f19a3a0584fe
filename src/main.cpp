// natjoin INPUT OUTPUT: reads the formula line and the tables of INPUT, joins
// the tables the formula names from left to right, and writes OUTPUT: the
// formula line, an empty line, every table, and the result table.
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "eval/run.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/system.h"
#include "textio/quoting.h"

#ifndef NATJOIN_VERSION
#define NATJOIN_VERSION "unknown"
#endif

namespace {

const char usage[] =
    "usage: natjoin INPUT OUTPUT\n"
    "       natjoin --check INPUT\n"
    "       natjoin --export FOLDER INPUT\n"
    "Reads the formula line and the tables of INPUT, joins the tables the\n"
    "formula names from left to right, and writes OUTPUT.\n"
    "With --check, writes nothing: prints a warning for each legal but\n"
    "suspicious construct of INPUT and what each step of the formula yields.\n"
    "With --export, writes the tables of INPUT as CSV files and the formula\n"
    "as SQL for sqlite3, DuckDB, PostgreSQL and Spark SQL into the new\n"
    "folder FOLDER.\n"
    "'-' as INPUT reads standard input, as OUTPUT writes standard output\n"
    "(a file named '-' is './-'). Options come first; '--' ends them.\n";

// Ends the run with `status`, first waiting for a key where the console
// window would otherwise close on the user: after a run that wrote its
// output, and after any failure when the console is natjoin's own.
int finish(int status, bool checking) {
  const bool interactive = platform::interactive_console();
  const bool own = platform::console_is_own();
  const bool wait = checking ? interactive && own : platform::should_pause(status == 0, interactive, own);
  if (wait) {
    platform::interruption::pausing(status);
    platform::pause_for_key();
  }
  return status;
}

int usage_error(const std::string& message) {
  platform::system().write_text(2, message + usage);
  return finish(2, false);
}

// Prints `text` on standard output; a failure to (a full disk, a closed
// pipe) is an error like any other.
int print(const std::string& text) {
  platform::System& sys = platform::system();
  if (const int error = sys.write_text(1, text)) {
    sys.write_text(2, "natjoin: <stdout>: " + sys.reason(error) + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::arguments(argc, argv);
  // Options come before the paths; "--" ends them; "-" alone is a path.
  bool check = false;
  bool exporting = false;
  std::string export_folder;
  std::size_t first = 0;
  for (; first < args.size(); ++first) {
    const std::string& arg = args[first];
    if (arg == "--") {
      ++first;
      break;
    }
    if (platform::is_help_switch(arg)) return print(usage);
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "-h" || arg == "--help") {
      return print(usage);
    }
    if (arg == "--version") {
      return print(std::string("natjoin ") + NATJOIN_VERSION + "\n");
    }
    if (arg == "--check") {
      check = true;
      continue;
    }
    if (arg == "--export") {
      if (first + 1 == args.size()) return usage_error("natjoin: --export needs a FOLDER\n");
      export_folder = args[++first];
      exporting = true;
      continue;
    }
    return usage_error("natjoin: unknown option " + quote_text(arg) + " (a file whose name starts with '-' is './" +
                       arg + "' or follows '--')\n");
  }
  const std::vector<std::string> paths(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  if (check && exporting) return usage_error("natjoin: --check and --export do not go together\n");
  if (exporting && paths.size() > 1) return usage_error("natjoin: --export takes one INPUT\n");
  if (exporting) check = true;  // one path, and the pause of a report
  if (!check && paths.size() == 1) {
    // As when a file is dropped onto the program.
    return usage_error("natjoin: the output path is missing; from a console, run: natjoin " + shown_path(platform::typed(paths[0]), "-") + " OUTPUT\n");
  }
  if (paths.size() < (check ? 1u : 2u)) return usage_error("");
  std::string message;
  int status = 1;
  try {
    if (exporting) return finish(run_export(export_folder, paths[0]), check);
    return finish(check ? run_check(paths[0]) : run_join(paths[0], paths[1]), check);
  } catch (const RunError& e) {
    message = e.what();
    status = e.status();
  } catch (const std::bad_alloc&) {
    message = "natjoin: out of memory";
  } catch (const std::exception& e) {
    message = std::string("natjoin: ") + e.what();
  }
  if (!message.empty()) platform::system().write_text(2, message + "\n");
  return finish(status, check);
}
