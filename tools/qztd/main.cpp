// qztd: collects the pass records of parking controllers into a database,
// each exactly once.  See docs/collector.md.
#include <pthread.h>
#include <qztsdk/version.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "accounts/cli.h"
#include "collector.h"
#include "config.h"
#include "config_keys.h"
#include "log.h"
#include "parts.h"

namespace {

const char kHelp[] =
    "usage: qztd <command> [options]\n"
    "Commands:\n"
    "  run --config FILE [--json-log]  collect until SIGINT or SIGTERM\n"
    "  check --config FILE             validate FILE: exit 0, or 2 with FILE:LINE: reason\n"
    "  keys                            every table and key of the config file\n"
    "  user --config FILE ACTION       users and API tokens in the store:\n"
    "    add NAME --role viewer|operator|admin [--password-stdin]\n"
    "    list | passwd NAME [--password-stdin] | disable NAME | enable NAME\n"
    "    token NAME [--expires 90d|12h|never] | revoke NAME TOKEN_ID\n"
    "  help                            this text\n"
    "  --version                       the version\n"
    "Exit status: 0 done, 1 the store or a part could not start, 2 bad usage or config.\n"
    "See docs/collector.md for the config file.\n";

// Prints every problem found, not just the first, one per line on stderr.
bool load(const std::string& path, qztd::Config& config) {
    std::vector<qztd::ConfigError> errors;
    if (qztd::loadConfig(path, config, errors)) {
        return true;
    }
    for (const auto& e : errors) {
        std::fprintf(stderr, "%s\n", qztd::formatConfigError(path, e).c_str());
    }
    return false;
}

// Returns the exit status: 2 for a bad config, 1 when the collector or a part cannot start, 0
// after a signal. Parts are given the collector, so they start after it and are destroyed before
// it stops.
int run(const std::string& path, bool jsonLog) {
    qztd::Config config;
    if (!load(path, config)) {
        return 2;
    }
    qztd::Logger log(jsonLog);
    // The signals are taken by sigtimedwait below, never by another thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocked before the collector starts, because new threads inherit the mask of the thread that
    // creates them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    qztd::Collector collector(config, log);
    std::string error;
    if (!collector.start(error)) {
        return 1;
    }
    log.event("info", "start", "", "qztd " QZT_VERSION_STRING " collecting",
              {{"devices", config.devices.size()}, {"config", path}});
    std::vector<std::unique_ptr<qztd::ServicePart>> parts;
    for (const auto& factory : qztd::serviceParts()) {
        std::string partError;
        auto part = factory(collector, log, partError);
        // A null part with an empty reason has nothing to do under this config and is skipped; the
        // occupancy part does this when no zones are set. A null part with a reason ends the
        // start.
        if (!part && !partError.empty()) {
            log.event("error", "start", "", partError);
            // Undone in reverse order, the last part started going first.
            while (!parts.empty()) {
                parts.pop_back();
            }
            collector.stop();
            return 1;
        }
        if (part) {
            parts.push_back(std::move(part));
        }
    }
    auto nextStatus = std::chrono::steady_clock::now() + std::chrono::seconds(config.statusSeconds);
    int signo = 0;
    while (signo != SIGINT && signo != SIGTERM) {
        // A timeout makes sigtimedwait() return -1, which is neither signal, so the loop goes on.
        // The 200 ms wait is thus also how often the status time is looked at.
        timespec wait{0, 200 * 1000 * 1000};
        signo = sigtimedwait(&signals, nullptr, &wait);
        if (std::chrono::steady_clock::now() >= nextStatus) {
            collector.logStatus();
            // Counted from the planned time, not from now, so small delays do not add up: with 60
            // seconds, a status logged at 60.2 is followed by one due at 120.
            nextStatus += std::chrono::seconds(config.statusSeconds);
        }
    }
    log.event("info", "stop", "", signo == SIGTERM ? "SIGTERM: stopping" : "SIGINT: stopping");
    collector.interruptStore();  // a hung database server never holds up the stop
    while (!parts.empty()) {
        parts.pop_back();
    }
    collector.stop();
    // Logged after the stop, so the last status covers the work done while stopping.
    collector.logStatus();
    log.event("info", "stop", "", "stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any command, since run() goes through the registered factories and a part may
    // add checks of the config too.
    qztd::registerParts();

    CLI::App app{"qztd: collects the pass records of parking controllers into a database"};
    // Called with no name this removes the library's own help flag, which would otherwise end the
    // parse with an exception and be reported below as bad usage.
    app.set_help_flag();  // "help" is a command, and -h/--help print the same text
    bool version = false;
    bool helpFlag = false;
    app.add_flag("--version", version, "print the version");
    app.add_flag("-h,--help", helpFlag, "print help");
    std::string runConfig;
    bool jsonLog = false;
    auto* runCmd = app.add_subcommand("run", "collect until SIGINT or SIGTERM");
    runCmd->add_option("--config", runConfig, "config file")->required();
    runCmd->add_flag("--json-log", jsonLog, "log one JSON object per line");
    std::string checkConfig;
    auto* checkCmd = app.add_subcommand("check", "validate a config file");
    checkCmd->add_option("--config", checkConfig, "config file")->required();
    bool roff = false;
    auto* keysCmd = app.add_subcommand("keys", "every table and key of the config file");
    keysCmd->add_flag("--roff", roff, "as the man page's section");
    qztacc::UserCommand userCmd(app);
    auto* helpCmd = app.add_subcommand("help", "print help");
    // Zero subcommands are allowed so that `qztd --version` and `qztd --help` parse. A bare `qztd`
    // parses too and reaches the usage text at the end, with status 2.
    app.require_subcommand(0, 1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "qztd: %s\n%s", e.what(), kHelp);
        return 2;
    }
    if (version) {
        std::printf("qztd %s (qztsdk %s)\n", QZT_VERSION_STRING, QZT_VERSION_STRING);
        return 0;
    }
    if (helpFlag || helpCmd->parsed()) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (runCmd->parsed()) {
        return run(runConfig, jsonLog);
    }
    if (userCmd.parsed()) {
        return userCmd.run();
    }
    if (checkCmd->parsed()) {
        qztd::Config config;
        if (!load(checkConfig, config)) {
            return 2;
        }
        // rfind() with position 0 tests for a prefix: a store URL starting with "sqlite" is
        // reported as sqlite, any other as postgresql.
        std::printf("%s: ok (store %s; %s)\n", checkConfig.c_str(),
                    config.storeUrl.rfind("sqlite", 0) == 0 ? "sqlite" : "postgresql",
                    qztd::configSummary(config.document).c_str());
        return 0;
    }
    if (keysCmd->parsed()) {
        std::fputs(roff ? qztd::configKeysRoff().c_str() : qztd::configKeysText().c_str(), stdout);
        return 0;
    }
    std::fputs(kHelp, stderr);
    return 2;
}
