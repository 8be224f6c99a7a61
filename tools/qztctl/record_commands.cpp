// Commands that follow the records of a controller over time.
#include <fcntl.h>
#include <qztsdk/VokDll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "../common/drain.h"
#include "../common/render.h"
#include "commands.h"

namespace qztctl {

using qzttools::Bytes;
using Clock = std::chrono::steady_clock;

namespace {

// volatile sig_atomic_t is the type a signal handler may write portably. The loops poll it between
// steps.
volatile std::sig_atomic_t g_stop = 0;
void onStopSignal(int) {
    // Setting the flag is all that happens here, because most library calls, such as printing or
    // closing the device, are not allowed inside a signal handler.
    g_stop = 1;
}

// SIGINT and SIGTERM end the loop at its next step instead of the process,
// so the device is closed and the last line is complete.
struct StopSignals {
    // Saves the previous handlers while installing its own. sa_flags stays zero, so without
    // SA_RESTART a signal can interrupt a blocking call with EINTR; RecordFile::append retries its
    // write for that reason.
    StopSignals() {
        // Clears a stop left by an earlier loop, which would otherwise end the new one before its
        // first step.
        g_stop = 0;
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &m_int);
        sigaction(SIGTERM, &sa, &m_term);
    }
    // Puts the saved handlers back however the command ends, including by an exception, so later
    // signals act as they did before.
    ~StopSignals() {
        sigaction(SIGINT, &m_int, nullptr);
        sigaction(SIGTERM, &m_term, nullptr);
    }
    struct sigaction m_int {};
    struct sigaction m_term {};
};

// One poll: the number of records stored and the oldest of them.
struct Head {
    // Stays false on each early return of readHead, so a failed poll is not mistaken for an empty
    // queue.
    bool answered = false;
    int count = 0;
    Bytes record;  // empty when none is stored
};

// Asks for the count first and reads the oldest record only when there is one. Any failure returns
// a Head that is not answered, and cmdWatch then keeps its previous state.
Head readHead(Context& ctx) {
    Head h;
    long handle = ctx.session->controller();
    ctx.session->begin();
    // A negative count is an error, while 0 is a valid answer that skips the read.
    int n = QZT_Park_GetRecordCount(handle);
    if (n < 0) {
        return h;
    }
    h.count = n;
    if (n > 0) {
        ctx.session->begin();
        // The call is offered one byte less than the array holds, and that last byte is set to
        // zero below, so the text is terminated even when the buffer was filled.
        char buffer[2100];
        int rc = QZT_Park_ReadRecord(handle, buffer, sizeof buffer - 1);
        buffer[sizeof buffer - 1] = '\0';
        std::string result = buffer;
        // The text "0" is accepted as an answer without a record even when the return code is not
        // zero; other text with such a code counts as a failure.
        if (rc != 0 && result != "0") {
            return h;
        }
        // A record arrives as "05##" followed by hex, so the hex starts at position 4. Other text
        // leaves the record empty, yet the poll counts as answered.
        if (result.rfind("05##", 0) == 0) {
            qzttools::fromHex(result.substr(4), h.record);
        }
    }
    h.answered = true;
    return h;
}

// Collects each event in an Output of its own and prints it at once. Adding it to ctx.out would
// hold it back and mix all events into one object.
void printEvent(Context& ctx, const std::string& event, const Head& h, bool withRecord) {
    Output out(ctx.out.json());
    // Shares the session but points to the new Output, so showRecord writes its fields into this
    // event.
    Context eventCtx{ctx.session, out};
    out.text("change", "Change", event);
    out.text("at", "At", qzttools::formatDateTime(qzttools::localNow()));
    out.number("count", "Records stored", h.count);
    if (withRecord) {
        showRecord(eventCtx, h.record);
    }
    out.print("watch");
    // A blank line separates the events for readers; in JSON mode it is left out so that only the
    // objects are printed.
    if (!ctx.out.json()) {
        std::printf("\n");
    }
    // Output to a pipe or file is buffered in blocks, so without the flush a reader would see
    // events late.
    std::fflush(stdout);
}

// Polls with readHead and compares each answer with the one before, printing at most one event per
// poll.
void cmdWatch(Context& ctx, const Args& all) {
    ParsedOptions o =
        parseOptions(all, {{"--interval", true}, {"--records", true}, {"--for", true}});
    expectCount(o.positional, 0, 0);
    const long intervalMs =
        intArg(o.value("--interval", "1000"), 50, 3600000, "--interval (milliseconds)");
    const long maxRecords = intArg(o.value("--records", "0"), 0, 1000000, "--records");
    const long forSeconds = intArg(o.value("--for", "0"), 0, 31536000, "--for (seconds)");

    // Installed after the arguments are checked and before the first poll; the handlers are
    // restored when the function is left.
    StopSignals signals;
    const auto end = Clock::now() + std::chrono::seconds(forSeconds);
    Head last;
    // Makes the first answer print even when nothing is stored. Its count of 0 equals that of the
    // default Head and would otherwise go unnoticed.
    bool first = true;
    // True while an outage lasts, so it is reported once at its start and once at its end.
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
            // An empty record is never new. Since last also takes over an empty head, a record
            // that returns after the queue was seen empty is printed again.
            bool newHead = !h.record.empty() && h.record != last.record;
            if (newHead) {
                // The record event carries the count too, so a poll in which both changed needs no
                // separate count event.
                printEvent(ctx, "record", h, true);
                ++shown;
            } else if (first || h.count != last.count) {
                printEvent(ctx, "count", h, false);
            }
            // Updated only after an answered poll, so a record still at the head after an outage
            // is not printed a second time.
            last = h;
            first = false;
            // Checked before the wait, so the command ends right after its last record. Count
            // events do not add to shown.
            if (maxRecords > 0 && shown >= maxRecords) {
                break;
            }
        }
        // Waits in steps of 20 ms so that a stop signal is noticed quickly even with an interval
        // of an hour. The steady clock keeps the wait unaffected by changes to the system time.
        const auto wake = Clock::now() + std::chrono::milliseconds(intervalMs);
        while (g_stop == 0 && Clock::now() < wake) {
            usleep(20000);
        }
    }
    ctx.out.number("records_shown", "Records shown", shown);
}

// --- drain -------------------------------------------------------------------

// The JSON Lines file of `drain --out`: one record per line, appended and
// made durable (fsync) before the record is deleted on the controller.  The
// payload of its last line is the "last stored" value of the exactly-once
// rule, so a run that ended between the write and the deletion is finished
// by the next one instead of storing the record twice.
class RecordFile {
public:
    // Opens the file, repairs and reads its end, and only then lets callers append.
    explicit RecordFile(const std::string& path) : m_path(path) {
        // Has to be asked before the open, because O_CREAT makes the file exist.
        bool existed = access(path.c_str(), F_OK) == 0;
        // Reading is needed for readTail. O_APPEND puts each write at the current end of the file,
        // which is also right after readTail has shortened it.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_fd < 0) {
            throw Failure(kExitFailure, "cannot open " + path + ": " + std::strerror(errno));
        }
        readTail();
        // fsync on a file does not guarantee that the entry of a new file in its folder is on
        // disk, so the folder is synced as well.
        if (!existed) {
            syncFolder();
        }
    }
    ~RecordFile() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // The object owns the descriptor; a copy would close the same one a second time.
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // The payload found when the file was opened. append does not update it, so it serves as the
    // starting value for RecordDrain and not as a running one.
    const std::string& lastPayload() const { return m_lastPayload; }

    // Appends one line and waits for it to reach the disk.
    bool append(const std::string& line) {
        // write may take only part of the line, so the loop continues from the bytes already
        // written. A failure midway leaves a line without its newline, which readTail cuts off at
        // the next start.
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                m_error = std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        // A finished write may still sit in the system's cache. True is returned only after fsync
        // succeeded, since the caller takes it as leave to delete the record.
        if (::fsync(m_fd) != 0) {
            m_error = std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::string& error() const { return m_error; }

private:
    // Finds the last complete line.  A line cut short by a crash during its
    // write was never committed (its record is still on the controller), so it
    // is cut off before anything is appended.
    void readTail() {
        struct stat st {};
        // A new or empty file has no last line, so the last payload stays empty.
        if (fstat(m_fd, &st) != 0 || st.st_size == 0) {
            return;
        }
        const off_t chunk = 64 * 1024;
        // Reads at most the last 64 KiB, so opening does not slow down as the file grows: for
        // 200000 bytes it starts at 134464. A shorter file is read from 0.
        off_t start = st.st_size > chunk ? st.st_size - chunk : 0;
        std::string tail(static_cast<size_t>(st.st_size - start), '\0');
        if (pread(m_fd, &tail[0], tail.size(), start) != static_cast<ssize_t>(tail.size())) {
            throw Failure(kExitFailure, "cannot read " + m_path + ": " + std::strerror(errno));
        }
        // The newline closes a line, so whatever follows the last one is an incomplete write.
        size_t end = tail.rfind('\n');
        // A whole chunk without a newline, with more of the file before it, cannot be an ordinary
        // cut-off line, so the file is refused rather than shortened.
        if (end == std::string::npos && start > 0) {
            throw Failure(kExitFailure, m_path + " does not end in a JSON Lines record");
        }
        // The number of bytes of the tail to keep. With 100 bytes and the last newline at 79 it is
        // 80, and the remaining 20 are cut. Without any newline it is 0 and the file is emptied.
        size_t complete = end == std::string::npos ? 0 : end + 1;
        if (complete != tail.size()) {
            // The length is relative to the tail, so start is added to get the position in the
            // file. The cut is synced before new lines go behind it.
            if (ftruncate(m_fd, start + static_cast<off_t>(complete)) != 0 || fsync(m_fd) != 0) {
                throw Failure(kExitFailure, "cannot cut the incomplete last line of " + m_path +
                                                ": " + std::strerror(errno));
            }
            std::fprintf(stderr, "qztctl: drain: cut an incomplete last line off %s\n",
                         m_path.c_str());
        }
        if (end == std::string::npos) {
            return;
        }
        // Looks for the newline before the last one. In "a\nbc\n" end is 4, the search from 3
        // finds 1, and the line runs from 2 for 2 characters, "bc". The tests for end == 0 keep
        // end - 1 from wrapping around.
        size_t lineStart = tail.rfind('\n', end == 0 ? 0 : end - 1);
        lineStart = lineStart == std::string::npos || end == 0 ? 0 : lineStart + 1;
        std::string line = tail.substr(lineStart, end - lineStart);
        // Must match the spelling recordLine writes, without a space after the colon. A change
        // there has to be made here too.
        const std::string key = "\"payload\":\"";
        size_t at = line.find(key);
        if (at == std::string::npos) {
            // Stopping is the careful choice: without the last payload a record already stored
            // could not be recognised and might be stored twice.
            throw Failure(kExitFailure,
                          "the last line of " + m_path + " holds no \"payload\" of a record");
        }
        at += key.size();
        // Takes the text from behind the opening quote up to the next quote.
        m_lastPayload = line.substr(at, line.find('"', at) - at);
    }

    void syncFolder() {
        // The slash is kept, so "/a.jsonl" gives "/" and not an empty name. A bare file name means
        // the current folder.
        std::string folder =
            m_path.find('/') == std::string::npos ? "." : m_path.substr(0, m_path.rfind('/') + 1);
        // Done on a best-effort basis: a folder that cannot be opened is passed over without an
        // error.
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }

    std::string m_path;
    int m_fd = -1;
    std::string m_lastPayload;
    // Set by append before it returns false; cmdDrain puts it into its message.
    std::string m_error;
};

// Writes the raw payload ahead of the decoded fields. The payload is what readTail looks for, and
// the fields are an addition for readers of the file.
std::string recordLine(const std::string& device, const std::string& payload) {
    std::string line = "{\"device\":" + Output::jsonString(device) + ",\"collected_at\":" +
                       Output::jsonString(qzttools::formatDateTime(qzttools::localNow())) +
                       ",\"payload\":" + Output::jsonString(payload);
    Bytes bytes;
    qzttools::PassRecord r;
    // A payload that cannot be decoded is still stored, with the device, time and raw payload
    // alone, so no record is held back by its content.
    if (qzttools::fromHex(payload, bytes) && qzttools::decodeRecord(bytes, r)) {
        // Shown as qztctl and qztd show them; lane and fee stay JSON numbers.
        for (const auto& f : qzttools::passRecordFields()) {
            const std::string shown =
                qzttools::renderValue(f.kind, f.length, f.presentation,
                                      qzttools::decodeValue(f.kind, f.offset, f.length, bytes));
            const std::string name = f.name;
            line += ",\"" + name +
                    "\":" + (name == "lane" || name == "fee" ? shown : Output::jsonString(shown));
        }
    }
    // The newline comes last because readTail takes it as the proof that the line is complete.
    return line + "}\n";
}

// Lets RecordDrain do the reading, storing and deleting one step at a time, and decides from each
// outcome whether to go on at once, wait or stop.
void cmdDrain(Context& ctx, const Args& all) {
    ParsedOptions o = parseOptions(all, {{"--out", true},
                                         {"--follow", false},
                                         {"--interval", true},
                                         {"--max", true},
                                         {"--late-answer", true}});
    expectCount(o.positional, 0, 0);
    if (!o.has("--out") || o.value("--out").empty()) {
        throw badArgument("drain needs --out FILE.jsonl, the file the records are written to");
    }
    const bool follow = o.has("--follow");
    const long intervalMs =
        intArg(o.value("--interval", "1000"), 50, 3600000, "--interval (milliseconds)");
    const long maxRecords = intArg(o.value("--max", "0"), 0, 100000000, "--max");
    qzttools::DrainOptions drainOptions;
    // The default comes from DrainOptions itself, so the command and the shared code do not drift
    // apart.
    drainOptions.lateAnswerMs =
        static_cast<int>(intArg(o.value("--late-answer", std::to_string(drainOptions.lateAnswerMs)),
                                20, 60000, "--late-answer (milliseconds)"));

    // Opened before the drain is built, because the last payload in the file is what the drain
    // starts from.
    RecordFile file(o.value("--out"));
    IVok& device = ctx.session->controllerObject();
    qzttools::RecordDrain drain(device, file.lastPayload(), drainOptions);
    const std::string name = ctx.session->deviceName();
    // RecordDrain calls this to store a record. It returns true only once the line is synced; a
    // false comes back as StoreFailed.
    auto persist = [&](const std::string& payload) {
        return file.append(recordLine(name, payload));
    };

    StopSignals signals;
    // Counts the records written in this run. Only these count towards --max; completed deletions
    // do not.
    long stored = 0;
    long finished = 0;  // records stored before whose deletion is completed now
    int repeats = 0;    // the same stored record seen again in a row
    bool silent = false;
    while (g_stop == 0 && (maxRecords == 0 || stored < maxRecords)) {
        ctx.session->begin();
        // A stop signal is checked between steps, so a step that has begun runs to its end before
        // the loop is left.
        qzttools::RecordDrain::Step step = drain.step(persist);
        using Outcome = qzttools::RecordDrain::Outcome;
        if (step.outcome == Outcome::StoreFailed) {
            throw Failure(kExitFailure, "cannot write " + o.value("--out") + ": " + file.error() +
                                            " (the record stays on the controller)");
        }
        if (step.outcome == Outcome::DeviceFailed) {
            Failure f = ctx.session->failure("reading a record");
            // Without --follow the first failed read ends the command with an error. With it the
            // loop waits and tries again, reporting the outage once.
            if (!follow) {
                throw f;
            }
            if (!silent) {
                std::fprintf(stderr, "qztctl: drain: %s; still trying\n", f.what());
                silent = true;
            }
        } else {
            if (silent) {
                std::fprintf(stderr, "qztctl: drain: the controller answers again\n");
                silent = false;
            }
            if (step.outcome == Outcome::Stored) {
                ++stored;
                // A newly stored record shows that the queue moved on, so the count of repeats
                // starts again.
                repeats = 0;
                continue;  // the next read tells whether the deletion happened
            }
            if (step.outcome == Outcome::AlreadyStored) {
                ++finished;
                // A controller that keeps a record it confirmed deleting, or
                // refuses every deletion, would hold the loop here.
                if (++repeats >= 5) {
                    throw Failure(kExitRefused,
                                  "the controller at " + name +
                                      " does not delete its oldest record (already stored in " +
                                      o.value("--out") + ")");
                }
                // Goes on without waiting, as after a stored record, so the interval does not slow
                // down a queue that still has records.
                continue;
            }
            // Empty.
            if (!follow) {
                break;
            }
        }
        // Reached only with --follow, when the controller is empty or did not answer. Short steps
        // again let a stop signal end the wait early.
        const auto wake = Clock::now() + std::chrono::milliseconds(intervalMs);
        while (g_stop == 0 && Clock::now() < wake) {
            usleep(20000);
        }
    }
    ctx.out.number("stored", "Records stored", stored);
    // Shown only when an earlier deletion had to be completed, so the key is absent from the JSON
    // of an ordinary run.
    if (finished > 0) {
        ctx.out.number("deletions_finished", "Deletions finished (stored before)", finished);
    }
    ctx.out.text("file", "File", o.value("--out"));
}

}  // namespace

// Gives access to the two handlers above in the same way as offlineCommands does for its own.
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
        {"drain", "--out FILE.jsonl [--follow] [--interval MS] [--max N] [--late-answer MS]",
         "move the records to a file, each exactly once",
         "Reads the oldest record, appends it to FILE.jsonl as one JSON line (device,\n"
         "collected_at, payload and the decoded fields), waits until the line is on\n"
         "disk (fsync), and only then deletes the record on the controller; until the\n"
         "controller is empty, or with --follow on and on, polling every --interval\n"
         "milliseconds (default 1000) while it is empty, until SIGINT or SIGTERM.\n"
         "--max N stops after N records.  The same rule as the collector qztd: a\n"
         "record equal to the last line of the file was stored already and is only\n"
         "deleted, so a lost deletion confirmation or a run stopped between the write\n"
         "and the deletion never stores a record twice; a line left incomplete by a\n"
         "crash is cut off (its record is still on the controller).  A read that\n"
         "repeats a stored record is believed only after a quiet window of\n"
         "--late-answer milliseconds (default 1040; above the link's worst round\n"
         "trip), so a late or duplicated answer never deletes an unread record.",
         cmdDrain},
    };
    return commands;
}

}  // namespace qztctl
