/*
 * Drives the exported QZT_Park_ functions over loopback UDP and checks return codes, buffers, log
 * lines and released resources. A Controller plays the device: it looks up the command byte of a
 * received frame in a table that tests fill through answer(), and replies. Opening sends a probe
 * that must be answered with success; the handle it returns goes into the later calls and at last
 * into close. ClientTest keeps the handles from its open() and closes them in TearDown,
 * ExportedCalls starts with one open handle, and the concurrency tests manage their handles
 * themselves.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <qztsdk/Utility.h>
#include <qztsdk/VokDll.h>
#include <qztsdk/VokUdpObj.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include "support/test_util.h"
#include "support/udp_peer.h"

using namespace qzt_test;

namespace {

// A kind 2 answer with status 88, which the library turns into the result "0".
const Bytes kOk = hexBytes("AC 02 88 00 00 CA");

// The entries of /proc/self/fd include ".", ".." and the descriptor opendir() itself uses, so the
// number is three above the real count. That surplus is the same in each call, so compare two
// results and do not use one alone.
int openDescriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++count;
        closedir(d);
    }
    return count;
}

// A controller on loopback: answers every command frame with the answer set
// for its command code, or with success status when none is set.
class Controller {
public:
    explicit Controller(const std::string& ip = "127.0.0.1") : peer(ip) {
        peer.setHandler([this](const Bytes& request) -> std::vector<Datagram> {
            // The shortest command frame has 12 bytes: nine before the payload, two check bytes
            // and the end byte. Leaving out shorter datagrams also keeps request[5] in range.
            // silent is looked at before the table, so it wins over a stored answer.
            if (silent || request.size() < 12)
                return {};
            // The handler runs on the peer's thread while a test may be changing the table through
            // answer(), so both sides take the lock.
            std::lock_guard<std::mutex> lock(mutex);
            auto it = answers.find(request[5]);
            return {{it == answers.end() ? kOk : it->second, 0}};
        });
    }
    void answer(int command, const Bytes& a) {
        std::lock_guard<std::mutex> lock(mutex);
        answers[command] = a;
    }
    short port() const { return static_cast<short>(peer.port()); }
    // Command codes of the frames received after the probe of one open.
    std::vector<int> commandsSince(size_t first) {
        std::vector<int> codes;
        auto all = peer.requests();
        for (size_t i = first; i < all.size(); ++i)
            codes.push_back(all[i][5]);
        return codes;
    }

    UdpPeer peer;
    // Atomic because the test thread sets it while the peer's thread reads it.
    std::atomic<bool> silent{false};
    std::mutex mutex;
    std::map<int, Bytes> answers;
};

class ClientTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the controller and the temporary directory still
    // exist while the devices are closed.
    void TearDown() override {
        for (QZT_SDK_HANDLE h : handles)
            QZT_Park_CloseDevice(h);
        // The flag is static and outlives the test; left on, it would make later tests write logs
        // as well.
        Utility::isWriteLog = false;
    }
    QZT_SDK_HANDLE open(const char* ip = "127.0.0.1") {
        QZT_SDK_HANDLE h = QZT_Park_OpenDevice_TCP(ip, controller.port());
        // A failed open is not kept, so TearDown closes real handles only.
        if (h != INVALID_QZTSDK_HANDLE)
            handles.push_back(h);
        return h;
    }
    std::vector<std::string> logMessages() {
        std::vector<std::string> out;
        // Cuts off the 22-character time stamp. substr() throws on a shorter line, so a malformed
        // line fails the test.
        for (auto& line : todaysLogLines())
            out.push_back(line.substr(22));
        return out;
    }

    TempCwd dir;
    Controller controller;
    std::vector<QZT_SDK_HANDLE> handles;
};

TEST_F(ClientTest, OpenProbesAndRegisters) {
    enableLogging();
    QZT_SDK_HANDLE h = open();
    ASSERT_NE(h, INVALID_QZTSDK_HANDLE);
    auto requests = controller.peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The probe is A5 51 51 10 10, command 05 twice, length 0002, data 4A 81, then their xor CB,
    // their sum CB and the end byte 5A.
    EXPECT_EQ(hexOf(requests[0]), "A551511010050500024A81CBCB5A");
    IVok* vok = GetParkVok(h);
    ASSERT_NE(vok, nullptr);
    // The handle is the object's address as a number, which is why log lines and lookups can be
    // compared with it directly.
    EXPECT_EQ(reinterpret_cast<QZT_SDK_HANDLE>(vok), h);
    auto m = logMessages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back(), "open device success, handle = " + std::to_string(h));
    // rfind() with position 0 tests for a prefix; what follows the arrow can differ from run to
    // run.
    EXPECT_EQ(m.front().rfind("connect device 127.0.0.1: CVokUdpObj->", 0), 0u);
}

TEST_F(ClientTest, FailedOpensLeaveNothingBehind) {
    enableLogging();
    const int before = openDescriptors();
    // Command 5 is the probe. Status E0 is a well-formed answer but not success, so this open
    // fails by status and the next one by silence. Both must give their socket back and leave
    // nothing registered for the address.
    controller.answer(5, hexBytes("AC 02 E0 00 00 CA"));
    EXPECT_EQ(open(), INVALID_QZTSDK_HANDLE);
    controller.silent = true;
    EXPECT_EQ(open(), INVALID_QZTSDK_HANDLE);
    EXPECT_EQ(openDescriptors(), before);
    int count = 0;
    char ip[] = "127.0.0.1";
    EXPECT_EQ(GetParkVok(ip, count), nullptr);
    EXPECT_EQ(count, 0);
    // The port is shown as the signed 16-bit number the caller passed.
    EXPECT_EQ(logMessages().back(), "cannot open device,ip=127.0.0.1,port=" +
                                        std::to_string(static_cast<int>(controller.port())));
}

TEST_F(ClientTest, AddressTextsThatAreNotIPv4AreRefused) {
    enableLogging();
    const int before = openDescriptors();
    for (const char* ip : {"not-an-ip", "1.2.3.4.5", "127.0.0.1    trailing", "", "127.0.0.1 x",
                           "127.0.0.1\n", "00000000000000127.0.0.1"}) {
        EXPECT_EQ(QZT_Park_OpenDevice_TCP(ip, controller.port()), INVALID_QZTSDK_HANDLE) << ip;
    }
    EXPECT_EQ(QZT_Park_OpenDevice_TCP(nullptr, controller.port()), INVALID_QZTSDK_HANDLE);
    EXPECT_EQ(openDescriptors(), before);
    // The refusal comes before the probe, so the controller has seen no frame at all.
    EXPECT_EQ(controller.peer.requestCount(), 0u);
    EXPECT_EQ(logMessages().back().rfind("invalid device address", 0), 0u);
}

TEST_F(ClientTest, TenInstancesPerAddressCountingOtherWrittenForms) {
    enableLogging();
    const char* forms[] = {"127.0.0.1", "127.1", "0x7f.0.0.1", "127.0.1"};
    for (int i = 0; i < 10; ++i) {
        ASSERT_NE(open(forms[i % 4]), INVALID_QZTSDK_HANDLE) << i;
    }
    int count = 0;
    char ip[] = "127.0.0.1";
    IVok* last = GetParkVok(ip, count);
    EXPECT_EQ(count, 10);
    // Among several devices on one address the lookup gives the one with the highest handle. That
    // need not be the one opened last, since allocated addresses do not have to rise.
    EXPECT_EQ(reinterpret_cast<QZT_SDK_HANDLE>(last),
              *std::max_element(handles.begin(), handles.end()));

    EXPECT_EQ(open("127.1"), INVALID_QZTSDK_HANDLE);
    EXPECT_EQ(logMessages().back(), "instance count > 10");
    EXPECT_EQ(QZT_Park_CloseDevice(handles[3]), 1);
    // Left in the list, the handle would be closed again in TearDown. The next open may reuse the
    // freed address, so the old number could by then belong to the new device.
    handles.erase(handles.begin() + 3);
    EXPECT_NE(open(), INVALID_QZTSDK_HANDLE);
}

TEST_F(ClientTest, CloseOnceAndCallsOnClosedHandles) {
    QZT_SDK_HANDLE h = open();
    ASSERT_NE(h, INVALID_QZTSDK_HANDLE);
    const int withDevice = openDescriptors();
    // The test closes the handle itself, so TearDown must not do it again.
    handles.clear();
    EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
    // The difference of one is the device's socket; the controller's own descriptors are in both
    // counts.
    EXPECT_EQ(openDescriptors(), withDevice - 1);
    EXPECT_EQ(QZT_Park_CloseDevice(h), 0);
    EXPECT_EQ(QZT_Park_CloseDevice(0), 0);
    EXPECT_EQ(QZT_Park_CloseDevice(12345), 0);
    EXPECT_EQ(GetParkVok(h), nullptr);
    EXPECT_EQ(GetParkVok(0), nullptr);

    const size_t sent = controller.peer.requestCount();
    char buffer[16];
    memset(buffer, 'x', sizeof(buffer));
    // A closed handle gives 9, except in PlayVoice and GetRecordCount, which give -1. In IoctlRaw
    // the handle counts before the buffer: a null buffer gives 9 here but 8 on an open handle.
    EXPECT_EQ(QZT_Park_EquipmentOutput(h, 0, 0), 9);
    EXPECT_EQ(QZT_Park_ReadTime(h, buffer, 16), 9);
    EXPECT_EQ(QZT_Park_LoadTime(h, "00"), 9);
    EXPECT_EQ(QZT_Park_DeleteRecord(h), 9);
    EXPECT_EQ(QZT_Park_ReadRecord(h, buffer, 16), 9);
    EXPECT_EQ(QZT_Park_PlayVoice(h, 1, "01"), -1);
    EXPECT_EQ(QZT_Park_GetRecordCount(h), -1);
    EXPECT_EQ(QZT_Park_PreToken(h, "01"), 9);
    EXPECT_EQ(QZT_Park_RemoveToken(h, "01"), 9);
    EXPECT_EQ(QZT_Park_SetIpAddress(h, "1.2.3.4", 1, "1.2.3.5", 2), 9);
    EXPECT_EQ(QZT_Park_IoctlRaw(h, "0103", buffer, 16), 9);
    EXPECT_EQ(QZT_Park_IoctlRaw(h, "0103", nullptr, 16), 9);
    EXPECT_EQ(buffer[0], 'x') << "an unregistered handle leaves the buffer alone";
    EXPECT_EQ(controller.peer.requestCount(), sent);
}

// --- result mapping of the exported calls --------------------------------

class ExportedCalls : public ClientTest {
protected:
    void SetUp() override {
        // open() also puts the handle on the list, so the inherited TearDown closes it.
        handle = open();
        ASSERT_NE(handle, INVALID_QZTSDK_HANDLE);
        // Opening has already sent the probe, so tests that expect no traffic compare with this
        // number and not with zero.
        probeRequests = controller.peer.requestCount();
    }
    QZT_SDK_HANDLE handle = 0;
    size_t probeRequests = 0;
};

TEST_F(ExportedCalls, StatusCallsMapZeroToSuccess) {
    using Call = std::function<int(QZT_SDK_HANDLE)>;
    struct Case {
        const char* name;
        int command;
        Call call;
    } cases[] = {
        {"EquipmentOutput", 0x05,
         [](QZT_SDK_HANDLE h) { return QZT_Park_EquipmentOutput(h, 1, 1); }},
        {"LoadTime", 0x02, [](QZT_SDK_HANDLE h) { return QZT_Park_LoadTime(h, "2405061200"); }},
        {"PlayVoice", 0x16, [](QZT_SDK_HANDLE h) { return QZT_Park_PlayVoice(h, 3, "01"); }},
        {"PreToken", 0x11, [](QZT_SDK_HANDLE h) { return QZT_Park_PreToken(h, "0102"); }},
        {"RemoveToken", 0x17, [](QZT_SDK_HANDLE h) { return QZT_Park_RemoveToken(h, "0102"); }},
        {"SetIpAddress", 0x23,
         [](QZT_SDK_HANDLE h) {
             return QZT_Park_SetIpAddress(h, "10.0.0.2", 5000, "10.0.0.1", 6000);
         }},
        {"DeleteRecord", 0x22, [](QZT_SDK_HANDLE h) { return QZT_Park_DeleteRecord(h); }},
    };
    // EquipmentOutput uses command 05 like the probe. Changing its answer does not disturb the
    // open, which was finished in SetUp.
    for (const Case& c : cases) {
        controller.answer(c.command, kOk);
        EXPECT_EQ(c.call(handle), 0) << c.name;
        controller.answer(c.command, hexBytes("AC 02 E1 00 00 CA"));
        EXPECT_EQ(c.call(handle), 9) << c.name;
        // A kind 3 answer gives the text "1234", and these calls take nothing but "0" as success.
        controller.answer(c.command, hexBytes("AC 03 12 34 00 00 CA"));
        EXPECT_EQ(c.call(handle), 9) << c.name << ": data is not a success";
    }
}

TEST_F(ExportedCalls, ReadTimeAndRecordCopyByTheBufferRule) {
    char buffer[32];
    // The five body bytes become ten characters, which is long enough for a time.
    controller.answer(0x03, hexBytes("AC 03 24 05 06 12 30 00 00 CA"));
    EXPECT_EQ(QZT_Park_ReadTime(handle, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "2405061230");

    controller.answer(0x03, kOk);  // "0": too short for a time
    EXPECT_EQ(QZT_Park_ReadTime(handle, buffer, sizeof(buffer)), 9);
    // The text is copied although the code is 9, so a changed buffer does not mean success.
    EXPECT_STREQ(buffer, "0");

    controller.answer(0x07, hexBytes("AC 05 00 01 33 00 00 CA"));  // "05##33": 6 characters
    EXPECT_EQ(QZT_Park_ReadRecord(handle, buffer, sizeof(buffer)), 9);
    EXPECT_STREQ(buffer, "05##33");
    controller.answer(0x07, hexBytes("AC 05 00 01 33 44 00 00 CA"));  // "05##3344": 8
    EXPECT_EQ(QZT_Park_ReadRecord(handle, buffer, sizeof(buffer)), 0);
    EXPECT_STREQ(buffer, "05##3344");

    // A result that fills the buffer exactly has no terminator; a longer
    // one is cut.
    char exact[9];
    memset(exact, 'x', sizeof(exact));
    EXPECT_EQ(QZT_Park_ReadRecord(handle, exact, 8), 0);
    EXPECT_EQ(std::string(exact, 9), "05##3344x");
    memset(exact, 'x', sizeof(exact));
    // The code depends on the whole result of 8 characters, not on the 5 that fit: a result of 6
    // characters gave 9 above, while this cut one gives 0.
    EXPECT_EQ(QZT_Park_ReadRecord(handle, exact, 5), 0);
    EXPECT_EQ(std::string(exact, 9), "05##3xxxx") << "only bufferSize bytes are touched";
}

TEST_F(ExportedCalls, MissingBuffersAndTextsSendNothing) {
    char buffer[8];
    // Code 8 means a null buffer or a negative size, and 9 means a missing text. Both are found
    // before a frame is built, as the unchanged request count at the end shows.
    EXPECT_EQ(QZT_Park_ReadTime(handle, nullptr, 8), 8);
    EXPECT_EQ(QZT_Park_ReadTime(handle, buffer, -1), 8);
    EXPECT_EQ(QZT_Park_ReadRecord(handle, nullptr, 8), 8);
    EXPECT_EQ(QZT_Park_IoctlRaw(handle, "0107", nullptr, 8), 8);
    EXPECT_EQ(QZT_Park_IoctlRaw(handle, "0107", buffer, -4), 8);
    EXPECT_EQ(QZT_Park_LoadTime(handle, nullptr), 9);
    EXPECT_EQ(QZT_Park_PlayVoice(handle, 1, nullptr), 9);
    EXPECT_EQ(QZT_Park_PreToken(handle, nullptr), 9);
    EXPECT_EQ(QZT_Park_RemoveToken(handle, nullptr), 9);
    EXPECT_EQ(QZT_Park_SetIpAddress(handle, nullptr, 1, "1.2.3.4", 1), 9);
    EXPECT_EQ(QZT_Park_IoctlRaw(handle, nullptr, buffer, 8), 9);
    EXPECT_EQ(controller.peer.requestCount(), probeRequests);
}

TEST_F(ExportedCalls, RecordCountIsReadAsHex) {
    struct Case {
        const char* answer;
        int count;
    } cases[] = {
        {"AC 03 00 12 00 00 CA", 18}, {"AC 02 00 01 00 00 00 CA", 256}, {"AC 01 00 00 CA", -1},
        {"AC 03 00 00 CA", -1},       {"AC 02 88 00 00 CA", 0},         {"AC 02 E1 00 00 CA", 3},
        {"AC 02 E8 00 00 CA", 12},
    };
    // Body 00 12 gives "0012", and hex 12 is 18. The eight-byte kind 2 answer gives its data bytes
    // "0100", which is 256. A refusal and an empty text give -1. A status takes the same way as
    // data: E8 becomes "C" and is returned as 12.
    for (const Case& c : cases) {
        controller.answer(0x06, hexBytes(c.answer));
        EXPECT_EQ(QZT_Park_GetRecordCount(handle), c.count) << c.answer;
    }
}

TEST_F(ExportedCalls, RawCommands) {
    char buffer[16];
    struct Case {
        const char* answer;
        int code;
        const char* text;
    } cases[] = {
        {"AC 03 AB CD 00 00 CA", 0, "ABCD"},
        {"AC 02 88 00 00 CA", 0, "0"},
        {"AC 02 E0 00 00 CA", 9, "2"},
        {"AC 03 00 00 CA", 9, ""},
    };
    for (const Case& c : cases) {
        controller.answer(0x0A, hexBytes(c.answer));
        // The leading FF does not show up in the frame; 0A becomes the command and 0102 the
        // payload, with 03 as both xor and sum.
        EXPECT_EQ(QZT_Park_IoctlRaw(handle, "FF0A0102", buffer, sizeof(buffer)), c.code)
            << c.answer;
        // The buffer tells more than the code: status E0 leaves "2" there while the call returns
        // 9.
        EXPECT_STREQ(buffer, c.text);
    }
    auto requests = controller.peer.requests();
    EXPECT_EQ(hexOf(requests.back()),
              "A55151101"
              "00A0A00020102"
              "0303"
              "5A");
    // One byte leaves no command behind the skipped first one, so the call fails and the buffer
    // gets the failure text.
    EXPECT_EQ(QZT_Park_IoctlRaw(handle, "01", buffer, sizeof(buffer)), 9);
    EXPECT_STREQ(buffer, "9");
}

// --- many threads --------------------------------------------------------------

// Opens, closes and calls overlap from several threads; every call returns
// a code of its table, closes never lose or double-free a device.
TEST(ClientConcurrency, OpensClosesAndCallsOverlap) {
    TempCwd dir;
    Controller a, b;
    std::atomic<bool> stop{false};
    std::atomic<int> badCodes{0};
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<QZT_SDK_HANDLE> open;

    auto opener = [&](Controller& c) {
        for (int i = 0; i < 6 && !stop; ++i) {
            QZT_SDK_HANDLE h = QZT_Park_OpenDevice_TCP("127.0.0.1", c.port());
            if (h == INVALID_QZTSDK_HANDLE)
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            open.push_back(h);
        }
    };
    auto caller = [&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            // Stays 0 while nothing is open; the calls must turn it down like a closed handle.
            QZT_SDK_HANDLE h = 0;
            {
                // The lock covers the choice of the handle, not the calls that follow. The closer
                // may close it in between, which is why -1 and 9 are accepted below.
                std::lock_guard<std::mutex> lock(mutex);
                if (!open.empty())
                    h = open[static_cast<size_t>(i) % open.size()];
            }
            int code = QZT_Park_GetRecordCount(h);
            if (code != -1 && code != 0)
                ++badCodes;  // success status reads as 0
            code = QZT_Park_EquipmentOutput(h, 0, 0);
            if (code != 0 && code != 9)
                ++badCodes;
            calls += 2;
        }
    };
    auto closer = [&] {
        for (int i = 0; i < 20 && !stop; ++i) {
            QZT_SDK_HANDLE h = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Leaves two handles for the callers. The handle is taken off the list under the
                // lock, so no other thread closes it and the close has to return 1.
                if (open.size() > 2) {
                    h = open.front();
                    open.erase(open.begin());
                }
            }
            if (h != 0) {
                EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    };
    std::vector<std::thread> threads;
    // std::thread copies its arguments, and a Controller cannot be copied because it holds a
    // mutex, hence std::ref.
    threads.emplace_back(opener, std::ref(a));
    threads.emplace_back(opener, std::ref(b));
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(caller);
    threads.emplace_back(closer);
    for (auto& t : threads)
        t.join();
    // The threads have ended, so the list needs no lock here.
    for (QZT_SDK_HANDLE h : open)
        EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
    EXPECT_EQ(badCodes, 0);
    EXPECT_GT(calls, 0);
    int count = 0;
    char ip[] = "127.0.0.1";
    EXPECT_EQ(GetParkVok(ip, count), nullptr);
    EXPECT_EQ(count, 0);
}

// A close that races a long call on the same handle waits for it; the call
// finishes on a live object.
TEST(ClientConcurrency, CloseWaitsForTheCallOnItsHandle) {
    TempCwd dir;
    Controller c;
    QZT_SDK_HANDLE h = QZT_Park_OpenDevice_TCP("127.0.0.1", c.port());
    ASSERT_NE(h, INVALID_QZTSDK_HANDLE);
    c.silent = true;  // the next call takes two full timeouts
    // The start value is no result of the call, so a result that was not stored would show.
    std::atomic<int> result{-100};
    std::thread call([&] { result = QZT_Park_GetRecordCount(h); });
    // The probe was request one and the call's own frame is request two, so the close starts while
    // the call is still waiting for its answer.
    ASSERT_TRUE(c.peer.waitForRequests(2, 2000));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QZT_Park_CloseDevice(h), 1);
    auto waited = std::chrono::steady_clock::now() - start;
    call.join();
    EXPECT_EQ(result, -1);
    // A close that did not wait would return almost at once.
    EXPECT_GT(waited, std::chrono::milliseconds(100));
    EXPECT_EQ(QZT_Park_GetRecordCount(h), -1);
}

}  // namespace
