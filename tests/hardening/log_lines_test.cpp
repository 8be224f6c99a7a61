#include <gtest/gtest.h>
#include <qztsdk/Utility.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

using namespace qzt_test;

namespace {

const size_t kStampLength = 22;  // "[YYYY-MM-DD HH:MM:SS] "

// Eight threads log receive lines of 2,500-byte answers (5,000 hex digits,
// more than one stdio buffer): every line of the file is one whole line of
// one thread, and none is lost.
TEST(LogConcurrency, LongLinesFromManyThreadsStayWhole) {
    TempCwd dir;
    enableLogging();
    const int kThreads = 8;
    const int kLinesEach = 20;
    const size_t kHexDigits = 5000;
    const std::string head = "[00001] [127.0.0.1:5000-";
    auto lineOf = [&](int thread) {
        return head + std::to_string(thread) +
               "] [recv]:" + std::string(kHexDigits, static_cast<char>('A' + thread));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLinesEach; ++i)
                Utility::writeLog(lineOf(t));
        });
    }
    for (auto& t : threads)
        t.join();
    Utility::isWriteLog = false;

    std::vector<int> perThread(kThreads, 0);
    int torn = 0;
    for (const std::string& line : todaysLogLines()) {
        bool whole = false;
        if (line.size() > kStampLength + head.size()) {
            const int t = line[kStampLength + head.size()] - '0';
            whole = t >= 0 && t < kThreads &&
                    line.compare(kStampLength, std::string::npos, lineOf(t)) == 0;
            if (whole)
                ++perThread[t];
        }
        torn += whole ? 0 : 1;
    }
    EXPECT_EQ(torn, 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(perThread[t], kLinesEach) << "thread " << t;
}

// A write that stops part-way (here at the file size limit, as on a full
// disk) leaves a cut line; the next line still starts on a line of its own.
TEST(Log, LineAfterACutWriteStartsOnItsOwnLine) {
    TempCwd dir;
    enableLogging();
    Utility::writeLog("before");
    const std::string file = "qztsdklogs/" + Utility::getDateTimeStr("%Y-%m-%d") + ".log";
    const size_t size = dir.readFile(file).size();
    ASSERT_GT(size, 0u);

    rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = size + 100;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Utility::writeLog(std::string(1000, 'x'));
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, oldHandler);
    ASSERT_EQ(dir.readFile(file).size(), size + 100) << "the fixture cuts the line";

    Utility::writeLog("after");
    Utility::isWriteLog = false;
    auto lines = todaysLogLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(kStampLength), "before");
    EXPECT_EQ(lines[1].size(), 100u) << "the cut line keeps what was written";
    EXPECT_EQ(lines[2].size(), kStampLength + 5);
    EXPECT_EQ(lines[2][0], '[');
    EXPECT_EQ(lines[2].substr(kStampLength), "after");
}

}  // namespace
