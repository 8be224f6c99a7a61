// Fee calculator helpers: BCD, calendar stepping, stay duration, time slices
// and the two step tariffs.
#include <gtest/gtest.h>
#include <qztsdk/calmoney.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using Time = std::array<uchar, 6>;  // year, month, day, hour, minute, second

// "yy-mm-dd hh:mm[:ss]" as BCD bytes.
Time bcdTime(const char* text) {
    // Fields missing from the text stay 0. The seconds are optional, so five converted fields are
    // enough and "10:00" means 10:00:00.
    int v[6] = {0, 0, 0, 0, 0, 0};
    int n = std::sscanf(text, "%d-%d-%d %d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    EXPECT_GE(n, 5) << text;
    Time t{};
    for (int i = 0; i < 6; ++i) {
        t[i] = HexBcd(uchar(v[i]));
    }
    return t;
}

// 1 = Monday ... 7 = Sunday, for the years 2000-2099.
int weekdayOf(const Time& t) {
    // One offset per month, added to the year, its leap days and the day of the month. 24-05-06
    // gives 2024 + 506 - 20 + 5 + 0 + 6 = 2521, which is 1 modulo 7: Monday.
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int y = 2000 + BcdHex(t[0]), m = BcdHex(t[1]), d = BcdHex(t[2]);
    // January and February count with the year before, so that a leap day affects only the dates
    // after it.
    y -= m < 3;
    int sundayFirst = (y + y / 4 - y / 100 + y / 400 + offsets[m - 1] + d) % 7;
    return sundayFirst == 0 ? 7 : sundayFirst;
}

// Loads the globals that ParkTime and the slice functions work from: the entry at block2 1..6, the
// exit at strTime 1..6 behind its weekday. The clock in tptime is not touched, so tests that need
// it must set it themselves.
void setStay(const char* entry, const char* exit) {
    Time in = bcdTime(entry), out = bcdTime(exit);
    std::memcpy(block2 + 1, in.data(), 6);
    strTime[0] = uchar(weekdayOf(out));
    std::memcpy(strTime + 1, out.data(), 6);
}

// The weekday is taken as given and not derived from the date, which lets a test start from an
// impossible one such as 0.
void setClock(const char* text, int weekday) {
    Time t = bcdTime(text);
    std::memcpy(tptime, t.data(), 6);
    tptime[6] = uchar(weekday);
}

// The clock as "YY-MM-DD hh:mm:ss wN", bytes in hex so that the year markers
// show as A0 and FF.
std::string clockText() {
    char text[32];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X %02X:%02X:%02X w%d", tptime[0], tptime[1],
                  tptime[2], tptime[3], tptime[4], tptime[5], tptime[6]);
    return text;
}

// Reads the three globals that ParkTime leaves behind. They are binary counts, not BCD, and they
// go stale when ParkTime refuses a stay.
std::string duration() {
    return std::to_string(stopday) + "d " + std::to_string(stophour) + "h " +
           std::to_string(stopmin) + "m";
}

// Two-slice starts at buf 1..4, three-slice starts at buf 0..5.
void setTwoSlices(uchar aHour, uchar aMinute, uchar bHour, uchar bMinute) {
    buf[1] = aHour;
    buf[2] = aMinute;
    buf[3] = bHour;
    buf[4] = bMinute;
}

// These six bytes overlap the two-slice layout at buf 1..4, so a test has to set up the layout it
// needs before calling a slice function.
void setThreeSlices(uchar h1, uchar h2, uchar h3) {
    const uchar starts[6] = {h1, 0x00, h2, 0x00, h3, 0x00};
    std::memcpy(buf, starts, 6);
}

}  // namespace

// ---------------------------------------------------------------------------
// BCD and byte helpers
// ---------------------------------------------------------------------------

TEST(CalMoneyBcdHelpers, ConvertBothWaysAndKeepEightBits) {
    EXPECT_EQ(HexBcd(0), 0x00);
    EXPECT_EQ(HexBcd(59), 0x59);
    EXPECT_EQ(HexBcd(99), 0x99);
    // There is no range check: 100 becomes 16 * 10 + 0 = 0xA0, the same byte that calendar
    // stepping uses as the marker for the year after 99.
    EXPECT_EQ(HexBcd(100), 0xA0);
    EXPECT_EQ(HexBcd(255), 0x95);  // 16 * 25 + 5 = 405, kept to 8 bits
    EXPECT_EQ(BcdHex(0x59), 59);
    // The digits are not checked either: 15 * 10 + 15 = 165.
    EXPECT_EQ(BcdHex(0xFF), 165);
    for (int v = 0; v < 100; ++v) {
        EXPECT_EQ(BcdHex(HexBcd(uchar(v))), v);
    }
}

TEST(CalMoneyByteHelpers, CompareAsUnsignedBcdNumbers) {
    uchar a[3] = {0x00, 0x12, 0x34};
    uchar b[3] = {0x00, 0x12, 0x35};
    uchar high[3] = {0x99, 0x00, 0x00};
    // The result is 1 only when the first number is strictly below the second, with the first byte
    // the most significant. Equal numbers give 0, so 0 does not mean "greater".
    EXPECT_EQ(Arrycmp(a, b, 3), 1);
    EXPECT_EQ(Arrycmp(b, a, 3), 0);
    EXPECT_EQ(Arrycmp(a, a, 3), 0);
    EXPECT_EQ(Arrycmp(a, high, 3), 1);  // 0x99 is not a negative char

    uchar nines[3] = {0x99, 0x99, 0x99};
    // Here 0 means that the bytes equal the constant and 1 that they differ. A length of 0 counts
    // as equal.
    EXPECT_EQ(Concmp(nines, 0x99, 3), 0);
    EXPECT_EQ(Concmp(a, 0x99, 3), 1);
    EXPECT_EQ(Concmp(a, 0x99, 0), 0);

    uchar target[4] = {1, 2, 3, 4};
    // Two bytes are filled with 7, then a copy of length 0 must leave the byte at index 2 as it
    // was.
    Conzero(target, 7, 2);
    Memcpy(target + 2, b, 0);
    EXPECT_EQ(target[0], 7);
    EXPECT_EQ(target[2], 3);
    Memcpy(target + 1, b + 1, 2);
    EXPECT_EQ(target[1], 0x12);
    EXPECT_EQ(target[2], 0x35);
}

TEST(CalMoneyCalDay, DaysBeforeEachMonthAndNothingOutsideTheTable) {
    // Indexed by month number, so entry 0 is a filler. The counts are for a common year (59 days
    // before March); the leap day has to be added by the caller.
    const uint expected[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    for (int m = 0; m <= 12; ++m) {
        EXPECT_EQ(CalDay(uchar(m)), expected[m]) << m;
    }
    // A month byte beyond 12, even a malformed 0x99, must give 0 rather than a read past the end
    // of the table.
    EXPECT_EQ(CalDay(13), 0u);
    EXPECT_EQ(CalDay(0x99), 0u);
}

// ---------------------------------------------------------------------------
// ParkTime
// ---------------------------------------------------------------------------

TEST(CalMoneyParkTime, CountsWholeMinutesAcrossDaysAndYears) {
    struct Case {
        const char* entry;
        const char* exit;
        const char* duration;
    };
    // Minutes are compared first, then one is added if the exit second is above the entry second.
    // A lower exit second takes nothing off: 10:00:30 to 10:05:29 still counts 5 minutes. In the
    // last case 365 days are added for the entry year 2022, and the leap day of 2024 makes 366.
    const Case cases[] = {
        {"23-12-31 23:50:00", "24-01-01 00:10:00", "0d 0h 20m"},
        {"24-02-28 10:00:00", "24-03-01 10:00:00", "2d 0h 0m"},  // leap year
        {"23-02-28 10:00:00", "23-03-01 10:00:00", "1d 0h 0m"},
        {"24-12-31 10:00:00", "25-01-01 10:00:00", "1d 0h 0m"},  // leap entry year: 366
        {"24-05-06 10:00:00", "24-05-06 10:00:01", "0d 0h 1m"},
        {"24-05-06 10:00:30", "24-05-06 10:05:30", "0d 0h 5m"},
        {"24-05-06 10:00:30", "24-05-06 10:05:31", "0d 0h 6m"},
        {"24-05-06 10:00:30", "24-05-06 10:05:29", "0d 0h 5m"},
        // A later second carries an exit of 23:59 into the next day number.
        {"24-05-06 10:00:10", "24-05-06 23:59:40", "0d 14h 0m"},
        // Only one year is added, however far apart the years are.
        {"22-06-01 10:00:00", "24-06-01 10:00:00", "366d 0h 0m"},
    };
    for (const Case& c : cases) {
        setStay(c.entry, c.exit);
        // Stops at the first refusal, because the duration would then still be that of the
        // previous case.
        ASSERT_EQ(ParkTime(), 0) << c.entry << " -> " << c.exit;
        EXPECT_EQ(duration(), c.duration) << c.entry << " -> " << c.exit;
    }
}

TEST(CalMoneyParkTime, RefusesAnExitNotAfterTheEntryAndKeepsTheOldDuration) {
    const char* const notAfter[][2] = {
        {"24-05-06 10:00:00", "24-05-06 10:00:00"},  // equal to the second
        {"24-05-06 10:00:30", "24-05-06 10:00:29"},
        {"24-05-06 10:00:00", "24-05-05 23:00:00"},
        {"24-05-06 10:00:00", "23-12-31 10:00:00"},  // lower year byte
    };
    for (const auto& stay : notAfter) {
        // Recognisable values are set before each call to show that a refused stay writes nothing.
        // Callers must look at the return value before they use the duration.
        stopday = 7;
        stophour = 8;
        stopmin = 9;
        setStay(stay[0], stay[1]);
        EXPECT_EQ(ParkTime(), 1) << stay[0] << " -> " << stay[1];
        EXPECT_EQ(duration(), "7d 8h 9m");
    }
}

// ---------------------------------------------------------------------------
// Calendar stepping
// ---------------------------------------------------------------------------

TEST(CalMoneyCalendarStepping, DaysForwardsAndBackwardsWithLeapYears) {
    struct Case {
        void (*step)();
        const char* from;
        int weekday;
        const char* to;
    };
    // The expected text includes the weekday, which has to move with the date. The hour and minute
    // steps carry through midnight into day, month and year; the seconds stay as they are.
    const Case cases[] = {
        {DayAdd, "23-02-28 10:00:00", 2, "23-03-01 10:00:00 w3"},
        {DayAdd, "24-02-28 10:00:00", 3, "24-02-29 10:00:00 w4"},
        {DayAdd, "24-02-29 10:00:00", 4, "24-03-01 10:00:00 w5"},
        {DayAdd, "24-04-30 10:00:00", 2, "24-05-01 10:00:00 w3"},
        {DayAdd, "24-12-31 10:00:00", 7, "25-01-01 10:00:00 w1"},
        {DaySub, "24-03-01 10:00:00", 5, "24-02-29 10:00:00 w4"},
        {DaySub, "23-03-01 10:00:00", 3, "23-02-28 10:00:00 w2"},
        {DaySub, "24-01-01 10:00:00", 1, "23-12-31 10:00:00 w7"},
        {DaySub, "24-05-01 10:00:00", 3, "24-04-30 10:00:00 w2"},
        {HourAdd, "24-12-31 23:15:07", 2, "25-01-01 00:15:07 w3"},
        {HourSub, "24-03-01 00:15:07", 5, "24-02-29 23:15:07 w4"},
        {MinuteAdd, "24-02-29 23:59:30", 4, "24-03-01 00:00:30 w5"},
        {MinuteSub, "24-01-01 00:00:30", 1, "23-12-31 23:59:30 w7"},
        {MinuteAdd, "24-05-06 10:15:00", 1, "24-05-06 10:16:00 w1"},
    };
    for (const Case& c : cases) {
        setClock(c.from, c.weekday);
        c.step();
        EXPECT_EQ(clockText(), c.to) << c.from;
    }
}

TEST(CalMoneyCalendarStepping, MinAddChangesOnlyTheTimeOfDay) {
    // Unlike MinuteAdd, MinAdd drops the carry out of the day: 23:45 plus 30 minutes is 00:15 with
    // the same date and weekday. A caller that passes midnight has to step the day separately.
    setClock("24-05-06 23:45:10", 1);
    MinAdd(30);
    EXPECT_EQ(clockText(), "24-05-06 00:15:10 w1");
    MinAdd(15);
    EXPECT_EQ(clockText(), "24-05-06 00:30:10 w1");
    MinAdd(60);
    EXPECT_EQ(clockText(), "24-05-06 01:30:10 w1");
}

TEST(CalMoneyCalendarStepping, YearStopsAtMarkersBeyondTheTwoDigitRange) {
    setClock("99-12-31 10:00:00", 5);
    DayAdd();
    EXPECT_EQ(clockText(), "A0-01-01 10:00:00 w6");  // year 100, not valid BCD
    // 400 days pass at least one more year end, where a year byte without a stop would move on
    // from the marker.
    for (int i = 0; i < 400; ++i) {
        DayAdd();
    }
    EXPECT_EQ(tptime[0], 0xA0) << "must not wrap to a valid year";
    DaySub();
    // Stepping back from the first day after the range returns to 99-12-31, so the marker can be
    // left again the way it was reached.
    setClock("99-01-01 10:00:00", 5);
    tptime[0] = 0xA0;
    DaySub();
    EXPECT_EQ(clockText(), "99-12-31 10:00:00 w4");

    // One minute back borrows through hour, day, month and year at once. The year before 00 is
    // shown as FF.
    setClock("00-01-01 00:00:00", 6);
    MinuteSub();
    EXPECT_EQ(clockText(), "FF-12-31 23:59:00 w5");  // year -1
    for (int i = 0; i < 400; ++i) {
        DaySub();
    }
    EXPECT_EQ(tptime[0], 0xFF) << "must not wrap to a valid year";
    // The lower marker is left in the same way: one minute forward from its last minute is
    // 00-01-01 again.
    setClock("00-12-31 23:59:00", 5);
    tptime[0] = 0xFF;
    MinuteAdd();
    EXPECT_EQ(clockText(), "00-01-01 00:00:00 w6");
}

TEST(CalMoneyCalendarStepping, MalformedClockFieldsStayInBounds) {
    // Month 0x13 steps like December; weekday 0 restarts at 1 (7 backwards).
    setClock("24-01-31 10:00:00", 0);
    // Taken as December, the month has 31 days, so the step from day 31 carries into January of
    // the next year.
    tptime[1] = 0x13;
    DayAdd();
    EXPECT_EQ(clockText(), "25-01-01 10:00:00 w1");
    setClock("24-01-01 10:00:00", 0);
    // With month 0, going back from day 1 lands on 31 December of the year before.
    tptime[1] = 0x00;
    DaySub();
    EXPECT_EQ(clockText(), "23-12-31 10:00:00 w7");
}

// ---------------------------------------------------------------------------
// Working days, same day, weekday of the entry
// ---------------------------------------------------------------------------

TEST(CalMoneyWorkday, ExtraWorkingDaysBeatWeekendsAndHolidaysBeatWeekdays) {
    // The 102 bytes hold 34 dates of three BCD bytes each. Clearing them keeps dates left in buf
    // from matching. The two dates go into entries 9 and 33, the last of each list, so a search
    // that stops one entry early fails here.
    std::memset(buf + 200, 0, 102);
    const uchar saturday[3] = {0x24, 0x05, 0x11};
    const uchar wednesday[3] = {0x24, 0x05, 0x08};
    std::memcpy(buf + 200 + 3 * 9, saturday, 3);    // last extra working day
    std::memcpy(buf + 200 + 3 * 33, wednesday, 3);  // last holiday

    // The 11th is a Saturday listed as a working day and the 8th a Wednesday listed as a holiday.
    // The 12th and 9th are in neither list, so the weekday in the clock decides.
    setClock("24-05-11 10:00:00", 6);
    EXPECT_EQ(workday(), 1);
    setClock("24-05-08 10:00:00", 3);
    EXPECT_EQ(workday(), 0);
    setClock("24-05-12 10:00:00", 7);
    EXPECT_EQ(workday(), 0);
    setClock("24-05-09 10:00:00", 4);
    EXPECT_EQ(workday(), 1);
}

TEST(CalMoneySameday, ComparesTheExitDateWithTheClockDate) {
    // Only the dates count: 23:00 on the clock and 09:00 at the exit are still the same day. The
    // entry date equals the clock date in the second check and must not matter.
    setStay("24-05-06 10:00:00", "24-05-07 09:00:00");
    setClock("24-05-07 23:00:00", 2);
    EXPECT_EQ(sameday(), 1);
    setClock("24-05-06 09:00:00", 1);
    EXPECT_EQ(sameday(), 0);
}

TEST(CalMoneyCalweek, StepsBackFromTheExitWeekdayAndDestroysTheDuration) {
    struct Case {
        const char* entry;
        const char* exit;
        int entryWeekday;
    };
    // For the 50 day stay, the exit is a Tuesday and 50 steps back are 7 weeks and one day, which
    // gives Monday. For 22:00 to 07:30 the duration has 0 whole days, yet one midnight was passed
    // and one step is needed.
    const Case cases[] = {
        {"24-05-06 10:00:00", "24-05-09 11:00:00", 1},
        {"24-05-06 22:00:00", "24-05-07 07:30:00", 1},  // time of day wraps past midnight
        {"24-05-12 23:30:00", "24-05-13 00:10:00", 7},
        {"24-05-06 10:00:00", "24-06-25 10:00:00", 1},
        // The rounding minute that carried 23:59:40 into the next day number
        // does not count as a day.
        {"24-05-06 23:00:10", "24-05-06 23:59:40", 1},
        {"24-05-05 23:59:10", "24-05-06 23:59:40", 7},
    };
    for (const Case& c : cases) {
        setStay(c.entry, c.exit);
        // Has to run before each calweek call, which needs a fresh duration and the entry date and
        // time in tptime.
        ASSERT_EQ(ParkTime(), 0);
        Time in = bcdTime(c.entry);
        std::memcpy(tptime, in.data(), 6);
        EXPECT_EQ(calweek(), c.entryWeekday) << c.entry << " -> " << c.exit;
        // The day count is used as the loop counter and ends one below zero, which wraps in an
        // unsigned value. Anything that still needs the duration must call ParkTime again.
        EXPECT_EQ(stopday, 0xFFFFFFFFu);
    }
}

// ---------------------------------------------------------------------------
// Time slices
// ---------------------------------------------------------------------------

TEST(CalMoneyTimeslice2, PlacesTimesInDayAndNightSlices) {
    // A start time belongs to the slice it opens, so 19:59 is slice 1 and 20:00 is slice 2. Slice
    // 2 runs over midnight until 08:00.
    setTwoSlices(0x08, 0x00, 0x20, 0x00);
    const std::pair<const char*, int> cases[] = {
        {"07:59", 2}, {"08:00", 1}, {"19:59", 1}, {"20:00", 2},
        {"23:00", 2}, {"03:00", 2}, {"12:00", 1},
    };
    for (const auto& c : cases) {
        int h, m;
        std::sscanf(c.first, "%d:%d", &h, &m);
        uchar t[2] = {HexBcd(uchar(h)), HexBcd(uchar(m))};
        EXPECT_EQ(Timeslice2(t), c.second) << c.first;
    }
    setTwoSlices(0x20, 0x30, 0x07, 0x15);  // slice 1 over midnight
    uchar night[2] = {0x02, 0x00}, early[2] = {0x07, 0x10}, evening[2] = {0x20, 0x29};
    EXPECT_EQ(Timeslice2(night), 1);
    EXPECT_EQ(Timeslice2(early), 1);
    EXPECT_EQ(Timeslice2(evening), 2);
}

TEST(CalMoneyTimeslice3, PlacesTimesInThreeOrTwoSlices) {
    // The high digit of the result is the number of slices in use and the low digit the slice
    // found. 06:30 lies before the first start and so belongs to slice 3, which began at 19:00 the
    // evening before.
    setThreeSlices(0x07, 0x12, 0x19);
    const std::pair<std::array<uchar, 2>, uchar> three[] = {
        {{0x06, 0x30}, 0x33}, {{0x11, 0x59}, 0x31}, {{0x12, 0x00}, 0x32},
        {{0x19, 0x00}, 0x33}, {{0x02, 0x00}, 0x33}, {{0x07, 0x00}, 0x31},
    };
    for (auto c : three) {
        EXPECT_EQ(Timeslice3(c.first.data()), c.second) << int(c.first[0]);
    }
    // An hour of 0xFF for the third start switches to two slices. The second then runs from 12:00
    // over midnight to 07:00, so 23:00 gives 0x22.
    buf[4] = 0xFF;
    const std::pair<std::array<uchar, 2>, uchar> two[] = {
        {{0x06, 0x30}, 0x22},
        {{0x23, 0x00}, 0x22},
        {{0x07, 0x00}, 0x21},
        {{0x11, 0x59}, 0x21},
    };
    for (auto c : two) {
        EXPECT_EQ(Timeslice3(c.first.data()), c.second) << int(c.first[0]);
    }
}

TEST(CalMoneyTimeslice, EndsWhenNoSliceStartIsAValidHour) {
    // No time of day can match these starts, yet the functions must return. Both fall back to
    // slice 1; the third hour 0x5F is not 0xFF, so three slices are still reported.
    setTwoSlices(0x3A, 0x00, 0xFF, 0x00);
    uchar t[2] = {0x10, 0x00};
    EXPECT_EQ(Timeslice2(t), 1);
    const uchar starts[6] = {0x24, 0x00, 0x99, 0x00, 0x5F, 0x00};
    std::memcpy(buf, starts, 6);
    EXPECT_EQ(Timeslice3(t), 0x31);
}

TEST(CalMoneyTwoslicetime, SplitsTheStayBelowOneDayBetweenTheSlices) {
    setTwoSlices(0x08, 0x00, 0x20, 0x00);
    struct Case {
        const char* entry;
        const char* exit;
        uchar slices[2];
        std::array<uchar, 4> times;
    };
    // The times are binary hours and minutes, first for slice 1 and then for slice 2, whatever the
    // order of the visit. From 19:00 to 09:00 the day slice gets 1 hour on either side of the
    // night, 2:00 together, and the night slice 12:00.
    const Case cases[] = {
        {"24-05-06 19:00:00", "24-05-06 22:30:00", {1, 2}, {1, 0, 2, 30}},
        {"24-05-06 19:00:00", "24-05-07 09:00:00", {1, 1}, {2, 0, 12, 0}},
        {"24-05-06 19:00:00", "24-05-06 19:45:00", {1, 1}, {0, 45, 0, 0}},
        {"24-05-06 07:00:00", "24-05-06 09:00:00", {2, 1}, {1, 0, 1, 0}},
        {"24-05-06 20:30:00", "24-05-07 20:40:00", {2, 2}, {0, 0, 0, 10}},  // below one day
        // An exit second below the entry's (and not 0) adds a minute to the
        // exit slice, unnormalised.
        {"24-05-06 19:00:30", "24-05-06 20:59:10", {1, 2}, {1, 0, 0, 60}},
    };
    for (const Case& c : cases) {
        setStay(c.entry, c.exit);
        ASSERT_EQ(ParkTime(), 0);
        uchar s[2] = {c.slices[0], c.slices[1]};
        // Filled with 9 to show that the four bytes are written even where a slice gets no time.
        uchar t[4] = {9, 9, 9, 9};
        Twoslicetime(s, t);
        EXPECT_EQ((std::array<uchar, 4>{t[0], t[1], t[2], t[3]}), c.times)
            << c.entry << " -> " << c.exit;
    }
    // The call also leaves the full lengths of the two slices in buf 120..123, as binary hours and
    // minutes. Starts at 07:30 and 19:00 give 11:30 and 12:30.
    EXPECT_EQ((std::array<uchar, 4>{buf[120], buf[121], buf[122], buf[123]}),
              (std::array<uchar, 4>{12, 0, 12, 0}));
    setTwoSlices(0x07, 0x30, 0x19, 0x00);
    uchar s[2] = {1, 1}, t[4];
    Twoslicetime(s, t);
    EXPECT_EQ((std::array<uchar, 4>{buf[120], buf[121], buf[122], buf[123]}),
              (std::array<uchar, 4>{11, 30, 12, 30}));
}

TEST(CalMoneyThreeslicetime, SplitsTheEntrySliceOfAReturningStay) {
    // For a stay that leaves its entry slice and comes back to it: the first pair is the time from
    // the entry to the end of that slice, the second the time from its next start to the exit.
    // Here that is 19:00 to 20:00 and 08:00 to 09:00.
    setTwoSlices(0x08, 0x00, 0x20, 0x00);
    uchar t[4];
    uchar ru[2] = {0x19, 0x00};
    uchar chu[3] = {0x09, 0x00, 0x00};
    Threeslicetime(1, t, ru, chu);
    EXPECT_EQ((std::array<uchar, 4>{t[0], t[1], t[2], t[3]}), (std::array<uchar, 4>{1, 0, 1, 0}));
    // No entry second is passed in, so an exit second above 0 counts as a started minute.
    chu[2] = 0x05;
    Threeslicetime(1, t, ru, chu);
    EXPECT_EQ((std::array<uchar, 4>{t[0], t[1], t[2], t[3]}), (std::array<uchar, 4>{1, 0, 1, 1}));
    // Night slice: 07:15 to 08:00 is 0:45, and 20:00 to 21:10 is 1:10.
    uchar nightEntry[2] = {0x07, 0x15};
    uchar nightExit[3] = {0x21, 0x10, 0x00};
    Threeslicetime(2, t, nightEntry, nightExit);
    EXPECT_EQ((std::array<uchar, 4>{t[0], t[1], t[2], t[3]}), (std::array<uchar, 4>{0, 45, 1, 10}));
}

TEST(CalMoneyOvertime, MeasuresHowFarTheExitLiesIntoItsSlice) {
    setThreeSlices(0x07, 0x12, 0x19);
    uchar threshold[2] = {0x00, 0x30};
    // The slice code has the form that Timeslice3 returns. Its low digit 2 selects the start at
    // 12:00, so an exit at 12:20 is 20 minutes in and misses the threshold, while 12:30 just
    // reaches it.
    buf[101] = 0x32;
    strTime[4] = 0x12;
    strTime[5] = 0x20;
    EXPECT_EQ(Overtime(threshold), 0);
    strTime[5] = 0x30;
    EXPECT_EQ(Overtime(threshold), 1);
    // The distance is taken over midnight: 19:00 to 02:00 is exactly 7 hours, enough for 07:00 but
    // not for 07:01.
    buf[101] = 0x33;  // slice 3 from 19:00, exit 02:00 the next morning
    strTime[4] = 0x02;
    strTime[5] = 0x00;
    uchar sevenHours[2] = {0x07, 0x00};
    EXPECT_EQ(Overtime(sevenHours), 1);
    sevenHours[1] = 0x01;
    EXPECT_EQ(Overtime(sevenHours), 0);
    buf[101] = 0x20;  // no slice 0: no read before buf
    EXPECT_EQ(Overtime(threshold), 0);
}

// ---------------------------------------------------------------------------
// Step tariffs
// ---------------------------------------------------------------------------

TEST(CalMoneyCalfeel, ChargesThreeStagesOfHalfHourUnits) {
    // Stage 1 lasts 2 hours at 5 per half hour, stage 2 runs to hour 6 at 8 per two half hours,
    // stage 3 charges 10 per two half hours, and the cap is 100, high byte first. 3:20 costs 4 * 5
    // + 8 for a whole hour + 8 for the remaining 20 minutes = 36.
    uchar tariff[10] = {2, 1, 5, 6, 2, 8, 2, 10, 0, 100};
    struct Case {
        uchar canshu, feel, hours, minutes;
        uint charge;
        std::array<uchar, 2> periodAfter;
    };
    const Case cases[] = {
        {0x00, 0, 3, 20, 36, {3, 20}},   // stage 1 whole, stage 2 partial plus remainder
        {0x00, 0, 0, 50, 10, {0, 20}},   // remainder beyond the grace costs a unit
        {0x00, 0, 0, 40, 5, {0, 10}},    // remainder within the grace is free
        {0x00, 0, 8, 0, 72, {8, 0}},     // into stage 3
        {0x00, 0, 20, 0, 100, {20, 0}},  // capped
        {0x00, 0, 0, 0, 0, {0, 0}},     {0x06, 30, 0, 25, 0, {0, 25}},  // free test
        {0x06, 30, 1, 40, 15, {1, 10}},  // free test fails: charged in full
        {0x0E, 30, 1, 40, 10, {1, 10}},  // free minutes deducted
        {0x0E, 30, 0, 20, 0, {0, 20}},   // free test first
        {0x0E, 90, 2, 0, 5, {0, 0}},     // deduction borrowing an hour
    };
    stopday = 0;
    for (const Case& c : cases) {
        // The period is changed in place: the deduction and the whole half hours in the minutes
        // are taken out, so 0:50 comes back as 0:20. A stay that passes the free test comes back
        // unchanged.
        uchar t[2] = {c.hours, c.minutes};
        EXPECT_EQ(Calfeel(t, tariff, 0x10, c.canshu, c.feel), c.charge)
            << int(c.hours) << ":" << int(c.minutes) << " canshu " << int(c.canshu);
        EXPECT_EQ((std::array<uchar, 2>{t[0], t[1]}), c.periodAfter);
    }
    stopday = 1;  // the free test is only for stays below one day
    uchar t[2] = {0, 25};
    EXPECT_EQ(Calfeel(t, tariff, 0x10, 0x06, 30), 5u);
    // The period is still 0:25 from the call before. Deducting 30 minutes stops at zero instead of
    // wrapping.
    EXPECT_EQ(Calfeel(t, tariff, 0x10, 0x0E, 30), 0u);  // shorter than the deduction
    EXPECT_EQ((std::array<uchar, 2>{t[0], t[1]}), (std::array<uchar, 2>{0, 0}));
}

TEST(CalMoneyCalfeel, WrapsDoubledHoursInEightBitsAndSkipsZeroUnits) {
    // 2 * 200 = 400 wraps to 144 half-hours for the end of stage 1.
    uchar wrapping[10] = {200, 1, 1, 250, 1, 1, 1, 1, 0xFF, 0xFF};
    // 80 hours are 160 half hours: 144 fill stage 1 and the other 16 fall into stage 2, at 1 each.
    uchar t[2] = {80, 0};
    stopday = 0;
    EXPECT_EQ(Calfeel(t, wrapping, 0x00, 0, 0), 144u + 16u);
    // Stages with a unit of 0 must be skipped, not divided by. 8:10 then costs just the stage 3
    // price for the 10 minutes left over.
    uchar zeroUnits[10] = {2, 0, 5, 6, 0, 8, 0, 10, 0, 100};
    uchar u[2] = {8, 10};
    EXPECT_EQ(Calfeel(u, zeroUnits, 0x00, 0, 0), 10u);  // only the remainder of stage 3
}

TEST(CalMoneyCalfeelA, ChargesAFirstPeriodThenQuarterHourUnits) {
    // 15 free minutes, a first period of 4 quarters at 5, then units of 2 quarters at 3, a grace
    // of 5 minutes and a cap of 50. 2:10 costs 5 + 2 * 3 + 3 for the last 10 minutes = 14. With
    // fir set to 1 there is no first period: 4 * 3 + 3 = 15.
    uchar tariff[10] = {15, 4, 0, 5, 2, 0, 3, 0x05, 0, 50};
    struct Case {
        uchar canshu, fir, hours, minutes;
        uint charge;
    };
    const Case cases[] = {
        {0x02, 0, 2, 10, 14}, {0x02, 1, 2, 10, 15}, {0x02, 0, 0, 14, 0},
        {0x02, 0, 0, 16, 5},  {0x00, 0, 1, 36, 11}, {0x06, 0, 1, 20, 5},
        {0x00, 0, 0, 5, 0},   {0x00, 0, 9, 0, 50},  {0x06, 0, 0, 10, 0},
    };
    stopday = 0;
    for (const Case& c : cases) {
        uchar t[2] = {c.hours, c.minutes};
        EXPECT_EQ(CalfeelA(t, tariff, c.canshu, 0x00, c.fir), c.charge)
            << int(c.hours) << ":" << int(c.minutes) << " canshu " << int(c.canshu);
    }
}

TEST(CalMoneyCalfeelA, GraceIsBinaryWithFlagAndARestWithinGraceIsFree) {
    // No first period, units of two quarters at 4; grace byte 0x20 is 20
    // minutes as BCD and 32 minutes as binary.
    uchar tariff[10] = {0, 0, 0, 0, 2, 0, 4, 0x20, 0xFF, 0xFF};
    stopday = 0;
    uchar t[2] = {0, 30};
    EXPECT_EQ(CalfeelA(t, tariff, 0, 0x00, 0), 4u);
    t[0] = 0;
    t[1] = 30;
    // The same 30 minutes exceed a grace of 20 and cost one unit, but lie within a grace of 32 and
    // are free.
    EXPECT_EQ(CalfeelA(t, tariff, 0, 0x10, 0), 0u);
    // 1:30: two units charged, then the walk stops because the rest of 0:30
    // is within the 32 minutes, although a whole unit is left.
    t[0] = 1;
    t[1] = 30;
    EXPECT_EQ(CalfeelA(t, tariff, 0, 0x10, 0), 8u);
}
