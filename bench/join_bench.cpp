// Times the join engine, the scanner, the whole evaluation, the reader and
// the writer on generated tables and inputs.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "eval/evaluate.h"
#include "tables/table_reader.h"
#include "tables/table_writer.h"
#include "tables/tables.h"
#include "textio/layout.h"
#include "textio/scanner.h"
#include "textio/writer.h"

namespace {

Tabla make_table(const std::string& name, const std::vector<std::string>& keys, std::int64_t rows,
                 std::int64_t modulo) {
  Tabla t;
  t.set_name(name);
  t.set_field_names(keys);
  t.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t i = 0; i < rows; ++i) {
    Rekord row;
    // Column 0 holds i % modulo (the join key); the others hold i.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      row.insert(keys[k], Variant(std::to_string(k == 0 ? i % modulo : i), field_int));
    }
    t.insert(std::move(row));
  }
  return t;
}

// N employees, N/100 departments, every employee in one department.
void BM_ForeignKeyJoin(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Tabla emp = make_table("Emp", {"dept int", "name text", "salary int"}, n, n / 100);
  const Tabla dept = make_table("Dept", {"dept int", "city text"}, n / 100, n / 100);
  for (auto _ : state) {
    Tabla result = emp.join(dept);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * n);  // result rows
}
BENCHMARK(BM_ForeignKeyJoin)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_CartesianProduct(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Tabla a = make_table("A", {"a int"}, n, n);
  const Tabla b = make_table("B", {"b int"}, n, n);
  for (auto _ : state) {
    Tabla result = a.join(b);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * n * n);
}
BENCHMARK(BM_CartesianProduct)->Arg(1'000)->Unit(benchmark::kMillisecond);

// The last join of a run: rows written straight to a stream.
void BM_ForeignKeyJoinStreamed(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const Tabla emp = make_table("Emp", {"dept int", "name text", "salary int"}, n, n / 100);
  const Tabla dept = make_table("Dept", {"dept int", "city text"}, n / 100, n / 100);
  for (auto _ : state) {
    std::ostringstream out;
    write_join(out, emp, dept);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ForeignKeyJoinStreamed)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// An input of N employees and N/100 departments.
std::string employees_text(std::int64_t n) {
  std::string text = "Q(Emp,Dept)\n\nEmp(name text, dept int, salary int)\n";
  for (std::int64_t i = 0; i < n; ++i) {
    text += "name" + std::to_string(i) + "," + std::to_string(i % (n / 100)) + "," + std::to_string(1000 + i % 5000) + "\n";
  }
  text += "\nDept(dept int, city text)\n";
  for (std::int64_t j = 0; j < n / 100; ++j) text += std::to_string(j) + ",city" + std::to_string(j) + "\n";
  return text;
}

// The first pass over an input: its blocks, schema lines and errors.
void BM_ScanInput(benchmark::State& state) {
  const std::string text = employees_text(state.range(0));
  for (auto _ : state) {
    InputLayout layout = scan_input(text);
    benchmark::DoNotOptimize(layout);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ScanInput)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The whole evaluation of that input in memory, on one thread and on two:
// the dump written from the text and the join streamed from it.
void BM_Evaluate(benchmark::State& state) {
  const std::string text = employees_text(state.range(0));
  const InputLayout layout = scan_input(text);
  EvaluationOptions options;
  options.threads = static_cast<int>(state.range(1));
  for (auto _ : state) {
    platform::StringInput input(text);
    std::ostringstream out;
    evaluate(layout, input, out, nullptr, options);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // result rows
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Evaluate)->Args({1'000'000, 1})->Args({1'000'000, 2})->Unit(benchmark::kMillisecond);

// Reading a database of N employees and N/100 departments from text.
void BM_ReadDatabase(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::string text = employees_text(n);
  for (auto _ : state) {
    std::istringstream in(text);
    std::string formula;
    read_line(in, formula);
    db database;
    in >> database;
    benchmark::DoNotOptimize(database);
  }
  state.SetItemsProcessed(state.iterations() * (n + n / 100));  // rows read
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadDatabase)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Writing the database dump: every table block.
void BM_WriteDatabase(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  db database;
  database.insert("Emp", make_table("Emp", {"dept int", "name text", "salary int"}, n, n / 100));
  for (auto _ : state) {
    std::ostringstream out;
    out << database;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WriteDatabase)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
