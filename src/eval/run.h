// A whole run of natjoin on the paths the command line gives: the input
// opened and scanned, the output evaluated into its file and put in place,
// or the check's report printed. main() adds the options, the usage and the
// pause around these.
#pragma once

#include <stdexcept>
#include <string>

#include "eval/evaluate.h"

// A failure that ends the run: what() is the whole message,
// "natjoin: FILE[:LINE]: reason" (empty for an end without one), status()
// the exit status.
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& message, int status = 1) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// natjoin INPUT OUTPUT ("-" for standard input or output). Returns 0, or
// throws RunError with nothing of the output left behind.
int run_join(const std::string& input_path, const std::string& output_path, const EvaluationOptions& options = {});

// natjoin --check INPUT: the warnings and the summary on standard output.
// Returns 0, or throws RunError.
int run_check(const std::string& input_path);

// natjoin --export FOLDER INPUT: the tables of INPUT as CSV files and its
// formula as SQL, in the new folder FOLDER (eval/export.h). Returns 0, or
// throws RunError with no folder left behind.
int run_export(const std::string& folder_path, const std::string& input_path);

// How a message names a path: "-" is `stream`; control characters are
// shown as \xNN, so a name cannot break the line or drive the terminal.
std::string shown_path(const std::string& path, const char* stream);
