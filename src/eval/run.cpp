/*
 * Carries out a join, a check or an export from paths to finished output. Each run installs
 * interruption handling, scans the input and checks its formula, does its work, and verifies the
 * input before it commits or prints, so a changed input stops it while nothing is final. Errors
 * from the input and output layers are turned into RunError, with the name of the file concerned
 * in front of the reason. Small adapters let the evaluation and the export write through the
 * platform's file and folder.
 */
#include "eval/run.h"

#include <cstdio>
#include <memory>
#include <sstream>

#include "eval/check.h"
#include "eval/export.h"
#include "eval/progress_line.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/interrupt.h"
#include "platform/output_file.h"
#include "platform/output_folder.h"
#include "platform/system.h"
#include "textio/input_error.h"
#include "textio/quoting.h"
#include "textio/scanner.h"

namespace {

// The output file as a place the result may be written out of order.
class PlacedFile : public PlacedOutput {
 public:
  // Holds a reference, so the file must outlive this object; run_join declares the file first for
  // that.
  explicit PlacedFile(platform::OutputFile& file) : file_(file) {}
  std::uint64_t end_of_stream() override { return file_.end_of_stream(); }
  void set_end(std::uint64_t end) override { file_.set_end(end); }
  void write_at(std::uint64_t offset, const char* data, std::size_t n) override { file_.write_at(offset, data, n); }
  bool crlf() const override { return file_.converts_line_ends(); }
  void completed(std::uint64_t offset, std::uint64_t n) override { file_.write_back(offset, n); }

 private:
  platform::OutputFile& file_;
};

// Whether the output goes straight to the terminal that the progress line
// is drawn on.
bool writes_to_progress_terminal(const platform::OutputFile& out) {
  platform::System& sys = platform::system();
  const platform::Handle direct = out.direct_handle();
  if (direct == platform::no_handle || !sys.is_terminal(2)) return false;
  platform::FileInfo output;
  platform::FileInfo error;
  // Both queries must succeed and both handles must be the same device. If either query fails the
  // answer is false and the progress line stays on.
  return sys.info(direct, output) == 0 && sys.info(sys.standard(2), error) == 0 &&
         output.kind == platform::FileKind::device && error.kind == platform::FileKind::device && output.same_file(error);
}

// Being noreturn, it lets read_layout end in catch blocks that return no layout.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw RunError("natjoin: " + where + ": " + what);
}

// Opens and scans the input and checks its formula; a failure ends the run
// with the message naming `input_name` (and the line).
InputLayout read_layout(const std::string& input_path, const std::string& input_name, Progress& progress,
                        std::unique_ptr<platform::InputFile>& input) {
  if (input_path.empty()) fail("''", "the input path is empty");
  platform::interruption::set_input_name(input_name);
  try {
    // The opened input goes back through the caller's pointer because the evaluation, check or
    // export reads it again after the scan, using the layout returned here.
    input = std::make_unique<platform::InputFile>(platform::path_of(input_path));
    InputLayout layout = scan_input(*input, &progress);
    check_formula(layout, input->bytes());
    return layout;
  } catch (const InputError& e) {
    fail(e.line() == 0 ? input_name : input_name + ":" + std::to_string(e.line()), e.what());
  } catch (const platform::InputFault& e) {
    fail(input_name, e.what());
  }
}

// The export's files, each written into the output folder.
class FolderFiles : public ExportFiles {
 public:
  explicit FolderFiles(platform::OutputFolder& folder) : folder_(folder) {}
  void begin_file(const std::string& name) override { folder_.begin_file(name); }
  void write(std::string_view bytes) override { folder_.write(bytes); }

 private:
  platform::OutputFolder& folder_;
};

}  // namespace

// Just the exact text "-" is a stream; "./-" is shown as an ordinary path.
std::string shown_path(const std::string& path, const char* stream) {
  if (path == "-") return stream;
  return shown_controls(path);
}

int run_join(const std::string& input_path, const std::string& output_path, const EvaluationOptions& options) {
  platform::interruption::install();
  const std::string input_name = shown_path(input_path, "<stdin>");
  const std::string output_name = shown_path(output_path, "<stdout>");
  // Declared outside the try block and before the files, so when an error leaves this function the
  // destructor erases the line before main prints the message on the same stream.
  ProgressLine progress;
  std::unique_ptr<platform::InputFile> input;
  const InputLayout layout = read_layout(input_path, input_name, progress, input);
  // Tested after the input is read, so a fault in the input is reported ahead of an empty output
  // path.
  if (output_path.empty()) fail("''", "the output path is empty");
  try {
    platform::OutputFile out(platform::path_of(output_path), &input->identity());
    // Must come before evaluate, which draws progress while it writes. A line already drawn during
    // the scan is erased here too.
    if (writes_to_progress_terminal(out)) progress.disable();
    out.require(least_output_bytes(layout));
    PlacedFile placed(out);
    // A null pointer tells evaluate that the output has no writes at offsets, leaving the stream
    // as the one way out.
    evaluate(layout, *input, out.stream(), &progress, options, out.placeable() ? &placed : nullptr);
    // Nothing is put in place from an input that another program has
    // written to meanwhile: what was read may mix its old and new bytes.
    input->verify();
    input->close();  // the output may replace the input
    // Comes last, so an exception from the evaluation or from verify skips it.
    out.commit();
  } catch (const InputError& e) {
    fail(input_name, e.what());
  } catch (const platform::InputFault& e) {
    fail(input_name, e.what());
  } catch (const platform::OutputError& e) {
    // A reader that went away ends the run quietly, as a broken pipe does.
    if (e.error() == platform::error_reader_gone) throw RunError("", 128 + 13);
    // Other output errors carry the output's name and status 1. A reader that went away gives
    // status 141 (128 + 13, as a shell reports SIGPIPE) and an empty message, for which main
    // prints nothing.
    fail(output_name, e.what());
  }
  progress.clear();
  return 0;
}

int run_check(const std::string& input_path) {
  platform::interruption::install();
  const std::string input_name = shown_path(input_path, "<stdin>");
  ProgressLine progress;
  std::unique_ptr<platform::InputFile> input;
  const InputLayout layout = read_layout(input_path, input_name, progress, input);
  // Cleared before the report is written, as standard output may be the same terminal. check_input
  // gets no progress object, so the line is not drawn again.
  progress.clear();
  std::ostringstream report;
  try {
    check_input(input_name, layout, *input, report);
    // The report is still in memory here, so if the input has changed none of it is printed.
    input->verify();
  } catch (const InputError& e) {
    fail(input_name, e.what());
  } catch (const platform::InputFault& e) {
    fail(input_name, e.what());
  }
  // write_text returns an error number rather than throwing, and zero means success.
  if (const int error = platform::system().write_text(1, report.str())) {
    fail("<stdout>", platform::system().reason(error));
  }
  return 0;
}

int run_export(const std::string& folder_path, const std::string& input_path) {
  platform::interruption::install();
  const std::string input_name = shown_path(input_path, "<stdin>");
  const std::string folder_name = shown_controls(folder_path);
  ProgressLine progress;
  std::unique_ptr<platform::InputFile> input;
  const InputLayout layout = read_layout(input_path, input_name, progress, input);
  if (folder_path.empty()) fail("''", "the folder path is empty");
  try {
    platform::OutputFolder folder(platform::path_of(folder_path));
    FolderFiles files(folder);
    export_database(layout, *input, files, &progress);
    input->verify();
    // Follows verify for the same reason as in run_join: an export from an input that changed
    // meanwhile must not be put in place.
    folder.commit();
  } catch (const InputError& e) {
    fail(input_name, e.what());
  } catch (const platform::InputFault& e) {
    fail(input_name, e.what());
  } catch (const platform::OutputError& e) {
    // Output errors name the folder as a whole, and there is no quiet ending here as there is for
    // a join's reader that went away.
    fail(folder_name, e.what());
  }
  progress.clear();
  return 0;
}
