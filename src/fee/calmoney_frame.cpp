// Fee calculator: the frame every charging mode runs in (input checks, free
// period withdrawal, dispatch, output amount) and the free-allowance front end.
#include <qztsdk/calmoney.h>

#include "calmoney_internal.h"

using namespace calmoney_internal;

namespace {

constexpr int kBlockLength = 32;
constexpr int kFormatByte = 28;
constexpr uchar kMarkerOfNoSlice = 0xFF;
constexpr uchar kWholeStayFree = 0xA0;
constexpr ulong kAmountLimit = 1000000;  // six BCD digits

// Set by the last CalMoney() when it refused its input; Softcal() refuses
// when any of its inner calculations did.
bool lastCalculationRefused = false;

// A 3-byte BCD amount as a number and back.
using Amount = uchar[3];

ulong amountValue(const uchar* amount) {
    return bcdToBinary(amount[0]) * 10000UL + bcdToBinary(amount[1]) * 100UL +
           bcdToBinary(amount[2]);
}

void setAmount(uchar* amount, ulong value) {
    amount[0] = binaryToBcd(uchar(value / 10000));
    amount[1] = binaryToBcd(uchar(value / 100 % 100));
    amount[2] = binaryToBcd(uchar(value % 100));
}

void setNotPayable(uchar* amount) {
    Conzero(amount, 0x99, 3);
}

bool isNotPayable(uchar* amount) {
    return Concmp(amount, 0x99, 3) == 0;
}

void publish(uchar* sfmoney, uchar* amount) {
    Memcpy(consume, amount, 3);
    if (sfmoney != nullptr) {
        Memcpy(sfmoney, amount, 3);
    }
}

ulong refuse(uchar* sfmoney) {
    lastCalculationRefused = true;
    Amount amount;
    setNotPayable(amount);
    publish(sfmoney, amount);
    return 0;
}

ulong chargeNothing(uchar* sfmoney) {
    Amount amount = {0, 0, 0};
    publish(sfmoney, amount);
    return 0;
}

// Year, month, day, hour, minute, second.
bool isValidTimeOfRecord(const uchar* t) {
    return isValidDate(t[0], t[1], t[2]) && isBcdClockTime(t[3], t[4]) && isBcdByte(t[5]) &&
           t[5] <= 0x59;
}

bool isValidExitTime(const uchar* t) {
    return t[0] >= 1 && t[0] <= 7 && isValidTimeOfRecord(t + 1);
}

// The checks of the working copy that keep the mode from hanging or dividing
// by zero; see the refusal rules in the header.
bool blockAcceptable(const ModeRules& rules) {
    bool readsSlices = rules.noSliceOptionMask == 0 ||
                       (buf[rules.noSliceOptionByte] & rules.noSliceOptionMask) == 0;
    if (readsSlices) {
        for (int i = 0; i < rules.sliceStartCount; ++i) {
            const uchar* start = buf + rules.sliceStart[i];
            bool absent = rules.lastSliceOptional && i == rules.sliceStartCount - 1 &&
                          start[0] == kMarkerOfNoSlice;
            if (!absent && !isBcdClockTime(start[0], start[1])) {
                return false;
            }
        }
    }
    for (int i = 0; i < rules.unitCount; ++i) {
        if (buf[rules.unitByte[i]] == 0) {
            return false;
        }
    }
    return true;
}

// The fee in hundredths by the format byte's scale, rounded down as the
// format says, as an amount.  A fee that needs more than six digits is the
// amount 99 99 99, which is never rounded: callers recognise an overflow by
// exactly that amount, and a rounded 99 99 00 would read as a payable fee.
ulong publishFee(uint fee, uchar format, uchar* sfmoney) {
    static constexpr ulong kHundredthsPerPriceUnit[4] = {100, 10, 1, 1};
    ulong scaled = ulong(fee) * kHundredthsPerPriceUnit[format & 0x03];
    if (format & 0x08) {
        scaled -= scaled % 100;
    } else if (format & 0x04) {
        scaled -= scaled % 10;
    }
    Amount amount;
    if (scaled < kAmountLimit) {
        setAmount(amount, scaled);
    } else {
        setNotPayable(amount);
    }
    publish(sfmoney, amount);
    return scaled;
}

}  // namespace

ulong CalMoney(uchar sfmode, uchar* sfcanshu, uchar sta, uchar* intime, uchar* outtime,
               uchar* sfmoney) {
    lastCalculationRefused = false;
    if (intime == nullptr || outtime == nullptr || sfmoney == nullptr) {
        return refuse(sfmoney);
    }
    mianfei = sta;
    // Through a local copy: Softcal() passes the globals themselves.
    uchar entry[6];
    uchar exit[7];
    Memcpy(entry, intime, 6);
    Memcpy(exit, outtime, 7);
    Memcpy(block2 + 1, entry, 6);
    Memcpy(strTime, exit, 7);
    if (!isValidTimeOfRecord(block2 + 1) || !isValidExitTime(strTime)) {
        return refuse(sfmoney);
    }
    if (ParkTime() != 0) {
        return chargeNothing(sfmoney);
    }
    const ModeRules* rules = modeRules(sfmode);
    if (rules == nullptr) {
        return chargeNothing(sfmoney);
    }
    if (sfcanshu == nullptr) {
        return refuse(sfmoney);
    }
    Memcpy(buf, sfcanshu, kBlockLength);
    if (mianfei) {
        buf[0] = 0;
    }
    if (!blockAcceptable(*rules)) {
        return refuse(sfmoney);
    }
    uint fee = rules->charge(sfcanshu);
    buf[kFormatByte] = uchar((buf[rules->formatByte] >> rules->formatShift) & rules->formatMask);
    return publishFee(fee, buf[kFormatByte], sfmoney);
}

namespace {

// One fee calculation of Softcal() on the entry and exit in the globals.
struct AllowanceCalculation {
    uchar sfmode;
    uchar* sfcanshu;
    uchar* sfmoney;
    bool refused;

    void fee(uchar withdrawFreePeriod, uchar* amount) {
        CalMoney(sfmode, sfcanshu, withdrawFreePeriod, block2 + 1, strTime, sfmoney);
        refused = refused || lastCalculationRefused;
        Memcpy(amount, sfmoney, 3);
    }
};

// The stepping routines turn a year past either end of 00-99 into a marker
// that is not valid BCD.
bool clockLeftYearRange() {
    return !isBcdByte(tptime[0]);
}

void stepClock(void (*step)(), unsigned times) {
    for (unsigned i = 0; i < times; ++i) {
        step();
    }
}

void exitToClock() {
    Memcpy(tptime, strTime + 1, 6);
    tptime[6] = strTime[0];
}

void clockToExit() {
    strTime[0] = tptime[6];
    Memcpy(strTime + 1, tptime, 6);
}

}  // namespace

void Softcal(uchar sfmode, uchar* sfcanshu, uchar* mian, uchar sta, uchar flag, uchar* intime,
             uchar* outtime, uchar* sfmoney, uchar* mfmoney) {
    Amount pay = {0, 0, 0};
    Amount waived = {0, 0, 0};
    auto finish = [&](bool refused) {
        if (refused) {
            setNotPayable(pay);
            Conzero(waived, 0, 3);
        }
        Memcpy(consume, pay, 3);
        Memcpy(tmpmoney, waived, 3);
        if (sfmoney != nullptr) {
            Memcpy(sfmoney, pay, 3);
        }
        if (mfmoney != nullptr) {
            Memcpy(mfmoney, waived, 3);
        }
    };
    if (mian == nullptr || intime == nullptr || outtime == nullptr || sfmoney == nullptr ||
        mfmoney == nullptr) {
        finish(true);
        return;
    }
    uchar callerEntry[6];
    uchar callerExit[7];
    Memcpy(callerEntry, intime, 6);
    Memcpy(callerExit, outtime, 7);
    Memcpy(block2 + 7, mian, 3);
    Memcpy(block2 + 1, callerEntry, 6);
    Memcpy(strTime, callerExit, 7);
    mianfei = sta == 0 ? 1 : 0;
    if (!isValidTimeOfRecord(callerEntry) || !isValidExitTime(callerExit)) {
        finish(true);
        return;
    }
    // No stay, nothing to pay or waive, whatever the allowance; as in
    // CalMoney() the block is then not read.
    if (ParkTime() != 0) {
        finish(false);
        return;
    }

    const uchar withdraw = mianfei;
    const unsigned days = bcdToBinary(mian[0]);
    const unsigned hours = bcdToBinary(mian[1]);
    const unsigned minutes = bcdToBinary(mian[2]);
    AllowanceCalculation calc{sfmode, sfcanshu, sfmoney, false};
    Amount full = {0, 0, 0};

    if (mian[0] == kWholeStayFree) {
        calc.fee(withdraw, waived);
    } else if ((flag & 0x01) == 0) {
        // The allowance is taken off the stay.
        calc.fee(withdraw, full);
        if (isNotPayable(full)) {
            Memcpy(pay, full, 3);
        } else {
            const bool moveEntry = (flag & 0x02) != 0;
            if (moveEntry) {
                Memcpy(tptime, block2 + 1, 6);
                stepClock(MinuteAdd, minutes);
                stepClock(HourAdd, hours);
                stepClock(DayAdd, days);
                Memcpy(block2 + 1, tptime, 6);
            } else {
                exitToClock();
                stepClock(MinuteSub, minutes);
                stepClock(HourSub, hours);
                stepClock(DaySub, days);
                clockToExit();
            }
            const uchar shortenedWithdraw = (flag & 0x04) ? 0 : 1;
            mianfei = shortenedWithdraw;
            Amount reduced = {0, 0, 0};
            // Past either end of the year range the shortened stay is empty.
            if (!clockLeftYearRange() && ParkTime() == 0) {
                calc.fee(shortenedWithdraw, reduced);
            }
            mianfei = 0;
            Memcpy(block2 + 1, callerEntry, 6);
            Memcpy(strTime, callerExit, 7);
            Memcpy(pay, reduced, 3);
            if (Arrycmp(full, reduced, 3) == 0) {
                setAmount(waived, amountValue(full) - amountValue(reduced));
            }
        }
    } else {
        // The allowance covers the start of the stay; the duration is the
        // one ParkTime() gave above.
        Memcpy(tptime, block2 + 1, 6);
        tptime[6] = calweek();
        stepClock(MinuteAdd, minutes);
        stepClock(HourAdd, hours);
        stepClock(DayAdd, days);
        // An allowance reaching past 99-12-31 covers every valid exit.
        const bool coversAnyStay = clockLeftYearRange();
        clockToExit();
        if (!coversAnyStay) {
            calc.fee(withdraw, waived);
        }
        Memcpy(strTime, callerExit, 7);
        calc.fee(withdraw, full);
        if (coversAnyStay) {
            Memcpy(waived, full, 3);
        }
        if (isNotPayable(full)) {
            Memcpy(pay, full, 3);
        } else if (Arrycmp(full, waived, 3) == 0) {
            setAmount(pay, amountValue(full) - amountValue(waived));
        } else {
            Memcpy(waived, full, 3);
        }
    }
    finish(calc.refused);
}
