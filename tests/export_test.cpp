// natjoin --export: the CSV each table becomes, the names the engines see,
// the scripts' SQL where it is easy to get wrong, and the folder that
// appears whole or not at all, whatever call fails. (The scripts run on the
// real engines in tests/export/engines.py.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "eval/export.h"
#include "eval/run.h"
#include "platform/faulty_system.h"
#include "support/descriptors.h"
#include "support/files.h"
#include "support/run_message.h"
#include "textio/export_writer.h"
#include "textio/layout.h"
#include "textio/scanner.h"

namespace {

namespace fs = std::filesystem;
using platform::Call;
using test_files::listing;
using test_files::read_file;
using test_files::write_file;

// The export's files, held in memory.
class HeldFiles : public ExportFiles {
 public:
  void begin_file(const std::string& name) override {
    order.push_back(name);
    files[name];
    current_ = name;
  }
  void write(std::string_view bytes) override { files[current_].append(bytes); }
  std::vector<std::string> order;
  std::map<std::string, std::string> files;

 private:
  std::string current_;
};

// Input that counts what is read from it into buffers.
class CountedInput : public platform::StringInput {
 public:
  using platform::StringInput::StringInput;
  void read(std::size_t offset, std::size_t n, char* to) const override {
    platform::StringInput::read(offset, n, to);
    read_bytes += n;
    largest = std::max(largest, n);
  }
  mutable std::size_t read_bytes = 0;
  mutable std::size_t largest = 0;
};

HeldFiles exported(const std::string& input) {
  HeldFiles files;
  platform::StringInput bytes(input);
  export_database(scan_input(std::string_view(input)), bytes, files);
  return files;
}

TEST(ExportCsv, AFieldIsQuotedExactlyWhereItMustBe) {
  const struct {
    const char* value;
    const char* field;
  } cases[] = {
      {"a", "a"},         {"", "\"\""},           {" 1", " 1"},          {"a\"b", "\"a\"\"b\""},
      {"\"", "\"\"\"\""}, {"x\ry", "\"x\ry\""},   {"a,b", "\"a,b\""},    {"\xff\x80", "\xff\x80"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_csv_field(out, c.value);
    EXPECT_EQ(out, c.field) << c.value;
  }
}

// A key declared twice takes the later value the line reaches; a short row
// leaves its missing cells empty, told apart from an empty value, and says
// how far it reached; surplus values are dropped.
TEST(ExportCsv, RowsKeepNatjoinsCells) {
  const HeldFiles files = exported(
      "Q(T,U)\n\nT(k text, v text, k text)\na,b,c\na,b\na\n,\nx,y,z,surplus\n\nU(k text)\nc\n");
  EXPECT_EQ(files.files.at("t1-T.csv"),
            "ordinal,reached,k text,v text\n"
            "1,3,c,b\n"
            "2,2,a,b\n"
            "3,1,a,\n"
            "4,2,\"\",\"\"\n"
            "5,3,z,y\n");
  EXPECT_EQ(files.files.at("t2-U.csv"), "ordinal,reached,k text\n1,1,c\n");
}

TEST(ExportCsv, EveryFileIsWrittenOnceInOrder) {
  const HeldFiles files = exported("Q(Emp,Dept)\n\nEmp(name text, dept int)\nAnn,1\n\nDept(dept int, city text)\n1,Oslo\n");
  EXPECT_EQ(files.order, (std::vector<std::string>{"t1-Dept.csv", "t2-Emp.csv", "query.sql", "sqlite3.sql", "duckdb.sql",
                                                   "postgres.sql", "spark.sql", "README.txt"}));
  // The query and each engine's script are what the plan makes of the input.
  const std::string input = "Q(Emp,Dept)\n\nEmp(name text, dept int)\nAnn,1\n\nDept(dept int, city text)\n1,Oslo\n";
  const InputLayout layout = scan_input(std::string_view(input));
  const ExportPlan plan = plan_export(layout);
  EXPECT_EQ(files.files.at("query.sql"), query_sql(plan));
  EXPECT_NE(files.files.at("query.sql").find("NATURAL JOIN"), std::string::npos);
  for (const char* script : {"sqlite3.sql", "duckdb.sql", "postgres.sql", "spark.sql"}) {
    EXPECT_NE(files.files.at(script).find("NATURAL JOIN"), std::string::npos) << script;
  }
  // README.txt maps every table and every column.
  const std::string& readme = files.files.at("README.txt");
  for (const char* line : {"\n  t1  t1-Dept.csv  'Dept'\n  t2  t2-Emp.csv  'Emp'\n", "\n  c1  'city text'\n  c2  'dept int'\n  c3  'name text'\n"}) {
    EXPECT_NE(readme.find(line), std::string::npos) << line;
  }
}

// What a long pass tells of its progress.
class HeardProgress : public Progress {
 public:
  void at(const char* phase, double fraction) override { heard.emplace_back(phase, fraction); }
  std::vector<std::pair<std::string, double>> heard;
};

// A long table is read a window at a time, each byte about once, and its
// writing tells how far it has come after each window.
TEST(ExportCsv, ALongTableIsReadAWindowAtATime) {
  std::string input = "Q(T,T)\n\nT(k int)\n";
  const std::size_t rows_begin = input.size();
  while (input.size() < 8 * platform::LineWindows::default_window) input += "12345678\n";
  CountedInput bytes(input);
  HeldFiles files;
  HeardProgress progress;
  export_database(scan_input(std::string_view(input)), bytes, files, &progress);
  ASSERT_GE(progress.heard.size(), 8u);
  for (std::size_t i = 0; i < progress.heard.size(); ++i) {
    EXPECT_EQ(progress.heard[i].first, "writing");
    EXPECT_GT(progress.heard[i].second, i == 0 ? 0.0 : progress.heard[i - 1].second);
  }
  EXPECT_DOUBLE_EQ(progress.heard.back().second, 1.0);
  EXPECT_GE(bytes.read_bytes, input.size() - rows_begin);
  EXPECT_LT(bytes.read_bytes, 2 * (input.size() - rows_begin));
  EXPECT_LE(bytes.largest, platform::LineWindows::default_window);
  const std::string& csv = files.files.at("t1-T.csv");
  const std::size_t rows = (input.size() - rows_begin) / 9;
  const std::string last = "\n" + std::to_string(rows) + ",1,12345678\n";
  EXPECT_EQ(csv.compare(csv.size() - last.size(), last.size(), last), 0);
  // Every row, none lost between the pieces handed on: the header and one
  // line a row.
  EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')), rows + 1);
}

// Table and column names the engines cannot be trusted with: keys that
// differ only in case are two columns, names that differ only in case two
// files, and a file name keeps only characters every file system takes.
TEST(ExportPlan, NamesAreSafeForEveryEngine) {
  const std::string input =
      "Q(emp,Emp,emp)\n\nEmp(ID int, id int)\n1,2\n\nemp(id int, id text)\n2,x\n\nT/..\\:*?(a text)\n";
  const InputLayout layout = scan_input(std::string_view(input));
  const ExportPlan plan = plan_export(layout);
  EXPECT_EQ(plan.keys, (std::vector<std::string>{"ID int", "a text", "id int", "id text"}));
  ASSERT_EQ(plan.tables.size(), 3u);
  EXPECT_EQ(plan.tables[0].file, "t1-Emp.csv");
  EXPECT_EQ(plan.tables[1].file, "t2-T...csv");
  EXPECT_EQ(plan.tables[2].file, "t3-emp.csv");
  EXPECT_EQ(plan.tables[0].columns, (std::vector<std::size_t>{1, 3}));
  // emp, then Emp sharing "id int", then emp again sharing both of its columns.
  ASSERT_EQ(plan.steps.size(), 3u);
  EXPECT_EQ(plan.steps[0].table, 2u);
  EXPECT_TRUE(plan.steps[1].natural);
  EXPECT_TRUE(plan.steps[2].natural);
  EXPECT_EQ(plan.result, (std::vector<std::size_t>{1, 3, 4}));
}

// Every letter, digit, '_', '-' and '.' of a name is kept in its file's
// name, the first and last of each range too; anything else is dropped.
TEST(ExportPlan, AFileNameKeepsEveryPlainCharacter) {
  const std::string input = "Q(A,B)\n\nA(x int)\n1\n\nB(x int)\n1\n\nazAZ09_-.~ \xC3\xA9(y text)\n\n" +
                            std::string(50, 'L') + "(z text)\n";
  const InputLayout layout = scan_input(std::string_view(input));
  const ExportPlan plan = plan_export(layout);
  ASSERT_EQ(plan.tables.size(), 4u);
  EXPECT_EQ(plan.tables[3].file, "t4-azAZ09_-..csv");
  // A long name is kept to its first 40 plain characters.
  EXPECT_EQ(plan.tables[2].file, "t3-" + std::string(40, 'L') + ".csv");
}

TEST(ExportSql, TheQueryJoinsAsNatjoinDoes) {
  const std::string input = "Q(A,B,A)\n\nA(k text)\n\nB(v text)\n";
  const InputLayout layout = scan_input(std::string_view(input));
  const ExportPlan plan = plan_export(layout);
  EXPECT_EQ(query_sql(plan),
            "-- natjoin's formula Q(A,B,A)\n"
            "-- over the tables of this folder (see README.txt), its rows in natjoin's order.\n"
            "SELECT c1 AS \"k text\", c2 AS \"v text\"\n"
            "FROM (SELECT ordinal AS o1, c1 FROM t1) AS s1\n"
            "  CROSS JOIN (SELECT ordinal AS o2, c2 FROM t2) AS s2\n"
            "  NATURAL JOIN (SELECT ordinal AS o3, c1 FROM t1) AS s3\n"
            "ORDER BY o1, o2, o3;\n");
}

// What the input holds reaches the SQL only as literals and quoted names,
// escaped as each engine reads them, and in comments only with its control
// characters shown (a carriage return would end a PostgreSQL comment).
TEST(ExportSql, InputTextCannotChangeTheSql) {
  const std::string input = "Q(T\r;DROP,T\r;DROP)\n\nT\r;DROP(it's\\ text, \"q\" int)\n";
  const InputLayout layout = scan_input(std::string_view(input));
  const ExportPlan plan = plan_export(layout);
  const std::vector<bool> short_rows(plan.tables.size(), false);
  EXPECT_NE(query_sql(plan).find("c1 AS \"\"\"q\"\" int\", c2 AS \"it's\\ text\""), std::string::npos);
  const std::string sqlite = engine_script(plan, Engine::sqlite, short_rows);
  EXPECT_NE(sqlite.find("SELECT '\"\"\"q\"\" int\",\"it''s\\ text\"';"), std::string::npos) << sqlite;
  const std::string spark = engine_script(plan, Engine::spark, short_rows);
  EXPECT_NE(spark.find("SELECT '\"\"\"q\"\" int\",\"it\\'s\\\\ text\"';"), std::string::npos) << spark;
  const std::string duckdb = engine_script(plan, Engine::duckdb, short_rows);
  EXPECT_NE(duckdb.find("AS \"\"\"\"\"\"\"q\"\"\"\" int\"\",\"\"it's\\ text\"\"\"\n"), std::string::npos) << duckdb;
  for (const Engine engine : {Engine::sqlite, Engine::duckdb, Engine::postgres, Engine::spark}) {
    const std::string script = engine_script(plan, engine, short_rows);
    EXPECT_EQ(script.find('\r'), std::string::npos) << script_name(engine);
    EXPECT_NE(script.find("table 'T\\x0d;DROP'"), std::string::npos) << script_name(engine);
  }
  EXPECT_EQ(export_readme(plan).find('\r'), std::string::npos);
}

// sqlite3 reads a missing cell as '': its script makes every cell a short
// row lacks NULL (a key declared twice by its first declaration), and only
// for tables that have short rows.
TEST(ExportSql, SqliteSetsTheMissingCells) {
  const std::string input = "Q(T,U)\n\nT(a text, b text, a text, c text)\n1\n\nU(a text, b text)\n1,2\n";
  const InputLayout layout = scan_input(std::string_view(input));
  const ExportPlan plan = plan_export(layout);
  const std::string script = engine_script(plan, Engine::sqlite, {true, false});
  EXPECT_NE(script.find("UPDATE t1 SET c2 = NULL WHERE reached < 2;\nUPDATE t1 SET c3 = NULL WHERE reached < 4;\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find("UPDATE t1 SET c1"), std::string::npos);
  EXPECT_EQ(script.find("UPDATE t2"), std::string::npos);
}

class ExportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("natjoin-export-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    input_ = (root_ / "in.txt").string();
    write_file(input_, "Q(Emp,Dept)\n\nEmp(name text, dept int)\nAnn,1\nBob,2\n\nDept(dept int, city text)\n1,Oslo\n");
    target_ = root_ / "out";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string run() {
    return test_runs::message_of([&] { run_export(target_.string(), input_); });
  }

  fs::path root_;
  std::string input_;
  fs::path target_;
};

TEST_F(ExportFolder, ATargetThatHoldsSomethingIsRefused) {
  fs::create_directories(target_);
  write_file(target_ / "keep.txt", "mine");
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": the folder exists and is not empty");
  EXPECT_EQ(listing(target_), std::set<std::string>{"keep.txt"});
  fs::remove_all(target_);
  write_file(target_, "a file");
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": it exists and is not a folder");
  EXPECT_EQ(read_file(target_), "a file");
  EXPECT_EQ(listing(root_), (std::set<std::string>{"in.txt", "out"}));
  fs::remove(target_);
  // A folder that cannot be made says why; "." is no new folder.
  target_ = root_ / "missing" / "out";
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": No such file or directory");
  target_ = root_ / ".";
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": it names no new folder");
  target_ = root_ / "out";
  // An empty folder is taken, as a new one would be, and nothing opened to
  // look into it stays open.
  fs::create_directories(target_);
  const std::size_t descriptors = test_files::open_descriptors();
  EXPECT_EQ(run(), "");
  EXPECT_EQ(listing(target_).size(), 8u);
  EXPECT_EQ(test_files::open_descriptors(), descriptors);
  // So too where the system renames no folder over an empty one (as
  // Windows refuses to): the empty one goes first.
  fs::remove_all(target_);
  fs::create_directories(target_);
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  ASSERT_EQ(run(), "");
  const std::size_t renames = faulty.calls(Call::rename);
  for (const int refusal : {EACCES, EPERM}) {
    fs::remove_all(target_);
    fs::create_directories(target_);
    faulty.reset();
    faulty.fail_nth(Call::rename, renames - 1, refusal);
    EXPECT_EQ(run(), "") << refusal;
    EXPECT_TRUE(faulty.fired());
    EXPECT_EQ(listing(target_).size(), 8u);
  }
  // A folder put there meanwhile, whichever way the system says so.
  fs::remove_all(target_);
  for (const int error : {EEXIST, ENOTEMPTY, EISDIR}) {
    faulty.reset();
    faulty.fail_every(Call::rename, error);
    EXPECT_EQ(run(), "natjoin: " + target_.string() + ": the folder exists and is not empty") << error;
  }
  faulty.reset();
  EXPECT_EQ(listing(root_), std::set<std::string>{"in.txt"});
}

// A file whose close fails may not hold its bytes (a network file system
// says so only then): the export fails, and nothing is left.
TEST_F(ExportFolder, AFailedCloseOrFolderIsAFailure) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  faulty.fail_every(Call::close, EIO);
  EXPECT_NE(run(), "");
  faulty.reset();
  EXPECT_EQ(listing(root_), std::set<std::string>{"in.txt"});
  // A temporary folder that cannot be made is tried under other names only
  // where the name was taken.
  faulty.fail_every(Call::make_folder, EACCES);
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": Permission denied");
  faulty.fail_every(Call::make_folder, EEXIST);
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": it names no new folder");
  faulty.reset();
  EXPECT_EQ(listing(root_), std::set<std::string>{"in.txt"});
  // A name taken once: the next one is tried.
  faulty.fail_nth(Call::make_folder, 0, EEXIST);
  EXPECT_EQ(run(), "");
  EXPECT_EQ(listing(target_).size(), 8u);
  fs::remove_all(target_);
  // The folder's own sync failing, after its files' (and before its
  // parent's, the last): the folder is not put in place.
  faulty.reset();
  EXPECT_EQ(run(), "");
  fs::remove_all(target_);
  const std::size_t syncs = faulty.calls(Call::sync);
  faulty.reset();
  faulty.fail_nth(Call::sync, syncs - 2, EIO);
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": " + std::strerror(EIO));
  faulty.reset();
  EXPECT_EQ(listing(root_), std::set<std::string>{"in.txt"});
  // An empty folder there that cannot be listed is not taken for empty.
  fs::create_directories(target_);
  faulty.reset();
  faulty.fail_every(Call::list_folder, EIO);
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": " + std::strerror(EIO));
  faulty.reset();
  EXPECT_EQ(listing(root_), (std::set<std::string>{"in.txt", "out"}));
  EXPECT_TRUE(fs::is_empty(target_));
  fs::remove_all(target_);
  // A write that fails on the way, a megabyte into a table's file.
  std::string long_input = "Q(T,T)\n\nT(k int)\n";
  for (int i = 0; i < 200000; ++i) long_input += "1234567\n";
  write_file(input_, long_input);
  faulty.fail_nth(Call::write, 0, ENOSPC);
  EXPECT_EQ(run(), "natjoin: " + target_.string() + ": " + std::strerror(ENOSPC));
  EXPECT_TRUE(faulty.fired());
  faulty.reset();
  EXPECT_EQ(listing(root_), std::set<std::string>{"in.txt"});
}

// Every call failing in turn: the folder is there complete, or not at all,
// and nothing else is left beside it.
TEST_F(ExportFolder, EveryCallFailingLeavesNoFolderBehind) {
  platform::FaultySystem faulty(platform::native_system());
  const platform::SystemOverride use(faulty);
  ASSERT_EQ(run(), "");
  std::map<std::string, std::string> expected;
  for (const std::string& name : listing(target_)) expected[name] = read_file(target_ / name);
  // Each file as any program makes it: 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& [name, bytes] : expected) {
    EXPECT_EQ(static_cast<mode_t>(fs::status(target_ / name).permissions()), 0666 & ~mask) << name;
  }
  std::vector<std::size_t> counts(platform::call_kinds);
  for (std::size_t k = 0; k < platform::call_kinds; ++k) counts[k] = faulty.calls(static_cast<Call>(k));
  // Every file is synced, then the folder, then its parent once it is in place.
  EXPECT_GE(counts[static_cast<std::size_t>(Call::sync)], expected.size() + 2);
  const std::size_t descriptors = test_files::open_descriptors();
  for (std::size_t k = 0; k < platform::call_kinds; ++k) {
    const auto call = static_cast<Call>(k);
    for (std::size_t nth = 0; nth < counts[k]; ++nth) {
      for (const int fault : {ENOSPC, EIO, EEXIST, platform::partial}) {
        fs::remove_all(target_);
        faulty.reset();
        faulty.fail_nth(call, nth, fault);
        const std::string message = run();
        const std::string where = std::string(platform::call_name(call)) + " #" + std::to_string(nth);
        if (message.empty()) {
          // A call that failed for good ends the export, but for those
          // made once the folder is in place: closing what was opened, and
          // the parent's sync (its failure leaves the folder complete).
          const bool after_commit = call == Call::close || (call == Call::sync && nth + 1 == counts[k]);
          EXPECT_TRUE(!faulty.fired() || fault == EEXIST || fault == platform::partial || after_commit) << where;
          std::map<std::string, std::string> got;
          for (const std::string& name : listing(target_)) got[name] = read_file(target_ / name);
          EXPECT_EQ(got, expected) << where;
        } else {
          EXPECT_EQ(message.rfind("natjoin: ", 0), 0u) << where;
          // The message gives the failure's own reason.
          if (fault != platform::partial && fault != EEXIST) {
            EXPECT_NE(message.find(platform::native_system().reason(fault)), std::string::npos) << where << ": " << message;
          }
          EXPECT_FALSE(fs::exists(target_)) << where << ": " << message;
        }
        EXPECT_EQ(listing(root_), message.empty() ? (std::set<std::string>{"in.txt", "out"}) : std::set<std::string>{"in.txt"})
            << where << ": " << message;
        // Every file and folder opened on the way is closed again.
        EXPECT_EQ(test_files::open_descriptors(), descriptors) << where << ": " << message;
      }
    }
  }
}

}  // namespace
