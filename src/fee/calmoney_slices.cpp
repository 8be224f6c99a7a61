// Fee calculator: placing times in day and night slices, splitting a stay
// between slices, and the two step tariffs.
#include <qztsdk/calmoney.h>

#include "calmoney_internal.h"

using namespace calmoney_internal;

namespace {

constexpr int kHoursPerDay = 24;

// Slice starts of the two-slice layout (A: slice 1, B: slice 2) and of the
// three-slice layout in buf.
constexpr int kTwoSliceA = 1;
constexpr int kTwoSliceB = 3;
constexpr int kThirdSliceHour = 4;
constexpr uchar kNoThirdSlice = 0xFF;

// Walking the hour forwards from `hour` (BCD) one hour at a time, 24 becoming
// 0: the index of the first start hour met, the earlier one in `startHours`
// winning at the same hour, or -1 when none is a valid BCD hour (the walk only
// meets 00 to 23).  Computed from the distances instead of walking.
int firstStartAfter(uchar hour, const uchar* const* startHours, int count) {
    const int from = bcdToBinary(hour) % kHoursPerDay;
    int best = -1;
    int bestDistance = kHoursPerDay + 1;
    for (int i = 0; i < count; ++i) {
        uchar start = *startHours[i];
        if (!isBcdByte(start) || start > 0x23) {
            continue;
        }
        int distance = bcdToBinary(start) - from;
        if (distance <= 0) {
            distance += kHoursPerDay;  // 0: a full day round
        }
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

// Subtracts feel minutes from the period h:m, borrowing an hour for the
// minutes when needed.  The caller has made sure h:m is at least feel.
void deductFreeMinutes(unsigned& h, unsigned& m, unsigned feel) {
    unsigned hours = feel / 60;
    unsigned minutes = feel % 60;
    if (m < minutes) {
        m += 60;
        hours += 1;
    }
    if (h < hours) {
        // Only an unnormalised minute of 60 gets here: the period equals feel.
        unsigned rest = h * 60 + m - feel;
        h = rest / 60;
        m = rest % 60;
        return;
    }
    h -= hours;
    m -= minutes;
}

// Withdraws feel free minutes from the period h:m held in t[0..1].  False
// when the period is shorter than feel: it is then cleared to 0:00 and
// nothing is left to charge.
bool withdrawFreeMinutes(uchar* t, unsigned& h, unsigned& m, unsigned feel) {
    if (h * 60 + m < feel) {
        t[0] = 0;
        t[1] = 0;
        return false;
    }
    deductFreeMinutes(h, m, feel);
    t[0] = uchar(h);
    t[1] = uchar(m);
    return true;
}

// Units of one stage of Calfeel(): n half-hours charged in units of `unit`
// half-hours at `price`, with a remainder beyond the grace costing one more
// unit.  A unit of 0 charges nothing but the remainder test.
uint chargeHalfHourUnits(uchar n, unsigned minutes, uchar unit, uchar price, unsigned grace) {
    uint charge = 0;
    unsigned rest = n;
    if (unit != 0) {
        charge = uint(n / unit) * price;
        rest = n % unit;
    }
    if (rest * 30 + minutes > grace) {
        charge += price;
    }
    return charge;
}

// A stage passed completely: every started unit of its `halfHours`.
uint chargeWholeStage(uchar halfHours, uchar unit, uchar price) {
    if (unit == 0 || halfHours == 0) {
        return 0;
    }
    return uint((halfHours + unit - 1) / unit) * price;
}

}  // namespace

namespace calmoney_internal {

uchar twoSliceOf(uchar hour, uchar minute) {
    const uchar* a = buf + kTwoSliceA;
    const uchar* b = buf + kTwoSliceB;
    if (hour == a[0]) {
        return minute < a[1] ? 2 : 1;
    }
    if (hour == b[0]) {
        return minute < b[1] ? 1 : 2;
    }
    const uchar* starts[] = {a, b};
    // The slice a time is in is the one before the next start it meets.
    static constexpr uchar kSliceBeforeStart[] = {2, 1};
    int met = firstStartAfter(hour, starts, 2);
    return met < 0 ? 1 : kSliceBeforeStart[met];
}

}  // namespace calmoney_internal

uchar Timeslice2(uchar* t) {
    return twoSliceOf(t[0], t[1]);
}

uchar Timeslice3(uchar* t) {
    const uchar* s1 = buf + 0;
    const uchar* s2 = buf + 2;
    const uchar* s3 = buf + kThirdSliceHour;
    int slice;
    if (t[0] == s1[0]) {
        slice = t[1] < s1[1] ? 3 : 1;
    } else if (t[0] == s2[0]) {
        slice = t[1] < s2[1] ? 1 : 2;
    } else if (t[0] == s3[0]) {
        slice = t[1] >= s3[1] ? 3 : 2;
    } else {
        const uchar* starts[] = {s1, s2, s3};
        static constexpr int kSliceBeforeStart[] = {3, 1, 2};
        int met = firstStartAfter(t[0], starts, 3);
        slice = met < 0 ? 1 : kSliceBeforeStart[met];
    }
    if (buf[kThirdSliceHour] == kNoThirdSlice) {
        return slice == 1 ? 0x21 : 0x22;
    }
    return uchar(0x30 + slice);
}

void Twoslicetime(uchar* s, uchar* t) {
    const uchar* a = buf + kTwoSliceA;
    const uchar* b = buf + kTwoSliceB;
    Conzero(t, 0, 4);
    unsigned lengthOfSlice1 = clockDifference(a[0], a[1], b[0], b[1]);
    unsigned lengthOfSlice2 = clockDifference(b[0], b[1], a[0], a[1]);
    writePeriod(buf + 120, lengthOfSlice1);
    writePeriod(buf + 122, lengthOfSlice2);

    bool entersSlice1 = s[0] == 1;
    unsigned stay = stophour * 60u + stopmin;
    const uchar* entrySliceEnd = entersSlice1 ? b : a;
    unsigned toSliceEnd = clockDifference(block2[4], block2[5], entrySliceEnd[0], entrySliceEnd[1]);
    uchar* entryPart = entersSlice1 ? t : t + 2;
    uchar* otherPart = entersSlice1 ? t + 2 : t;

    if (periodAtLeast(toSliceEnd / 60, toSliceEnd % 60, stophour, stopmin)) {
        writePeriod(entryPart, stay);  // the whole stay lies in the entry slice
        return;
    }
    auto minus = [](unsigned x, unsigned y) {
        return (x + kMinutesPerDay - y % kMinutesPerDay) % kMinutesPerDay;
    };
    if (s[0] == s[1]) {
        // Round the whole other slice and back into the entry slice.
        unsigned otherLength = entersSlice1 ? lengthOfSlice2 : lengthOfSlice1;
        writePeriod(otherPart, otherLength);
        writePeriod(entryPart, minus(stay, otherLength));
        return;
    }
    writePeriod(entryPart, toSliceEnd);
    writePeriod(otherPart, minus(stay, toSliceEnd));
    if (strTime[6] < block2[6] && strTime[6] != 0) {
        ++otherPart[1];
    }
}

void Threeslicetime(uchar s, uchar* t, uchar* ru, uchar* chu) {
    const uchar* a = buf + kTwoSliceA;
    const uchar* b = buf + kTwoSliceB;
    const uchar* sliceStart = s == 1 ? a : b;
    const uchar* sliceEnd = s == 1 ? b : a;
    Conzero(t, 0, 4);
    writePeriod(t, clockDifference(ru[0], ru[1], sliceEnd[0], sliceEnd[1]));
    writePeriod(t + 2, clockDifference(sliceStart[0], sliceStart[1], chu[0], chu[1]));
    if (chu[2] != 0) {
        ++t[3];
    }
}

uchar Overtime(uchar* t) {
    int slice = buf[101] & 0x0F;
    if (slice < 1 || slice > 3) {
        return 0;
    }
    const uchar* start = buf + 2 * slice - 2;
    unsigned intoSlice = clockDifference(start[0], start[1], strTime[4], strTime[5]);
    bool reached =
        periodAtLeast(intoSlice / 60, intoSlice % 60, bcdToBinary(t[0]), bcdToBinary(t[1]));
    return reached ? 1 : 0;
}

uint Calfeel(uchar* t, uchar* bu, uchar cs, uchar canshu, uchar feel) {
    unsigned h = t[0];
    unsigned m = t[1];
    if (h == 0 && m == 0) {
        return 0;
    }
    unsigned grace = bcdToBinary(cs);
    if ((canshu & 0x06) == 0x06 && stopday == 0 && periodWithin(h, m, feel)) {
        return 0;
    }
    if ((canshu & 0x0E) == 0x0E && !withdrawFreeMinutes(t, h, m, feel)) {
        return 0;
    }
    uchar halfHours = uchar(2 * h);
    if (m >= 30) {
        ++halfHours;
        m -= 30;
        t[1] = uchar(m);
    }

    const uchar stage1End = uchar(2 * bu[0]);
    const uchar stage2End = uchar(2 * bu[3]);
    uint charge;
    if (halfHours < stage1End) {
        charge = chargeHalfHourUnits(halfHours, m, bu[1], bu[2], grace);
    } else {
        charge = chargeWholeStage(stage1End, bu[1], bu[2]);
        if (halfHours < stage2End) {
            charge += chargeHalfHourUnits(uchar(halfHours - stage1End), m, bu[4], bu[5], grace);
        } else {
            charge += chargeWholeStage(uchar(2 * (bu[3] - bu[0])), bu[4], bu[5]);
            charge += chargeHalfHourUnits(uchar(halfHours - stage2End), m, bu[6], bu[7], grace);
        }
    }
    return minOf(charge, readBigEndian16(bu + 8));
}

uint CalfeelA(uchar* t, uchar* bu, uchar canshu, uchar canshu2, uchar Fir) {
    unsigned h = t[0];
    unsigned m = t[1];
    if (h == 0 && m == 0) {
        return 0;
    }
    const unsigned feel = bu[0];
    if ((canshu & 0x02) && stopday == 0 && periodWithin(h, m, feel)) {
        return 0;
    }
    if ((canshu & 0x06) == 0x06 && !withdrawFreeMinutes(t, h, m, feel)) {
        return 0;
    }
    uchar quarters = uchar(4 * h + m / 15);
    m %= 15;
    t[1] = uchar(m);

    const uint cap = readBigEndian16(bu + 8);
    const uchar firstPeriod = Fir ? 0 : bu[1];
    const uint firstPrice = Fir ? 0 : readBigEndian16(bu + 2);
    const unsigned grace = (canshu2 & 0x10) ? bu[7] : bcdToBinary(bu[7]);
    auto withinGrace = [&](unsigned q) { return q * 15 + m <= grace; };

    if (quarters < firstPeriod) {
        return withinGrace(quarters) ? 0 : minOf(readBigEndian16(bu + 2), cap);
    }
    if (withinGrace(quarters)) {
        return 0;
    }
    uint charge = firstPrice;
    unsigned rest = quarters - firstPeriod;
    const uchar unit = bu[4];
    const uint unitPrice = readBigEndian16(bu + 5);
    while (unit != 0 && rest >= unit) {
        if (withinGrace(rest)) {
            return minOf(charge, cap);
        }
        rest -= unit;
        charge += unitPrice;
    }
    if (!withinGrace(rest)) {
        charge += unitPrice;
    }
    return minOf(charge, cap);
}
