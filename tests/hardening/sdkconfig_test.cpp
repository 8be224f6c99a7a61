#include <fcntl.h>
#include <gtest/gtest.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokDll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "support/test_util.h"
#include "support/udp_peer.h"

using namespace qzt_test;

namespace {

// Ends the whole test binary if the guarded scope does not finish within
// `seconds`: an open that blocks forever must fail the test, not hang it.
class Watchdog {
public:
    explicit Watchdog(int seconds) {
        m_thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_done.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_over; })) {
                fprintf(stderr, "watchdog: the open did not end within %d s\n", seconds);
                _exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_over = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_over = false;
    std::thread m_thread;
};

// "./sdkconfig" as something other than a small regular file: the open
// neither blocks (FIFO), nor spins (endless device), nor reads a huge file;
// only a regular file can switch logging on.
TEST(OddConfigFile, OpenEndsInBoundedTime) {
    struct Case {
        const char* name;
        std::function<void()> make;
        bool logging;
    } cases[] = {
        {"FIFO", [] { ASSERT_EQ(mkfifo("sdkconfig", 0600), 0); }, false},
        {"link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", "sdkconfig"), 0); }, false},
        {"folder", [] { ASSERT_EQ(mkdir("sdkconfig", 0700), 0); }, false},
        {"200 MB file that switches logging on",
         [] {
             int fd = open("sdkconfig", O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, "log=1\n", 6), 6);
             ASSERT_EQ(ftruncate(fd, 200L * 1024 * 1024), 0);  // sparse
             close(fd);
         },
         true},
        {"200 MB file of one word",
         [] {
             int fd = open("sdkconfig", O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, 200L * 1024 * 1024), 0);  // all zero bytes
             close(fd);
         },
         false},
    };
    TempCwd dir;
    UdpPeer peer;
    peer.answerAlways(hexBytes("AC 02 88 00 00 CA"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("sdkconfig");
        std::filesystem::remove_all("qztsdklogs");
        c.make();
        Utility::isWriteLog = !c.logging;
        QZT_SDK_HANDLE h = INVALID_QZTSDK_HANDLE;
        auto start = std::chrono::steady_clock::now();
        {
            Watchdog watchdog(20);
            h = QZT_Park_OpenDevice_TCP("127.0.0.1", static_cast<short>(peer.port()));
        }
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(h, INVALID_QZTSDK_HANDLE);
        EXPECT_LT(took, std::chrono::milliseconds(1000));
        EXPECT_EQ(Utility::isWriteLog.load(), c.logging);
        EXPECT_EQ(dir.exists("qztsdklogs"), c.logging);
        EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
    }
    Utility::isWriteLog = false;
    std::filesystem::remove_all("sdkconfig");
}

}  // namespace
