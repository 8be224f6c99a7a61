// qztctl: drives parking controllers and LED boards through the SDK from the
// command line, and runs the fee calculator and the card cryptography.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "tariff_commands.h"

namespace {

using namespace qztctl;

const CommandGroup kGroups[] = {
    {"Parking controller commands (need --device)", true, &controllerCommands()},
    {"LED board commands (need --device; station address --led-address, default 1)", true,
     &ledCommands()},
    {"Offline commands", false, &offlineCommands()},
    {"Tariff files", false, &tariffCommands()},
};

const char kIntro[] =
    "usage: qztctl [--device IP:PORT] [--led-address N] [--json] [--trace] COMMAND [ARGS]\n"
    "       qztctl help [COMMAND]\n"
    "\n"
    "Options:\n"
    "  --device IP:PORT   the controller or LED board to talk to\n"
    "  --led-address N    station address of the LED board (0-255, default 1)\n"
    "  --json             print the result as one JSON object\n"
    "  --trace            show every frame sent (->) and received (<-) on stderr\n";

const char kExitCodes[] =
    "Exit codes:\n"
    "  0  success\n"
    "  1  the device answered something qztctl cannot decode, or a local error\n"
    "  2  bad argument or usage; nothing was sent\n"
    "  3  no answer (or no valid answer) from the device\n"
    "  4  refused by the device (a status other than success, or a refusal answer)\n";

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
            std::printf("  %-22s %s\n", c.name, c.summary);
        }
    }
    std::printf("\n%s\nqztctl help COMMAND shows the arguments of a command.\n", kExitCodes);
}

int printCommandHelp(const std::string& name) {
    const CommandGroup* group = nullptr;
    const Command* c = findCommand(name, &group);
    if (c == nullptr) {
        std::fprintf(stderr, "qztctl: unknown command \"%s\" (see qztctl help)\n", name.c_str());
        return kExitBadArgument;
    }
    std::printf("usage: qztctl %s%s%s%s\n\n%s.\n\n%s\n",
                group->needsDevice ? "--device IP:PORT " : "", c->name, *c->usage ? " " : "",
                c->usage, c->summary, c->details);
    return kExitOk;
}

int fail(const Failure& f, const std::string& command, bool json) {
    std::fprintf(stderr, "qztctl: %s: %s\n", command.c_str(), f.what());
    if (json) {
        std::printf("{\"command\":%s,\"ok\":false,\"exit\":%d,\"error\":%s}\n",
                    Output::jsonString(command).c_str(), static_cast<int>(f.code),
                    Output::jsonString(f.what()).c_str());
    }
    return f.code;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string device;
    std::string ledAddress;  // checked with the other arguments below
    std::vector<std::string> args;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--json") {
            json = true;
        } else if (a == "--trace") {
            options.trace = true;
        } else if (a == "--device" && i + 1 < argc) {
            device = argv[++i];
        } else if (a == "--led-address" && i + 1 < argc) {
            ledAddress = argv[++i];
        } else if (a == "--help" || a == "-h") {
            args.insert(args.begin(), "help");
        } else {
            args.push_back(a);
        }
    }
    options.json = json;
    if (args.empty()) {
        std::fprintf(stderr, "%s\nqztctl help lists the commands.\n", kIntro);
        return kExitBadArgument;
    }
    const std::string name = args[0];
    args.erase(args.begin());
    if (name == "help") {
        if (args.empty()) {
            printHelp();
            return kExitOk;
        }
        return printCommandHelp(args[0]);
    }

    const CommandGroup* group = nullptr;
    const Command* command = findCommand(name, &group);
    try {
        if (command == nullptr) {
            throw badArgument("unknown command (qztctl help lists the commands)");
        }
        if (!ledAddress.empty()) {
            options.ledAddress = static_cast<int>(intArg(ledAddress, 0, 255, "--led-address"));
        }
        Output out(json);
        if (!group->needsDevice) {
            Context ctx{nullptr, out};
            command->run(ctx, args);
            out.print(name);
            return kExitOk;
        }
        if (device.empty()) {
            throw badArgument("--device IP:PORT is needed for this command");
        }
        size_t colon = device.rfind(':');
        if (colon == std::string::npos) {
            throw badArgument("--device must be IP:PORT (got \"" + device + "\")");
        }
        options.ip = ipArg(device.substr(0, colon), "the device address");
        options.port =
            static_cast<int>(intArg(device.substr(colon + 1), 1, 65535, "the device port"));
        std::unique_ptr<Session> session = std::make_unique<Session>(options);
        Context ctx{session.get(), out};
        command->run(ctx, args);
        session.reset();  // closes the device before the output is printed
        out.print(name);
        return kExitOk;
    } catch (const Failure& f) {
        return fail(f, name, json);
    } catch (const std::exception& e) {
        return fail(Failure(kExitFailure, e.what()), name, json);
    }
}
