// The command table of qztctl.
#ifndef QZT_TOOLS_QZTCTL_COMMANDS_H
#define QZT_TOOLS_QZTCTL_COMMANDS_H

#include <string>
#include <vector>

#include "args.h"
#include "output.h"
#include "session.h"

namespace qztctl {

struct Context {
    Session* session;  // null for offline commands
    Output& out;
};

// A command checks all its arguments first (throwing a bad-argument failure)
// and only then reaches the device.
using Handler = void (*)(Context& ctx, const Args& args);

struct Command {
    const char* name;
    const char* usage;    // the arguments, e.g. "now | \"YYYY-MM-DD hh:mm:ss\""
    const char* summary;  // one line
    const char* details;  // what is sent and what the output shows
    Handler run;
};

struct CommandGroup {
    const char* title;
    bool needsDevice;
    const std::vector<Command>* commands;
};

const std::vector<Command>& controllerCommands();
const std::vector<Command>& ledCommands();
const std::vector<Command>& offlineCommands();
const std::vector<Command>& recordCommands();

// Shows a pass record (16 bytes) as named fields, or as raw hex when it does
// not decode.
void showRecord(Context& ctx, const qzttools::Bytes& bytes);

// Data of a read: the result as bytes; a one-character result is a failure
// explained by the session, text that is not hex an undecodable answer.
qzttools::Bytes readData(Context& ctx, const std::string& result, const std::string& what);

}  // namespace qztctl

#endif  // QZT_TOOLS_QZTCTL_COMMANDS_H
