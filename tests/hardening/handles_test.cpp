#include <gtest/gtest.h>
#include <qztsdk/UdpTunnel.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "support/udp_peer.h"

using namespace qzt_test;
using Clock = std::chrono::steady_clock;

namespace {

const Bytes kOk = hexBytes("AC 02 88 00 00 CA");

// A controller that answers every command with success until told to be
// silent.
struct Controller {
    Controller() {
        peer.setHandler([this](const Bytes&) -> std::vector<Datagram> {
            if (silent)
                return {};
            return {{kOk, 0}};
        });
    }
    short port() const { return static_cast<short>(peer.port()); }
    QZT_SDK_HANDLE open() { return QZT_Park_OpenDevice_TCP("127.0.0.1", port()); }

    UdpPeer peer;
    std::atomic<bool> silent{false};
};

// 1,000 open/close cycles on eight threads: no new handle equals one of the
// handles closed shortly before, so a stale handle never reaches a newer
// device, and every second close of a closed handle returns 0.
TEST(HandleConcurrency, ChurnNeverHandsOutARecentlyClosedHandle) {
    TempCwd dir;
    Controller controller;
    const int kThreads = 8;
    const int kCyclesEach = 125;
    const size_t kRecent = 32;  // well inside what the registry holds back
    std::mutex mutex;
    std::deque<QZT_SDK_HANDLE> recentlyClosed;
    std::atomic<int> reused{0}, failedOpens{0}, badCloses{0}, badSecondCloses{0};

    auto churn = [&] {
        for (int i = 0; i < kCyclesEach; ++i) {
            QZT_SDK_HANDLE h = controller.open();
            if (h == INVALID_QZTSDK_HANDLE) {
                ++failedOpens;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (std::find(recentlyClosed.begin(), recentlyClosed.end(), h) !=
                    recentlyClosed.end())
                    ++reused;
            }
            if (QZT_Park_CloseDevice(h) != 1)
                ++badCloses;
            if (QZT_Park_CloseDevice(h) != 0)
                ++badSecondCloses;
            std::lock_guard<std::mutex> lock(mutex);
            recentlyClosed.push_back(h);
            if (recentlyClosed.size() > kRecent)
                recentlyClosed.pop_front();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(churn);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failedOpens, 0);
    EXPECT_EQ(reused, 0);
    EXPECT_EQ(badCloses, 0);
    EXPECT_EQ(badSecondCloses, 0);
}

// Six calls queued on a silent controller: the close waits for the one
// exchange on the wire (two tries of 420 ms), not for all six; the queued
// calls fail as on a closed handle and send nothing.
TEST(HandleConcurrency, CloseWaitsOnlyForTheExchangeOnTheWire) {
    TempCwd dir;
    Controller controller;
    QZT_SDK_HANDLE h = controller.open();
    ASSERT_NE(h, INVALID_QZTSDK_HANDLE);
    const size_t probe = controller.peer.requestCount();
    controller.silent = true;
    const int kCalls = 6;
    std::vector<int> codes(kCalls, -100);
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.emplace_back([&, i] { codes[static_cast<size_t>(i)] = QZT_Park_GetRecordCount(h); });
    ASSERT_TRUE(controller.peer.waitForRequests(probe + 1, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest queue up

    auto start = Clock::now();
    EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
    auto took = Clock::now() - start;
    for (auto& t : calls)
        t.join();
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "one exchange is about 0.85 s";
    for (int code : codes)
        EXPECT_EQ(code, -1);
    EXPECT_LE(controller.peer.requestCount(), probe + 2) << "only the call on the wire sent";
}

// The device socket is close-on-exec: a child started with fork and exec
// (popen runs "ls" through the shell) does not hold it.
TEST(Handles, ChildProcessHoldsNoDeviceSocket) {
    TempCwd dir;
    Controller controller;
    QZT_SDK_HANDLE h = controller.open();
    ASSERT_NE(h, INVALID_QZTSDK_HANDLE);
    auto* device = static_cast<CVokUdpObj*>(GetParkVok(h));
    auto* tunnel = static_cast<UdpTunnel*>(device->m_dataTunnel);
    char target[128] = {0};
    const std::string link = "/proc/self/fd/" + std::to_string(tunnel->sck);
    ASSERT_GT(readlink(link.c_str(), target, sizeof(target) - 1), 0);
    const std::string socketName = target;  // "socket:[inode]"
    ASSERT_EQ(socketName.rfind("socket:[", 0), 0u);

    FILE* child = popen("ls -l /proc/self/fd/ 2>&1", "r");
    ASSERT_NE(child, nullptr);
    std::string listing;
    char chunk[512];
    while (fgets(chunk, sizeof(chunk), child) != nullptr)
        listing += chunk;
    EXPECT_EQ(pclose(child), 0);
    EXPECT_NE(listing.find("/proc/"), std::string::npos) << listing;  // ls listed its fds
    EXPECT_EQ(listing.find(socketName), std::string::npos) << listing;
    EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
}

// A host that exits while calls run on other threads and whose exit handler
// closes a device: the library's state outlives them (under
// AddressSanitizer: no report; everywhere: a clean exit status).
TEST(HandleConcurrency, ExitWithCallsRunningIsClean) {
    TempCwd dir;
    const std::string report = dir.path() + "/stderr.txt";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE* err = freopen(report.c_str(), "w", stderr);
        (void)err;
        execl(EXIT_DURING_CALL_PATH, EXIT_DURING_CALL_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    pid_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the host did not exit within 30 s";
    }
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(WIFEXITED(status)) << text.str();
    EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
    EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
}

}  // namespace
