/*
 * Exercises the process-wide helpers of Utility: the logging switch read from sdkconfig, the daily
 * log files, recursive folder creation and the session counter. Switch and counter are static and
 * outlive a test, so the tests that depend on them first set them to a known value. The file tests
 * work with relative paths inside a TempCwd, which must exist before logging is enabled or a
 * folder is made. The midnight test also changes the time zone of the whole process and has to put
 * it back.
 */
#include <gtest/gtest.h>
#include <qztsdk/Utility.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "support/test_util.h"

using qzt_test::TempCwd;

namespace {

// Reaches the session counter to test its wrap.
struct SessionProbe : Utility {
    // The value set counts as the last one handed out: after set(0) the next getSession() returns
    // 1.
    static void set(unsigned long value) {
        std::lock_guard<std::mutex> lock(m_mutex);
        _session = value;
    }
};

// The first word, split off at white space, must be exactly log=1. Later words are ignored, while
// "log = 1" fails because its first word is just "log".
TEST(Config, FirstWordSwitchesLogging) {
    struct Case {
        const char* content;
        bool on;
    } cases[] = {
        {"log=1\n", true},     {"log=1", true},      {"  log=1 second word", true},
        {"\n\tlog=1\n", true}, {"log=0\n", false},   {"LOG=1\n", false},
        {"log=1x\n", false},   {"log = 1\n", false}, {"", false},
        {"   \n", false},      {"xlog=1", false},    {"log=", false},
    };
    TempCwd dir;
    for (const Case& c : cases) {
        // Starting from the opposite value makes a reload that leaves the flag alone fail the
        // case.
        Utility::isWriteLog = !c.on;
        dir.writeFile("sdkconfig", c.content);
        Utility::reloadConfig();
        EXPECT_EQ(Utility::isWriteLog.load(), c.on) << '"' << c.content << '"';
    }
    std::filesystem::remove(dir.path() + "/sdkconfig");
    // The last case left the flag off, so it is switched on here; otherwise a reload that did
    // nothing would pass.
    Utility::isWriteLog = true;
    Utility::reloadConfig();
    EXPECT_FALSE(Utility::isWriteLog.load()) << "a missing file switches logging off";
}

TEST(Log, LineFormatAndFolderRecreation) {
    TempCwd dir;
    qzt_test::enableLogging();
    Utility::writeLog("hello world");
    auto lines = qzt_test::todaysLogLines();
    ASSERT_EQ(lines.size(), 1u);
    // "[YYYY-MM-DD HH:MM:SS] hello world"
    ASSERT_EQ(lines[0].size(), 22u + 11u);
    // The bracket is at index 0, date and time fill 1 to 19, the closing bracket and a space are
    // at 20 and 21, and the text starts at 22.
    EXPECT_EQ(lines[0][0], '[');
    EXPECT_EQ(lines[0].substr(1, 10), Utility::getDateTimeStr("%Y-%m-%d"));
    EXPECT_EQ(lines[0].substr(20, 2), "] ");
    EXPECT_EQ(lines[0].substr(22), "hello world");

    // The first line goes with the folder, so a single line afterwards shows that the folder and a
    // fresh file were made by the next write.
    std::filesystem::remove_all(dir.path() + "/qztsdklogs");
    Utility::writeLog("again");
    lines = qzt_test::todaysLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(22), "again");
}

TEST(Log, LongLinesAreNeverCut) {
    TempCwd dir;
    qzt_test::enableLogging();
    std::string longText(5000, 'x');
    Utility::writeLog(longText);
    auto lines = qzt_test::todaysLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(22), longText);
}

TEST(Log, OffWritesNothing) {
    TempCwd dir;
    dir.writeFile("sdkconfig", "log=0");
    Utility::reloadConfig();
    Utility::writeLog("nothing");
    // Checks the folder rather than a line: with logging off not even that may be created.
    EXPECT_FALSE(dir.exists("qztsdklogs"));
}

// Puts the local clock just before midnight by choosing a time zone whose
// offset makes "now" read 23:59:58, then writes one line either side.
TEST(Log, LinesEitherSideOfMidnightGoToTwoFiles) {
    TempCwd dir;
    qzt_test::enableLogging();
    const char* oldTz = getenv("TZ");
    // Copied because setenv may invalidate the text getenv returned. Afterwards the pointer only
    // tells an unset variable from an empty one.
    std::string savedTz = oldTz ? oldTz : "";

    time_t t = time(nullptr);
    long secondsOfDayUtc = static_cast<long>(t % 86400);
    // At 10:00:00 UTC, 36000 seconds into the day, this gives 50398, or 13:59:58, and a local time
    // of 23:59:58. The added day keeps the value from going negative in the last second before
    // midnight UTC.
    long offset = ((86400 - 2) - secondsOfDayUtc + 86400) % 86400;  // local = utc + offset
    char tz[64];
    // POSIX counts TZ offsets westwards, so the minus sign puts the zone ahead of UTC.
    snprintf(tz, sizeof(tz), "QZT-%02ld:%02ld:%02ld", offset / 3600, (offset / 60) % 60,
             offset % 60);
    setenv("TZ", tz, 1);
    tzset();
    std::string before = Utility::getDateTimeStr("%Y-%m-%d");
    std::string beforeClock = Utility::getDateTimeStr("%H:%M");
    Utility::writeLog("before midnight");
    // Long enough to cross midnight from 23:59:58.0, and short enough that the second line still
    // falls in the first seconds of the new day.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    Utility::writeLog("after midnight");
    std::string after = Utility::getDateTimeStr("%Y-%m-%d");

    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // odd zone to the tests that follow.
    if (oldTz) {
        setenv("TZ", savedTz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    ASSERT_EQ(beforeClock, "23:59");
    ASSERT_NE(before, after);
    std::string first = dir.readFile("qztsdklogs/" + before + ".log");
    std::string second = dir.readFile("qztsdklogs/" + after + ".log");
    EXPECT_NE(first.find("23:59:5"), std::string::npos);
    EXPECT_NE(first.find("before midnight"), std::string::npos);
    EXPECT_EQ(first.find("after midnight"), std::string::npos);
    EXPECT_NE(second.find("after midnight"), std::string::npos);
    EXPECT_NE(second.find(" 00:00:0"), std::string::npos);
}

TEST(Mkdir, CreatesMissingParents) {
    TempCwd dir;
    // One parent exists already, so the walk down the path must accept it and go on to b and c.
    mkdir("a", 0775);
    EXPECT_TRUE(Utility::r_mkdir("a/b/c"));
    EXPECT_TRUE(dir.exists("a/b/c"));
    EXPECT_TRUE(Utility::r_mkdir("a/x/y/"));
    EXPECT_TRUE(dir.exists("a/x/y"));
    EXPECT_TRUE(Utility::r_mkdir("a/b/c"));  // already there
    EXPECT_FALSE(Utility::r_mkdir("/proc/qzt-cannot-exist"));
    // A plain file as parent can never hold a folder, not even for root.
    dir.writeFile("plainfile", "x");
    EXPECT_FALSE(Utility::r_mkdir("plainfile/sub"));
}

TEST(Mkdir, PathWithoutSlashThatCannotBeCreated) {
    TempCwd dir;
    EXPECT_TRUE(Utility::r_mkdir("single"));
    chmod(dir.path().c_str(), 0500);
    bool created = Utility::r_mkdir("blocked");
    // Write permission comes back before the check, so the folder can be cleaned up whatever the
    // result was.
    chmod(dir.path().c_str(), 0700);
    if (geteuid() != 0) {  // root ignores the permission bits
        EXPECT_FALSE(created);
    }
}

TEST(Session, CountsAndWrapsBeforeTheLastTwoValues) {
    SessionProbe::set(0);
    EXPECT_EQ(Utility::getSession(), 1u);
    EXPECT_EQ(Utility::getSession(), 2u);
    // One call gives 4294967293, the next wraps to 0. The two highest 32-bit values, 4294967294
    // and 4294967295, are never handed out, whereas 0 is, after a wrap.
    SessionProbe::set(4294967292UL);
    EXPECT_EQ(Utility::getSession(), 4294967293UL);
    EXPECT_EQ(Utility::getSession(), 0u);
    EXPECT_EQ(Utility::getSession(), 1u);
}

TEST(Session, IsSafeAcrossThreads) {
    SessionProbe::set(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int k = 0; k < 1000; ++k)
                Utility::getSession();
        });
    }
    for (auto& t : threads)
        t.join();
    // Four threads make 1000 calls each, so the next number is 4001; an update lost between
    // threads would leave it lower.
    EXPECT_EQ(Utility::getSession(), 4001u);
}

}  // namespace
