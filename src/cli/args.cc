/*
 * Turns a token list into parsed options, a help request or an error, and lays out the usage text
 * for the last two. Parser::run takes the options in table order: scan walks the tokens,
 * matchToken recognises them, apply records the option and consume blanks what was used. The
 * passes share one token list, so an option does not see what an earlier one blanked, and what is
 * left at the end is reported as unknown. ParseCommandLine wraps this without side effects;
 * parseArgs adds the writing and the exit.
 */
#include "cli/args.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/descriptors.h"

namespace cli {
namespace {

constexpr int kLineWidth = 80;
constexpr char kDescription[] = "Program to generate periodic metering heartbeat events";

enum class OptionKind { kHelp, kText, kFlag };

// A kText entry must set text_field and a kFlag entry flag_field: Parser::apply dereferences the
// member pointer for the kind without a null check.
struct OptionSpec {
  char letter;
  const char* long_name;
  OptionKind kind;
  bool required;
  const char* help;
  const char* default_text;  // nullptr: no default shown
  // The field of Arguments that the option sets: text_field for a text
  // option, flag_field for a flag; the help request sets none.
  std::string Arguments::*text_field = nullptr;
  bool Arguments::*flag_field = nullptr;
};

// Declaration order: matching and the usage text follow it.
const OptionSpec kOptions[] = {
    {'h', "help", OptionKind::kHelp, false, "Print help information", nullptr},
    {'c', "configFile", OptionKind::kText, true, "Path to heartbeat event configuration file",
     nullptr, &Arguments::ConfigFile},
    {'f', "fail-on-config-error", OptionKind::kFlag, false,
     "With this flag, the heartbeat generator will fail fast if config file is not found. In its "
     "absence, the app will gracefully wait for the file to become available",
     "false", nullptr, &Arguments::FailOnConfigError},
};

std::string displayName(const OptionSpec& spec) {
  // The std::string comes first so that adding the letter appends a character; on a bare literal
  // it would be pointer arithmetic.
  return std::string("-") + spec.letter + "|--" + spec.long_name;
}

std::string summary(const OptionSpec& spec) {
  std::string text = displayName(spec);
  if (spec.kind == OptionKind::kText) text += " \"<value>\"";
  return spec.required ? text : "[" + text + "]";
}

size_t lastLineLength(const std::string& text) {
  size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text.size() : text.size() - newline - 1;
}

// Adds piece to text, keeping lines below the width where words allow.
void addPiece(std::string& text, const std::string& piece, size_t indent, bool splittable) {
  size_t last = lastLineLength(text);
  // The blank before the piece counts too, and the comparison is strict, so a line filled here
  // ends at 79 characters at most.
  if (last + 1 + piece.size() < kLineWidth) {
    text += ' ';
    text += piece;
  } else if (last < kLineWidth - kLineWidth / 10 && splittable) {
    // Reached only while the line is shorter than 72 characters (80 - 80 / 10). Each word is
    // placed on its own, with splittable false; otherwise a word too long for the line would split
    // into itself and recurse without end.
    size_t start = 0;
    while (true) {
      size_t blank = piece.find(' ', start);
      // For the last word blank is npos; blank - start is then still huge and substr stops at the
      // end of the piece.
      addPiece(text, piece.substr(start, blank - start), indent, false);
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
  } else {
    text += '\n';
    text.append(indent, ' ');
    text += ' ';
    text += piece;
  }
}

class Parser {
 public:
  explicit Parser(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  // Returns an error message, or nullopt; a help request sets help_.
  std::optional<std::string> run() {
    // Help comes first in the table, so a help request wins over a missing required option, and
    // even "-c -h" asks for help.
    for (const OptionSpec& spec : kOptions) {
      State state;
      state.token_count = spec.kind == OptionKind::kText ? 2 : 1;
      if (auto error = scan(spec, state)) return error;
      if (help_) return std::nullopt;
      // Checked right after the option's own scan, so a missing -c is reported before any unknown
      // argument.
      if (spec.required && !state.set) {
        return "[" + displayName(spec) + "] is required";
      }
    }
    std::string unknown;
    for (const std::string& token : tokens_) {
      if (token.empty()) continue;
      unknown += unknown.empty() ? "" : " ";
      unknown += token;
    }
    if (!unknown.empty()) return "unknown arguments " + unknown;
    return std::nullopt;
  }

  bool help() const { return help_; }
  const Arguments& arguments() const { return arguments_; }

 private:
  struct State {
    bool set = false;
    // Tokens the option takes up: 2 for a name with its value in the next token, 1 for a flag or
    // once a value came after an equals sign.
    size_t token_count = 1;
    bool inline_value = false;
  };

  // count is how often the option occurs in one token, 0 meaning no match; error ends the parse.
  struct Match {
    size_t count = 0;
    std::optional<std::string> error;
  };

  static bool isShortForm(const std::string& token) {
    return token.size() >= 2 && token[0] == '-' && token[1] != '-';
  }

  static Match matchToken(const OptionSpec& spec, const State& state, const std::string& token) {
    if (token == std::string("--") + spec.long_name) return {1, std::nullopt};
    if (!isShortForm(token)) return {0, std::nullopt};
    // Short flags may be bundled, so the letter is counted anywhere after the dash: "-ff" gives 2,
    // which apply refuses as a repeat.
    size_t k = static_cast<size_t>(std::count(token.begin() + 1, token.end(), spec.letter));
    if (state.token_count == 1) return {k, std::nullopt};
    if (k > 1) return {0, "[" + displayName(spec) + "] argument: The parameter must follow"};
    // A text option must be the last letter of its token, since its value is the token that
    // follows.
    return {token.back() == spec.letter ? k : 0, std::nullopt};
  }

  std::optional<std::string> apply(const OptionSpec& spec, State& state, size_t count,
                                   const std::string& value) {
    if (state.set || count >= 2) return "[" + displayName(spec) + "] can only be present once";
    state.set = true;
    switch (spec.kind) {
      case OptionKind::kHelp:
        help_ = true;
        break;
      case OptionKind::kText:
        arguments_.*spec.text_field = value;
        break;
      case OptionKind::kFlag:
        arguments_.*spec.flag_field = true;
        break;
    }
    return std::nullopt;
  }

  void consume(const OptionSpec& spec, const State& state, size_t index) {
    std::string& token = tokens_[index];
    if (!isShortForm(token)) {  // long form
      // Tokens are emptied, not erased, so indexes stay valid for the running scan; scan and run
      // skip empty ones. The access to index + 1 relies on scan having checked that a second token
      // exists.
      token.clear();
      if (state.token_count == 2) tokens_[index + 1].clear();
      return;
    }
    if (state.token_count == 1) {
      // Only this flag's letter goes, leaving the others for later options or the unknown list:
      // "-fx" becomes "-x", while "-f" shrinks to "-" and is cleared.
      std::erase(token, spec.letter);
      if (token == "-" || state.inline_value) token.clear();
      return;
    }
    if (token == std::string("-") + spec.letter) {
      token.clear();
      tokens_[index + 1].clear();
    }
  }

  std::optional<std::string> scan(const OptionSpec& spec, State& state) {
    for (size_t i = 0; i < tokens_.size() && !help_; ++i) {
      const std::string token = tokens_[i];
      if (token.empty()) continue;
      // Splits at the last equals sign: "-c=/etc/a.ini" gives the name "-c" and the value
      // "/etc/a.ini".
      size_t equals = token.rfind('=');
      if (equals != std::string::npos) {
        Match match = matchToken(spec, state, token.substr(0, equals));
        if (match.error) return match.error;
        if (match.count > 0) {
          std::string value = token.substr(equals + 1);
          if (value.empty()) return "not enough arguments for " + displayName(spec);
          state.inline_value = true;
          // A later bare "-c" now matches without needing a token after it, so it gets the "only
          // be present once" error and not "not enough arguments".
          state.token_count = 1;
          if (auto error = apply(spec, state, match.count, value)) return error;
          tokens_[i].clear();
          continue;
        }
      }
      Match match = matchToken(spec, state, token);
      if (match.error) return match.error;
      if (match.count == 0) continue;
      if (tokens_.size() - i < state.token_count) {
        return "not enough arguments for " + displayName(spec);
      }
      std::string value = state.token_count == 2 ? tokens_[i + 1] : std::string();
      if (auto error = apply(spec, state, match.count, value)) return error;
      consume(spec, state, i);
    }
    return std::nullopt;
  }

  std::vector<std::string> tokens_;
  Arguments arguments_;
  bool help_ = false;
};

}  // namespace

std::string UsageText(const std::string& program, const std::string& error) {
  std::string text = error.empty() ? "" : error + "\n";
  text += "usage:";
  // Wrapped lines get one blank more than the indent, which lines them up with the first option:
  // for the program "app" the indent is 10 and both start after 11 characters.
  size_t indent = std::string("usage: ").size() + program.size();
  addPiece(text, program, indent, true);
  for (const OptionSpec& spec : kOptions) addPiece(text, summary(spec), indent, true);
  text += "\n\n";
  text.append(indent, ' ');
  addPiece(text, kDescription, indent, true);
  text += "\n\n";
  text += "Arguments:\n\n";
  size_t column = 0;
  for (const OptionSpec& spec : kOptions) {
    // The 9 is the 8 characters of "  -c  --" plus one blank. The longest name has 20 letters, so
    // the column is 29, and addPiece's own blank puts the help text after 30 characters, on
    // wrapped lines too.
    column = std::max(column, std::string(spec.long_name).size() + 9);
  }
  for (const OptionSpec& spec : kOptions) {
    std::string line = std::string("  -") + spec.letter + "  --" + spec.long_name;
    if (line.size() < column) line.append(column - line.size(), ' ');
    text += line;
    std::string help = spec.help;
    if (!spec.required && spec.default_text != nullptr) {
      help += std::string(". Default: ") + spec.default_text;
    }
    addPiece(text, help, column, true);
    text += '\n';
  }
  text += '\n';
  return text;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& argv) {
  std::string program = argv.empty() ? std::string() : argv[0];
  std::vector<std::string> tokens;
  // The guard matters: on an empty argv, begin() + 1 would lie past the end.
  if (!argv.empty()) tokens.assign(argv.begin() + 1, argv.end());
  Parser parser(std::move(tokens));
  std::optional<std::string> error = parser.run();
  ParseOutcome outcome;
  if (error) {
    outcome.kind = ParseOutcome::Kind::kError;
    outcome.text = UsageText(program, *error);
  } else if (parser.help()) {
    outcome.kind = ParseOutcome::Kind::kHelp;
    outcome.text = UsageText(program, "") + "\n";
  } else {
    // Set only on success; with help or an error the arguments keep their defaults, even if some
    // options were already parsed.
    outcome.arguments = parser.arguments();
  }
  return outcome;
}

Arguments parseArgs(int argc, char** argv) {
  ParseOutcome outcome = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  // The text is the whole report: a failure to write it has nowhere to go.
  switch (outcome.kind) {
    case ParseOutcome::Kind::kArguments:
      break;
    case ParseOutcome::Kind::kHelp:
      common::WriteAll(STDOUT_FILENO, outcome.text, "/dev/stdout");
      // _exit skips exit handlers, static destructors and the flushing of stdio buffers; the text
      // is written straight to the descriptor beforehand.
      _exit(0);
    case ParseOutcome::Kind::kError:
      common::WriteAll(STDERR_FILENO, outcome.text, "/dev/stderr");
      _exit(1);
  }
  return outcome.arguments;
}

std::string FormatArguments(const Arguments& arguments) {
  // The path goes in as given, without quotes or escapes, so the result suits reading by people,
  // not parsing back.
  return "{ConfigFile:" + arguments.ConfigFile +
         " FailOnConfigError:" + (arguments.FailOnConfigError ? "true" : "false") + "}";
}

}  // namespace cli
