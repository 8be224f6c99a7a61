// Helpers shared by the source files of the fee calculator.  Not installed and
// not exported: the library is built with hidden visibility and none of these
// carries QZT_API.
#ifndef QZTSDK_CALMONEY_INTERNAL_H
#define QZTSDK_CALMONEY_INTERNAL_H

#include <qztsdk/calmoney.h>

namespace qzt::internal::fee {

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

// The same test for a period h:m, used inside the step tariffs.
inline bool periodWithin(unsigned h, unsigned m, unsigned freeMinutes) {
    return h < freeMinutes / 60 || (h == freeMinutes / 60 && m <= freeMinutes % 60);
}

// A valid calendar date (BCD year, month, day): February 29 only in years
// divisible by 4.
bool isValidDate(uchar year, uchar month, uchar day);

// The working state of one fee calculation: what the exported globals of
// calmoney.h hold for the exported routines.  A qzt_fee context owns one.
struct CalculatorState {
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
};

class Calculator;

// Fee of the charging mode in the block's price units, from the working copy
// in buf (and, for mode 3 only, the calendar table that follows the 32 bytes
// of the caller's block).  Each mode leaves its intermediate results in buf.
using ModeCharge = uint (Calculator::*)(const uchar* block);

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

// The rules of mode 1..10, or nullptr for an unlisted mode.
const ModeRules* modeRules(uchar sfmode);

// Mode 2's view of a stay: the slices of its entry and exit and the number
// of slices of the day.
struct ThreeSliceStay {
    int entrySlice;
    int exitSlice;
    int sliceCount;
};

// Slice 1 (day) of mode 3 as the minutes [start, end) of the day, going
// round midnight when end is before start.
struct DaySlice {
    unsigned start;
    unsigned end;

    bool contains(unsigned t) const {
        return start <= end ? t >= start && t < end : t >= start || t < end;
    }
};

// The fee calculator, working on one state.  Every routine of calmoney.h is a
// member of the same name, and its members buf, block2, ... stand for the
// globals of the same names, so the routines read as they do on the globals.
// The exported routines run on the calculator bound to the exported globals
// (globalCalculator()); a qzt_fee context runs its own calculator on its own
// CalculatorState and touches no global.  A calculator is not thread-safe;
// different calculators share nothing and run in parallel.
class Calculator {
public:
    explicit constexpr Calculator(CalculatorState& s)
        : Calculator(s.buf, s.block2, s.strTime, s.tptime, s.stopday, s.stophour, s.stopmin,
                     s.mianfei, s.consume, s.tmpmoney) {}
    constexpr Calculator(uchar (&buf_)[512], uchar (&block2_)[16], uchar (&strTime_)[7],
                         uchar (&tptime_)[7], uint& stopday_, uchar& stophour_, uchar& stopmin_,
                         uchar& mianfei_, uchar (&consume_)[3], uchar (&tmpmoney_)[3])
        : buf(buf_),
          block2(block2_),
          strTime(strTime_),
          tptime(tptime_),
          stopday(stopday_),
          stophour(stophour_),
          stopmin(stopmin_),
          mianfei(mianfei_),
          consume(consume_),
          tmpmoney(tmpmoney_) {}
    Calculator(const Calculator&) = delete;
    Calculator& operator=(const Calculator&) = delete;

    // The routines of calmoney.h.
    uchar ParkTime();
    void DayAdd();
    void DaySub();
    void HourAdd();
    void HourSub();
    void MinuteAdd();
    void MinuteSub();
    void MinAdd(uchar x);
    uchar workday();
    uchar sameday();
    uchar calweek();
    uchar Timeslice2(uchar* t);
    uchar Timeslice3(uchar* t);
    void Twoslicetime(uchar* s, uchar* t);
    void Threeslicetime(uchar s, uchar* t, uchar* ru, uchar* chu);
    uchar Overtime(uchar* t);
    uint Calfeel(uchar* t, uchar* bu, uchar cs, uchar canshu, uchar feel);
    uint CalfeelA(uchar* t, uchar* bu, uchar canshu, uchar canshu2, uchar Fir);
    ulong CalMoney(uchar sfmode, uchar* sfcanshu, uchar sta, uchar* intime, uchar* outtime,
                   uchar* sfmoney);
    uint ADD00TIME();
    uint ADDENDTIME();
    uint ADDONEDAY();
    void Softcal(uchar sfmode, uchar* sfcanshu, uchar* mian, uchar sta, uchar flag, uchar* intime,
                 uchar* outtime, uchar* sfmoney, uchar* mfmoney);

    // The state.
    uchar (&buf)[512];
    uchar (&block2)[16];
    uchar (&strTime)[7];
    uchar (&tptime)[7];
    uint& stopday;
    uchar& stophour;
    uchar& stopmin;
    uchar& mianfei;
    uchar (&consume)[3];
    uchar (&tmpmoney)[3];
    // Set by the last CalMoney() when it refused its input; Softcal() refuses
    // when any of its inner calculations did, and sets it when it refused.
    bool lastCalculationRefused = false;

    // The free-period test of the charging modes: a stay below one day of at
    // most freeMinutes (binary) minutes is free.
    bool isFreeStay(unsigned freeMinutes) const {
        return stopday == 0 && (stophour < freeMinutes / 60 ||
                                (stophour == freeMinutes / 60 && stopmin <= freeMinutes % 60));
    }
    // Timeslice2() of a BCD hour and minute, for the inner loops.
    uchar twoSliceOf(uchar hour, uchar minute);

    // Steps of the routines above.
    // calmoney.cpp
    bool clockDateListed(int firstEntry, int entryCount);

    // calmoney_frame.cpp
    void publish(uchar* sfmoney, uchar* amount);
    ulong refuse(uchar* sfmoney);
    ulong chargeNothing(uchar* sfmoney);
    bool blockAcceptable(const ModeRules& rules);
    ulong publishFee(uint fee, uchar format, uchar* sfmoney);
    bool clockLeftYearRange();
    void stepClock(void (Calculator::*step)(), unsigned times);
    void exitToClock();
    void clockToExit();

    // calmoney_modes.cpp: steps shared by several modes
    void setClockToEntry();
    void saveEntry();
    void restoreEntry();
    bool moveEntryLater(unsigned freeMinutes);
    void splitIntoSlices(bool wholeStayInSlice1);
    bool isReturningStay();
    void advanceClockWithinDay(unsigned minutes);
    void advanceClockInSteps(unsigned steps, uchar minutesPerStep);
    // the charging modes
    uint chargeHourlyTable(const uchar*);
    uint slicePrice(int slice);
    bool crossingRuleValue(uchar rule, const ThreeSliceStay& stay, uint& value);
    uint chargeThreeSliceFlat(const uchar*);
    bool clockBeforeExitTimeOfDay();
    uint chargeWorkingDayUnit();
    unsigned clockMinuteOfDay();
    void setClockMinuteOfDay(unsigned t);
    DaySlice mode3DaySlice();
    uint walkWorkingDayUnits(unsigned& t, unsigned until, const DaySlice& day);
    uint chargeToMidnight(const DaySlice& day);
    uint chargeWholeDays();
    uint chargeOnExitDate(const DaySlice& day);
    uint chargeCalendarRates(const uchar* block);
    uint chargeHalfHourClockWalk(const uchar*);
    uint chargeTwoSliceFlat(const uchar*);
    uint chargeHourUnitsPerSlice(const uchar*);
    uint chargeSingleRate(const uchar*);
    uint chargeSliceInHalfHours(uchar* time, const uchar* tariff, bool noFirstPeriod,
                                unsigned grace);
    uint chargeCappedHalfHoursPerSlice(const uchar*);
    uint chargeStepTariffPerSlice(const uchar*);
    uint walkQuarterHours(uchar options, uint oneDay);
    uint chargeQuarterHourTariffsPerSlice(uchar options, uint oneDay);
    uint chargeQuarterHourTariffs(const uchar*);
};

// The calculator of the exported routines, bound to the exported globals.
Calculator& globalCalculator();

// The exported globals are reached only through a Calculator.  These
// declarations, never defined, make an unqualified use of a global name in
// the calculator's source files (outside a member, where the member of the
// same name is meant) ambiguous, so the compiler rejects it.
struct ExportedGlobalNotHere;
extern ExportedGlobalNotHere buf, block2, strTime, tptime, stopday, stophour, stopmin, mianfei,
    consume, tmpmoney;

}  // namespace qzt::internal::fee

#endif  // QZTSDK_CALMONEY_INTERNAL_H
