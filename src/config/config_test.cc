/*
 * Checks the INI grammar, file reading, recorded places and the value accessors. Most grammar
 * rules are rows of one parameterized table: each row's text is parsed once and then queried
 * through Lookup, so a new rule usually needs only a new row. Failures, line numbers and file
 * errors have tests of their own because they check messages or places rather than looked-up
 * values.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace config {
namespace {

// One query and its expected answer. Being optional, the value keeps a missing option apart from
// one that is present but empty, as the EmptyValue row needs.
struct Lookup {
  std::string section;
  std::string option;
  std::optional<std::string> value;  // nullopt: missing
};

// The name becomes part of the test's name, so it must be unique in the table and use only
// characters that are valid there.
struct IniCase {
  std::string name;
  std::string text;
  std::vector<Lookup> lookups;
};

class IniTest : public testing::TestWithParam<IniCase> {};

// A parse failure stops the row before the result is read. Lookup mismatches do not, so one run
// shows each wrong answer with its section and option.
TEST_P(IniTest, LookupsReturn) {
  common::Result<ParsedConfig> parsed = ParseIni(GetParam().text);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  for (const Lookup& lookup : GetParam().lookups) {
    EXPECT_EQ(parsed->Lookup(lookup.section, lookup.option), lookup.value)
        << "[" << lookup.section << "] " << lookup.option;
  }
}

// Rows that differ in little mark the edges of a rule. "b = c" is value text while Path is open,
// but becomes an option of its own after an empty line. A line of blanks keeps the option open and
// adds an empty line, and the blank lines at the end are trimmed off, giving "a\n\nb". Option
// names ignore letter case while section names do not, so [output] and [Output] stay separate.
// DEFAULT fills gaps only in sections the text names, which is why Missing finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, IniTest,
    testing::Values(
        IniCase{"Empty", "", {{"Output", "Path", std::nullopt}}},
        IniCase{"Delimiters",
                "[Output]\nperiod = 60\na: 1\nb=2\nc == 3\nPath = a=b\n::d:=4\n",
                {{"Output", "period", "60"},
                 {"Output", "a", "1"},
                 {"Output", "b", "2"},
                 {"Output", "c", "3"},
                 {"Output", "Path", "a=b"},
                 {"Output", "d", "4"}}},
        IniCase{"CrLfAndNoFinalNewline",
                "[Output]\r\nPath = /x\r\nperiod = 5",
                {{"Output", "Path", "/x"}, {"Output", "period", "5"}}},
        IniCase{"CaseOfKeysNotSections",
                "[Output]\nPERIOD = 5\n[output]\nPath = /lower\n",
                {{"Output", "period", "5"},
                 {"Output", "  Period ", "5"},
                 {"Output", "Path", std::nullopt},
                 {"output", "path", "/lower"}}},
        IniCase{"LastDefinitionWins",
                "[Output]\nperiod = 5\nPeriod: 7\n[Event]\nx = 1\n[Output]\nperiod = 9\n",
                {{"Output", "period", "9"}, {"Event", "x", "1"}}},
        IniCase{"BlankSectionName",
                "[ Output ]\nPath = /x\n",
                {{"Output", "Path", std::nullopt}, {" Output ", "Path", "/x"}}},
        IniCase{
            "Comments",
            "; first\n# second\n[Output]\n  # indented comment\nPath = /var/log/hb.log # note\n",
            {{"Output", "Path", "/var/log/hb.log # note"}}},
        IniCase{"Defaults",
                "[DEFAULT]\nperiod = 3\nPath = /d\n[Output]\nPath = /o\n[Event]\n",
                {{"Output", "period", "3"},
                 {"Output", "Path", "/o"},
                 {"Event", "Path", "/d"},
                 {"Missing", "period", std::nullopt},
                 {"DEFAULT", "period", "3"}}},
        IniCase{"DefaultWithoutNamedSection",
                "[DEFAULT]\nPath = /d\n",
                {{"Output", "Path", std::nullopt}}},
        IniCase{"Continuation",
                "[Output]\nPath = a\n  b = c\n\tmore\n# comment keeps it open\n  tail\nnext = 1\n",
                {{"Output", "Path", "a\nb = c\nmore\ntail"},
                 {"Output", "b", std::nullopt},
                 {"Output", "next", "1"}}},
        IniCase{"EmptyLineEndsOption",
                "[Output]\nPath = a\n\n  b = c\n",
                {{"Output", "Path", "a"}, {"Output", "b", "c"}}},
        IniCase{"BlankLineAppendsEmptyLine",
                "[Output]\nPath = a\n   \n  b\n   \n",
                {{"Output", "Path", "a\n\nb"}}},
        IniCase{"EmptyValue", "[Output]\nperiod =\n", {{"Output", "period", ""}}},
        IniCase{"IgnoredLines",
                "junk\n[Output]\nnot an option\nPath = /x\n[]\n",
                {{"Output", "Path", "/x"}}},
        IniCase{
            "HeaderTextAfterBracket", "[Output] trailing\nPath = /x\n", {{"Output", "Path", "/x"}}},
        IniCase{"UnicodeWhiteSpaceTrimmed",
                "[Output]\nPath =\xC2\xA0/x\xE3\x80\x80\n",
                {{"Output", "Path", "/x"}}}),
    [](const testing::TestParamInfo<IniCase>& info) { return info.param.name; });

TEST(IniTest, OptionBeforeFirstSectionFails) {
  common::Result<ParsedConfig> parsed = ParseIni("# site\n\n  period = 5 \n[Output]\n");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.status().message(),
            "line 3: option line before the first section header: period = 5");
  // The mark is not white space, so the first line does not begin with a bracket and is ignored as
  // junk. No section is open when Path arrives, and that line is what fails.
  EXPECT_FALSE(ParseIni("\xEF\xBB\xBF[Output]\nPath = /x\n").ok());  // byte-order mark
  // Without a delimiter, a line before the first header is ignored, not refused.
  EXPECT_TRUE(ParseIni("# c\n\njunk\n[Output]\n").ok());
}

// Runs against real files in a temporary directory. Paths that are not regular files must fail
// promptly instead of hanging the test.
TEST(IniFileTest, ReadsRegularFilesOnly) {
  test_support::TempDir dir;
  test_support::WriteFileOrDie(dir.Path("hb.ini"), "[Output]\nPath = /x\n");
  common::Result<ParsedConfig> parsed = ParseIniFile(dir.Path("hb.ini"));
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  EXPECT_EQ(parsed->Lookup("Output", "Path"), "/x");

  // A FIFO without a writer would block the open; /dev/zero never ends.
  ASSERT_EQ(mkfifo(dir.Path("hb.fifo").c_str(), 0600), 0);
  // A missing file, a directory, a FIFO and an endless device; the last two would hang a plain
  // open and read.
  for (const std::string& path :
       {dir.Path("missing.ini"), dir.path(), dir.Path("hb.fifo"), std::string("/dev/zero")}) {
    EXPECT_FALSE(ParseIniFile(path).ok()) << path;
  }
  // Each failure names the file and why.
  EXPECT_EQ(ParseIniFile(dir.Path("missing.ini")).status().message(),
            "open " + dir.Path("missing.ini") + ": no such file or directory");
  // A directory is reported under "read", unlike the missing file, which fails under "open".
  EXPECT_EQ(ParseIniFile(dir.path()).status().message(), "read " + dir.path() + ": is a directory");
  test_support::WriteFileOrDie(dir.Path("early.ini"), "Path = /x\n");
  // The parser knows only the line; ParseIniFile puts the path in front of its message.
  EXPECT_EQ(ParseIniFile(dir.Path("early.ini")).status().message(),
            "parse " + dir.Path("early.ini") +
                ": line 1: option line before the first section header: Path = /x");
}

TEST(IniTest, PlacesGiveEachFirstHeaderAndDefinitionWithItsLine) {
  ParsedConfig config =
      ParseIni("[Output]\nPath = /x\n  more\n\n[Output]\nPATH = /y\n[DEFAULT]\nperiod: 5\n")
          .value();
  std::vector<std::string> places;
  for (const ParsedConfig::Place& place : config.places()) {
    // Flattened to "section/option@line" so that the whole list is compared in order at once; a
    // header shows as an empty option.
    places.push_back(place.section + "/" + place.option + "@" + std::to_string(place.line));
  }
  EXPECT_EQ(places, (std::vector<std::string>{"Output/@1", "Output/Path@2", "DEFAULT/@7",
                                              "DEFAULT/period@8"}));
}

// Runs both accessors on the same options to show where they differ: a missing option is an error
// for one and empty text for the other, while the empty period is a plain success for both. Event
// is named and Nope is not, yet without a DEFAULT section both give the same error.
TEST(ConfigAccessTest, RequiredAndOptional) {
  ParsedConfig config = ParseIni("[Output]\nPath = /x\nperiod =\n[Event]\n").value();
  struct Case {
    std::string section;
    std::string option;
    std::string required;  // the value, or the error's message
    std::string optional;
  } cases[] = {
      {"Output", "Path", "/x", "/x"},
      {"Output", "period", "", ""},
      {"Output", "MaxBytes", "Config file value 'MaxBytes' in section 'Output' not defined", ""},
      {"Event", "Path", "Config file value 'Path' in section 'Event' not defined", ""},
      {"Nope", "Path", "Config file value 'Path' in section 'Nope' not defined", ""},
  };
  for (const Case& c : cases) {
    common::Result<std::string> required = RequiredConfig(config, c.section, c.option);
    // Value and error message share one column, so the row's text alone tells which outcome is
    // meant.
    EXPECT_EQ(required.ok() ? *required : required.status().message(), c.required);
    EXPECT_EQ(getOptionalConfig(config, c.section, c.option), c.optional);
  }
}

}  // namespace
}  // namespace config
