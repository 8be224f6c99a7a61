// Helpers shared by the source files of the fee calculator.  Not installed and
// not exported: the library is built with hidden visibility and none of these
// carries QZT_API.
#ifndef QZTSDK_CALMONEY_INTERNAL_H
#define QZTSDK_CALMONEY_INTERNAL_H

#include <qztsdk/calmoney.h>

namespace calmoney_internal {

constexpr unsigned kMinutesPerDay = 24 * 60;

// The conversions of BcdHex() and HexBcd(), inlined for the inner loops.
inline uchar bcdToBinary(uchar bcd) {
    return uchar(10 * (bcd >> 4) + (bcd & 0x0F));
}
inline uchar binaryToBcd(uchar value) {
    return uchar(16 * (value / 10) + value % 10);
}

inline bool isBcdByte(uchar b) {
    return (b >> 4) <= 9 && (b & 0x0F) <= 9;
}

// A BCD hour 00-23 and minute 00-59.
inline bool isBcdClockTime(uchar hour, uchar minute) {
    return isBcdByte(hour) && isBcdByte(minute) && hour <= 0x23 && minute <= 0x59;
}

inline uint readBigEndian16(const uchar* p) {
    return (uint(p[0]) << 8) | p[1];
}

inline uint minOf(uint a, uint b) {
    return a < b ? a : b;
}

// The clock difference from one BCD hh mm to another, in minutes: the time a
// clock needs to run forwards from the first to the second, 0 to 1439.
inline unsigned clockDifference(uchar fromHour, uchar fromMinute, uchar toHour, uchar toMinute) {
    int from = bcdToBinary(fromHour) * 60 + bcdToBinary(fromMinute);
    int to = bcdToBinary(toHour) * 60 + bcdToBinary(toMinute);
    int day = int(kMinutesPerDay);
    return unsigned(((to - from) % day + day) % day);
}

// Writes a number of minutes below one day as binary hours, minutes.
inline void writePeriod(uchar* t, unsigned minutes) {
    t[0] = uchar(minutes / 60);
    t[1] = uchar(minutes % 60);
}

// h:m is at least limitHours:limitMinutes (hours first, then minutes).
inline bool periodAtLeast(unsigned h, unsigned m, unsigned limitHours, unsigned limitMinutes) {
    return h > limitHours || (h == limitHours && m >= limitMinutes);
}

// The free-period test of the charging modes: a stay below one day of at most
// freeMinutes (binary) minutes is free.
inline bool isFreeStay(unsigned freeMinutes) {
    return stopday == 0 && (stophour < freeMinutes / 60 ||
                            (stophour == freeMinutes / 60 && stopmin <= freeMinutes % 60));
}

// The same test for a period h:m, used inside the step tariffs.
inline bool periodWithin(unsigned h, unsigned m, unsigned freeMinutes) {
    return h < freeMinutes / 60 || (h == freeMinutes / 60 && m <= freeMinutes % 60);
}

// Fee of the charging mode in the block's price units, from the working copy
// in buf (and, for mode 3 only, the calendar table that follows the 32 bytes
// of the caller's block).  Each mode leaves its intermediate results in buf.
using ModeCharge = uint (*)(const uchar* block);

// What the frame needs to know about one charging mode.
struct ModeRules {
    ModeCharge charge;
    // Slice starts the mode reads: the position of each hh mm pair in the
    // block as passed, and whether the last pair may be absent (hour 0xFF).
    uchar sliceStartCount;
    uchar sliceStart[3];
    bool lastSliceOptional;
    // An option bit that makes the mode read no slice at all (mask 0: none).
    uchar noSliceOptionByte;
    uchar noSliceOptionMask;
    // Unit lengths that a loop of the mode subtracts and that must not be 0.
    uchar unitCount;
    uchar unitByte[2];
    // Where the format byte comes from: (buf[formatByte] >> formatShift) &
    // formatMask.
    uchar formatByte;
    uchar formatShift;
    uchar formatMask;
};

// Timeslice2() of a BCD hour and minute, for the inner loops.
uchar twoSliceOf(uchar hour, uchar minute);

// The rules of mode 1..10, or nullptr for an unlisted mode.
const ModeRules* modeRules(uchar sfmode);

// A valid calendar date (BCD year, month, day): February 29 only in years
// divisible by 4.
bool isValidDate(uchar year, uchar month, uchar day);

}  // namespace calmoney_internal

#endif  // QZTSDK_CALMONEY_INTERNAL_H
