/*
 * Holds ParseCommandLine to exact outcomes: the kind, the text and the two argument values.
 * Command lines go through Parse, which puts a program name in front, so the tables list just what
 * a user types after it. Failing and succeeding command lines sit in two tables, each driving one
 * parameterized test; help, wrapping and percent signs have tests of their own.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli {
namespace {

// Continuation lines are indented by the width of "usage: gen ", 7 + 3 + 1 = 11 columns. The first
// line is 76 characters long and stays whole.
constexpr char kGenUsage[] =
    "usage: gen [-h|--help] -c|--configFile \"<value>\" [-f|--fail-on-config-error]\n"
    "\n"
    "           Program to generate periodic metering heartbeat events\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  -h  --help                  Print help information\n"
    "  -c  --configFile            Path to heartbeat event configuration file\n"
    "  -f  --fail-on-config-error  With this flag, the heartbeat generator will fail\n"
    "                              fast if config file is not found. In its absence,\n"
    "                              the app will gracefully wait for the file to\n"
    "                              become available. Default: false\n"
    "\n";

// With an 18-character program name the indent grows to 7 + 18 + 1 = 26 columns. The usage line
// would reach 91 characters unbroken, so its last option moves to a second line; the argument list
// keeps its layout.
constexpr char kLongNameError[] =
    "unknown arguments -x\n"
    "usage: /usr/local/bin/gen [-h|--help] -c|--configFile \"<value>\"\n"
    "                          [-f|--fail-on-config-error]\n"
    "\n"
    "                          Program to generate periodic metering heartbeat\n"
    "                          events\n"
    "\n"
    "Arguments:\n"
    "\n"
    "  -h  --help                  Print help information\n"
    "  -c  --configFile            Path to heartbeat event configuration file\n"
    "  -f  --fail-on-config-error  With this flag, the heartbeat generator will fail\n"
    "                              fast if config file is not found. In its absence,\n"
    "                              the app will gracefully wait for the file to\n"
    "                              become available. Default: false\n"
    "\n";

// Takes the tokens by value, so inserting the program name as element 0 leaves the caller's list,
// such as a table row, as it was.
ParseOutcome Parse(std::vector<std::string> tokens, std::string program = "gen") {
  tokens.insert(tokens.begin(), program);
  return ParseCommandLine(tokens);
}

TEST(UsageTest, HelpTextForShortNameIsExact) {
  ParseOutcome outcome = Parse({"--help"});
  EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kHelp);
  // Help output carries one newline more than the usage itself; the error text in the next test
  // does not.
  EXPECT_EQ(outcome.text, std::string(kGenUsage) + "\n");
}

TEST(UsageTest, LongInvocationNameWrapsUsageAndDescription) {
  ParseOutcome outcome = Parse({"-c", "a", "-x"}, "/usr/local/bin/gen");
  EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kError);
  EXPECT_EQ(outcome.text, kLongNameError);
}

TEST(UsageTest, PercentInProgramNameAndTokensIsKept) {
  ParseOutcome outcome = Parse({"-c", "a", "%d%s"}, "g%sen");
  // The search starts at 30 to skip the first line end: "unknown arguments %d%s" takes 22
  // characters, so its newline is at index 22 and the one found closes the usage line.
  EXPECT_EQ(outcome.text.substr(0, outcome.text.find('\n', 30)),
            "unknown arguments %d%s\nusage: g%sen [-h|--help] -c|--configFile \"<value>\" "
            "[-f|--fail-on-config-error]");
}

struct ErrorCase {
  std::vector<std::string> tokens;
  std::string first_line;
};

class ArgsErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ArgsErrorTest, FirstLineOfErrorOutput) {
  ParseOutcome outcome = Parse(GetParam().tokens);
  ASSERT_EQ(outcome.kind, ParseOutcome::Kind::kError);
  EXPECT_EQ(outcome.text.substr(0, outcome.text.find('\n')), GetParam().first_line);
  EXPECT_NE(outcome.text.find("\nusage: gen "), std::string::npos);
}

// Letters bundled behind one dash count separately: "-xhh" holds -h twice, and "-fx" leaves "-x"
// as unknown once -f is taken out. After "-c a", "-xc b" is a repeated -c, but "-cx.ini" is an
// unknown argument. Long names must match exactly, so another case, a shortened name or a third
// dash leaves the required option missing. So does a second '=' in a joined value, as in "-c=a=b".
// With -c missing, "-ff" reports that and not the repeated -f.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsErrorTest,
    testing::Values(
        ErrorCase{{}, "[-c|--configFile] is required"},
        ErrorCase{{""}, "[-c|--configFile] is required"},
        ErrorCase{{"-hh"}, "[-h|--help] can only be present once"},
        ErrorCase{{"-c", "a", "-xhh"}, "[-h|--help] can only be present once"},
        ErrorCase{{"--help="}, "not enough arguments for -h|--help"},
        ErrorCase{{"-c=a=b"}, "[-c|--configFile] is required"},
        ErrorCase{{"--configFile=a=b"}, "[-c|--configFile] is required"},
        ErrorCase{{"-cx.ini"}, "[-c|--configFile] is required"},
        ErrorCase{{"-c", "a", "-cx.ini"}, "unknown arguments -cx.ini"},
        ErrorCase{{"-c"}, "not enough arguments for -c|--configFile"},
        ErrorCase{{"--configFile="}, "not enough arguments for -c|--configFile"},
        ErrorCase{{"-c="}, "not enough arguments for -c|--configFile"},
        ErrorCase{{"-c", "a", "-c", "b"}, "[-c|--configFile] can only be present once"},
        ErrorCase{{"-c", "a", "--configFile=b"}, "[-c|--configFile] can only be present once"},
        ErrorCase{{"-c", "a", "-xc", "b"}, "[-c|--configFile] can only be present once"},
        ErrorCase{{"-cc", "a"}, "[-c|--configFile] argument: The parameter must follow"},
        ErrorCase{{"-c", "a", "-f", "-f"}, "[-f|--fail-on-config-error] can only be present once"},
        ErrorCase{{"-c", "a", "-ff"}, "[-f|--fail-on-config-error] can only be present once"},
        ErrorCase{{"-c", "a", "--fail-on-config-error="},
                  "not enough arguments for -f|--fail-on-config-error"},
        ErrorCase{{"-ff"}, "[-c|--configFile] is required"},
        ErrorCase{{"-c", "a", "-fx"}, "unknown arguments -x"},
        ErrorCase{{"-fc", "b"}, "unknown arguments -c b"},
        ErrorCase{{"-cf", "a"}, "[-c|--configFile] is required"},
        ErrorCase{{"-c", "a", "extra"}, "unknown arguments extra"},
        ErrorCase{{"-c", "a", "--"}, "unknown arguments --"},
        ErrorCase{{"-c", "a", "-"}, "unknown arguments -"},
        ErrorCase{{"-c", "a", "--bogus", "extra"}, "unknown arguments --bogus extra"},
        ErrorCase{{"--configfile", "a"}, "[-c|--configFile] is required"},
        ErrorCase{{"--config", "a"}, "[-c|--configFile] is required"},
        ErrorCase{{"---configFile", "a"}, "[-c|--configFile] is required"}));

struct SuccessCase {
  std::vector<std::string> tokens;
  std::string config_file;
  bool fail_on_config_error;
};

class ArgsSuccessTest : public testing::TestWithParam<SuccessCase> {};

TEST_P(ArgsSuccessTest, GivesArguments) {
  ParseOutcome outcome = Parse(GetParam().tokens);
  // Stops before the arguments of another kind of outcome are compared, and prints the parser's
  // message.
  ASSERT_EQ(outcome.kind, ParseOutcome::Kind::kArguments) << outcome.text;
  EXPECT_EQ(outcome.arguments.ConfigFile, GetParam().config_file);
  EXPECT_EQ(outcome.arguments.FailOnConfigError, GetParam().fail_on_config_error);
}

// The token after -c is taken as it is: "-f" becomes the file name and leaves the flag false, and
// " a " keeps its spaces. Empty tokens are skipped around the options but accepted as the value of
// -c. A value joined to the flag is ignored, so "-f=no" still gives true.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsSuccessTest,
    testing::Values(SuccessCase{{"-c", "x.ini"}, "x.ini", false},
                    SuccessCase{{"--configFile", "x.ini"}, "x.ini", false},
                    SuccessCase{{"-c=x.ini"}, "x.ini", false},
                    SuccessCase{{"--configFile=x.ini"}, "x.ini", false},
                    SuccessCase{{"-c", "a=b"}, "a=b", false},
                    SuccessCase{{"-c", "-f"}, "-f", false}, SuccessCase{{"-c", ""}, "", false},
                    SuccessCase{{"", "-c", " a ", ""}, " a ", false},
                    SuccessCase{{"-f", "-c", "a"}, "a", true},
                    SuccessCase{{"-c", "a", "--fail-on-config-error"}, "a", true},
                    SuccessCase{{"-c", "a", "--fail-on-config-error=false"}, "a", true},
                    SuccessCase{{"-c", "a", "-f=no"}, "a", true}));

// A single-dash token asks for help as soon as it holds the letter h: "-c=/home/a.ini" through
// "home", "-path" through its last letter. Help also wins where -h stands as the value of -c,
// although -f in that place is taken as the file name.
TEST(ArgsTest, HelpWinsOverEverything) {
  for (std::vector<std::string> tokens :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"-c", "-h"},
                                             {"--bogus", "--help"},
                                             {"-c=/home/a.ini"},
                                             {"-path"},
                                             {"-c", "a", "-cpath"},
                                             {"--help=x"}}) {
    ParseOutcome outcome = Parse(tokens);
    EXPECT_EQ(outcome.kind, ParseOutcome::Kind::kHelp) << tokens[0];
    EXPECT_EQ(outcome.text, std::string(kGenUsage) + "\n");
  }
}

TEST(ArgsTest, FormatsArgumentsRecord) {
  EXPECT_EQ(FormatArguments({"/etc/hb.ini", true}),
            "{ConfigFile:/etc/hb.ini FailOnConfigError:true}");
  // Values are written without quotes, so an empty file name leaves nothing between the colon and
  // the space.
  EXPECT_EQ(FormatArguments({"", false}), "{ConfigFile: FailOnConfigError:false}");
}

}  // namespace
}  // namespace cli
