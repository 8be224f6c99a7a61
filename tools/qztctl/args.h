// Checking the arguments of a qztctl command before anything is sent, and the
// failures that end a command with a distinct exit code.
#ifndef QZT_TOOLS_QZTCTL_ARGS_H
#define QZT_TOOLS_QZTCTL_ARGS_H

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../common/layout.h"

namespace qztctl {

// Exit codes of qztctl.
enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,      // the device answered something qztctl cannot decode
    kExitBadArgument = 2,  // usage error; nothing was sent
    kExitNoAnswer = 3,     // no answer, or no valid answer, from the device
    kExitRefused = 4,      // the device refused the command (status or refusal answer)
};

// Ends the command with `code` and `message` on stderr.
struct Failure : std::runtime_error {
    Failure(ExitCode c, const std::string& message) : std::runtime_error(message), code(c) {}
    ExitCode code;
    // Set when an argument is missing: its index among the positional
    // arguments; the message is then completed from the command's usage.
    int missingIndex = -1;
};

inline Failure badArgument(const std::string& message) {
    return Failure(kExitBadArgument, message);
}

using Args = std::vector<std::string>;

// Throws a bad-argument failure unless min <= args.size() <= max, and an
// "unknown option" failure for an argument that looks like an option
// ("--name", "-x"): commands with options take theirs out first.  A missing
// argument is named by the caller from the command's usage text
// (Failure::missingIndex).
void expectCount(const Args& args, size_t min, size_t max);
// "--name", "--name=value" or "-x": a word that is taken for an option.
bool looksLikeOption(const std::string& word);
// The positional words of a usage text that are not optional: "CARD [DATA]"
// gives {"CARD"}; alternatives joined by " | " stay one word.
std::vector<std::string> requiredWords(const std::string& usage);
// The message of a missing argument number `index` (0-based) of a command
// whose usage text is `usage`.
std::string missingArgument(const std::string& usage, size_t index);

// Options of a command line: "--name VALUE", "--name=VALUE" or a bare
// "--name" for a switch.  "--" ends the options; every later word is an
// argument, also one starting with "--".
struct OptionSpec {
    const char* name;  // with its dashes, e.g. "--free"
    bool takesValue;
};
struct ParsedOptions {
    Args positional;
    // The options given, in order, as (name, value); a switch has an empty
    // value.
    std::vector<std::pair<std::string, std::string>> given;
    bool has(const std::string& name) const;
    // The last value given for `name`, or `fallback`.
    std::string value(const std::string& name, const std::string& fallback = "") const;
};
// Throws "unknown option NAME" for a word starting with "--" (or "-" and a
// letter) that is not in `rules`, and "NAME needs a value" for an option
// without its value.
ParsedOptions parseOptions(const Args& args, const std::vector<OptionSpec>& rules);

long intArg(const std::string& text, long lo, long hi, const std::string& what);
// Hex text of minBytes to maxBytes bytes; returned in upper case.
std::string hexArg(const std::string& text, const std::string& what, size_t minBytes,
                   size_t maxBytes);
// A card number: 8 hex digits.
std::string cardArg(const std::string& text);
// Plain text sent as its bytes, or "hex:..." for raw bytes; returned as hex.
std::string textArg(const std::string& text, const std::string& what, size_t minBytes,
                    size_t maxBytes);
// How a text argument is shown after it was sent: the text and its size in
// bytes, or the bytes of a "hex:..." argument.
std::string textShown(const std::string& text);
// A device password: exactly 12 hex digits; returned in upper case.
std::string passwordArg(const std::string& text);
// A dotted-quad IPv4 address.
std::string ipArg(const std::string& text, const std::string& what);
// "now" (the host's local time) or "YYYY-MM-DD hh:mm:ss".
qzttools::CivilTime timeArg(const std::string& text, const std::string& what);
// The value of a keyword argument among `choices`; its index.
size_t choiceArg(const std::string& text, const std::vector<std::string>& choices,
                 const std::string& what);

}  // namespace qztctl

#endif  // QZT_TOOLS_QZTCTL_ARGS_H
