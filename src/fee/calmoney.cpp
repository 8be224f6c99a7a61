// Fee calculator: global state, BCD and byte helpers, calendar and clock
// arithmetic, and the stay duration.
#include <qztsdk/calmoney.h>

#include "calmoney_internal.h"

using calmoney_internal::bcdToBinary;
using calmoney_internal::binaryToBcd;

static_assert(sizeof(uchar) == 1, "uchar must be 8 bits");
static_assert(sizeof(uint) == 4, "uint must be 32 bits");
static_assert(sizeof(ulong) == 8, "ulong must be 64 bits");

uchar buf[512];
uchar block2[16];
uchar strTime[7];
uchar tptime[7];
uint stopday;
uchar stophour;
uchar stopmin;
uchar mianfei;
uchar consume[3];
uchar tmpmoney[3];

namespace {

// Year bytes beyond the two ends of the two-digit range.
constexpr uchar kYearAfterRange = 0xA0;   // year 100
constexpr uchar kYearBeforeRange = 0xFF;  // year -1

// Month lengths as the stepping routines use them: February has 29 days here,
// and DayAdd() turns February 29 of a common year into March 1.
constexpr uchar kMonthDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr uint kDaysBeforeMonth[13] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// Clock fields in tptime.
enum ClockField { kYear = 0, kMonth = 1, kDay = 2, kHour = 3, kMinute = 4, kWeekday = 6 };

bool isLeapYear(uchar yearBcd) {
    return bcdToBinary(yearBcd) % 4 == 0;
}

// The year as a number from -1 to 100, so that stepping past either end of
// 00-99 lands on a marker and stays there instead of wrapping.
int yearNumber(uchar yearByte) {
    if (yearByte == kYearBeforeRange) {
        return -1;
    }
    int value = bcdToBinary(yearByte);
    return value > 100 ? 100 : value;
}

uchar yearByteOf(int year) {
    if (year < 0) {
        return kYearBeforeRange;
    }
    if (year >= 100) {
        return kYearAfterRange;
    }
    return binaryToBcd(uchar(year));
}

// A month number the stepping routines can index the month table with:
// months above 12 step like December.
int steppableMonth(int month) {
    return month > 12 ? 12 : month;
}

// Day number within the year: days before the month, the day, and one more
// after February of a leap year.
uint dayOfYear(uchar yearBcd, uchar monthBcd, uchar dayBcd) {
    uchar month = bcdToBinary(monthBcd);
    uint number = CalDay(month) + bcdToBinary(dayBcd);
    if (isLeapYear(yearBcd) && month > 2) {
        ++number;
    }
    return number;
}

}  // namespace

namespace calmoney_internal {

bool isValidDate(uchar year, uchar month, uchar day) {
    if (!isBcdByte(year) || !isBcdByte(month) || !isBcdByte(day)) {
        return false;
    }
    int m = bcdToBinary(month);
    int d = bcdToBinary(day);
    if (m < 1 || m > 12 || d < 1) {
        return false;
    }
    int last = (m == 2 && !isLeapYear(year)) ? 28 : kMonthDays[m - 1];
    return d <= last;
}

}  // namespace calmoney_internal

uchar HexBcd(uchar Hex) {
    return calmoney_internal::binaryToBcd(Hex);
}

uchar BcdHex(uchar Bcd) {
    return calmoney_internal::bcdToBinary(Bcd);
}

void Memcpy(uchar* s, uchar* e, uchar cnt) {
    for (uchar i = 0; i < cnt; ++i) {
        s[i] = e[i];
    }
}

void Conzero(uchar* arry, uchar constant, uchar cnt) {
    for (uchar i = 0; i < cnt; ++i) {
        arry[i] = constant;
    }
}

char Concmp(uchar* arry, uchar constant, uchar cnt) {
    for (uchar i = 0; i < cnt; ++i) {
        if (arry[i] != constant) {
            return 1;
        }
    }
    return 0;
}

char Arrycmp(uchar* a1, uchar* a2, uchar cnt) {
    for (uchar i = 0; i < cnt; ++i) {
        if (a1[i] != a2[i]) {
            return a1[i] < a2[i] ? 1 : 0;
        }
    }
    return 0;
}

uint CalDay(uchar month) {
    return month <= 12 ? kDaysBeforeMonth[month] : 0;
}

uchar ParkTime() {
    const uchar* entry = block2 + 1;  // year, month, day, hour, minute, second
    const uchar* exit = strTime + 1;

    uint exitDay = dayOfYear(exit[0], exit[1], exit[2]);
    uint entryDay = dayOfYear(entry[0], entry[1], entry[2]);
    // Only one year is ever added, however far apart the years are.
    if (exit[0] > entry[0]) {
        exitDay += isLeapYear(entry[0]) ? 366 : 365;
    } else if (exit[0] < entry[0]) {
        return 1;
    }
    if (entryDay > exitDay) {
        return 1;
    }
    uint exitHour = bcdToBinary(exit[3]), exitMinute = bcdToBinary(exit[4]),
         exitSecond = bcdToBinary(exit[5]);
    uint entryHour = bcdToBinary(entry[3]), entryMinute = bcdToBinary(entry[4]);
    uint entrySecond = bcdToBinary(entry[5]);
    if (entryDay == exitDay) {
        uint exitTime = (exitHour * 60 + exitMinute) * 60 + exitSecond;
        uint entryTime = (entryHour * 60 + entryMinute) * 60 + entrySecond;
        if (exitTime <= entryTime) {
            return 1;
        }
    }

    stopday = 0;
    stophour = 0;
    stopmin = 0;
    // A started last minute counts only when the exit second is past the
    // entry second.
    if (exitSecond > entrySecond) {
        if (++exitMinute == 60) {
            exitMinute = 0;
            if (++exitHour == 24) {
                exitHour = 0;
                ++exitDay;
            }
        }
    }
    uint duration = (exitDay * calmoney_internal::kMinutesPerDay + exitHour * 60 + exitMinute) -
                    (entryDay * calmoney_internal::kMinutesPerDay + entryHour * 60 + entryMinute);
    stopday = duration / calmoney_internal::kMinutesPerDay;
    stophour = uchar(duration % calmoney_internal::kMinutesPerDay / 60);
    stopmin = uchar(duration % 60);
    return 0;
}

void DayAdd() {
    int month = bcdToBinary(tptime[kMonth]);
    if (month < 1) {
        month = 12;
    }
    month = steppableMonth(month);
    int day = bcdToBinary(tptime[kDay]) + 1;
    int last = kMonthDays[month - 1];
    if (day == last) {
        if (month == 2 && !isLeapYear(tptime[kYear])) {
            month = 3;
            day = 1;
        }
    } else if (day > last) {
        day = 1;
        if (month == 12) {
            month = 1;
            tptime[kYear] = yearByteOf(yearNumber(tptime[kYear]) + 1);
        } else {
            ++month;
        }
    }
    tptime[kMonth] = binaryToBcd(uchar(month));
    tptime[kDay] = binaryToBcd(uchar(day));
    uchar weekday = tptime[kWeekday];
    tptime[kWeekday] = (weekday >= 1 && weekday < 7) ? uchar(weekday + 1) : 1;
}

void DaySub() {
    int month = steppableMonth(bcdToBinary(tptime[kMonth]));
    int day = bcdToBinary(tptime[kDay]);
    if (day > 1) {
        --day;
    } else if (month <= 1) {
        tptime[kYear] = yearByteOf(yearNumber(tptime[kYear]) - 1);
        month = 12;
        day = 31;
    } else {
        --month;
        day = month == 2 ? (isLeapYear(tptime[kYear]) ? 29 : 28) : kMonthDays[month - 1];
    }
    tptime[kMonth] = binaryToBcd(uchar(month));
    tptime[kDay] = binaryToBcd(uchar(day));
    uchar weekday = tptime[kWeekday];
    tptime[kWeekday] = (weekday > 1 && weekday <= 7) ? uchar(weekday - 1) : 7;
}

void HourAdd() {
    int hour = bcdToBinary(tptime[kHour]) + 1;
    if (hour >= 24) {
        tptime[kHour] = 0x00;
        DayAdd();
    } else {
        tptime[kHour] = binaryToBcd(uchar(hour));
    }
}

void HourSub() {
    int hour = bcdToBinary(tptime[kHour]);
    if (hour == 0) {
        tptime[kHour] = 0x23;
        DaySub();
    } else {
        tptime[kHour] = binaryToBcd(uchar(hour - 1));
    }
}

void MinuteAdd() {
    int minute = bcdToBinary(tptime[kMinute]) + 1;
    if (minute >= 60) {
        tptime[kMinute] = 0x00;
        HourAdd();
    } else {
        tptime[kMinute] = binaryToBcd(uchar(minute));
    }
}

void MinuteSub() {
    int minute = bcdToBinary(tptime[kMinute]);
    if (minute == 0) {
        tptime[kMinute] = 0x59;
        HourSub();
    } else {
        tptime[kMinute] = binaryToBcd(uchar(minute - 1));
    }
}

void MinAdd(uchar x) {
    int minute = bcdToBinary(tptime[kMinute]) + x;
    int hour = bcdToBinary(tptime[kHour]);
    while (minute > 59) {
        minute -= 60;
        hour = hour >= 23 ? 0 : hour + 1;
    }
    tptime[kHour] = binaryToBcd(uchar(hour));
    tptime[kMinute] = binaryToBcd(uchar(minute));
}

namespace {

constexpr int kCalendarTable = 200;
constexpr int kExtraWorkingDays = 10;
constexpr int kHolidays = 24;

uint packedDate(const uchar* date) {
    return uint(date[0]) << 16 | uint(date[1]) << 8 | date[2];
}

bool clockDateListed(int firstEntry, int entryCount) {
    const uint clockDate = packedDate(tptime);
    for (int i = firstEntry; i < firstEntry + entryCount; ++i) {
        if (packedDate(buf + kCalendarTable + 3 * i) == clockDate) {
            return true;
        }
    }
    return false;
}

}  // namespace

uchar workday() {
    // An extra working day is a working day; otherwise weekends and holidays
    // are rest days.  On a weekday the holidays are looked up first: a day
    // that is not one is a working day whatever the other list says.
    bool restDayOfWeek = tptime[kWeekday] == 6 || tptime[kWeekday] == 7;
    if (!restDayOfWeek && !clockDateListed(kExtraWorkingDays, kHolidays)) {
        return 1;
    }
    return clockDateListed(0, kExtraWorkingDays) ? 1 : 0;
}

uchar sameday() {
    return strTime[1] == tptime[kYear] && strTime[2] == tptime[kMonth] && strTime[3] == tptime[kDay]
               ? 1
               : 0;
}

uchar calweek() {
    // ParkTime() carried an exit of 23:59 with a later second into the next
    // day number; that minute does not belong to the entry's day count.
    if (tptime[5] < strTime[6] && strTime[4] == 0x23 && strTime[5] == 0x59) {
        if (stopmin > 0) {
            --stopmin;
        } else {
            stopmin = 59;
            if (stophour > 0) {
                --stophour;
            } else {
                stophour = 23;
                --stopday;
            }
        }
    }
    // Duration plus the entry time of day: how far the exit lies past the
    // entry day's midnight.
    stopmin = uchar(stopmin + bcdToBinary(tptime[kMinute]));
    if (stopmin > 59) {
        stopmin = uchar(stopmin - 60);
        if (stophour == 23) {
            stophour = 0;
            ++stopday;
        } else {
            ++stophour;
        }
    }
    stophour = uchar(stophour + bcdToBinary(tptime[kHour]));
    unsigned long long daysBack = stopday + (stophour >= 24 ? 1ULL : 0ULL);

    uchar exitWeekday = strTime[0];
    int fromMonday = (exitWeekday >= 1 && exitWeekday <= 7) ? exitWeekday - 1 : 6;
    int entryFromMonday = int((fromMonday + 7 - int(daysBack % 7)) % 7);
    stopday = 0xFFFFFFFF;
    return uchar(entryFromMonday + 1);
}
