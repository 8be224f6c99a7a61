// Commands that follow the records of a controller over time.
#include <qztsdk/VokDll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>

#include "commands.h"

namespace qztctl {

using qzttools::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onStopSignal(int) {
    g_stop = 1;
}

// SIGINT and SIGTERM end the loop at its next step instead of the process,
// so the device is closed and the last line is complete.
struct StopSignals {
    StopSignals() {
        g_stop = 0;
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &m_int);
        sigaction(SIGTERM, &sa, &m_term);
    }
    ~StopSignals() {
        sigaction(SIGINT, &m_int, nullptr);
        sigaction(SIGTERM, &m_term, nullptr);
    }
    struct sigaction m_int {};
    struct sigaction m_term {};
};

// One poll: the number of records stored and the oldest of them.
struct Head {
    bool answered = false;
    int count = 0;
    Bytes record;  // empty when none is stored
};

Head readHead(Context& ctx) {
    Head h;
    long handle = ctx.session->controller();
    ctx.session->begin();
    int n = QZT_Park_GetRecordCount(handle);
    if (n < 0) {
        return h;
    }
    h.count = n;
    if (n > 0) {
        ctx.session->begin();
        char buffer[2100];
        int rc = QZT_Park_ReadRecord(handle, buffer, sizeof buffer - 1);
        buffer[sizeof buffer - 1] = '\0';
        std::string result = buffer;
        if (rc != 0 && result != "0") {
            return h;
        }
        if (result.rfind("05##", 0) == 0) {
            qzttools::fromHex(result.substr(4), h.record);
        }
    }
    h.answered = true;
    return h;
}

void printEvent(Context& ctx, const std::string& event, const Head& h, bool withRecord) {
    Output out(ctx.out.json());
    Context eventCtx{ctx.session, out};
    out.text("change", "Change", event);
    out.text("at", "At", qzttools::formatDateTime(qzttools::localNow()));
    out.number("count", "Records stored", h.count);
    if (withRecord) {
        showRecord(eventCtx, h.record);
    }
    out.print("watch");
    if (!ctx.out.json()) {
        std::printf("\n");
    }
    std::fflush(stdout);
}

void cmdWatch(Context& ctx, const Args& all) {
    ParsedOptions o =
        parseOptions(all, {{"--interval", true}, {"--records", true}, {"--for", true}});
    expectCount(o.positional, 0, 0);
    const long intervalMs =
        intArg(o.value("--interval", "1000"), 50, 3600000, "--interval (milliseconds)");
    const long maxRecords = intArg(o.value("--records", "0"), 0, 1000000, "--records");
    const long forSeconds = intArg(o.value("--for", "0"), 0, 31536000, "--for (seconds)");

    StopSignals signals;
    const auto end = Clock::now() + std::chrono::seconds(forSeconds);
    Head last;
    bool first = true;
    bool silent = false;
    long shown = 0;
    while (g_stop == 0 && (forSeconds == 0 || Clock::now() < end)) {
        Head h = readHead(ctx);
        if (!h.answered) {
            if (!silent) {
                std::fprintf(stderr, "qztctl: watch: %s; still trying\n",
                             ctx.session->failure("the record poll").what());
                silent = true;
            }
        } else {
            if (silent) {
                std::fprintf(stderr, "qztctl: watch: the controller answers again\n");
                silent = false;
            }
            bool newHead = !h.record.empty() && h.record != last.record;
            if (newHead) {
                printEvent(ctx, "record", h, true);
                ++shown;
            } else if (first || h.count != last.count) {
                printEvent(ctx, "count", h, false);
            }
            last = h;
            first = false;
            if (maxRecords > 0 && shown >= maxRecords) {
                break;
            }
        }
        const auto wake = Clock::now() + std::chrono::milliseconds(intervalMs);
        while (g_stop == 0 && Clock::now() < wake) {
            usleep(20000);
        }
    }
    ctx.out.number("records_shown", "Records shown", shown);
}

}  // namespace

const std::vector<Command>& recordCommands() {
    static const std::vector<Command> commands = {
        {"watch", "[--interval MS] [--records N] [--for SECONDS]",
         "print records as they reach the head of the queue; deletes nothing",
         "Polls the controller every --interval milliseconds (default 1000) with\n"
         "the record count and the read of the oldest record, on one open of the\n"
         "device, and prints a change for each: \"record\" with the decoded\n"
         "record each time a new record is the oldest, \"count\" when only the number\n"
         "stored changes.  The controller shows only its oldest record, so a record\n"
         "that arrives behind others is printed when those are deleted (for example\n"
         "by a collector); watch itself never deletes.  It runs until SIGINT or\n"
         "SIGTERM, until --records N records were printed, or for --for SECONDS.\n"
         "A controller that stops answering is reported once on stderr and polled on.",
         cmdWatch},
    };
    return commands;
}

}  // namespace qztctl
