// The grammar of the format's lines: what each splitter makes of a line,
// and what it says is wrong with it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textio/grammar.h"

namespace {

// A schema line as "name|key:skipped:type|..." or "fault: message".
std::string shown(const SchemaLine& line, std::string_view text) {
  std::string out = std::string(line.name);
  for (const Declaration& d : line.declarations) {
    out += "|" + std::string(d.key) + ":" +
           (d.skipped == std::string_view::npos ? std::string("-") : std::string(1, text[d.skipped])) + ":" +
           (d.type == field_int ? "int" : "text");
  }
  if (line.fault != LineFault::none) out += " fault: " + line.message;
  return out;
}

TEST(Grammar, SplitsSchemaLinesAsTheFormatSays) {
  struct Case {
    std::string line;
    std::string split;
  };
  const Case cases[] = {
      {"Emp(name text, dept int)", "Emp|name text:-:text|dept int: :int"},
      {"T(a int,b int)", "T|a int:-:int| int:b:int"},  // the character after a comma is skipped, whatever it is
      {"T(a int", "T|a in:-:int"},                      // the last character ends the last declaration; its type stays
      {"T(a integer)", "T|a integer:-:int"},
      {"T(a in)", "T|a in:-:text"},
      {"T(a int) x", "T|a int) :-:int"},
      {"N,x(a int)", "N,x|a int:-:int"},  // commas before the "(" belong to the name
      {"T(a int,", "T|a int:-:int fault: schema line ends with ',' where another column declaration should follow: "
                   "'T(a int,'"},
      {"T", " fault: expected a table schema like 'Name(col type, ...)', got 'T'"},
      {"", " fault: expected a table schema like 'Name(col type, ...)', got ''"},
      {"T(a int, b)", "T|a int:-:int|b: :text fault: column declaration 'b' needs a name, a blank and a type, as in "
                      "'id int'; in 'T(a int, b)'"},
      {"T()", "T|:-:text fault: column declaration '' needs a name, a blank and a type, as in 'id int'; in 'T()'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(split_schema_line(c.line), c.line), c.split) << c.line;
}

TEST(Grammar, SplitsFormulaLinesAsTheFormatSays) {
  struct Case {
    std::string line;
    std::vector<std::string> names;
    LineFault fault;
  };
  const Case cases[] = {
      {"Q(A,B)", {"A", "B"}, LineFault::none},
      {"Q(A, B )", {"A", " B "}, LineFault::none},
      {"(A)x)", {"A"}, LineFault::none},
      {"Q(A,,B)", {"A", "", "B"}, LineFault::none},
      {"Q()", {""}, LineFault::none},
      {"QAB", {}, LineFault::no_open},
      {"Q)A(", {}, LineFault::no_close},
  };
  for (const Case& c : cases) {
    const FormulaLine formula = split_formula_line(c.line);
    EXPECT_EQ(std::vector<std::string>(formula.names.begin(), formula.names.end()), c.names) << c.line;
    EXPECT_EQ(formula.fault, c.fault) << c.line;
    EXPECT_EQ(formula.message.empty(), c.fault == LineFault::none) << c.line;
  }
}

// A row line that reads like a schema line (read as a row after a line of
// blanks) is what the check warns of: a name, "(", and ")" at its end.
TEST(Grammar, TellsALineThatLooksLikeASchemaLine) {
  struct Case {
    const char* line;
    bool looks;
  };
  const Case cases[] = {
      {"B(y int)", true}, {"B(y int) \r", true}, {"B(y int", false}, {"(y int)", false},
      {"a,B(y int)", false}, {",B(y int)", false}, {"y int)", false},  {"", false}, {"B()", true},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_schema_line(c.line), c.looks) << c.line;
}

}  // namespace
