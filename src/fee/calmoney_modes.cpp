// Fee calculator: the ten charging modes and the table the frame dispatches
// on.  Every mode runs after ParkTime() has set the duration and after the
// parameter block has been copied to buf, and returns the fee in the block's
// price units.  Byte positions below are those of the block (and its copy).
#include <qztsdk/calmoney.h>

#include <algorithm>

#include "calmoney_internal.h"

using namespace calmoney_internal;

namespace {

// Intermediate results in buf.
constexpr int kEntrySlice = 100;
constexpr int kExitSlice = 101;
constexpr int kSlice1Time = 102;  // hours, minutes
constexpr int kSlice2Time = 104;
constexpr int kSplitEntryPart = 106;  // entry to the end of its slice
constexpr int kSplitExitPart = 108;   // start of the slice to the exit
constexpr int kSavedEntry = 200;
constexpr int kCalendarTable = 200;
constexpr int kCalendarTableLength = 102;
constexpr int kCalendarTableInBlock = 32;

constexpr int kClockHour = 3;
constexpr int kClockMinute = 4;

bool isZeroPeriod(const uchar* t) {
    return t[0] == 0 && t[1] == 0;
}

// ---------------------------------------------------------------------------
// Steps shared by several modes.
// ---------------------------------------------------------------------------

void setClockToEntry() {
    Memcpy(tptime, block2 + 1, 6);
}

void saveEntry() {
    Memcpy(buf + kSavedEntry, block2 + 1, 6);
}

void restoreEntry() {
    Memcpy(block2 + 1, buf + kSavedEntry, 6);
}

// Moves the entry later by freeMinutes and recomputes the duration.  False,
// with the entry restored, when no stay is left.
bool moveEntryLater(unsigned freeMinutes) {
    setClockToEntry();
    unsigned minute = bcdToBinary(block2[5]) + freeMinutes % 60;
    unsigned hourSteps = freeMinutes / 60 + minute / 60;
    for (unsigned i = 0; i < hourSteps; ++i) {
        HourAdd();
    }
    tptime[kClockMinute] = binaryToBcd(uchar(minute % 60));
    Memcpy(block2 + 1, tptime, 6);
    if (ParkTime() != 0) {
        restoreEntry();
        return false;
    }
    return true;
}

// Entry and exit slices (buf 100, 101) and the time in each slice (buf 102 to
// 105), or the whole stay as slice 1 (slices then left as they are).
void splitIntoSlices(bool wholeStayInSlice1) {
    if (wholeStayInSlice1) {
        buf[kSlice1Time] = stophour;
        buf[kSlice1Time + 1] = stopmin;
        buf[kSlice2Time] = 0;
        buf[kSlice2Time + 1] = 0;
        return;
    }
    buf[kEntrySlice] = Timeslice2(block2 + 4);
    buf[kExitSlice] = Timeslice2(strTime + 4);
    Twoslicetime(buf + kEntrySlice, buf + kSlice1Time);
}

// Left its entry slice, crossed the other slice and came back.
bool isReturningStay() {
    return buf[kEntrySlice] == buf[kExitSlice] && !isZeroPeriod(buf + kSlice1Time) &&
           !isZeroPeriod(buf + kSlice2Time);
}

// Moves the clock on by `minutes` within its day: the hour may reach 24 and
// the date does not change (mode 3's unit walk).
void advanceClockWithinDay(unsigned minutes) {
    unsigned minute = bcdToBinary(tptime[kClockMinute]) + minutes;
    unsigned hour = bcdToBinary(tptime[kClockHour]);
    hour += minute / 60;
    minute %= 60;
    tptime[kClockHour] = binaryToBcd(uchar(hour));
    tptime[kClockMinute] = binaryToBcd(uchar(minute));
}

void advanceClockInSteps(unsigned steps, uchar minutesPerStep) {
    for (unsigned i = 0; i < steps; ++i) {
        MinAdd(minutesPerStep);
    }
}

// ---------------------------------------------------------------------------
// Mode 1: a price per number of started hours, a day price and a cap.
// ---------------------------------------------------------------------------

uint chargeHourlyTable(const uchar*) {
    constexpr int kFreeMinutes = 0, kDayPrice = 25, kCap = 26;
    if (stopday == 0 && stophour == 0 && stopmin <= bcdToBinary(buf[kFreeMinutes])) {
        return 0;
    }
    uint days = stopday * uint(buf[kDayPrice]);
    uint fee;
    if (stopmin > 0) {
        fee = buf[stophour + 1] + days;
    } else if (stophour == 0) {
        fee = days;
    } else {
        fee = buf[stophour] + days;
    }
    return minOf(fee, readBigEndian16(buf + kCap));
}

// ---------------------------------------------------------------------------
// Mode 2: up to three slices with flat prices and crossing rules.
// ---------------------------------------------------------------------------

struct ThreeSliceStay {
    int entrySlice;
    int exitSlice;
    int sliceCount;
};

uint slicePrice(int slice) {
    return buf[8 + slice];
}

// The value of a crossing rule byte, or false for a void rule.
bool crossingRuleValue(uchar rule, const ThreeSliceStay& stay, uint& value) {
    if (rule & 0x01) {
        value = 0;
    } else if (rule & 0x02) {
        int before = stay.exitSlice > 1 ? stay.exitSlice - 1 : stay.sliceCount;
        value = slicePrice(before);
    } else if (rule & 0x04) {
        value = slicePrice(stay.exitSlice);
    } else if (rule & 0x08) {
        value = std::max({buf[9], buf[10], buf[11]});
    } else {
        return false;
    }
    return true;
}

uint chargeThreeSliceFlat(const uchar*) {
    constexpr int kDayPrice = 12, kShortStayLimit = 13, kOvertimeLimit = 18, kOptions = 30;
    buf[kEntrySlice] = Timeslice3(block2 + 4);
    buf[kExitSlice] = Timeslice3(strTime + 4);
    ThreeSliceStay stay{buf[kEntrySlice] & 0x0F, buf[kExitSlice] & 0x0F, buf[kEntrySlice] >> 4};
    const uint dayPrice = buf[kDayPrice];
    const uchar options = buf[kOptions];

    // Whole hours from the entry hour to the end of the exit slice: a stay
    // longer than that went round into the same slice again.
    uchar endHour = stay.exitSlice < stay.sliceCount ? buf[2 * stay.exitSlice] : buf[0];
    int toEnd = ((bcdToBinary(endHour) - bcdToBinary(block2[4])) % 24 + 24) % 24;
    const bool wentRound = unsigned(toEnd) < stophour;
    const bool sameSlice = buf[kEntrySlice] == buf[kExitSlice];
    auto freeInEntrySlice = [&] { return isFreeStay(buf[5 + stay.entrySlice]); };

    uint rule = 0;
    if (stopday == 0) {
        if (sameSlice) {
            if (wentRound) {
                return dayPrice;
            }
            if (freeInEntrySlice()) {
                return 0;
            }
            bool shortStay = !periodAtLeast(stophour, stopmin, bcdToBinary(buf[kShortStayLimit]),
                                            bcdToBinary(buf[kShortStayLimit + 1]));
            return shortStay ? buf[14 + stay.entrySlice] : slicePrice(stay.entrySlice);
        }
        if ((options & 0x01) && freeInEntrySlice()) {
            return 0;
        }
        uint passed = 0;
        if (options & 0x04) {
            for (int k = stay.entrySlice, n = 0; k != stay.exitSlice && n < 3; ++n) {
                passed += slicePrice(k);
                k = k < stay.sliceCount ? k + 1 : 1;
            }
        }
        bool overtime = Overtime(buf + kOvertimeLimit) != 0;
        uchar ruleByte = overtime ? buf[22] : buf[20];
        uchar addOn = overtime ? buf[23] : buf[21];
        return crossingRuleValue(ruleByte, stay, rule) ? passed + rule + addOn : passed + dayPrice;
    }

    const uint base = dayPrice * stopday;
    if (sameSlice) {
        return base + (wentRound ? dayPrice : slicePrice(stay.entrySlice));
    }
    bool overtime = Overtime(buf + kOvertimeLimit) != 0;
    if (overtime && (options & 0x08)) {
        return base + dayPrice;
    }
    uchar ruleByte = overtime ? buf[28] : buf[26];
    uchar addOn = overtime ? buf[29] : buf[27];
    return crossingRuleValue(ruleByte, stay, rule) ? base + rule + addOn : base + dayPrice;
}

// ---------------------------------------------------------------------------
// Mode 3: working days and rest days, a first hour, then units by slice.
// ---------------------------------------------------------------------------

constexpr int kMode3HalfHourPrice = 11;   // working day, slice 1
constexpr int kMode3NightHourPrice = 12;  // working day, slice 2
constexpr int kMode3RestHourPrice = 13;

bool clockBeforeExitTimeOfDay() {
    return tptime[kClockHour] < strTime[4] ||
           (tptime[kClockHour] == strTime[4] && tptime[kClockMinute] < strTime[5]);
}

// One unit of a working day, priced by the slice in which it starts.
uint chargeWorkingDayUnit() {
    buf[kEntrySlice] = twoSliceOf(tptime[kClockHour], tptime[kClockMinute]);
    if (buf[kEntrySlice] == 1) {
        advanceClockWithinDay(30);
        return buf[kMode3HalfHourPrice];
    }
    advanceClockWithinDay(60);
    return buf[kMode3NightHourPrice];
}

// CalMoney() charges mode 3 with the routines below rather than with
// ADD00TIME(), ADDONEDAY() and ADDENDTIME(), to the same result and leaving
// the same clock and buf behind.  They rely on what the frame has checked:
// valid entry and exit times and valid slice starts.  Clock times are minutes
// of the day here.

unsigned clockMinuteOfDay() {
    return bcdToBinary(tptime[kClockHour]) * 60u + bcdToBinary(tptime[kClockMinute]);
}

// The clock's hour may be 24 (a unit that ended at midnight).
void setClockMinuteOfDay(unsigned t) {
    tptime[kClockHour] = binaryToBcd(uchar(t / 60));
    tptime[kClockMinute] = binaryToBcd(uchar(t % 60));
}

// Slice 1 (day) as the minutes [start, end) of the day, going round midnight
// when end is before start.  This is what Timeslice2() gives for valid slice
// starts: the time from the day start to the night start, or, when both start
// in the same hour, the rest of that hour from the day start on.
struct DaySlice {
    unsigned start;
    unsigned end;

    bool contains(unsigned t) const {
        return start <= end ? t >= start && t < end : t >= start || t < end;
    }
};

DaySlice mode3DaySlice() {
    const unsigned dayHour = bcdToBinary(buf[1]);
    const unsigned nightHour = bcdToBinary(buf[3]);
    const unsigned start = dayHour * 60 + bcdToBinary(buf[2]);
    const unsigned end =
        dayHour == nightHour ? (dayHour + 1) * 60 : nightHour * 60 + bcdToBinary(buf[4]);
    return {start, end % kMinutesPerDay};
}

// Working-day units from minute t while t is before `until`, as
// chargeWorkingDayUnit() charges them; t ends where the last unit ends.
uint walkWorkingDayUnits(unsigned& t, unsigned until, const DaySlice& day) {
    const uint halfHourPrice = buf[kMode3HalfHourPrice];
    const uint nightHourPrice = buf[kMode3NightHourPrice];
    uint sum = 0;
    uchar slice = 0;
    while (t < until) {
        if (day.contains(t)) {
            slice = 1;
            sum += halfHourPrice;
            t += 30;
        } else {
            slice = 2;
            sum += nightHourPrice;
            t += 60;
        }
    }
    if (slice != 0) {
        buf[kEntrySlice] = slice;
    }
    return sum;
}

// As ADD00TIME(): the clock's day to midnight, then the clock to the next day.
uint chargeToMidnight(const DaySlice& day) {
    unsigned t = clockMinuteOfDay();
    uint sum;
    if (workday()) {
        sum = walkWorkingDayUnits(t, kMinutesPerDay, day);
    } else {
        sum = (24 - t / 60) * uint(buf[kMode3RestHourPrice]);
    }
    tptime[kClockHour] = 0x00;  // the minute stays where the last unit ended
    tptime[kClockMinute] = binaryToBcd(uchar(t % 60));
    DayAdd();
    return sum;
}

uint packedDate(const uchar* date) {
    return uint(date[0]) << 16 | uint(date[1]) << 8 | date[2];
}

// Day number of a valid date, counted from 00-01-01.
unsigned daySerial(const uchar* date) {
    const unsigned year = bcdToBinary(date[0]);
    const unsigned month = bcdToBinary(date[1]);
    unsigned serial = 365 * year + (year + 3) / 4 + CalDay(uchar(month)) + bcdToBinary(date[2]);
    return year % 4 == 0 && month > 2 ? serial + 1 : serial;
}

bool listed(const uint* dates, int count, uint date) {
    return std::find(dates, dates + count, date) != dates + count;
}

// As the ADDONEDAY() loop: every whole day from the clock's date up to, not
// including, the exit date, and the clock to the exit date.  The days are
// counted instead of walked: weekends by the weekday, then the calendar table
// entries that fall on these days (each date once) change the count.
uint chargeWholeDays() {
    constexpr int kExtraWorkingDays = 10, kHolidays = 24;
    const uchar* exitDate = strTime + 1;
    if (Arrycmp(tptime, strTime + 1, 3) == 0) {
        return 0;  // the clock is on the exit date
    }
    const uint first = packedDate(tptime);
    const uint last = packedDate(exitDate);  // valid dates compare like their day numbers
    const unsigned firstSerial = daySerial(tptime);
    const unsigned days = daySerial(exitDate) - firstSerial;
    const unsigned firstWeekday = tptime[6] - 1u;  // 0 Monday to 6 Sunday
    auto isWeekend = [&](unsigned dayIndex) { return (firstWeekday + dayIndex) % 7 >= 5; };

    unsigned weekendDays = days / 7 * 2;
    for (unsigned k = days / 7 * 7; k < days; ++k) {
        weekendDays += isWeekend(k) ? 1 : 0;
    }
    uint workingDays = days - weekendDays;

    // A date of the table that lies within the days, or 0.
    auto entryWithin = [&](int entry) -> uint {
        const uchar* date = buf + kCalendarTable + 3 * entry;
        uint packed = packedDate(date);
        if (packed < first || packed >= last || !isValidDate(date[0], date[1], date[2])) {
            return 0;
        }
        return packed;
    };
    auto dayIndexOf = [&](int entry) {
        return daySerial(buf + kCalendarTable + 3 * entry) - firstSerial;
    };
    uint extra[kExtraWorkingDays];
    int extraCount = 0;
    for (int i = 0; i < kExtraWorkingDays; ++i) {
        uint date = entryWithin(i);
        if (date != 0 && !listed(extra, extraCount, date)) {
            extra[extraCount++] = date;
            workingDays += isWeekend(dayIndexOf(i)) ? 1 : 0;
        }
    }
    uint holiday[kHolidays];
    int holidayCount = 0;
    for (int i = kExtraWorkingDays; i < kExtraWorkingDays + kHolidays; ++i) {
        uint date = entryWithin(i);
        if (date != 0 && !listed(extra, extraCount, date) && !listed(holiday, holidayCount, date)) {
            holiday[holidayCount++] = date;
            workingDays -= isWeekend(dayIndexOf(i)) ? 0 : 1;
        }
    }

    uint sum =
        workingDays * readBigEndian16(buf + 14) + (days - workingDays) * readBigEndian16(buf + 16);
    Memcpy(tptime, strTime + 1, 3);
    tptime[6] = uchar((firstWeekday + days) % 7 + 1);
    return sum;
}

// As ADDENDTIME(): the exit date from the clock up to the exit.
uint chargeOnExitDate(const DaySlice& day) {
    if (!clockBeforeExitTimeOfDay()) {
        return 0;
    }
    unsigned t = clockMinuteOfDay();
    const unsigned exitTime = bcdToBinary(strTime[4]) * 60u + bcdToBinary(strTime[5]);
    uint sum;
    if (workday()) {
        sum = walkWorkingDayUnits(t, exitTime, day);
    } else {
        unsigned hours = (exitTime - t + 59) / 60;
        sum = hours * uint(buf[kMode3RestHourPrice]);
        t += 60 * hours;
    }
    setClockMinuteOfDay(t);
    return sum;
}

uint chargeCalendarRates(const uchar* block) {
    constexpr int kFreeMinutes = 0, kCalendarDayPrice = 20, kOptions = 21;
    if (stopday == 0 && stophour == 0 && stopmin <= bcdToBinary(buf[kFreeMinutes])) {
        return 0;
    }
    Conzero(buf + kCalendarTable, 0, kCalendarTableLength);
    std::copy(block + kCalendarTableInBlock, block + kCalendarTableInBlock + kCalendarTableLength,
              buf + kCalendarTable);

    if (buf[kOptions] & 0x02) {
        stopday += (stophour != 0 || stopmin != 0) ? 1 : 0;
        return stopday * uint(buf[kCalendarDayPrice]);
    }

    setClockToEntry();
    tptime[6] = calweek();
    uint fee;
    if (!workday()) {
        fee = readBigEndian16(buf + 9);
    } else {
        buf[kEntrySlice] = Timeslice2(tptime + kClockHour);
        fee = readBigEndian16(buf + (buf[kEntrySlice] == 1 ? 5 : 7));
    }
    HourAdd();
    if (Arrycmp(tptime, strTime + 1, 5) == 0) {
        return fee;  // the exit lies within the first hour
    }
    const DaySlice day = mode3DaySlice();
    if (!sameday()) {
        fee += chargeToMidnight(day);
        fee += chargeWholeDays();
    }
    return fee + chargeOnExitDate(day);
}

// ---------------------------------------------------------------------------
// Mode 4: clock walk in half-hour units priced by the slice they start in.
// ---------------------------------------------------------------------------

uint chargeHalfHourClockWalk(const uchar*) {
    constexpr int kFreeMinutes = 0, kGrace = 10, kOneDay = 16, kCap = 18;
    // Put the slice starts (block bytes 2 to 5) where Timeslice2() reads them;
    // block byte 1, read by no rule, goes to byte 5.
    uchar unused = buf[1];
    Memcpy(buf + 1, buf + 2, 4);
    buf[5] = unused;
    if (isFreeStay(buf[kFreeMinutes])) {
        return 0;
    }
    setClockToEntry();
    unsigned halfHours = 2u * stophour;
    if (stopmin >= 30) {
        ++halfHours;
        stopmin = uchar(stopmin - 30);
    }
    // Slice 1 tariff at bytes 6 to 9, slice 2 at 11 to 14: first period,
    // its price, unit, unit price.
    auto tariffOfClock = [] {
        return buf + (twoSliceOf(tptime[kClockHour], tptime[kClockMinute]) == 1 ? 6 : 11);
    };
    const uchar* tariff = tariffOfClock();
    uint fee = tariff[1];  // charged even for a stay shorter than the first period
    if (tariff[0] <= halfHours) {
        halfHours -= tariff[0];
        advanceClockInSteps(tariff[0], 30);
        tariff = tariffOfClock();
        // The frame refuses a unit of 0, so every turn takes time off.
        while (tariff[2] <= halfHours) {
            halfHours -= tariff[2];
            fee += tariff[3];
            advanceClockInSteps(tariff[2], 30);
            tariff = tariffOfClock();
        }
        if (halfHours * 30 + stopmin > bcdToBinary(buf[kGrace])) {
            fee += tariff[3];
        }
    }
    const uint oneDay = readBigEndian16(buf + kOneDay);
    return minOf(minOf(fee, oneDay) + oneDay * stopday, readBigEndian16(buf + kCap));
}

// ---------------------------------------------------------------------------
// Mode 5: two slices with flat prices for short and long stays.
// ---------------------------------------------------------------------------

// h:m is longer than the BCD threshold hh mm.
bool longerThan(unsigned h, unsigned m, const uchar* threshold) {
    unsigned hours = bcdToBinary(threshold[0]);
    return h > hours || (h == hours && m > bcdToBinary(threshold[1]));
}

uint chargeTwoSliceFlat(const uchar*) {
    constexpr int kFreeMinutes = 0, kOneDay = 7, kRules = 15;
    // Per slice: long-stay price, threshold hh mm, short-stay price.
    struct FlatSlice {
        int longPrice, threshold, shortPrice, time, length;
    };
    static constexpr FlatSlice kSlice1{5, 9, 11, kSlice1Time, 120};
    static constexpr FlatSlice kSlice2{6, 12, 14, kSlice2Time, 122};

    if (isFreeStay(buf[kFreeMinutes])) {
        return 0;
    }
    splitIntoSlices(false);
    const uint oneDay = readBigEndian16(buf + kOneDay);
    const uchar rules = buf[kRules];
    const int entrySlice = buf[kEntrySlice];
    const int exitSlice = buf[kExitSlice];
    const bool noTime1 = isZeroPeriod(buf + kSlice1Time);
    const bool noTime2 = isZeroPeriod(buf + kSlice2Time);
    const bool stayedInEntrySlice = (entrySlice == 1 && noTime2) || (entrySlice == 2 && noTime1);

    auto priceOfTimeIn = [](const FlatSlice& s) -> uint {
        const uchar* t = buf + s.time;
        if (isZeroPeriod(t)) {
            return 0;
        }
        return longerThan(t[0], t[1], buf + s.threshold) ? buf[s.longPrice] : buf[s.shortPrice];
    };
    auto perSlicePrices = [&] {
        return minOf(priceOfTimeIn(kSlice1) + priceOfTimeIn(kSlice2), oneDay);
    };
    // The whole stay charged by one slice's rule.
    auto sliceRule = [&](const FlatSlice& s) -> uint {
        if (!longerThan(stophour, stopmin, buf + s.threshold)) {
            return buf[s.shortPrice];
        }
        const uchar* length = buf + s.length;
        bool fitsInSlice = stophour < length[0] || (stophour == length[0] && stopmin <= length[1]);
        return fitsInSlice ? buf[s.longPrice] : oneDay;
    };

    uint result;
    if (rules & 0x40) {
        // Three-hour rule.
        if (entrySlice == exitSlice) {
            bool longPrice =
                (entrySlice == 1 && noTime2) || (entrySlice == 2 && noTime1 && stopday != 0);
            result = longPrice ? buf[kSlice1.longPrice] : buf[kSlice2.longPrice];
        } else if (stopday != 0) {
            result = buf[kSlice2.longPrice];
        } else {
            bool upToThreeHours = stophour < 3 || (stophour == 3 && stopmin == 0);
            result = upToThreeHours ? buf[kSlice1.longPrice] : buf[kSlice2.longPrice];
        }
        if (stophour == 0 && stopmin == 0) {
            result = 0;
        }
    } else if (rules & 0x01) {
        result = perSlicePrices();
    } else if (entrySlice == exitSlice) {
        result = stayedInEntrySlice ? perSlicePrices() : oneDay;
    } else if (rules & 0x10) {
        result = std::max(buf[kSlice1.longPrice], buf[kSlice2.longPrice]);
    } else if (rules & 0x20) {
        result = oneDay;
    } else if (rules & 0x02) {
        result = sliceRule(entrySlice == 1 ? kSlice1 : kSlice2);
    } else if (rules & 0x04) {
        result = sliceRule(exitSlice == 1 ? kSlice1 : kSlice2);
    } else {
        bool slice1Dearer = buf[kSlice1.longPrice] >= buf[kSlice2.longPrice];
        result = sliceRule(slice1Dearer ? kSlice1 : kSlice2);
    }
    return result + oneDay * stopday;
}

// ---------------------------------------------------------------------------
// Mode 6: two slices, each in hour units up to its own maximum.
// ---------------------------------------------------------------------------

uint chargeHourUnitsPerSlice(const uchar*) {
    constexpr int kFreeMinutes = 0, kGrace = 13, kOneDay = 14;
    if (isFreeStay(buf[kFreeMinutes])) {
        return 0;
    }
    splitIntoSlices(false);
    const unsigned grace = bcdToBinary(buf[kGrace]);
    // tariff: hour limit (BCD), unit in hours (BCD), price per unit, maximum.
    auto chargeSlice = [grace](uchar* time, const uchar* tariff) -> uint {
        unsigned h = time[0];
        unsigned m = time[1];
        if (h == 0 && m == 0) {
            return 0;
        }
        unsigned limit = bcdToBinary(tariff[0]);
        if (h > limit || (h == limit && m != 0)) {
            return tariff[3];
        }
        unsigned unit = bcdToBinary(tariff[1]);  // never 0: the frame refuses it
        uint charge = uint(h / unit) * tariff[2];
        time[0] = uchar(h % unit);
        if (time[0] != 0 || m > grace) {
            charge += tariff[2];
        }
        return minOf(charge, tariff[3]);
    };
    uint slices = chargeSlice(buf + kSlice1Time, buf + 5) + chargeSlice(buf + kSlice2Time, buf + 9);
    const uint oneDay = readBigEndian16(buf + kOneDay);
    return minOf(slices, oneDay) + oneDay * stopday;
}

// ---------------------------------------------------------------------------
// Mode 7: a single rate, a first period then half-hour units.
// ---------------------------------------------------------------------------

uint chargeSingleRate(const uchar*) {
    constexpr int kFreeMinutes = 0, kFirstPeriod = 1, kFirstPrice = 2, kUnit = 3, kUnitPrice = 4,
                  kGrace = 5;
    if (isFreeStay(buf[kFreeMinutes])) {
        return 0;
    }
    uint halfHours = 2 * (24 * stopday + stophour);
    if (stopmin >= 30) {
        ++halfHours;
        stopmin = uchar(stopmin - 30);
    }
    uint fee = buf[kFirstPrice];
    if (buf[kFirstPeriod] <= halfHours) {
        halfHours -= buf[kFirstPeriod];
        uint units = halfHours / buf[kUnit];  // never 0: the frame refuses it
        halfHours -= units * buf[kUnit];
        fee += units * buf[kUnitPrice];
        if (halfHours * 30 + stopmin > bcdToBinary(buf[kGrace])) {
            fee += buf[kUnitPrice];
        }
    }
    return fee;
}

// ---------------------------------------------------------------------------
// Mode 8: two slices in half-hour units after a first period, capped.
// ---------------------------------------------------------------------------

// tariff: first period, its price, unit, unit price (half-hours), cap (16-bit).
uint chargeSliceInHalfHours(uchar* time, const uchar* tariff, bool noFirstPeriod, unsigned grace) {
    unsigned h = time[0];
    unsigned m = time[1];
    if (h == 0 && m == 0) {
        return 0;
    }
    unsigned halfHours = 2 * h;
    if (m >= 30) {
        ++halfHours;
        m -= 30;
        time[1] = uchar(m);
    }
    const uchar firstPeriod = tariff[0];
    const uchar unit = tariff[2];
    const uint unitPrice = tariff[3];
    uint charge = 0;
    bool chargeUnits = true;
    if (stopday == 0 || !noFirstPeriod) {
        charge = tariff[1];
        chargeUnits = firstPeriod <= halfHours;
        if (chargeUnits) {
            halfHours -= firstPeriod;
        }
    }
    if (chargeUnits) {
        while (unit != 0 && unit <= halfHours) {
            halfHours -= unit;
            charge += unitPrice;
        }
        if (halfHours * 30 + m > grace) {
            charge += unitPrice;
        }
    }
    return minOf(charge, readBigEndian16(tariff + 4));
}

uint chargeCappedHalfHoursPerSlice(const uchar*) {
    constexpr int kFreeMinutes = 0, kGrace = 17, kOneDay = 18, kCap = 20, kOptions = 22;
    if (isFreeStay(buf[kFreeMinutes])) {
        return 0;
    }
    const uchar options = buf[kOptions];
    saveEntry();
    if ((options & 0x04) && !moveEntryLater(buf[kFreeMinutes])) {
        return 0;
    }
    splitIntoSlices(options & 0x08);
    restoreEntry();
    const unsigned grace = bcdToBinary(buf[kGrace]);
    uint slices = chargeSliceInHalfHours(buf + kSlice1Time, buf + 5, options & 0x01, grace) +
                  chargeSliceInHalfHours(buf + kSlice2Time, buf + 11, options & 0x02, grace);
    const uint oneDay = readBigEndian16(buf + kOneDay);
    return minOf(minOf(slices, oneDay) + oneDay * stopday, readBigEndian16(buf + kCap));
}

// ---------------------------------------------------------------------------
// Mode 9: two slices, each by the three-stage half-hour tariff.
// ---------------------------------------------------------------------------

uint chargeStepTariffPerSlice(const uchar*) {
    constexpr int kFreeMinutes = 0, kTariff1 = 5, kTariff2 = 15, kGrace = 25, kOneDay = 26,
                  kOptions = 28;
    constexpr int kTariffCap = 8;
    if (isFreeStay(buf[kFreeMinutes])) {
        return 0;
    }
    const uchar options = buf[kOptions];
    saveEntry();
    if ((options & 0x06) == 0x02 && !moveEntryLater(buf[kFreeMinutes])) {
        return 0;
    }
    splitIntoSlices(options & 0x01);
    auto charge = [options](uchar* time, int tariff) {
        return Calfeel(time, buf + tariff, buf[kGrace], options, buf[kFreeMinutes]);
    };
    const uint oneDay = readBigEndian16(buf + kOneDay);
    uint fee;
    if ((options & 0x10) && isReturningStay()) {
        bool entersSlice1 = buf[kEntrySlice] == 1;
        int own = entersSlice1 ? kTariff1 : kTariff2;
        int other = entersSlice1 ? kTariff2 : kTariff1;
        Threeslicetime(buf[kEntrySlice], buf + kSplitEntryPart, block2 + 4, strTime + 4);
        fee = charge(buf + kSplitEntryPart, own) + charge(buf + kSplitExitPart, own) +
              readBigEndian16(buf + other + kTariffCap);
    } else {
        fee = minOf(charge(buf + kSlice1Time, kTariff1) + charge(buf + kSlice2Time, kTariff2),
                    oneDay);
    }
    restoreEntry();
    return fee + oneDay * stopday;
}

// ---------------------------------------------------------------------------
// Mode 10: quarter-hour tariffs, by clock walk or per slice.
// ---------------------------------------------------------------------------

constexpr int kMode10Tariff1 = 5;
constexpr int kMode10Tariff2 = 15;
constexpr int kMode10Format = 30;

uint walkQuarterHours(uchar options, uint oneDay) {
    setClockToEntry();
    unsigned quarters = 4u * stophour + stopmin / 15;
    stopmin = uchar(stopmin % 15);
    // Per slice: free minutes, first period, its price (16-bit), unit, unit
    // price (16-bit), grace minutes, cap.
    auto tariffOfClock = [] {
        bool inSlice1 = twoSliceOf(tptime[kClockHour], tptime[kClockMinute]) == 1;
        return buf + (inSlice1 ? kMode10Tariff1 : kMode10Tariff2);
    };
    const uchar* tariff = tariffOfClock();
    const bool inSlice1 = tariff == buf + kMode10Tariff1;
    const bool dropFirst = stopday != 0 && (options & (inSlice1 ? 0x40 : 0x80));
    const unsigned firstPeriod = dropFirst ? 0 : tariff[1];
    const uint firstPrice = dropFirst ? 0 : readBigEndian16(tariff + 2);
    const uchar graceByte = buf[kMode10Tariff1 + 7];  // serves both slices
    const unsigned grace = (buf[kMode10Format] & 0x10) ? graceByte : bcdToBinary(graceByte);
    auto withinGrace = [&](unsigned q) { return q * 15 + stopmin <= grace; };

    if (quarters < firstPeriod || withinGrace(quarters)) {
        // A rest of 0:00 is always within the grace.
        return withinGrace(quarters) ? 0 : minOf(firstPrice, oneDay);
    }
    quarters -= firstPeriod;
    advanceClockInSteps(firstPeriod, 15);
    tariff = tariffOfClock();
    uint sum = firstPrice;
    // Every started unit costs its price, until what remains is within the
    // grace minutes.
    while (tariff[4] != 0 && quarters >= tariff[4] && !withinGrace(quarters)) {
        sum += readBigEndian16(tariff + 5);
        quarters -= tariff[4];
        advanceClockInSteps(tariff[4], 15);
        tariff = tariffOfClock();
    }
    if (!withinGrace(quarters)) {
        sum += readBigEndian16(tariff + 5);
    }
    return minOf(sum, oneDay);
}

uint chargeQuarterHourTariffsPerSlice(uchar options, uint oneDay) {
    constexpr int kTariffCap = 8;
    const bool dropFirst1 = stopday != 0 && (options & 0x40);
    const bool dropFirst2 = stopday != 0 && (options & 0x80);
    splitIntoSlices(options & 0x01);
    auto charge = [options](uchar* time, int tariff, bool dropFirst) {
        return CalfeelA(time, buf + tariff, options, buf[kMode10Format], dropFirst ? 1 : 0);
    };
    const bool hasTime1 = !isZeroPeriod(buf + kSlice1Time);
    const bool hasTime2 = !isZeroPeriod(buf + kSlice2Time);
    // With whole days a slice without time still counts as visited, unless
    // bits 3, 4 and 5 ask for both slices to have time.
    const bool daysCountAsVisit = stopday != 0 && (options & 0x38) != 0x38;
    if ((options & 0x10) && !(options & 0x01) && buf[kEntrySlice] == buf[kExitSlice] &&
        (hasTime1 || daysCountAsVisit) && (hasTime2 || daysCountAsVisit)) {
        if (!hasTime1 || !hasTime2) {
            --stopday;  // one of the whole days is the way round
        }
        bool entersSlice1 = buf[kEntrySlice] == 1;
        int own = entersSlice1 ? kMode10Tariff1 : kMode10Tariff2;
        int other = entersSlice1 ? kMode10Tariff2 : kMode10Tariff1;
        bool dropFirst = entersSlice1 ? dropFirst1 : dropFirst2;
        Threeslicetime(buf[kEntrySlice], buf + kSplitEntryPart, block2 + 4, strTime + 4);
        return charge(buf + kSplitEntryPart, own, dropFirst) +
               charge(buf + kSplitExitPart, own, dropFirst) +
               readBigEndian16(buf + other + kTariffCap);
    }
    return minOf(charge(buf + kSlice1Time, kMode10Tariff1, dropFirst1) +
                     charge(buf + kSlice2Time, kMode10Tariff2, dropFirst2),
                 oneDay);
}

uint chargeQuarterHourTariffs(const uchar*) {
    constexpr int kFreeMinutes = kMode10Tariff1, kOneDay = 25, kOptions = 29;
    const uchar options = buf[kOptions];
    const bool tariffsOwnFreePeriod = (options & 0x0B) == 0x0A;  // bits 1 and 3, not bit 0
    if (tariffsOwnFreePeriod) {
        saveEntry();
    } else {
        if (isFreeStay(buf[kFreeMinutes])) {
            return 0;
        }
        saveEntry();
        if ((options & 0x04) && !moveEntryLater(buf[kFreeMinutes])) {
            return 0;
        }
    }
    const uint oneDay = readBigEndian16(buf + kOneDay);
    uint fee = (options & 0x09) == 0 ? walkQuarterHours(options, oneDay)
                                     : chargeQuarterHourTariffsPerSlice(options, oneDay);
    restoreEntry();
    return fee + oneDay * stopday;
}

// ---------------------------------------------------------------------------
// The dispatch table.
// ---------------------------------------------------------------------------

constexpr ModeRules kModes[] = {
    // charge, slice starts, optional last, no-slice option, zero units, format
    {chargeHourlyTable, 0, {}, false, 0, 0, 0, {}, 28, 0, 0xFF},
    {chargeThreeSliceFlat, 3, {0, 2, 4}, true, 0, 0, 0, {}, 30, 4, 0x01},
    {chargeCalendarRates, 2, {1, 3}, false, 21, 0x02, 0, {}, 21, 0, 0x01},
    {chargeHalfHourClockWalk, 2, {2, 4}, false, 0, 0, 2, {8, 13}, 20, 0, 0x01},
    {chargeTwoSliceFlat, 2, {1, 3}, false, 0, 0, 0, {}, 16, 0, 0x01},
    {chargeHourUnitsPerSlice, 2, {1, 3}, false, 0, 0, 2, {6, 10}, 17, 0, 0x01},
    {chargeSingleRate, 0, {}, false, 0, 0, 1, {3}, 6, 0, 0x01},
    {chargeCappedHalfHoursPerSlice, 2, {1, 3}, false, 22, 0x08, 0, {}, 23, 0, 0x01},
    {chargeStepTariffPerSlice, 2, {1, 3}, false, 28, 0x01, 0, {}, 29, 0, 0x01},
    {chargeQuarterHourTariffs, 2, {1, 3}, false, 29, 0x01, 0, {}, 30, 0, 0x0F},
};

}  // namespace

namespace calmoney_internal {

const ModeRules* modeRules(uchar sfmode) {
    if (sfmode < 1 || sfmode > sizeof(kModes) / sizeof(kModes[0])) {
        return nullptr;
    }
    return &kModes[sfmode - 1];
}

}  // namespace calmoney_internal

uint ADD00TIME() {
    uint sum = 0;
    if (workday()) {
        while (bcdToBinary(tptime[kClockHour]) <= 23) {
            sum += chargeWorkingDayUnit();
        }
    } else {
        for (unsigned hour = bcdToBinary(tptime[kClockHour]); hour <= 23; ++hour) {
            sum += buf[kMode3RestHourPrice];
        }
    }
    tptime[kClockHour] = 0x00;  // the minute stays where the last unit ended
    DayAdd();
    return sum;
}

uint ADDONEDAY() {
    uint price = readBigEndian16(buf + (workday() ? 14 : 16));
    DayAdd();
    return price;
}

uint ADDENDTIME() {
    if (!clockBeforeExitTimeOfDay()) {
        return 0;
    }
    const bool working = workday() != 0;
    uint sum = 0;
    // The clock only moves forwards within the day, so it passes any exit
    // time of day before its hour reaches 24.
    do {
        if (working) {
            sum += chargeWorkingDayUnit();
        } else {
            sum += buf[kMode3RestHourPrice];
            advanceClockWithinDay(60);
        }
    } while (clockBeforeExitTimeOfDay() && bcdToBinary(tptime[kClockHour]) < 24);
    return sum;
}
