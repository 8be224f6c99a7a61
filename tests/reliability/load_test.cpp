// Load and fault injection on loopback: many devices driven from many
// threads while their answers are dropped, delayed, split, glued, sent with
// an unlisted kind, cut short by an oversize datagram, garbled or spoofed
// from another address, and while devices are opened and closed under the
// calls.  Every call must give its device's right result or the failure
// code, within a bounded time, and no descriptor may be left open.
//
// The run length is QZT_LOAD_SECONDS (default 20).  The suite names contain
// "Concurrency" so that the ThreadSanitizer run picks them up.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <qztsdk/VokDll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

extern char** environ;

using namespace qzt_test;
using Clock = std::chrono::steady_clock;

namespace {

// atoi gives 0 for text that is not a number, so "abc", "0" and "-5" all fall back to 20 seconds.
int runSeconds() {
    const char* v = getenv("QZT_LOAD_SECONDS");
    int s = v != nullptr ? atoi(v) : 20;
    return s > 0 ? s : 20;
}

// The count includes the "." and ".." entries and the descriptor that opendir itself holds. These
// are the same at each call, so only the difference between two counts means something.
int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The five extra bytes are AC, the kind, two bytes left at zero and CA. Kind 2 with the body 88
// becomes AC 02 88 00 00 CA.
Bytes answerFrame(uint8_t kind, const Bytes& body) {
    Bytes f(body.size() + 5, 0x00);
    f[0] = 0xAC;
    f[1] = kind;
    std::copy(body.begin(), body.end(), f.begin() + 2);
    f.back() = 0xCA;
    return f;
}

// What device `id` answers, and what the SDK's calls must then give.  The id
// is in every data answer, so an answer that reaches the wrong caller shows.
struct DeviceData {
    // For id 5 the caller must see "20240505061030"; only the third byte differs between devices.
    static Bytes timeBody(uint8_t id) { return {0x20, 0x24, id, 0x05, 0x06, 0x10, 0x30}; }
    static Bytes idBody(uint8_t id) { return {0x11, 0x22, 0x33, 0x44, 0x55, id}; }
    // The SDK drops the first two bytes from its result, so the id is put third, where it
    // survives. For id 5 the expected text is "05##0501020304050607".
    static Bytes recordBody(uint8_t id) { return {0x00, 0x01, id, 1, 2, 3, 4, 5, 6, 7}; }
    // The count differs for each id and is never negative, so it cannot be mistaken for the
    // failure code -1. Id 0 gives 1 and id 0x77 gives 358, which needs both count bytes.
    static int recordCount(uint8_t id) { return id * 3 + 1; }

    static Bytes answer(uint8_t id, uint8_t command) {
        switch (command) {
            case 0x03:
                return answerFrame(0x03, timeBody(id));
            case 0x06:
                // The count follows the status byte with its high byte first: 358 is 0x0166, so
                // the frame is AC 02 88 01 66 00 00 CA.
                return answerFrame(0x02, {0x88, static_cast<uint8_t>(recordCount(id) >> 8),
                                          static_cast<uint8_t>(recordCount(id) & 0xFF)});
            case 0x07:
                return answerFrame(0x05, recordBody(id));
            case 0x10:
                return answerFrame(0x03, idBody(id));
            default:  // equipment output, deletion, voice, ...: success
                return answerFrame(0x02, {0x88});
        }
    }
};

// kNone must stay first and kFaults last: kFaults sizes the tallies, and plan() draws from the
// values between them. kFaultNames is indexed by these values, so it must keep the same order.
enum Fault { kNone, kDrop, kDelay, kSplit, kGlue, kBadKind, kOversize, kGarbage, kSpoof, kFaults };
const char* const kFaultNames[] = {"none",     "dropped",  "delayed", "split",  "glued",
                                   "bad kind", "oversize", "garbled", "spoofed"};

// Controllers on loopback that answer through a fault generator.  One thread
// serves every socket; answers wait in a queue until due, so a delayed
// answer holds up no other device.
class FaultyFleet {
public:
    // Device i answers with the id ids[i] (its index when `ids` is shorter).
    FaultyFleet(int devices, uint32_t seed, int faultPercent, std::vector<uint8_t> ids)
        : m_random(seed), m_faultPercent(faultPercent), m_ids(std::move(ids)) {
        // At most 10 devices may be open per address: spread them over ten
        // loopback addresses.
        for (int i = 0; i < devices; ++i) {
            m_ips.push_back("127.0.0." + std::to_string(11 + i % 10));
            // emplace_back returns a reference to the new port, which bindSocket fills in before
            // the vector can grow again.
            m_fds.push_back(bindSocket(m_ips.back().c_str(), m_ports.emplace_back()));
        }
        uint16_t ignored;
        m_spoofFd = bindSocket("127.0.1.1", ignored);  // -1 if 127.0.1.1 is not usable
        // The thread starts last because serve() reads m_fds and m_ports' sockets without a lock;
        // the list of sockets does not change after this.
        m_thread = std::thread([this] { serve(); });
    }
    // The thread is joined before its sockets are closed, or it could poll or send on a descriptor
    // number that has since been given to something else. It looks at m_stop in each round, and
    // its poll waits at most 2 ms.
    ~FaultyFleet() {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
        if (m_spoofFd >= 0)
            ::close(m_spoofFd);
    }
    uint16_t port(int device) const { return m_ports[device]; }
    const char* ip(int device) const { return m_ips[device].c_str(); }
    bool spoofing() const { return m_spoofFd >= 0; }
    long injected(Fault f) const { return m_injected[f].load(); }
    long answers() const { return m_answers.load(); }

private:
    // fd is the socket the answer leaves from, not the one the request came in on: a spoofed
    // answer goes to the same caller but from m_spoofFd.
    struct Pending {
        Clock::time_point due;
        int fd;
        sockaddr_in to;
        Bytes bytes;
    };

    // The port is left at 0 so that the kernel picks a free one, and getsockname then reports it.
    // On failure the result is -1 and port is not written. The socket must be non-blocking, since
    // serve() reads until nothing is left, and close-on-exec keeps it out of spawned processes.
    static int bindSocket(const char* ip, uint16_t& port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return fd;
    }

    void queue(Clock::time_point due, int fd, const sockaddr_in& to, Bytes bytes) {
        m_pending.push_back(Pending{due, fd, to, std::move(bytes)});
    }

    // Runs on the serving thread only, as do queue() and the sending loop, so m_random and
    // m_pending need no lock. The counters are atomic because the test reads them from its own
    // thread.
    void plan(int device, const sockaddr_in& to, uint8_t command) {
        const uint8_t id = static_cast<size_t>(device) < m_ids.size()
                               ? m_ids[device]
                               : static_cast<uint8_t>(device);
        Bytes right = DeviceData::answer(id, command);
        const int fd = m_fds[device];
        const auto now = Clock::now();
        Fault f = kNone;
        // The draw is 0 to 99, so 35 percent means the values 0 to 34. The fault is then 1 plus a
        // draw of 0 to 7, which covers kDrop to kSpoof and can never be kNone or kFaults.
        if (static_cast<int>(m_random() % 100) < m_faultPercent) {
            f = static_cast<Fault>(1 + m_random() % (kFaults - 1));
            // The change is made before the tally, so the report counts what was really done.
            if (f == kSpoof && m_spoofFd < 0)
                f = kDrop;
        }
        ++m_injected[f];
        ++m_answers;
        switch (f) {
            case kNone:
                queue(now, fd, to, right);
                break;
            case kDrop:
                break;
            case kDelay:  // late, but well inside the shortest timeout (200 ms)
                queue(now + std::chrono::milliseconds(30 + m_random() % 90), fd, to, right);
                break;
            case kSplit: {
                // The cut lies between 1 and size - 1, so neither part is empty. The shortest
                // answer has 6 bytes and can be cut after byte 1 to 5.
                size_t cut = 1 + m_random() % (right.size() - 1);
                queue(now, fd, to, Bytes(right.begin(), right.begin() + static_cast<long>(cut)));
                queue(now + std::chrono::milliseconds(3), fd, to,
                      Bytes(right.begin() + static_cast<long>(cut), right.end()));
                break;
            }
            case kGlue:
                // Both copies go out in one datagram, so the caller receives two complete frames
                // in a single read.
                queue(now, fd, to, right + right);
                break;
            case kBadKind: {
                Bytes b = right;
                // Only the kind byte changes; the bounds AC and CA stay right, so the answer has
                // to be turned down for its kind.
                b[1] = 0x06;
                queue(now, fd, to, b);
                break;
            }
            case kOversize: {  // a well-framed datagram longer than any receive buffer
                Bytes b = {0xAC, 0x03};
                b.resize(3000, 0x42);
                b.back() = 0xCA;
                queue(now, fd, to, b);
                break;
            }
            case kGarbage: {
                Bytes b(1 + m_random() % 40);
                for (auto& x : b)
                    x = static_cast<uint8_t>(m_random());
                // Random bytes could begin with AC and look like a frame; a fixed first byte of
                // 0x11 rules that out.
                b[0] = 0x11;
                queue(now, fd, to, b);
                break;
            }
            case kSpoof: {  // another device's answer from another address, then the right one
                // Id 0x66 belongs to no device in the run, so a spoofed time, count, record or raw
                // answer that is accepted shows up as wrong. Commands answered with plain success
                // look the same from either sender. The right answer follows after 0 to 29 ms;
                // when both are due at once, the spoofed one still leaves first because it was
                // queued first.
                queue(now, m_spoofFd, to, DeviceData::answer(0x66, command));
                queue(now + std::chrono::milliseconds(m_random() % 30), fd, to, right);
                break;
            }
            // This value is never drawn; the case only completes the switch over the enum.
            case kFaults:
                break;
        }
    }

    // Each round reads the waiting requests, plans their answers and then sends whatever is due.
    // The poll ends after 2 ms even when nothing arrives, so a delayed or split answer goes out
    // close to its time without a request to wake the loop.
    void serve() {
        std::vector<pollfd> fds;
        for (int fd : m_fds)
            fds.push_back(pollfd{fd, POLLIN, 0});
        uint8_t buffer[4096];
        while (!m_stop) {
            poll(fds.data(), fds.size(), 2);
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                // The limit of 64 keeps one busy socket from holding up the others. Usually the
                // loop ends earlier, when the non-blocking recvfrom has nothing left and returns
                // -1.
                for (int burst = 0; burst < 64; ++burst) {
                    sockaddr_in from{};
                    socklen_t len = sizeof from;
                    ssize_t n = recvfrom(fds[i].fd, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
                    if (n <= 0)
                        break;
                    uint8_t command = 0;
                    // A request counts only if it has at least 12 bytes and starts with A5; its
                    // command is the byte at offset 5. Anything else gets no answer and is not
                    // tallied.
                    if (n >= 12 && buffer[0] == 0xA5) {
                        command = buffer[5];
                    } else {
                        continue;
                    }
                    plan(static_cast<int>(i), from, command);
                }
            }
            // The time is taken after the requests were read, so an answer that plan() queued as
            // due at once is sent in this same round.
            const auto now = Clock::now();
            for (auto it = m_pending.begin(); it != m_pending.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                sendto(it->fd, it->bytes.data(), it->bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&it->to), sizeof it->to);
                // erase keeps the order of the rest and returns the next element, so answers due
                // in the same round leave in the order they were queued.
                it = m_pending.erase(it);
            }
        }
    }

    std::mt19937 m_random;
    int m_faultPercent;
    std::vector<int> m_fds;
    std::vector<uint16_t> m_ports;
    std::vector<std::string> m_ips;
    std::vector<uint8_t> m_ids;
    int m_spoofFd = -1;
    std::vector<Pending> m_pending;
    std::array<std::atomic<long>, kFaults> m_injected{};
    std::atomic<long> m_answers{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Tallies of a run.
struct Tally {
    // Counters are atomic and are changed from all threads; the mutex guards only wrongSamples.
    std::atomic<long> calls{0}, right{0}, failed{0}, unregistered{0}, wrong{0}, slow{0};
    std::atomic<long> opens{0}, failedOpens{0}, closes{0};
    std::mutex mutex;
    std::vector<std::string> wrongSamples;

    // Each bad result is counted, but only the first ten texts are kept, so a run that goes badly
    // wrong does not flood the output.
    void bad(const std::string& what) {
        ++wrong;
        std::lock_guard<std::mutex> lock(mutex);
        if (wrongSamples.size() < 10)
            wrongSamples.push_back(what);
    }
};

// Opening talks to the device, so injected faults can make it fail; six tries keep that rare.
// After the sixth the invalid handle is returned, which the callers must expect. The cast to short
// keeps the port's 16 bits, though a port above 32767 becomes negative.
QZT_SDK_HANDLE openWithRetries(const char* ip, uint16_t port, Tally& tally) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        QZT_SDK_HANDLE h = QZT_Park_OpenDevice_TCP(ip, static_cast<short>(port));
        if (h != INVALID_QZTSDK_HANDLE) {
            ++tally.opens;
            return h;
        }
        ++tally.failedOpens;  // the probe's answer met a fault twice
    }
    return INVALID_QZTSDK_HANDLE;
}

// One call of a random kind on `h` of device `id`.  `mayBeClosed`: the handle
// may be closed under the call, so the unregistered-handle codes count too.
void oneCall(QZT_SDK_HANDLE h, uint8_t id, bool mayBeClosed, std::mt19937& random, Tally& tally) {
    char buffer[128];
    // The buffer is filled with x to tell two failures apart that both return 9: a failed exchange
    // writes "9" into it, while a handle that is not registered leaves it untouched. No terminator
    // is set here, so text() has to use strnlen.
    memset(buffer, 'x', sizeof buffer);
    const std::string untouched(sizeof buffer, 'x');
    auto text = [&buffer] { return std::string(buffer, strnlen(buffer, sizeof buffer)); };
    const int op = static_cast<int>(random() % 7);
    const auto start = Clock::now();
    std::string got;
    bool ok = false, failed = false, unregistered = false;
    switch (op) {
        // Both kinds of failure return 9 here and there is no buffer to tell them apart, so a call
        // on a closed handle is counted as failed.
        case 0: {
            int rc = QZT_Park_EquipmentOutput(h, 1, 1);
            ok = rc == 0;
            failed = rc == 9;
            got = std::to_string(rc);
            break;
        }
        case 1: {
            int rc = QZT_Park_ReadTime(h, buffer, sizeof buffer);
            got = std::to_string(rc) + " '" + text() + "'";
            ok = rc == 0 && text() == hexOf(DeviceData::timeBody(id));
            failed = rc == 9 && text() == "9";
            unregistered = rc == 9 && std::string(buffer, sizeof buffer) == untouched;
            break;
        }
        case 2: {
            int rc = QZT_Park_GetRecordCount(h);
            got = std::to_string(rc);
            ok = rc == DeviceData::recordCount(id);
            // -1 stands for both kinds of failure, and the test for failed comes first below, so
            // these calls never reach the unregistered tally.
            failed = unregistered = rc == -1;
            break;
        }
        case 3: {
            int rc = QZT_Park_ReadRecord(h, buffer, sizeof buffer);
            got = std::to_string(rc) + " '" + text() + "'";
            Bytes body = DeviceData::recordBody(id);
            ok = rc == 0 && text() == "05##" + hexOf(Bytes(body.begin() + 2, body.end()));
            failed = rc == 9 && text() == "9";
            unregistered = rc == 9 && std::string(buffer, sizeof buffer) == untouched;
            break;
        }
        case 4: {
            int rc = QZT_Park_DeleteRecord(h);
            got = std::to_string(rc);
            ok = rc == 0;
            failed = rc == 9;
            break;
        }
        case 5: {
            // The fleet answers command 0x10 with idBody, so for id 5 the text must be
            // "112233445505".
            int rc = QZT_Park_IoctlRaw(h, "0110", buffer, sizeof buffer);
            got = std::to_string(rc) + " '" + text() + "'";
            ok = rc == 0 && text() == hexOf(DeviceData::idBody(id));
            failed = rc == 9 && text() == "9";
            unregistered = rc == 9 && std::string(buffer, sizeof buffer) == untouched;
            break;
        }
        default: {
            int rc = QZT_Park_PlayVoice(h, 1, "0102");
            got = std::to_string(rc);
            ok = rc == 0;
            failed = rc == 9;
            // Here an unregistered handle has its own code, -1, apart from the 9 of a failed
            // exchange.
            unregistered = rc == -1;
            break;
        }
    }
    ++tally.calls;
    // Two tries of at most 600 + 20 ms, with room for a loaded machine.
    if (msSince(start) > 5000) {
        // A slow call is also recorded as bad, so it fails the test even if its result was right;
        // it is still sorted into one of the results below.
        ++tally.slow;
        tally.bad("call " + std::to_string(op) + " took " + std::to_string(msSince(start)) + " ms");
    }
    // The order matters where a call sets both failed and unregistered. On a stable handle, a code
    // for an unregistered handle falls through to bad, since nothing closes those handles during
    // the run.
    if (ok) {
        ++tally.right;
    } else if (failed) {
        ++tally.failed;
    } else if (mayBeClosed && unregistered) {
        ++tally.unregistered;
    } else {
        tally.bad("call " + std::to_string(op) + " on device " + std::to_string(id) + " gave " +
                  got);
    }
}

// Eighteen workers call 50 devices while two churners close and reopen ten of them. Stable devices
// have the ids 0 to 39, so an answer that reaches the wrong caller there gives a visible mismatch.
TEST(LoadConcurrency, FaultyDevicesUnderLoadGiveTheRightResultOrFailure) {
    const int kStable = 40, kChurn = 10, kWorkers = 18, kChurners = 2;
    const uint8_t kChurnId = 0x77;  // every churn device answers alike
    TempCwd cwd;
    // Counted before the fleet and the handles exist. The fleet lives in the block below and has
    // closed its sockets by the second count, so both counts must be equal.
    const int fdsBefore = openDescriptors();
    Tally tally;
    long faults[kFaults] = {};
    long answers = 0;
    bool spoofing = false;
    {
        std::vector<uint8_t> ids;
        for (int i = 0; i < kStable + kChurn; ++i)
            ids.push_back(i < kStable ? static_cast<uint8_t>(i) : kChurnId);
        // The fixed seed repeats the sequence of draws, but thread timing decides which call meets
        // which fault.
        FaultyFleet fleet(kStable + kChurn, 20240506, 35, ids);
        spoofing = fleet.spoofing();

        std::vector<QZT_SDK_HANDLE> stable(kStable);
        for (int i = 0; i < kStable; ++i) {
            stable[i] = openWithRetries(fleet.ip(i), fleet.port(i), tally);
            ASSERT_NE(stable[i], INVALID_QZTSDK_HANDLE) << "device " << i;
        }
        // The slots are atomic because workers load handles while churners swap them. A slot may
        // hold the invalid handle, between a close and a reopen or after a reopen that failed.
        std::array<std::atomic<long>, kChurn> churn;
        for (int i = 0; i < kChurn; ++i)
            churn[i] = openWithRetries(fleet.ip(kStable + i), fleet.port(kStable + i), tally);

        const auto end = Clock::now() + std::chrono::seconds(runSeconds());
        std::vector<std::thread> threads;
        for (int w = 0; w < kWorkers; ++w) {
            threads.emplace_back([&, w] {
                std::mt19937 random(1000 + w);
                while (Clock::now() < end) {
                    if (random() % 5 == 0) {
                        // The handle is only a copy from the slot: a churner may close it before
                        // the call starts or while it runs, hence mayBeClosed is true.
                        oneCall(churn[random() % kChurn].load(), kChurnId, true, random, tally);
                    } else {
                        int i = static_cast<int>(random() % kStable);
                        oneCall(stable[i], static_cast<uint8_t>(i), false, random, tally);
                    }
                }
            });
        }
        for (int c = 0; c < kChurners; ++c) {
            // With ten slots and two churners, the first takes 0, 2, 4, 6 and 8 and the second 1,
            // 3, 5, 7 and 9, so no two threads ever close or reopen the same slot.
            threads.emplace_back([&, c] {
                std::mt19937 random(7000 + c);
                while (Clock::now() < end) {
                    // Each churner owns its own slots.
                    const int i = c + kChurners * static_cast<int>(random() % (kChurn / kChurners));
                    // The handle is taken out of the slot before it is closed, so workers that
                    // load the slot from now on get the invalid handle. Those that loaded it
                    // earlier run into the close, which is the case under test.
                    QZT_SDK_HANDLE old = churn[i].exchange(INVALID_QZTSDK_HANDLE);
                    if (old != INVALID_QZTSDK_HANDLE) {
                        if (QZT_Park_CloseDevice(old) == 1)
                            ++tally.closes;
                        // The first close has ended the registration, so closing the same handle
                        // again must return 0.
                        if (QZT_Park_CloseDevice(old) != 0)
                            tally.bad("second close of a handle");
                    }
                    churn[i] =
                        openWithRetries(fleet.ip(kStable + i), fleet.port(kStable + i), tally);
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
                }
            });
        }
        // All callers must have finished before the stable handles are closed, because their calls
        // were made with mayBeClosed false.
        for (auto& t : threads)
            t.join();

        for (QZT_SDK_HANDLE h : stable) {
            EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
            ++tally.closes;
        }
        for (auto& h : churn) {
            if (h != INVALID_QZTSDK_HANDLE && QZT_Park_CloseDevice(h) == 1)
                ++tally.closes;
        }
        // The numbers are copied out because the fleet is destroyed at the end of this block.
        for (int f = 0; f < kFaults; ++f)
            faults[f] = fleet.injected(static_cast<Fault>(f));
        answers = fleet.answers();
    }
    const int fdsAfter = openDescriptors();

    long faulted = 0;
    std::string faultText;
    // Starts at 1 to leave out kNone, which counts the answers sent unharmed.
    for (int f = 1; f < kFaults; ++f) {
        faulted += faults[f];
        faultText += std::string(" ") + kFaultNames[f] + "=" + std::to_string(faults[f]);
    }
    printf(
        "load: %d s, %d devices, %d threads: %ld calls (%ld right, %ld failed, %ld on closed"
        " handles, %ld wrong, %ld slow); %ld opens, %ld failed opens, %ld closes\n"
        "load: %ld answers, %ld with faults:%s%s\n"
        "load: descriptors before %d, after %d\n",
        runSeconds(), kStable + kChurn, kWorkers + kChurners, tally.calls.load(),
        tally.right.load(), tally.failed.load(), tally.unregistered.load(), tally.wrong.load(),
        tally.slow.load(), tally.opens.load(), tally.failedOpens.load(), tally.closes.load(),
        answers, faulted, faultText.c_str(), spoofing ? "" : " (127.0.1.1 unusable: no spoofing)",
        fdsBefore, fdsAfter);
    for (const std::string& s : tally.wrongSamples)
        printf("load: WRONG %s\n", s.c_str());
    EXPECT_EQ(tally.wrong.load(), 0);
    // These two checks guard the test itself: a run where nearly everything failed, or where no
    // fault had any effect, would otherwise pass with no wrong results.
    EXPECT_GT(tally.right.load(), tally.calls.load() / 2) << "faults should not win";
    EXPECT_GT(tally.failed.load(), 0) << "the faults should cost some calls";
    EXPECT_EQ(fdsAfter, fdsBefore);
}

#ifdef QZTSIM_PATH
// The simulator as a separate process, with its own fault injection.  Its
// answers are not known here in detail, so a call must give a well-formed
// result or the failure code; the process must not leak or hang.
TEST(LoadConcurrency, SimulatorWithFaults) {
    const int kDevices = 10, kThreads = 10;
    // The default of 20 seconds gives 10 here; a setting of 4 would give 2 and is raised to 5.
    const int seconds = std::max(5, runSeconds() / 2);
    TempCwd cwd;
    const int fdsBefore = openDescriptors();

    int out[2];
    // Both ends are close-on-exec, so the child does not inherit them. The copy that adddup2 puts
    // on descriptor 1 lacks that flag and is the only end the child keeps.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    // The duration passed is 30 seconds more than the calls run, so 40 for a default run, which
    // leaves room for starting up and opening the devices.
    std::vector<std::string> args = {QZTSIM_PATH,
                                     "--drop",
                                     "0.1",
                                     "--split",
                                     "0.1",
                                     "--glue",
                                     "0.05",
                                     "--bad-kind",
                                     "0.05",
                                     "--foreign",
                                     "0.05",
                                     "--duration",
                                     std::to_string(seconds + 30),
                                     "--seed",
                                     "7"};
    for (int i = 0; i < kDevices; ++i)
        args.insert(args.end(), {"--controller", "0"});
    // The pointers refer to the strings inside args, so args must not change between here and the
    // spawn. posix_spawn needs the list to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, QZTSIM_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    // "controller 127.0.0.1:PORT" lines, then "ready" (bounded wait).
    std::vector<uint16_t> ports;
    // A read may end in the middle of a line, so the rest is kept here until its newline arrives.
    std::string pending;
    bool ready = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!ready && Clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char chunk[256];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        // Zero means the simulator has closed its output, for example by exiting early. This can
        // be seen only because the test closed its own copy of the write end after the spawn.
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            unsigned a, b, c, d, port;
            // All five numbers must match for the line to count, but only the port is used.
            if (sscanf(line.c_str(), "controller %u.%u.%u.%u:%u", &a, &b, &c, &d, &port) == 5)
                ports.push_back(static_cast<uint16_t>(port));
            if (line == "ready")
                ready = true;
        }
    }
    ::close(out[0]);
    // The child is stopped and also reaped, so skipping the test leaves no process behind.
    if (!ready) {
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
        GTEST_SKIP() << "qztsim did not start (is 127.0.0.2 usable?)";
    }
    ASSERT_EQ(ports.size(), static_cast<size_t>(kDevices));

    Tally tally;
    std::vector<QZT_SDK_HANDLE> handles;
    for (uint16_t port : ports) {
        handles.push_back(openWithRetries("127.0.0.1", port, tally));
        ASSERT_NE(handles.back(), INVALID_QZTSDK_HANDLE);
    }
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            while (Clock::now() < end) {
                // The threads draw from all the handles, so several of them often use one device
                // at the same time. No handle is closed before the threads are joined.
                QZT_SDK_HANDLE h = handles[random() % handles.size()];
                // The buffer starts as zeros and the SDK is told of one byte less than there is,
                // so the last byte stays zero and the text always ends inside the buffer.
                char buffer[256] = {};
                const auto start = Clock::now();
                std::string what;
                bool fine = false;
                switch (random() % 4) {
                    case 0: {
                        int rc = QZT_Park_EquipmentOutput(h, 1, 1);
                        fine = rc == 0 || rc == 9;
                        what = "equipment output " + std::to_string(rc);
                        break;
                    }
                    case 1: {
                        int rc = QZT_Park_ReadTime(h, buffer, sizeof buffer - 1);
                        std::string s = buffer;
                        // A good result is an even number of upper-case hex digits, at least two,
                        // so it cannot be confused with the single character of a failure.
                        bool hex = s.size() >= 2 && s.size() % 2 == 0 &&
                                   s.find_first_not_of("0123456789ABCDEF") == std::string::npos;
                        fine = (rc == 0 && hex) || (rc == 9 && s.size() == 1);
                        what = "read time " + std::to_string(rc) + " '" + s + "'";
                        break;
                    }
                    case 2: {
                        int rc = QZT_Park_GetRecordCount(h);
                        // -1 is the failure code and any other accepted value is taken as a count,
                        // since the true count is not known here.
                        fine = rc >= -1;
                        what = "record count " + std::to_string(rc);
                        break;
                    }
                    default: {
                        int rc = QZT_Park_IoctlRaw(h, "0106", buffer, sizeof buffer - 1);
                        fine = rc == 0 || rc == 9;
                        what = "raw " + std::to_string(rc);
                        break;
                    }
                }
                ++tally.calls;
                if (msSince(start) > 5000) {
                    // The flag is cleared so that a slow call is recorded as bad even when its
                    // result was well formed.
                    ++tally.slow;
                    fine = false;
                }
                if (!fine)
                    tally.bad(what);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (QZT_SDK_HANDLE h : handles)
        EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
    // The simulator is stopped only after the handles are closed, and waitpid then collects it so
    // that no zombie stays behind.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    // By now both pipe ends and all handles are closed, so the count must be back at its first
    // value.
    const int fdsAfter = openDescriptors();
    printf(
        "simulator: %d s, %d devices, %d threads: %ld calls, %ld bad, %ld slow; descriptors"
        " before %d, after %d\n",
        seconds, kDevices, kThreads, tally.calls.load(), tally.wrong.load(), tally.slow.load(),
        fdsBefore, fdsAfter);
    for (const std::string& s : tally.wrongSamples)
        printf("simulator: BAD %s\n", s.c_str());
    EXPECT_EQ(tally.wrong.load(), 0);
    EXPECT_GT(tally.calls.load(), 0);
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
}
#endif

}  // namespace
