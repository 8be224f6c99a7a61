// qztctl: drives parking controllers and LED boards through the SDK from the
// command line, and runs the fee calculator and the card cryptography.
#include <qztsdk/version.h>
#include <qztsdk/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "commands.h"
#include "tariff_commands.h"

namespace {

using namespace qztctl;

// The order here is the order of the help text and of the search for a name. The flag tells
// runCommand whether a command needs a session. Since ledCommands() and offlineCommands() build
// their tables when called, it does not matter which source file is initialised first.
const CommandGroup kGroups[] = {
    {"Parking controller commands (need --device)", true, &controllerCommands()},
    {"Records (need --device)", true, &recordCommands()},
    {"LED board commands (need --device; station address --led-address, default 1)", true,
     &ledCommands()},
    {"Offline commands", false, &offlineCommands()},
    {"Tariff files", false, &tariffCommands()},
};

// Goes to stdout as part of the help, and to stderr when no command was given. An option added
// here also needs an entry in kGlobalOptions and a branch in main.
const char kIntro[] =
    "usage: qztctl [--device IP:PORT] [--led-address N] [--wait MODE] [--json] [--trace]\n"
    "              COMMAND [ARGS]\n"
    "       qztctl [OPTIONS] batch [--keep-going] < COMMANDS\n"
    "       qztctl help [COMMAND]\n"
    "       qztctl --version\n"
    "\n"
    "Options (also written --name=value):\n"
    "  --device IP:PORT   the controller or LED board to talk to; without it the\n"
    "                     environment variable QZT_DEVICE is used\n"
    "  --led-address N    station address of the LED board (0-255, default 1)\n"
    "  --wait MODE        how the device's answers are awaited: polling (20 ms steps,\n"
    "                     the default) or event (an answer returns as soon as it is\n"
    "                     whole); timeouts and results are the same\n"
    "  --json             print the result as one JSON object\n"
    "  --trace            show every frame sent (->) and received (<-) on stderr\n"
    "  --version          print the version of qztctl and of the SDK\n";

// Written by hand, so the numbers must be kept equal to the kExit constants that the commands
// return.
const char kExitCodes[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the device answered something qztctl cannot decode, or a local error\n"
    "  2  bad argument or usage; nothing was sent\n"
    "  3  no answer (or no valid answer) from the device\n"
    "  4  refused by the device (a status other than success, or a refusal answer)\n";

// batch has no entry in the command tables, because main runs it by name with the options and the
// device text. Its usage and help therefore stand apart, and the two help functions add them by
// hand.
const char kBatchUsage[] = "[--keep-going] < COMMANDS";
const char kBatchHelp[] =
    "Runs the commands read from standard input, one per line, on one open of the\n"
    "device: the controller is opened (with its probe) once, for the first command\n"
    "that needs it, and closed at the end.  A line is a command and its arguments\n"
    "as on the command line, with '...' or \"...\" around an argument that holds\n"
    "blanks; empty lines and lines starting with # are skipped.  Each command\n"
    "prints its output as it ends (one JSON object per line with --json).\n"
    "Controller and LED commands cannot be mixed in one batch.\n"
    "The batch stops at the first command that fails and ends with its exit code;\n"
    "with --keep-going it runs the remaining lines and ends with the exit code of\n"
    "the first failure.  Messages on stderr name the line.";

// The flag says whether the option takes a value, which may be the following word. An entry
// without its own branch in main would fall into the last else there and act as --help.
const std::vector<OptionSpec> kGlobalOptions = {
    {"--device", true}, {"--led-address", true}, {"--json", false},    {"--trace", false},
    {"--help", false},  {"-h", false},           {"--version", false}, {"--wait", true},
};

// Returns a pointer into the static tables, or null for an unknown name. The group is written only
// on a match, so callers must test the result before they use it.
const Command* findCommand(const std::string& name, const CommandGroup** group) {
    for (const auto& g : kGroups) {
        for (const auto& c : *g.commands) {
            if (name == c.name) {
                if (group != nullptr) {
                    *group = &g;
                }
                return &c;
            }
        }
    }
    return nullptr;
}

void printHelp() {
    std::printf("%s", kIntro);
    for (const auto& g : kGroups) {
        std::printf("\n%s:\n", g.title);
        for (const auto& c : *g.commands) {
            // The width of 22 pads short names to a column but does not cut longer ones.
            std::printf("  %-22s %s\n", c.name, c.summary);
        }
    }
    std::printf("\nRunning several commands on one open:\n  %-22s %s\n", "batch",
                "read commands from standard input and run them on one open of the device");
    std::printf("\n%s\nqztctl help COMMAND shows the arguments of a command.\n", kExitCodes);
}

std::string usageLine(const Command& c, const CommandGroup& g) {
    // Starting with a std::string makes the following + join text instead of adding to pointers.
    // The blank before the usage is left out for commands without arguments, so led-init ends
    // right after its name.
    return std::string("usage: qztctl ") + (g.needsDevice ? "--device IP:PORT " : "") + c.name +
           (*c.usage ? " " : "") + c.usage;
}

int printCommandHelp(const std::string& name) {
    // Has to come before the lookup, which would report batch as unknown.
    if (name == "batch") {
        std::printf("usage: qztctl [--device IP:PORT] batch %s\n\n%s\n", kBatchUsage, kBatchHelp);
        return kExitOk;
    }
    const CommandGroup* group = nullptr;
    const Command* c = findCommand(name, &group);
    if (c == nullptr) {
        std::fprintf(stderr, "qztctl: unknown command \"%s\" (see qztctl help)\n", name.c_str());
        return kExitBadArgument;
    }
    // The summaries in the tables have no full stop, so the format supplies it.
    std::printf("%s\n\n%s.\n\n%s\n", usageLine(*c, *group).c_str(), c->summary, c->details);
    return kExitOk;
}

// Reports a failure and hands back its exit code, so callers can return it or store it directly.
// The readable message goes to stderr in both modes; stdout gets something only with --json, one
// object in place of the command's result.
int fail(const Failure& f, const std::string& where, const std::string& command, bool json) {
    std::fprintf(stderr, "qztctl: %s%s: %s\n", where.c_str(), command.c_str(), f.what());
    if (json) {
        // The format puts no quotes around the two strings because jsonString delivers them
        // quoted.
        std::printf("{\"command\":%s,\"ok\":false,\"exit\":%d,\"error\":%s}\n",
                    Output::jsonString(command).c_str(), static_cast<int>(f.code),
                    Output::jsonString(f.what()).c_str());
        // In a batch, a program reading the output gets the object of this line before the next
        // command starts.
        std::fflush(stdout);
    }
    return f.code;
}

// The device address of --device, or of QZT_DEVICE without it.
void parseDevice(const std::string& device, bool fromEnvironment, Options& options) {
    const std::string source = fromEnvironment ? "QZT_DEVICE" : "--device";
    // Splits at the last colon, so further colons stay in the address part and are left for ipArg
    // to judge.
    size_t colon = device.rfind(':');
    if (colon == std::string::npos) {
        throw badArgument(source + " must be IP:PORT (got \"" + device + "\")");
    }
    options.ip = ipArg(device.substr(0, colon), "the device address of " + source);
    options.port = static_cast<int>(
        intArg(device.substr(colon + 1), 1, 65535, "the device port of " + source));
}

// Runs one command on `session` (created on first need) and prints its
// output.  Throws a Failure.
void runCommand(const std::string& name, const Args& args, Options& options,
                const std::string& device, bool deviceFromEnvironment,
                std::unique_ptr<Session>& session) {
    // Looked up before a session exists, so an unknown name costs no contact with the device.
    const CommandGroup* group = nullptr;
    const Command* command = findCommand(name, &group);
    if (command == nullptr) {
        throw badArgument("unknown command (qztctl help lists the commands)");
    }
    // A new Output for this command gathers its results, which are printed after run() has
    // returned. If run() throws, that step is skipped and the caller reports the failure through
    // fail().
    Output out(options.json);
    try {
        if (!group->needsDevice) {
            // Offline commands get a null session, so a command that uses ctx.session must be in a
            // group marked as needing the device.
            Context ctx{nullptr, out};
            command->run(ctx, args);
        } else {
            // The pointer belongs to the caller. In a batch the first device command creates the
            // session and later ones find it here, which gives one open for the whole run. If
            // parseDevice throws, it stays null and the next device command tries again.
            if (session == nullptr) {
                // Without a device the session refuses to open one, after the
                // command has checked its arguments.
                if (!device.empty()) {
                    parseDevice(device, deviceFromEnvironment, options);
                }
                // Must follow parseDevice, which fills in the address and port in the options
                // handed over here.
                session = std::make_unique<Session>(options);
            }
            Context ctx{session.get(), out};
            command->run(ctx, args);
        }
    } catch (Failure& f) {
        // A non-negative index says which argument is missing. The place that found it does not
        // know the command's usage text, so the argument is named here and the usage line added,
        // with the exit code kept.
        if (f.missingIndex >= 0) {
            Failure named(f.code,
                          missingArgument(command->usage, static_cast<size_t>(f.missingIndex)) +
                              "\n" + usageLine(*command, *group));
            throw named;
        }
        // A bare throw passes on the original exception with its code and text.
        throw;
    }
    out.print(name);
    std::fflush(stdout);
}

// Splits one line of a batch into words: blanks separate, '...' and "..."
// group, a backslash takes the next character as it is.
bool splitLine(const std::string& line, Args& words, std::string& error) {
    words.clear();
    std::string word;
    // Tracks whether a word has begun, even if it has no characters yet. That is what lets \"\"
    // become an empty argument: led-standby \"\" gives two words, the second one empty.
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Quotes may open in the middle of a word and the parts are joined: ab\"c d\" gives the
        // one word abc d.
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                // Within quotes the backslash escapes only between double ones; between single
                // quotes it is an ordinary character. The length test keeps a backslash at the
                // very end of the line as itself.
                word += line[++i];
            } else {
                word += c;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            // The carriage return counts as a blank, so lines ending in CR LF do not leave it on
            // the last argument. Several blanks in a row add no empty words.
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    // A quoted part must close on its own line, as the next line is read as a new command.
    if (quote != 0) {
        error = std::string("unbalanced ") + quote;
        return false;
    }
    // The last word usually has no blank behind it and would be lost without this.
    if (inWord) {
        words.push_back(word);
    }
    return true;
}

int runBatch(const Args& batchArgs, Options& options, const std::string& device,
             bool deviceFromEnvironment) {
    ParsedOptions parsed = parseOptions(batchArgs, {{"--keep-going", false}});
    expectCount(parsed.positional, 0, 0);
    const bool keepGoing = parsed.has("--keep-going");
    // Lives outside the loop so that the lines share it, and is destroyed when the function
    // returns, on the early stop as well.
    std::unique_ptr<Session> session;
    int firstFailure = kExitOk;
    size_t lineNumber = 0;
    for (std::string line; std::getline(std::cin, line);) {
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // position in the input.
        ++lineNumber;
        Args words;
        std::string error;
        const std::string where = "line " + std::to_string(lineNumber) + ": ";
        int code = kExitOk;
        if (!splitLine(line, words, error)) {
            // The line could not be split, so there is no command name to report and "batch"
            // stands in.
            code = fail(badArgument(error), where, "batch", options.json);
        } else if (words.empty() || words[0][0] == '#') {
            continue;
        } else {
            const std::string name = words[0];
            words.erase(words.begin());
            try {
                // A nested batch would read the rest of this same input, and help is handled in
                // main without going through runCommand.
                if (name == "batch" || name == "help" || name == "watch") {
                    throw badArgument(name + " cannot run inside a batch");
                }
                runCommand(name, words, options, device, deviceFromEnvironment, session);
            } catch (const Failure& f) {
                // Caught inside the loop, so that with --keep-going a failed line does not end the
                // batch.
                code = fail(f, where, name, options.json);
            } catch (const std::exception& e) {
                code = fail(Failure(kExitFailure, e.what()), where, name, options.json);
            }
        }
        if (code != kExitOk) {
            // Later failures do not replace the first: with codes 3 and then 2 the batch ends with
            // 3.
            if (firstFailure == kExitOk) {
                firstFailure = code;
            }
            if (!keepGoing) {
                break;
            }
        }
    }
    return firstFailure;
}

}  // namespace

int main(int argc, char** argv) {
    // Global options may come before or after the command; the words after
    // the command that are not global options are the command's own.
    Options options;
    std::string device;
    // Records that the option was present, so an empty --device= still keeps QZT_DEVICE from being
    // used.
    bool deviceGiven = false;
    std::string ledAddress;  // checked with the other arguments below
    std::string wait;        // likewise
    bool waitGiven = false;
    bool version = false;
    bool help = false;
    std::string name;
    Args args;
    // Holds the first error until the loop is done. A --json later on the line is then still seen
    // and the error comes out as JSON too.
    std::string parseError;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (optionsEnded || !looksLikeOption(a)) {
            if (name.empty()) {
                name = a;
            } else {
                args.push_back(a);
            }
            continue;
        }
        if (a == "--") {
            // Ends the global options; the rest goes to the command as it is.
            optionsEnded = true;
            // Before the command name the marker is used up here. After it, the marker is passed
            // on too, so that the command's own option parsing can see it.
            if (!name.empty()) {
                args.push_back(a);
            }
            continue;
        }
        size_t eq = a.find('=');
        // Without an equals sign eq is npos and substr takes the whole word. --wait=event gives
        // the option --wait and, further down, the value event.
        std::string option = a.substr(0, eq);
        const OptionSpec* rule = nullptr;
        for (const auto& s : kGlobalOptions) {
            if (option == s.name) {
                rule = &s;
            }
        }
        if (rule == nullptr) {
            // An unknown option is an error only before the command name. Behind it, it goes to
            // the command in its original place, as --free does in a fee command, and its value
            // follows as an ordinary word.
            if (name.empty() && parseError.empty()) {
                parseError = "unknown option " + option + " (qztctl help lists the options)";
            }
            if (!name.empty()) {
                args.push_back(a);  // one of the command's own options
            }
            continue;
        }
        std::string value;
        if (rule->takesValue) {
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
            } else if (i + 1 < argc) {
                // Takes the next word whatever it looks like, and the increment keeps the loop
                // from reading it again as a command or option.
                value = argv[++i];
            } else if (parseError.empty()) {
                parseError = "option " + option + " needs a value";
            }
        } else if (eq != std::string::npos && parseError.empty()) {
            parseError = "option " + option + " takes no value";
        }
        if (option == "--json") {
            options.json = true;
        } else if (option == "--trace") {
            options.trace = true;
        } else if (option == "--device") {
            device = value;
            deviceGiven = true;
        } else if (option == "--led-address") {
            ledAddress = value;
        } else if (option == "--wait") {
            wait = value;
            waitGiven = true;
        } else if (option == "--version") {
            version = true;
        } else {
            // Reached by --help and -h.
            help = true;
        }
    }
    if (!parseError.empty()) {
        return fail(badArgument(parseError), "", "options", options.json);
    }
    if (version) {
        std::printf("qztctl %s (qztsdk %s)\n", QZT_VERSION_STRING, QZT_VERSION_STRING);
        return kExitOk;
    }
    if (help) {
        // Turns "led-free 5 --help" into "help led-free 5"; the help then looks at the first word
        // alone.
        if (!name.empty()) {
            args.insert(args.begin(), name);
        }
        name = "help";
    }
    if (name.empty()) {
        std::fprintf(stderr, "%s\nqztctl help lists the commands.\n", kIntro);
        return kExitBadArgument;
    }
    if (name == "help") {
        if (args.empty()) {
            printHelp();
            return kExitOk;
        }
        return printCommandHelp(args[0]);
    }
    bool deviceFromEnvironment = false;
    if (!deviceGiven) {
        const char* env = std::getenv("QZT_DEVICE");
        // A variable that is set but empty counts as not set. The flag lets parseDevice name the
        // variable instead of the option in its messages.
        if (env != nullptr && *env != '\0') {
            device = env;
            deviceFromEnvironment = true;
        }
    }

    // The option values are checked inside the try block so that a bad one is reported like a
    // failure of the command itself.
    try {
        if (!ledAddress.empty()) {
            options.ledAddress = static_cast<int>(intArg(ledAddress, 0, 255, "--led-address"));
        }
        if (waitGiven) {
            if (!qzt::parseWaitMode(wait.c_str(), options.wait))
                throw badArgument("--wait must be polling or event (got \"" + wait + "\")");
            options.waitGiven = true;
        }
        if (name == "batch") {
            return runBatch(args, options, device, deviceFromEnvironment);
        }
        // Destroyed on leaving the try block, so on a failure the session is gone before the
        // message is printed.
        std::unique_ptr<Session> session;
        runCommand(name, args, options, device, deviceFromEnvironment, session);
        return kExitOk;
    } catch (const Failure& f) {
        return fail(f, "", name, options.json);
    } catch (const std::exception& e) {
        return fail(Failure(kExitFailure, e.what()), "", name, options.json);
    }
}
