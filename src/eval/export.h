// natjoin --export: the tables of an input written out as CSV files, with
// the formula as SQL for other engines (textio/export_writer.h says what
// each file holds).
#pragma once

#include <string>
#include <string_view>

#include "platform/input_bytes.h"
#include "textio/layout.h"
#include "textio/progress.h"

// Where the export's files go, one after another.
class ExportFiles {
 public:
  virtual ~ExportFiles() = default;
  // Starts the file `name`, ending the one before.
  virtual void begin_file(const std::string& name) = 0;
  // Appends to the file begun last.
  virtual void write(std::string_view bytes) = 0;
};

// Writes every table of `layout` (scanned from `input`, its formula
// checked) and the scripts to `files`, reading each table's rows once, a
// window of lines at a time.
void export_database(const InputLayout& layout, platform::InputBytes& input, ExportFiles& files, Progress* progress = nullptr);
