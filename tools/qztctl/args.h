// Checking the arguments of a qztctl command before anything is sent, and the
// failures that end a command with a distinct exit code.
#ifndef QZT_TOOLS_QZTCTL_ARGS_H
#define QZT_TOOLS_QZTCTL_ARGS_H

#include <stdexcept>
#include <string>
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
};

inline Failure badArgument(const std::string& message) {
    return Failure(kExitBadArgument, message);
}

using Args = std::vector<std::string>;

// Throws a bad-argument failure unless min <= args.size() <= max.
void expectCount(const Args& args, size_t min, size_t max);

long intArg(const std::string& text, long lo, long hi, const std::string& what);
// Hex text of minBytes to maxBytes bytes; returned in upper case.
std::string hexArg(const std::string& text, const std::string& what, size_t minBytes,
                   size_t maxBytes);
// A card number: 8 hex digits.
std::string cardArg(const std::string& text);
// Plain text sent as its bytes, or "hex:..." for raw bytes; returned as hex.
std::string textArg(const std::string& text, const std::string& what, size_t minBytes,
                    size_t maxBytes);
// A dotted-quad IPv4 address.
std::string ipArg(const std::string& text, const std::string& what);
// "now" (the host's local time) or "YYYY-MM-DD hh:mm:ss".
qzttools::CivilTime timeArg(const std::string& text, const std::string& what);
// The value of a keyword argument among `choices`; its index.
size_t choiceArg(const std::string& text, const std::vector<std::string>& choices,
                 const std::string& what);

}  // namespace qztctl

#endif  // QZT_TOOLS_QZTCTL_ARGS_H
