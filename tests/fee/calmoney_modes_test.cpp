// CalMoney: the frame (output amount, scale, rounding, overflow), the ten
// charging modes, the refusal of input that cannot give a fee, and a fuzz run
// over random blocks and times.
#include <gtest/gtest.h>
#include <qztsdk/calmoney.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Times.  "hh:mm[:ss]" is on Monday 24-05-06, "+N hh:mm" N days later, and a
// full "yy-mm-dd hh:mm[:ss]" stands for itself.
// ---------------------------------------------------------------------------

struct Stamp {
    // Plain decimal numbers: a two-digit year, month and day counted from 1, and a 24-hour clock.
    // Conversion to the BCD that CalMoney takes happens in entryTime and exitTime.
    int y, mo, d, h, mi, s;
};

// y is the two-digit year. Divisibility by 4 is enough from 2000 to 2099, because 2000 is a leap
// year and the range holds no other century year. m must be 1 to 12, since it indexes the table.
int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && y % 4 == 0 ? 29 : days[m - 1];
}

// Steps one day at a time so that month ends, leap days and the year carry come out right: one day
// after 24-12-31 is 25-01-01. The year is not wrapped after 99, so a caller near the end of the
// century must check it.
void addDays(Stamp& st, int n) {
    for (int i = 0; i < n; ++i) {
        if (++st.d > daysInMonth(st.y, st.mo)) {
            st.d = 1;
            if (++st.mo > 12) {
                st.mo = 1;
                ++st.y;
            }
        }
    }
}

// Fields missing from the text keep the defaults set here, so "10:00" means 24-05-06 10:00:00.
Stamp parseStamp(const char* text) {
    Stamp st{24, 5, 6, 0, 0, 0};
    if (std::strchr(text, '-') != nullptr) {
        int n = std::sscanf(text, "%d-%d-%d %d:%d:%d", &st.y, &st.mo, &st.d, &st.h, &st.mi, &st.s);
        // Five fields are enough, because the seconds may be left out. The parser does not check
        // that the date exists, which the refusal tests rely on to pass dates such as 24-02-30.
        EXPECT_GE(n, 5) << text;
        return st;
    }
    const char* p = text;
    if (*p == '+') {
        char* end = nullptr;
        // In "+1 09:59" strtol reads 1 and leaves end at the blank before 09:59. The sscanf below
        // skips that blank.
        addDays(st, int(std::strtol(p + 1, &end, 10)));
        p = end;
    }
    EXPECT_GE(std::sscanf(p, "%d:%d:%d", &st.h, &st.mi, &st.s), 2) << text;
    return st;
}

// 1 = Monday ... 7 = Sunday, years 2000-2099.
int weekdayOf(const Stamp& st) {
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, so that a leap day falls at the end of the
    // counted year.
    int y = 2000 + st.y - (st.mo < 3);
    // For 24-05-06 the sum is 2024 + 506 - 20 + 5 + 0 + 6 = 2521, which leaves 1 modulo 7: Monday.
    // Sunday gives 0 and is mapped to 7 below.
    int sundayFirst = (y + y / 4 - y / 100 + y / 400 + offsets[st.mo - 1] + st.d) % 7;
    return sundayFirst == 0 ? 7 : sundayFirst;
}

// Gives the six entry bytes in the order year, month, day, hour, minute, second.
std::array<uchar, 6> entryTime(const Stamp& st) {
    return {HexBcd(uchar(st.y)), HexBcd(uchar(st.mo)), HexBcd(uchar(st.d)),
            HexBcd(uchar(st.h)), HexBcd(uchar(st.mi)), HexBcd(uchar(st.s))};
}

// The exit carries its weekday in front, so each of its date and time bytes sits one place later
// than in the entry: the hour is byte 3 of the entry but byte 4 of the exit. The weekday is
// computed from the date and therefore agrees with it.
std::array<uchar, 7> exitTime(const Stamp& st) {
    std::array<uchar, 6> t = entryTime(st);
    return {uchar(weekdayOf(st)), t[0], t[1], t[2], t[3], t[4], t[5]};
}

// ---------------------------------------------------------------------------
// Parameter blocks, built from named fields.
// ---------------------------------------------------------------------------

using Block = std::vector<uchar>;

struct Hhmm {
    int h, m;
};

// Builds a parameter block by offset. It starts as zeros, so bytes a layout does not set read as
// 0, and the setters return the writer for chaining. They all go through byte(), whose bounds
// check makes an offset past the end throw. A later write to the same offset replaces the earlier
// one.
class BlockWriter {
public:
    explicit BlockWriter(size_t size = 32) : bytes_(size, 0) {}
    BlockWriter& byte(size_t at, int value) {
        // Only the low 8 bits are kept, so 255 is the largest price that a one-byte field can
        // carry.
        bytes_.at(at) = uchar(value);
        return *this;
    }
    // word(26, 100) writes 0x00 at 26 and 0x64 at 27.
    BlockWriter& word(size_t at, unsigned value) {  // 16-bit big-endian
        return byte(at, int(value >> 8)).byte(at + 1, int(value & 0xFF));
    }
    BlockWriter& clock(size_t at, Hhmm t) {  // BCD hh mm
        return byte(at, HexBcd(uchar(t.h))).byte(at + 1, HexBcd(uchar(t.m)));
    }
    // Fills consecutive offsets starting at the given one, in the order of the list.
    BlockWriter& bytes(size_t at, std::initializer_list<int> values) {
        for (int v : values) {
            byte(at++, v);
        }
        return *this;
    }
    Block done() const { return bytes_; }

private:
    Block bytes_;
};

// Each block below defaults to one reference tariff of its mode; the tests
// vary single fields of it.

struct HourlyTable {  // mode 1
    // The free minutes are BCD here and in mode 3, so 0x15 is 15 minutes. The other modes'
    // builders hold them as a plain binary number.
    int freeMinutesBcd = 0x15;
    int dayPrice = 30;
    unsigned cap = 100;
    int format = 0;
    Block bytes() const {
        BlockWriter w;
        w.byte(0, freeMinutesBcd);
        // The offset is the number of started hours: three hours read byte 3 and cost 6.
        for (int k = 1; k <= 24; ++k) {
            w.byte(k, 2 * k);  // price of k started hours
        }
        return w.byte(25, dayPrice).word(26, cap).byte(28, format).done();
    }
};

struct CrossingRule {
    // rule selects, by bit, which slice price is charged when a stay crosses into another slice;
    // addOn is added to that price.
    int rule, addOn;
};

struct ThreeSliceFlat {  // mode 2
    Hhmm start1{7, 0}, start2{12, 0}, start3{19, 0};
    bool twoSlicesOnly = false;
    int freeMinutes[3] = {15, 15, 15};
    int price[3] = {5, 8, 3};
    int dayPrice = 20;
    Hhmm shortStayLimit{1, 0};
    int shortStayPrice[3] = {2, 4, 1};
    Hhmm overtimeLimit{0, 30};
    // The four rules are told apart by whether the stay holds whole days and whether the time past
    // the slice boundary stays below or reaches overtimeLimit.
    CrossingRule noDayBelow{0x04, 0}, noDayOver{0x08, 1}, daysBelow{0x04, 0}, daysOver{0x01, 2};
    int options = 0x05;
    Block bytes() const {
        BlockWriter w;
        w.clock(0, start1).clock(2, start2).clock(4, start3);
        // 0xFF in the hour of the third start means that there is no third slice. It has to be
        // written after the clock calls, which have just filled that byte.
        if (twoSlicesOnly) {
            w.byte(4, 0xFF);
        }
        // Values are grouped by field, not by slice: free minutes in bytes 6 to 8, prices in 9 to
        // 11 and short-stay prices in 15 to 17. The day price and the short-stay limit sit in
        // between, at 12 to 14.
        for (int k = 0; k < 3; ++k) {
            w.byte(6 + k, freeMinutes[k]).byte(9 + k, price[k]).byte(15 + k, shortStayPrice[k]);
        }
        w.byte(12, dayPrice).clock(13, shortStayLimit).clock(18, overtimeLimit);
        // Each rule takes two bytes, rule then add-on. The rules for stays without whole days fill
        // 20 to 23 and those with whole days 26 to 29; bytes 24 and 25 stay 0.
        w.bytes(20, {noDayBelow.rule, noDayBelow.addOn, noDayOver.rule, noDayOver.addOn});
        w.bytes(26, {daysBelow.rule, daysBelow.addOn, daysOver.rule, daysOver.addOn});
        return w.byte(30, options).done();
    }
};

struct CalendarRates {  // mode 3, 134 bytes
    int freeMinutesBcd = 0x10;
    Hhmm daySlice{8, 0}, nightSlice{20, 0};
    unsigned firstHourWorkingDay = 5, firstHourWorkingNight = 3, firstHourRestDay = 4;
    int halfHourWorkingDay = 2, hourWorkingNight = 1, hourRestDay = 2;
    unsigned wholeWorkingDay = 60, wholeRestDay = 40;
    int calendarDayPrice = 25;
    int options = 0;
    // The defaults go against the weekday on purpose: 24-05-11 is a Saturday that counts as a
    // working day, and 24-05-08 is a Wednesday that counts as a holiday.
    std::vector<std::array<int, 3>> extraWorkingDays{{24, 5, 11}};
    std::vector<std::array<int, 3>> holidays{{24, 5, 8}};
    Block bytes() const {
        BlockWriter w(134);
        w.byte(0, freeMinutesBcd).clock(1, daySlice).clock(3, nightSlice);
        w.word(5, firstHourWorkingDay).word(7, firstHourWorkingNight).word(9, firstHourRestDay);
        w.bytes(11, {halfHourWorkingDay, hourWorkingNight, hourRestDay});
        w.word(14, wholeWorkingDay).word(16, wholeRestDay).byte(20, calendarDayPrice);
        w.byte(21, options);
        // Writes three BCD bytes per date with no count or end mark, so unused places stay 0. From
        // 32 to 61 there is room for ten extra working days and from 62 to 133 for 24 holidays; an
        // eleventh working day would run into the holidays.
        auto list = [&w](size_t at, const std::vector<std::array<int, 3>>& dates) {
            for (const auto& date : dates) {
                for (int v : date) {
                    w.byte(at++, HexBcd(uchar(v)));
                }
            }
        };
        list(32, extraWorkingDays);
        list(62, holidays);
        return w.done();
    }
};

struct HalfHourSliceTariff {
    // Periods and units are counted in half-hours. {2, 5, 1, 2} means 5 for the first hour, then 2
    // for each half-hour.
    int firstPeriod, firstPrice, unit, unitPrice;
};

struct HalfHourClockWalk {  // mode 4
    int freeMinutes = 10;
    Hhmm slice1{8, 0}, slice2{20, 0};
    HalfHourSliceTariff tariff1{2, 5, 1, 2}, tariff2{2, 3, 2, 2};
    int graceBcd = 0x05;
    unsigned oneDay = 40, cap = 100;
    int format = 0;
    Block bytes() const {
        BlockWriter w;
        // Slice starts begin at byte 2 in this mode, not at byte 1 as in modes 5, 6 and 8 to 10.
        // Byte 1 is left 0.
        w.byte(0, freeMinutes).clock(2, slice1).clock(4, slice2);
        w.bytes(6, {tariff1.firstPeriod, tariff1.firstPrice, tariff1.unit, tariff1.unitPrice});
        // The grace minutes, in BCD, lie between the two tariffs and apply to both.
        w.byte(10, graceBcd);
        w.bytes(11, {tariff2.firstPeriod, tariff2.firstPrice, tariff2.unit, tariff2.unitPrice});
        return w.word(16, oneDay).word(18, cap).byte(20, format).done();
    }
};

struct TwoSliceFlat {  // mode 5
    int freeMinutes = 10;
    Hhmm slice1{8, 0}, slice2{20, 0};
    int longPrice1 = 10, longPrice2 = 6;
    unsigned oneDay = 30;
    // Each slice has its own limit between a short and a long stay: up to 2:00 slice 1 costs
    // shortPrice1, above it longPrice1.
    Hhmm threshold1{2, 0}, threshold2{3, 0};
    int shortPrice1 = 5, shortPrice2 = 4;
    int rules = 0x01;
    Block bytes() const {
        BlockWriter w;
        w.byte(0, freeMinutes).clock(1, slice1).clock(3, slice2);
        w.byte(5, longPrice1).byte(6, longPrice2).word(7, oneDay);
        w.clock(9, threshold1).byte(11, shortPrice1).clock(12, threshold2).byte(14, shortPrice2);
        return w.byte(15, rules).done();
    }
};

struct HourUnitSlice {
    // The limit and the unit are BCD hours, while price and maximum are plain numbers. {0x05,
    // 0x01, 3, 12} charges 3 per hour and at most 12 in the slice.
    int limitBcd, unitBcd, price, maximum;
};

struct HourUnitsPerSlice {  // mode 6
    int freeMinutes = 10;
    Hhmm slice1{8, 0}, slice2{20, 0};
    HourUnitSlice tariff1{0x05, 0x01, 3, 12}, tariff2{0x08, 0x02, 2, 6};
    int graceBcd = 0x10;
    unsigned oneDay = 15;
    Block bytes() const {
        BlockWriter w;
        w.byte(0, freeMinutes).clock(1, slice1).clock(3, slice2);
        w.bytes(5, {tariff1.limitBcd, tariff1.unitBcd, tariff1.price, tariff1.maximum});
        w.bytes(9, {tariff2.limitBcd, tariff2.unitBcd, tariff2.price, tariff2.maximum});
        return w.byte(13, graceBcd).word(14, oneDay).done();
    }
};

struct SingleRate {  // mode 7
    // The five values of this line and graceBcd fill bytes 0 to 5 in this order. The first period
    // and the unit count half-hours.
    int freeMinutes = 10, firstPeriod = 2, firstPrice = 5, unit = 1, unitPrice = 2;
    int graceBcd = 0x05;
    Block bytes() const {
        return BlockWriter()
            .bytes(0, {freeMinutes, firstPeriod, firstPrice, unit, unitPrice, graceBcd})
            .done();
    }
};

struct CappedSliceTariff {
    // As in mode 4 the periods count half-hours. The cap limits what one slice can cost and is
    // stored as a 16-bit word after the four bytes.
    int firstPeriod, firstPrice, unit, unitPrice;
    unsigned cap;
};

struct CappedHalfHours {  // mode 8
    int freeMinutes = 10;
    Hhmm slice1{8, 0}, slice2{20, 0};
    CappedSliceTariff tariff1{2, 6, 1, 2, 20}, tariff2{2, 2, 2, 1, 10};
    int graceBcd = 0x05;
    unsigned oneDay = 25, cap = 100;
    int options = 0;
    Block bytes() const {
        BlockWriter w;
        w.byte(0, freeMinutes).clock(1, slice1).clock(3, slice2);
        w.bytes(5, {tariff1.firstPeriod, tariff1.firstPrice, tariff1.unit, tariff1.unitPrice});
        w.word(9, tariff1.cap);
        w.bytes(11, {tariff2.firstPeriod, tariff2.firstPrice, tariff2.unit, tariff2.unitPrice});
        w.word(15, tariff2.cap);
        return w.byte(17, graceBcd).word(18, oneDay).word(20, cap).byte(22, options).done();
    }
};

struct StageTariff {  // the half-hour three-stage layout
    // Stage ends are hours from the start of the slice's time, units are half-hours. With {2, 1,
    // 5, 6, 2, 8, 2, 10, 100} a stay of 3:20 costs four half-hours at 5 and two started hours at
    // 8, together 36.
    int stage1EndHours, stage1Unit, stage1Price, stage2EndHours, stage2Unit, stage2Price,
        stage3Unit, stage3Price;
    unsigned cap;
    void write(BlockWriter& w, size_t at) const {
        w.bytes(at, {stage1EndHours, stage1Unit, stage1Price, stage2EndHours, stage2Unit,
                     stage2Price, stage3Unit, stage3Price});
        // Eight bytes and this word make ten in all. StepTariffs depends on that size: its tariffs
        // start at 5 and 15, and the grace follows at 25.
        w.word(at + 8, cap);
    }
};

struct StepTariffs {  // mode 9
    int freeMinutes = 10;
    Hhmm slice1{8, 0}, slice2{20, 0};
    StageTariff tariff1{2, 1, 5, 6, 2, 8, 2, 10, 100}, tariff2{1, 2, 3, 4, 2, 2, 2, 2, 20};
    int graceBcd = 0x10;
    unsigned oneDay = 60;
    int options = 0;
    Block bytes() const {
        BlockWriter w;
        w.byte(0, freeMinutes).clock(1, slice1).clock(3, slice2);
        tariff1.write(w, 5);
        tariff2.write(w, 15);
        return w.byte(25, graceBcd).word(26, oneDay).byte(28, options).done();
    }
};

struct QuarterTariff {  // the quarter-hour layout
    // Periods and units count quarter-hours: {15, 4, 5, 2, 3, 0x05, 50} charges 5 for the first
    // hour, then 3 per half-hour. The grace is BCD by default, and this layout too takes ten
    // bytes.
    int freeMinutes, firstPeriod;
    unsigned firstPrice;
    int unit;
    unsigned unitPrice;
    int grace;
    unsigned cap;
    void write(BlockWriter& w, size_t at) const {
        w.byte(at, freeMinutes).byte(at + 1, firstPeriod).word(at + 2, firstPrice);
        w.byte(at + 4, unit).word(at + 5, unitPrice).byte(at + 7, grace).word(at + 8, cap);
    }
};

struct QuarterHourTariffs {  // mode 10
    Hhmm slice1{8, 0}, slice2{20, 0};
    QuarterTariff tariff1{15, 4, 5, 2, 3, 0x05, 50}, tariff2{15, 4, 3, 4, 2, 0x05, 20};
    unsigned oneDay = 60;
    int options = 0;
    int formatAndGrace = 0;  // byte 30
    Block bytes() const {
        BlockWriter w;
        // Byte 0 stays 0 in this layout, because the free minutes belong to each slice's tariff,
        // at bytes 5 and 15.
        w.clock(1, slice1).clock(3, slice2);
        tariff1.write(w, 5);
        tariff2.write(w, 15);
        return w.word(25, oneDay).byte(29, options).byte(30, formatAndGrace).done();
    }
};

// ---------------------------------------------------------------------------
// Running CalMoney.
// ---------------------------------------------------------------------------

std::string amountText(const uchar* a) {
    // Printing BCD bytes in hex shows their decimal digits, and a byte that is not BCD shows up as
    // a letter.
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X", a[0], a[1], a[2]);
    return text;
}

// An amount of hundredths as CalMoney writes it.
std::string amountOf(ulong hundredths) {
    // Splits the value into pairs of digits: 3600 becomes "00 36 00". The three pairs hold at most
    // 999999; from 1000000 on the text no longer matches what CalMoney writes.
    char text[32];
    std::snprintf(text, sizeof text, "%02lu %02lu %02lu", hundredths / 10000,
                  hundredths / 100 % 100, hundredths % 100);
    return text;
}

struct Fee {
    ulong value;
    std::string amount;
};

// Turns the two time texts into BCD, runs CalMoney and returns both of its results. The block is
// taken by value, so a test can reuse its own block whatever the call does. sta = 1 withdraws the
// free period.
Fee calMoney(int mode, Block block, const char* entry, const char* exit, int sta = 0) {
    auto in = entryTime(parseStamp(entry));
    auto out = exitTime(parseStamp(exit));
    // 0x55 is a filler that no expected amount contains, so an amount left unwritten cannot pass
    // for a zero fee.
    uchar amount[3] = {0x55, 0x55, 0x55};
    ulong value = CalMoney(uchar(mode), block.data(), uchar(sta), in.data(), out.data(), amount);
    // The amount is also kept in the global consume, and both places must hold the same three
    // bytes.
    EXPECT_EQ(amountText(amount), amountText(consume));
    return {value, amountText(amount)};
}

// Refused input gives this amount with the value 0; an overflow gives it with the full fee as the
// value. Tests therefore check the value as well where the difference matters.
const std::string kNotPayable = "99 99 99";

struct Stay {
    const char* entry;
    const char* exit;
    uint fee;  // in price units; format 0 writes fee x 100
};

// Serves blocks whose scale is hundredths per price unit. Tests that change the scale call
// calMoney themselves, because the factor 100 is fixed here.
void expectFees(int mode, const Block& block, std::initializer_list<Stay> stays, int sta = 0) {
    for (const Stay& stay : stays) {
        Fee fee = calMoney(mode, block, stay.entry, stay.exit, sta);
        EXPECT_EQ(fee.value, stay.fee * 100UL)
            << "mode " << mode << ": " << stay.entry << " -> " << stay.exit;
        EXPECT_EQ(fee.amount, amountOf(stay.fee * 100UL)) << stay.entry << " -> " << stay.exit;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame and mode 1
// ---------------------------------------------------------------------------

TEST(CalMoneyHourlyTable, ChargesStartedHoursAndWholeDaysUpToTheCap) {
    // Whole days and the rest are priced apart: one day and three hours cost 30 + 6 = 36. A stay
    // of 23:59 holds no whole day, so it takes table entry 24 and costs 48, more than the full
    // day's 30.
    expectFees(1, HourlyTable().bytes(),
               {
                   {"10:00", "10:10", 0},
                   {"10:00", "10:16", 2},
                   {"10:00", "10:15:01", 2},  // a later second makes 16 minutes
                   {"10:00", "10:15", 0},
                   {"10:00", "12:00", 4},
                   {"10:00", "12:01", 6},
                   {"10:00", "+1 10:00", 30},
                   {"10:00", "+1 13:00", 36},
                   {"10:00", "+4 10:00", 100},  // 120 capped
                   {"10:00", "+1 09:59", 48},   // 23 started hours and a minute
               });
}

TEST(CalMoneyHourlyTable, WithdrawingTheFreePeriodChargesShortStays) {
    // With the free period withdrawn a single second counts as a started hour and costs 2.
    expectFees(1, HourlyTable().bytes(), {{"10:00", "10:10", 2}, {"10:00", "10:00:01", 2}}, 1);
}

TEST(CalMoneyFrame, NoStayAndUnlistedModesCostNothing) {
    Block block = HourlyTable().bytes();
    // The charging modes are 1 to 10. These values lie just outside them on either side, and at
    // the top of the byte.
    for (int mode : {0, 11, 255}) {
        Fee fee = calMoney(mode, block, "10:00", "12:00");
        EXPECT_EQ(fee.value, 0u) << mode;
        EXPECT_EQ(fee.amount, "00 00 00") << mode;
    }
    Fee equal = calMoney(1, block, "10:00:30", "10:00:30");
    EXPECT_EQ(equal.amount, "00 00 00");
    EXPECT_EQ(equal.value, 0u);
    // An exit before the entry is treated as no stay and costs nothing, unlike malformed times,
    // which are refused.
    Fee earlier = calMoney(1, block, "10:00", "24-05-05 12:00");
    EXPECT_EQ(earlier.amount, "00 00 00");
}

TEST(CalMoneyFrame, ScalesAndRoundsByTheFormatByte) {
    struct Case {
        int format;
        ulong value;
        const char* amount;
    };
    // One day and three hours: 36 price units.
    const Case cases[] = {
        {0x00, 3600, "00 36 00"}, {0x01, 360, "00 03 60"}, {0x05, 360, "00 03 60"},
        {0x02, 36, "00 00 36"},   {0x03, 36, "00 00 36"},  {0x06, 30, "00 00 30"},
        {0x0A, 0, "00 00 00"},    {0x09, 300, "00 03 00"}, {0x0D, 300, "00 03 00"},
    };
    // The two low bits set the scale: 36 units become 3600, 360 or 36 for 0, 1 and 2, and 3 acts
    // as 2. Bit 0x04 cuts the last digit, 36 to 30, and bit 0x08 the last two, 360 to 300. With
    // both set, as in 0x0D, the coarser cut shows.
    for (const Case& c : cases) {
        HourlyTable table;
        table.format = c.format;
        Fee fee = calMoney(1, table.bytes(), "10:00", "+1 13:00");
        EXPECT_EQ(fee.value, c.value) << "format " << c.format;
        EXPECT_EQ(fee.amount, c.amount) << "format " << c.format;
    }
}

TEST(CalMoneyFrame, OverflowWritesNotPayableAndReturnsTheFullFee) {
    HourlyTable table;
    table.dayPrice = 255;
    table.cap = 0xFFFF;
    // 50 days at 255 are 12750 units, or 1275000 hundredths, more than six digits hold. The cap of
    // 65535 units does not interfere.
    Fee fee = calMoney(1, table.bytes(), "10:00", "24-06-25 10:00");  // 50 days
    EXPECT_EQ(fee.value, 1275000u);
    EXPECT_EQ(fee.amount, kNotPayable);
    // Rounding never touches the overflow amount: 99 99 90 or 99 99 00
    // would read as a payable fee.
    table.format = 0x04;
    EXPECT_EQ(calMoney(1, table.bytes(), "10:00", "24-06-25 10:01").amount, kNotPayable);
    table.format = 0x08;
    Fee rounded = calMoney(1, table.bytes(), "10:00", "24-06-25 10:01");
    EXPECT_EQ(rounded.amount, kNotPayable);
    EXPECT_EQ(rounded.value, 1275200u);  // 12752 price units
    table.format = 0x02;                 // hundredths: fits again
    EXPECT_EQ(calMoney(1, table.bytes(), "10:00", "24-06-25 10:00").amount, "01 27 50");
}

// ---------------------------------------------------------------------------
// Mode 2
// ---------------------------------------------------------------------------

TEST(CalMoneyThreeSliceFlat, FlatPricesShortStaysAndCrossingRules) {
    const Block block = ThreeSliceFlat().bytes();
    // Two rows traced: 11:00 to 12:20 is 20 minutes past the boundary, below the limit of 0:30, so
    // it costs 5 + 8 without an add-on. 10:00 to 13:00 the next day costs the day price 20 plus
    // add-on 2, since rule 0x01 adds no slice price.
    expectFees(2, block,
               {
                   {"08:00", "08:10", 0},
                   {"08:00", "08:40", 2},
                   {"08:00", "10:00", 5},
                   {"11:00", "13:00", 14},  // slice 1 passed + largest price + add-on
                   {"11:00", "12:20", 13},  // below the overtime threshold
                   {"20:00", "+1 21:00", 23},
                   {"10:00", "+1 13:00", 22},
                   {"11:00", "+1 10:00", 20},  // 23 hours, back in slice 1
                   {"20:00", "+1 06:00", 3},   // night slice across midnight
               });
    ThreeSliceFlat two;
    two.twoSlicesOnly = true;
    // Without a third slice, slice 2 runs from 12:00 through the night to 07:00, so the night stay
    // costs 8 instead of 3.
    expectFees(2, two.bytes(), {{"11:00", "13:00", 14}, {"20:00", "+1 06:00", 8}});
    // Withdrawn free period: slice 1 then starts at 00:00, the stay stays free.
    expectFees(2, block, {{"08:00", "08:10", 0}},
               1);  // The end of the slice counts in whole hours: 08:00 to 12:15 with slice 2
    // at 12:30 is 4 hours and did not go round.
    ThreeSliceFlat halfPast;
    halfPast.start2 = {12, 30};
    // 12:15 is still in slice 1, so the flat price 5 applies. Leaving at 07:30 the next day is
    // slice 1 again, but after going round all the others, which costs the day price 20.
    expectFees(2, halfPast.bytes(), {{"08:00", "12:15", 5}, {"08:00", "+1 07:30", 20}});
}

TEST(CalMoneyThreeSliceFlat, EachCrossingRuleBitAndTheVoidRule) {
    struct Case {
        int rule;
        int options;
        uint fee;
    };
    // 11:00 to 13:00 meets the overtime threshold: rule byte 22, add-on 1.
    const Case cases[] = {
        {0x01, 0x05, 5 + 0 + 1}, {0x02, 0x05, 5 + 5 + 1}, {0x04, 0x05, 5 + 8 + 1},
        {0x08, 0x05, 5 + 8 + 1}, {0x00, 0x05, 5 + 20},    {0x04, 0x01, 8 + 1},
    };
    // Option 0x04 adds the price of the slice already passed, 5, and the last row without it drops
    // that 5. Rule 0x01 adds no further slice price, 0x02 adds the previous slice's, and 0x04 and
    // 0x08 both give 8 here. A rule of 0 charges the day price 20 in place of slice price and
    // add-on.
    for (const Case& c : cases) {
        ThreeSliceFlat tariff;
        tariff.noDayOver = {c.rule, 1};
        tariff.options = c.options;
        tariff.price[0] = 5;
        expectFees(2, tariff.bytes(), {{"11:00", "13:00", c.fee}});
    }
    ThreeSliceFlat dayPrice;
    dayPrice.options = 0x0D;  // whole days meeting the threshold: day price
    // Three hours past the day meet the threshold and cost a second day price, 20 + 20. The stay
    // ending at 12:20 stays below it and follows daysBelow: 20 + 8.
    expectFees(2, dayPrice.bytes(), {{"10:00", "+1 13:00", 40}, {"10:00", "+1 12:20", 28}});
    // Previous slice of slice 1 is slice 3 with three slices.
    ThreeSliceFlat previous;
    previous.noDayBelow = {0x02, 0};
    previous.options = 0x01;
    // The stay starts at night in slice 3 and runs 20 minutes into slice 1. Rule 0x02 charges
    // slice 3's price, 3, and as options lacks 0x04 the passed slice is not charged a second time.
    expectFees(2, previous.bytes(), {{"06:00", "07:20", 3}});
}

// ---------------------------------------------------------------------------
// Mode 3
// ---------------------------------------------------------------------------

TEST(CalMoneyCalendarRates, WorkingDaysRestDaysAndTheCalendarTable) {
    // The three-day row, traced: the first hour costs 5, then 18 half-hours to 20:00 cost 36 and
    // four night hours 4. Tuesday costs 60 and the Wednesday holiday 40. Thursday adds eight night
    // hours, 8, and six half-hours, 12. Midnight restarts the counting of units, so 22:00 to 07:30
    // is 3 + 1 + 8.
    expectFees(3, CalendarRates().bytes(),
               {
                   {"09:00", "09:05", 0},
                   {"09:00", "09:45", 5},
                   {"09:00", "10:00", 5},
                   {"09:00", "11:10", 5 + 3 * 2},
                   {"19:00", "22:30", 5 + 3 * 1},
                   {"22:00", "+1 07:30", 3 + 1 + 8},
                   {"19:45", "+1 01:00", 5 + 4 + 1},
                   {"10:25", "12:00", 5 + 2 + 2},
                   {"24-05-11 10:00", "24-05-11 12:00", 9},  // Saturday, extra working day
                   {"24-05-12 10:00", "24-05-12 12:00", 6},  // Sunday
                   {"24-05-08 10:00", "24-05-08 12:00", 6},  // Wednesday, holiday
                   {"10:00", "+3 11:00", 5 + 36 + 4 + 60 + 40 + 8 + 12},
                   {"23:30", "+1 00:20", 3},  // first hour ends after midnight
               });
    EXPECT_EQ(calMoney(3, CalendarRates().bytes(), "10:00", "+3 11:00").amount, "01 65 00");
}

TEST(CalMoneyCalendarRates, ChargesPerCalendarDay) {
    CalendarRates perDay;
    perDay.options = 0x02;
    // The date of the exit adds nothing here: 47 and 48 hours both touch three dates and cost 2 x
    // 25. A stay within one date costs one day once it is longer than the free period.
    expectFees(3, perDay.bytes(),
               {{"10:00", "+2 09:00", 50},
                {"10:00", "+2 10:00", 50},
                {"10:00", "10:05", 0},
                {"10:00", "10:30", 25}});
    perDay.options = 0x03;  // scale bit: prices in tenths
    // 50 units in tenths are 500, so expectFees with its factor of 100 does not fit.
    EXPECT_EQ(calMoney(3, perDay.bytes(), "10:00", "+2 09:00").value, 500u);
}

TEST(CalMoneyCalendarRates, LongStaysWalkEveryDay) {
    CalendarRates rates;
    // Both lists must be empty, because their default dates, 24-05-08 and 24-05-11, fall inside
    // this stay and would change the count of working and rest days.
    rates.extraWorkingDays.clear();
    rates.holidays.clear();
    // 24-05-06 (Monday) 10:00 to 24-06-25 (Tuesday) 10:00: 5 + 36 + 4 to
    // midnight, then 49 whole days (35 working, 14 rest), then 00:00-10:00 on a
    // working day (8 night hours and 4 half-hours).
    expectFees(3, rates.bytes(), {{"10:00", "24-06-25 10:00", 45 + 35 * 60 + 14 * 40 + 8 + 4 * 2}});
}

// ---------------------------------------------------------------------------
// Modes 4 to 7
// ---------------------------------------------------------------------------

TEST(CalMoneyHalfHourClockWalk, PricesEachUnitByTheSliceItStartsIn) {
    // A unit belongs to the slice in which it starts. From 19:00 to 22:00 the first hour costs 5
    // by day, then two one-hour night units cost 2 each. From 07:00 to 09:00 the first hour costs
    // 3 at night, then two half-hours by day cost 2 each.
    expectFees(4, HalfHourClockWalk().bytes(),
               {
                   {"09:00", "09:08", 0},
                   {"09:00", "09:40", 5},
                   {"09:00", "10:40", 5 + 2 + 2},
                   {"19:00", "22:00", 5 + 2 + 2},
                   {"19:00", "+1 22:00", 9 + 40},
                   {"07:00", "09:00", 3 + 2 + 2},  // first period at night, units by day
                   {"09:00", "10:35", 7},          // the last 5 minutes within the grace
                   {"09:00", "10:10", 7},          // first period exactly, then a remainder
                   {"09:00", "+3 09:00", 100},     // capped
               });
}

TEST(CalMoneyTwoSliceFlat, EachRuleOfTheRulesByte) {
    struct Case {
        int rules;
        Stay stay;
    };
    // Under rule 0x01 each slice is priced for its own time: 19:00 to 23:30 is 1:00 at the short
    // price 5 and 3:30, above the 3:00 threshold, at the long price 6. Under 0x00 a crossing stay
    // follows slice 1 as a whole: 2:00 costs 5, 2:30 costs 10, and 14:00, longer than the slice,
    // costs 30.
    const Case cases[] = {
        {0x01, {"09:00", "10:00", 5}},          {0x01, {"09:00", "12:00", 10}},
        {0x01, {"19:00", "21:00", 9}},          {0x01, {"19:00", "23:30", 11}},
        {0x01, {"19:00", "+1 09:00", 11}},      {0x01, {"19:00", "+1 21:00", 39}},
        {0x01, {"09:00", "09:10", 0}},          {0x00, {"19:00", "21:00", 5}},
        {0x00, {"19:00", "21:30", 10}},         {0x00, {"19:00", "+1 09:00", 30}},
        {0x00, {"07:00", "09:00", 5}},          {0x00, {"10:00", "13:00", 10}},
        {0x02, {"07:00", "09:00", 4}},          {0x04, {"19:00", "21:00", 4}},
        {0x04, {"19:00", "23:30", 6}},          {0x10, {"19:00", "21:00", 10}},
        {0x20, {"19:00", "21:00", 30}},         {0x40, {"09:00", "10:00", 10}},
        {0x40, {"19:00", "21:00", 10}},         {0x40, {"19:00", "23:30", 6}},
        {0x40, {"19:00", "+1 09:00", 6}},       {0x40, {"19:00", "+1 21:00", 36}},
        {0x40, {"09:00", "+1 09:00", 30}},  // three-hour rule: no time below a day
        {0x40, {"21:00", "23:00", 6}},      // night stay: long price 1 only with days
        {0x40, {"21:00", "+1 23:00", 10 + 30}},
    };
    for (const Case& c : cases) {
        TwoSliceFlat tariff;
        tariff.rules = c.rules;
        // to_string prints decimal, so the case 0x40 appears as "rules 64" in a failure.
        SCOPED_TRACE("rules " + std::to_string(c.rules));
        expectFees(5, tariff.bytes(), {c.stay});
    }
}

TEST(CalMoneyTwoSliceFlat, StayLongerThanItsSliceCostsTheDailyMaximum) {
    TwoSliceFlat tariff;
    // Slice 1 now runs from 08:00 to 12:00. Three hours are above the 2:00 threshold but fit into
    // it and cost 10; five hours do not fit and cost the daily maximum 30.
    tariff.rules = 0x00;
    tariff.slice2 = {12, 0};  // slice 1 is only four hours long
    // Crossing stay of 5:00 by the slice 1 rule: longer than the threshold and
    // than slice 1 itself.
    expectFees(5, tariff.bytes(), {{"10:00", "15:00", 30}, {"10:00", "13:00", 10}});
}

TEST(CalMoneyHourUnitsPerSlice, HourUnitsUpToEachSlicesMaximum) {
    // The grace is 10 minutes: 2:05 still costs two hours, 6, while 2:20 costs three, 9. Slice 2
    // counts two-hour units, so 20:00 to 23:30 is two of them. In the last row the maxima 12 and 6
    // add up to 18, and the daily 15 limits them.
    expectFees(6, HourUnitsPerSlice().bytes(),
               {
                   {"09:00", "09:10", 0},
                   {"09:00", "11:20", 9},
                   {"09:00", "11:05", 6},
                   {"09:00", "14:00", 12},
                   {"09:00", "14:01", 12},
                   {"09:00", "15:00", 12},
                   {"19:00", "23:30", 3 + 4},
                   {"19:00", "+1 23:30", 7 + 15},
                   {"07:00", "+1 06:00", 15},  // both slices at their maximum, daily cap
               });
}

TEST(CalMoneySingleRate, FirstPeriodThenHalfHoursWithoutCap) {
    // 1:05 is within the grace of 5 minutes and 1:07 is not, so it pays for another half-hour. 50
    // days are 2400 half-hours, of which the first period covers two.
    expectFees(7, SingleRate().bytes(),
               {
                   {"10:00", "10:08", 0},
                   {"10:00", "10:40", 5},
                   {"10:00", "11:00", 5},
                   {"10:00", "11:05", 5},
                   {"10:00", "11:07", 7},
                   {"10:00", "12:00", 9},
                   {"10:00", "+1 11:00", 5 + 48 * 2},
                   {"10:00", "24-06-25 10:00", 5 + (50 * 48 - 2) * 2},
               });
}

// ---------------------------------------------------------------------------
// Modes 8 to 10
// ---------------------------------------------------------------------------

TEST(CalMoneyCappedHalfHours, SliceCapsDailyMaximumAndOptions) {
    struct Case {
        int options;
        Stay stay;
    };
    // Options, traced: 2:10 costs 6 + 3 x 2 = 12. Bit 0x04 takes the 10 free minutes off, which
    // leaves 6 + 2 x 2. Bit 0x08 prices the whole stay by slice 1: 6 + 6 x 2 = 18. Bit 0x01 drops
    // the first period after whole days, so 2:10 costs 5 x 2 and the total is 25 + 10.
    const Case cases[] = {
        {0x00, {"09:00", "09:05", 0}},
        {0x00, {"09:00", "09:50", 6}},
        {0x00, {"09:00", "11:10", 12}},
        {0x00, {"19:00", "23:00", 10}},
        {0x00, {"09:00", "19:00", 20}},
        {0x00, {"09:00", "+1 09:00", 25}},
        {0x00, {"09:00", "+1 11:10", 37}},
        {0x01, {"09:00", "+1 11:10", 35}},
        {0x00, {"09:00", "+4 09:00", 100}},
        {0x04, {"09:00", "11:10", 10}},
        {0x08, {"19:00", "23:00", 18}},
        {0x01, {"09:00", "11:10", 12}},
        {0x02, {"19:00", "+1 23:00", 6 + 3 + 25}},  // slice 2 without first period
    };
    for (const Case& c : cases) {
        CappedHalfHours tariff;
        tariff.options = c.options;
        SCOPED_TRACE("options " + std::to_string(c.options));
        expectFees(8, tariff.bytes(), {c.stay});
    }
}

TEST(CalMoneySliceModes, MovedEntryIsRecomputedAndRestored) {
    // Free minutes 200: the entry moves from 09:00 to 12:20, leaving 1 day
    // and 0:40 (slice 1 first period only).
    CappedHalfHours capped;
    capped.freeMinutes = 200;
    capped.options = 0x04;
    expectFees(8, capped.bytes(), {{"09:00", "+1 13:00", 6 + 25}});
    StepTariffs step;
    // The moved entry leaves 0:40 here as well: one half-hour at 5, with the last 10 minutes
    // inside the grace.
    step.freeMinutes = 200;
    step.options = 0x02;
    expectFees(9, step.bytes(), {{"09:00", "+1 13:00", 5 + 60}});
    QuarterHourTariffs quarter;
    // In mode 10 the free minutes come from the tariff of a slice, here slice 1, in which the
    // entry lies.
    quarter.tariff1.freeMinutes = 200;
    quarter.options = 0x04;
    expectFees(10, quarter.bytes(), {{"09:00", "+1 13:00", 5 + 60}});
    auto caller = entryTime(parseStamp("09:00"));
    // The global block2 holds the entry from byte 1 on. The modes move it to deduct the free
    // minutes, and this check after the mode 10 call sees that it is back at 09:00.
    EXPECT_EQ(0, std::memcmp(block2 + 1, caller.data(), 6)) << "entry restored";
}

TEST(CalMoneyStepTariffs, ThreeStageTariffPerSliceAndReturningStays) {
    struct Case {
        int freeMinutes, options;
        Stay stay;
    };
    // From 19:00 to 10:00 slice 1 is visited twice, for one hour and for two. By default the
    // visits are joined: three hours cost 4 x 5 + 8 = 28, plus slice 2's cap of 20, gives 48.
    // Option 0x10 prices them apart, 10 + 20, so the stages start anew and the total is 50.
    const Case cases[] = {
        {10, 0x00, {"09:00", "12:20", 36}},     {10, 0x00, {"19:00", "23:00", 10 + 7}},
        {10, 0x00, {"19:00", "+1 09:00", 40}},  {10, 0x10, {"19:00", "+1 09:00", 10 + 10 + 20}},
        {10, 0x10, {"19:00", "+2 09:00", 100}}, {10, 0x00, {"19:00", "+1 10:00", 48}},
        {10, 0x10, {"19:00", "+1 10:00", 50}},  {10, 0x01, {"19:00", "23:00", 36}},
        {30, 0x00, {"19:00", "20:20", 13}},     {30, 0x06, {"19:00", "20:20", 10}},
        {30, 0x0E, {"19:00", "20:20", 5}},      {30, 0x02, {"19:00", "20:20", 8}},
        {30, 0x00, {"19:00", "19:25", 0}},
    };
    for (const Case& c : cases) {
        StepTariffs tariff;
        tariff.freeMinutes = c.freeMinutes;
        tariff.options = c.options;
        SCOPED_TRACE("free " + std::to_string(c.freeMinutes) + " options " +
                     std::to_string(c.options));
        expectFees(9, tariff.bytes(), {c.stay});
    }
}

TEST(CalMoneyQuarterHourTariffs, ClockWalkAndPerSliceTariffs) {
    struct Case {
        int options;
        Stay stay;
    };
    // Bit 0x08 changes from the clock walk to per-slice tariffs. For 19:00 to 22:00 the walk gives
    // one first hour and two night units, 5 + 2 + 2. Per slice, slice 2 has its own first period:
    // 5 for slice 1, then 3 + 2. In the 50 + 11 + 20 row the first visit to slice 1 reaches its
    // cap and the second costs 5 + 2 x 3.
    const Case cases[] = {
        // Clock walk.
        {0x00, {"09:00", "09:04", 0}},
        {0x00, {"09:00", "09:20", 5}},
        {0x00, {"09:00", "10:40", 5 + 3 + 3}},
        {0x00, {"19:00", "22:00", 5 + 2 + 2}},
        {0x00, {"09:00", "+1 10:00", 5 + 60}},
        {0x40, {"09:00", "+1 10:00", 3 + 3 + 60}},
        {0x04, {"09:00", "10:20", 5}},
        {0x00, {"09:00", "+1 09:00", 60}},
        // Per-slice tariffs.
        {0x08, {"19:00", "22:00", 5 + 5}},
        {0x0A, {"09:00", "10:20", 8}},
        {0x0A, {"09:00", "09:14", 0}},
        {0x0E, {"09:00", "10:20", 5}},
        {0x18, {"19:00", "+1 09:00", 5 + 5 + 20}},
        {0x18, {"19:00", "+2 09:00", 30 + 60}},
        {0x18, {"09:00", "+1 10:00", 50 + 11 + 20}},  // a day spent going round
        {0x38, {"09:00", "+1 10:00", 5 + 0 + 60}},
        {0x48, {"09:00", "+1 10:00", 6 + 60}},
        {0x01, {"19:00", "22:00", 5 + 3 + 3 + 3 + 3}},  // whole stay in slice 1
    };
    for (const Case& c : cases) {
        QuarterHourTariffs tariff;
        tariff.options = c.options;
        SCOPED_TRACE("options " + std::to_string(c.options));
        expectFees(10, tariff.bytes(), {c.stay});
    }
}

TEST(CalMoneyQuarterHourTariffs, WalkStopsOnceTheRestIsWithinGrace) {
    QuarterHourTariffs tariff;
    // At 10:45 there are 45 minutes left after the first hour, more than the grace, so one
    // half-hour is charged. The 15 minutes after it are free again.
    tariff.tariff1.grace = 0x40;  // 40 minutes, for both slices
    // 1:30: the first hour, then 30 minutes left: a whole unit, but free.
    expectFees(10, tariff.bytes(), {{"09:00", "10:30", 5}, {"09:00", "10:45", 5 + 3}});
}

TEST(CalMoneyQuarterHourTariffs, FormatNibbleScalesAndRounds) {
    QuarterHourTariffs tariff;
    // The low nibble 9 combines scale 1 with rounding 0x08: 5 + 3 + 3 = 11 units are 110, cut to
    // 100. The grace of 0x05 is 5 minutes in BCD and in binary, so it does not affect this fee.
    tariff.formatAndGrace = 0x19;  // tenths, round to whole units, binary grace
    Fee fee = calMoney(10, tariff.bytes(), "09:00", "10:40");
    EXPECT_EQ(fee.value, 100u);
    EXPECT_EQ(fee.amount, "00 01 00");
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(CalMoneyRefusal, MalformedTimesAreNotPayable) {
    struct Case {
        bool inExit;
        int index;  // in the 6-byte entry or the 7-byte exit
        uchar value;
    };
    // Covers digits that are not decimal, such as 0x1A and 0x0F, and values out of range, such as
    // month 0x13 or hour 0x24. Exit byte 0 is the weekday, which must be 1 to 7, so 0 and 8 are
    // the nearest bad values.
    const Case cases[] = {
        {false, 0, 0x1A}, {false, 1, 0x00}, {false, 1, 0x13}, {false, 2, 0x00}, {false, 2, 0x32},
        {false, 3, 0x24}, {false, 4, 0x60}, {false, 5, 0x60}, {false, 4, 0x0F}, {true, 0, 0},
        {true, 0, 8},     {true, 1, 0xA0},  {true, 2, 0x13},  {true, 3, 0x32},  {true, 4, 0x24},
        {true, 5, 0x5A},  {true, 6, 0x99},
    };
    Block block = HourlyTable().bytes();
    for (const Case& c : cases) {
        auto in = entryTime(parseStamp("10:00"));
        auto out = exitTime(parseStamp("12:00"));
        (c.inExit ? out.data() : in.data())[c.index] = c.value;
        // Starts at zero, so the 99 99 99 expected below must have been written by the call.
        uchar amount[3] = {0, 0, 0};
        ulong value = CalMoney(1, block.data(), 0, in.data(), out.data(), amount);
        EXPECT_EQ(value, 0u) << (c.inExit ? "exit" : "entry") << " byte " << c.index;
        EXPECT_EQ(amountText(amount), kNotPayable)
            << (c.inExit ? "exit" : "entry") << " byte " << c.index;
        EXPECT_EQ(amountText(consume), kNotPayable);
    }
}

TEST(CalMoneyRefusal, DatesThatDoNotExistAreNotPayable) {
    Block block = CalendarRates().bytes();
    // 2023 has no 29 February, and February 2024 ends with the 29th. weekdayOf still gives a value
    // from 1 to 7 for such dates, so the weekday byte is not what gets them refused.
    for (const char* exit : {"23-02-29 12:00", "24-02-30 12:00", "24-04-31 12:00"}) {
        EXPECT_EQ(calMoney(3, block, "23-02-01 10:00", exit).amount, kNotPayable) << exit;
    }
    EXPECT_EQ(calMoney(3, block, "23-02-29 10:00", "24-03-01 12:00").amount, kNotPayable);
    // Leap day and the ends of the two-digit year are valid.
    EXPECT_NE(calMoney(3, block, "24-02-29 10:00", "24-03-01 12:00").amount, kNotPayable);
    // Both stays count as two started hours, table price 4, which is 400 hundredths. A valid stay
    // must not fail because its year is 00 or 99.
    EXPECT_EQ(calMoney(1, HourlyTable().bytes(), "00-01-01 10:00", "00-01-01 12:00").value, 400u);
    EXPECT_EQ(calMoney(1, HourlyTable().bytes(), "99-12-31 22:00", "99-12-31 23:59").value, 400u);
}

TEST(CalMoneyRefusal, InvalidSliceStartsThatTheModeReads) {
    struct Case {
        int mode;
        Block block;
        size_t at;
        uchar value;
    };
    // Each case spoils one byte of a slice start: an hour of 24 or more, a minute of 60 or more,
    // or a digit that is not decimal. 0xFE in byte 4 of mode 2 shows that 0xFF alone stands for
    // the absent third slice.
    std::vector<Case> cases = {
        {2, ThreeSliceFlat().bytes(), 0, 0x24},      {2, ThreeSliceFlat().bytes(), 3, 0x60},
        {2, ThreeSliceFlat().bytes(), 4, 0xFE},      {2, ThreeSliceFlat().bytes(), 5, 0x7A},
        {3, CalendarRates().bytes(), 1, 0x30},       {3, CalendarRates().bytes(), 4, 0x60},
        {4, HalfHourClockWalk().bytes(), 2, 0x24},   {4, HalfHourClockWalk().bytes(), 5, 0xAA},
        {5, TwoSliceFlat().bytes(), 3, 0xFF},        {6, HourUnitsPerSlice().bytes(), 1, 0x2F},
        {8, CappedHalfHours().bytes(), 2, 0x60},     {9, StepTariffs().bytes(), 3, 0x24},
        {10, QuarterHourTariffs().bytes(), 1, 0xFF},
    };
    for (Case& c : cases) {
        c.block[c.at] = c.value;
        // Short, long and free stays alike: the block itself cannot give a fee.
        for (const char* exit : {"10:05", "12:00", "+2 12:00"}) {
            Fee fee = calMoney(c.mode, c.block, "10:00", exit);
            EXPECT_EQ(fee.amount, kNotPayable) << "mode " << c.mode << " byte " << c.at;
            EXPECT_EQ(fee.value, 0u);
        }
    }
}

TEST(CalMoneyRefusal, SliceBytesThatTheModeDoesNotReadAreNotChecked) {
    ThreeSliceFlat twoSlices;
    twoSlices.twoSlicesOnly = true;
    Block two = twoSlices.bytes();
    two[5] = 0xEE;  // minute of the absent third slice
    expectFees(2, two, {{"11:00", "13:00", 14}});

    Block withdrawn = ThreeSliceFlat().bytes();
    withdrawn[0] = 0x99;  // becomes hour 00 when the free period is withdrawn
    // The same block is refused while the free period holds and accepted with sta = 1, so the
    // difference comes from the withdrawal and not from the block.
    EXPECT_EQ(calMoney(2, withdrawn, "08:00", "10:00").amount, kNotPayable);
    expectFees(2, withdrawn, {{"08:00", "10:00", 5}}, 1);

    CalendarRates perDay;
    perDay.options = 0x02;
    Block calendar = perDay.bytes();
    // Charging per calendar day needs no slices, so both slice hours may be invalid.
    calendar[1] = calendar[3] = 0xFF;
    expectFees(3, calendar, {{"10:00", "+2 09:00", 50}});

    CappedHalfHours allSlice1;
    allSlice1.options = 0x08;
    Block capped = allSlice1.bytes();
    // Option 0x08 puts the whole stay into slice 1, so the slice starts are not needed. In modes 9
    // and 10 below, option 0x01 does the same.
    capped[1] = 0x77;
    expectFees(8, capped, {{"19:00", "23:00", 18}});

    StepTariffs stepAll;
    stepAll.options = 0x01;
    Block step = stepAll.bytes();
    step[3] = 0x25;
    expectFees(9, step, {{"19:00", "23:00", 36}});

    QuarterHourTariffs quarterAll;
    quarterAll.options = 0x01;
    Block quarter = quarterAll.bytes();
    quarter[1] = 0xC0;
    expectFees(10, quarter, {{"19:00", "22:00", 17}});
}

TEST(CalMoneyRefusal, ZeroUnitsThatWouldNeverEndAreNotPayable) {
    struct Case {
        int mode;
        Block block;
        size_t unitByte;
    };
    // The offsets are the unit bytes of the layouts: in mode 4 slice 1's tariff starts at 6 and
    // slice 2's at 11, with the unit two bytes on, at 8 and 13.
    std::vector<Case> cases = {
        {4, HalfHourClockWalk().bytes(), 8}, {4, HalfHourClockWalk().bytes(), 13},
        {6, HourUnitsPerSlice().bytes(), 6}, {6, HourUnitsPerSlice().bytes(), 10},
        {7, SingleRate().bytes(), 3},
    };
    for (Case& c : cases) {
        c.block[c.unitByte] = 0;
        // These include a 5-minute stay, otherwise free, that never leaves slice 1. A zero unit in
        // either slice is refused all the same, whether or not the stay would use it.
        for (const char* exit : {"10:05", "12:00", "+1 12:00"}) {
            Fee fee = calMoney(c.mode, c.block, "10:00", exit);
            EXPECT_EQ(fee.amount, kNotPayable) << "mode " << c.mode << " byte " << c.unitByte;
            EXPECT_EQ(fee.value, 0u);
        }
    }
}

TEST(CalMoneyRefusal, ZeroUnitsOfModes8To10KeepTheirMeaning) {
    CappedHalfHours capped;
    capped.tariff1.unit = 0;  // no repeating units: the remainder costs one unit
    // The 70 minutes after the first hour count as a single remainder and cost one unit price, 2,
    // instead of three half-hours.
    expectFees(8, capped.bytes(), {{"09:00", "11:10", 6 + 2}});
    StepTariffs step;
    step.tariff1 = {2, 0, 5, 6, 0, 8, 0, 10, 100};
    expectFees(9, step.bytes(), {{"09:00", "12:20", 8}});  // only stage 2's remainder
    QuarterHourTariffs quarter;
    quarter.tariff1.unit = 0;
    // The 40 minutes after the first hour again cost one unit price, 3, where a unit of two
    // quarter-hours would make it 3 + 3.
    expectFees(10, quarter.bytes(), {{"09:00", "10:40", 5 + 3}});
}

TEST(CalMoneyRefusal, ABlockIsNotReadWhenThereIsNoStay) {
    Block broken = HalfHourClockWalk().bytes();
    // Either of these two bytes alone would have a real stay refused. With equal times the answer
    // is a zero fee, so the comparison of the times comes before the check of the block.
    broken[2] = 0x99;
    broken[8] = 0;
    Fee fee = calMoney(4, broken, "10:00", "10:00");
    EXPECT_EQ(fee.amount, "00 00 00");
    auto in = entryTime(parseStamp("10:00"));
    auto out = exitTime(parseStamp("09:00"));
    uchar amount[3];
    // The exit is an hour before the entry, so even a null block gives a zero fee and not a
    // refusal.
    EXPECT_EQ(CalMoney(4, nullptr, 0, in.data(), out.data(), amount), 0u);
    EXPECT_EQ(amountText(amount), "00 00 00");
}

TEST(CalMoneyRefusal, NullPointersAreNotPayable) {
    auto in = entryTime(parseStamp("10:00"));
    auto out = exitTime(parseStamp("12:00"));
    Block block = HourlyTable().bytes();
    uchar amount[3] = {0, 0, 0};
    EXPECT_EQ(CalMoney(1, nullptr, 0, in.data(), out.data(), amount), 0u);
    EXPECT_EQ(amountText(amount), kNotPayable);
    EXPECT_EQ(CalMoney(1, block.data(), 0, nullptr, out.data(), amount), 0u);
    // Without an amount buffer the refusal can be seen only in the global consume.
    EXPECT_EQ(CalMoney(1, block.data(), 0, in.data(), out.data(), nullptr), 0u);
    EXPECT_EQ(amountText(consume), kNotPayable);
}

// ---------------------------------------------------------------------------
// Fuzz: random blocks and times end, stay inside their buffers (run under
// ASan/UBSan) and give consistent amounts.
// ---------------------------------------------------------------------------

namespace {

// Makes random blocks and stays from a single generator. The order of the calls fixes the data, so
// a seed reproduces a run, and a draw added anywhere changes the cases that follow.
class FeeFuzzer {
public:
    explicit FeeFuzzer(unsigned seed) : rng_(seed) {}

    // Returns 0 to n - 1. n must be positive, because the remainder by 0 is undefined.
    int below(int n) { return int(rng_() % unsigned(n)); }
    uchar anyByte() { return uchar(rng_()); }
    uchar bcd(int n) { return HexBcd(uchar(below(n))); }

    // Mostly plausible blocks (valid slice starts, nonzero units), sometimes
    // raw noise.
    Block block() {
        // 134 bytes is the size of the mode 3 block, the largest layout here, so one size serves
        // all modes.
        Block b(134);
        for (uchar& v : b) {
            // One byte in four is arbitrary; the others stay below 12, which keeps many prices,
            // units and periods plausible.
            v = below(4) == 0 ? anyByte() : uchar(below(12));
        }
        if (below(5) != 0) {
            // Valid starts in one of the layouts: three slices from byte 0,
            // two slices from byte 1, or mode 4's from byte 2.
            int first = below(3);
            for (int k = 0; k < (first == 0 ? 3 : 2); ++k) {
                // first = 0 fills bytes 0 to 5, first = 1 fills 1 to 4 and first = 2 fills 2 to 5.
                // Hours come from 0 to 23 and minutes from 0 to 59.
                b[first + 2 * k] = bcd(24);
                b[first + 2 * k + 1] = bcd(60);
            }
        }
        // Must follow the loop above, which may have written byte 4. It gives mode 2 its two-slice
        // form; for a mode that reads byte 4 as a minute it is an invalid start.
        if (below(8) == 0) {
            b[4] = 0xFF;
        }
        for (size_t at = 32; at + 2 < b.size(); at += 3) {  // a few real dates
            if (below(3) == 0) {
                b[at] = 0x24;
                b[at + 1] = HexBcd(uchar(1 + below(12)));
                // Days up to 28 exist in every month.
                b[at + 2] = HexBcd(uchar(1 + below(28)));
            }
        }
        return b;
    }

    // A valid stay of up to 60 days, or noise.
    void stay(std::array<uchar, 6>& in, std::array<uchar, 7>& out) {
        if (below(10) == 0) {
            for (uchar& v : in) {
                // About half the bytes are valid BCD below 30, so that some of the noise gets past
                // the first checks of the times.
                v = below(2) ? anyByte() : bcd(30);
            }
            for (uchar& v : out) {
                v = below(2) ? anyByte() : bcd(30);
            }
            return;
        }
        Stamp entry{below(99), 1 + below(12), 1, below(24), below(60), below(60)};
        // Drawn after the braces have set year and month, since the length of the month depends on
        // both.
        entry.d = 1 + below(daysInMonth(entry.y, entry.mo));
        Stamp exit = entry;
        // A quarter of the stays last up to 60 days; the others stay under 30 hours, where free
        // periods, graces and slice crossings matter most.
        int minutes = below(4) == 0 ? below(60 * 24 * 60) : below(60 * 30);
        // Only the part of the stay below a day is added to the time of day, and the sum may pass
        // midnight once. 23:30 plus 90 minutes gives 1500, which carries one day and leaves 01:00.
        int timeOfDay = exit.h * 60 + exit.mi + minutes % 1440;
        addDays(exit, minutes / 1440 + timeOfDay / 1440);
        exit.h = timeOfDay % 1440 / 60;
        exit.mi = timeOfDay % 60;
        // The seconds are drawn anew, so with a length of 0 minutes the exit can fall before the
        // entry within the same minute.
        exit.s = below(60);
        if (exit.y > 99) {
            exit = entry;
        }
        in = entryTime(entry);
        out = exitTime(exit);
    }

private:
    std::mt19937 rng_;
};

// Both halves of each byte must be decimal digits, which also holds for 99 99 99.
bool isBcdAmount(const uchar* a) {
    for (int i = 0; i < 3; ++i) {
        if ((a[i] >> 4) > 9 || (a[i] & 0x0F) > 9) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(CalMoneyFuzz, RandomBlocksAndTimesEndWithConsistentAmounts) {
    FeeFuzzer fuzz(20240506);
    int refused = 0, charged = 0;
    for (int i = 0; i < 30000; ++i) {
        Block block = fuzz.block();
        std::array<uchar, 6> in;
        std::array<uchar, 7> out;
        fuzz.stay(in, out);
        // Gives 0 to 12: the ten charging modes and the unlisted 0, 11 and 12.
        uchar mode = uchar(fuzz.below(13));
        uchar amount[3];
        ulong value =
            CalMoney(mode, block.data(), uchar(fuzz.below(2)), in.data(), out.data(), amount);
        ASSERT_TRUE(isBcdAmount(amount)) << "case " << i;
        // 1000000 is the first value that six digits cannot hold. For these the amount must show
        // the overflow, while the value still carries the fee.
        if (value >= 1000000) {
            EXPECT_EQ(amount[0], 0x99) << "case " << i;
            EXPECT_EQ(amount[1], 0x99) << "case " << i;
        } else if (value == 0 && amountText(amount) == kNotPayable) {
            ++refused;
        } else {
            // Zero fees that were not refused come here too and must read 00 00 00.
            ASSERT_EQ(amountText(amount), amountOf(value)) << "case " << i;
            charged += value > 0;
        }
    }
    // The generator reaches both the refusals and real fees.
    EXPECT_GT(refused, 3000);
    // Together with the bound on refusals this keeps the run meaningful: a generator whose blocks
    // were nearly all refused would otherwise pass without testing any fee.
    EXPECT_GT(charged, 3000);
}

TEST(CalMoneyFuzz, HelpersEndOnRandomGlobals) {
    FeeFuzzer fuzz(7);
    for (int i = 0; i < 20000; ++i) {
        // The helpers take their input from globals as well as from arguments, so these are filled
        // anew in each round, and no round depends on what the last one left.
        for (uchar& v : buf) {
            v = fuzz.anyByte();
        }
        for (uchar* area : {tptime, strTime, block2}) {
            for (int k = 0; k < 7; ++k) {
                area[k] = fuzz.anyByte();
            }
        }
        // A third of the rounds use the largest 32-bit day count, where a further increment wraps
        // to 0; the others use counts below 1000.
        stopday = fuzz.below(3) == 0 ? 0xFFFFFFFF : uint(fuzz.below(1000));
        stophour = fuzz.anyByte();
        stopmin = fuzz.anyByte();
        uchar t[4] = {fuzz.anyByte(), fuzz.anyByte(), fuzz.anyByte(), fuzz.anyByte()};
        uchar s[2] = {fuzz.anyByte(), fuzz.anyByte()};
        // The twelve groups take turns, so each is run about 1667 times.
        switch (i % 12) {
            case 0:
                Timeslice2(t);
                break;
            case 1:
                Timeslice3(t);
                break;
            case 2:
                Twoslicetime(s, t);
                break;
            case 3:
                // The two pointers address the hour bytes of the entry in block2 and of the exit
                // in strTime, the same places that CalMoney's times occupy.
                Threeslicetime(s[0], t, block2 + 4, strTime + 4);
                break;
            case 4:
                Overtime(t);
                break;
            case 5:
                Calfeel(t, buf + 5, s[0], s[1], t[3]);
                break;
            case 6:
                CalfeelA(t, buf + 5, s[0], s[1], t[3]);
                break;
            case 7:
                calweek();
                break;
            case 8:
                ADD00TIME();
                break;
            case 9:
                ADDENDTIME();
                break;
            case 10:
                ADDONEDAY();
                ParkTime();
                break;
            case 11:
                DayAdd();
                DaySub();
                HourSub();
                MinuteAdd();
                MinAdd(t[0]);
                break;
        }
    }
    // No results are compared. The test passes if each call returns, and a sanitizer build also
    // reports accesses outside the buffers.
    SUCCEED();
}

// ---------------------------------------------------------------------------
// Mode 3 computes its calendar walk arithmetically.  This replays the mode
// step by step with the exported calendar routines (first hour, ADD00TIME,
// ADDONEDAY per day, ADDENDTIME) on seeded stays with populated holiday and
// working-day lists, and requires the same fee and the same final clock.
// ---------------------------------------------------------------------------

namespace {

unsigned bigEndian16(const uchar* p) {
    return unsigned(p[0]) << 8 | p[1];
}

// The mode 3 fee (in price units) of a valid stay, replayed on the globals.
uint replayMode3(Block block, std::array<uchar, 6> entry, std::array<uchar, 7> exit) {
    // The entry goes to block2 from byte 1 and the exit, with its weekday, to strTime from byte 0.
    // Both must be in place before ParkTime, which works on these globals and leaves the length of
    // the stay in stopday, stophour and stopmin.
    std::memcpy(block2 + 1, entry.data(), 6);
    std::memcpy(strTime, exit.data(), 7);
    if (ParkTime() != 0) {
        return 0;
    }
    std::memcpy(buf, block.data(), 32);
    // The limit itself is still free: with 0x10 in buf[0] a stay of 10 minutes costs nothing.
    if (stopday == 0 && stophour == 0 && stopmin <= BcdHex(buf[0])) {
        return 0;
    }
    std::memset(buf + 200, 0, 102);
    // 102 bytes are the 34 dates of three bytes each: ten extra working days, then 24 holidays,
    // moved from offset 32 of the block to 200 of buf.
    std::memcpy(buf + 200, block.data() + 32, 102);
    std::memcpy(tptime, entry.data(), 6);
    // The weekday comes last in the running clock tptime, but first in strTime. calweek takes no
    // argument, so the date has to be copied first.
    tptime[6] = calweek();
    uint fee;
    // A result of 0 means a rest day, priced from bytes 9 and 10. On a working day slice 1 takes
    // its first-hour price from byte 5 and slice 2 from byte 7.
    if (workday() == 0) {
        fee = bigEndian16(buf + 9);
    } else {
        buf[100] = Timeslice2(tptime + 3);
        fee = bigEndian16(buf + (buf[100] == 1 ? 5 : 7));
    }
    HourAdd();
    // A result of 1 means that the first time is the earlier one. Five bytes leave the seconds
    // out, so an exit in the very minute in which the first hour ends costs no more.
    if (Arrycmp(tptime, strTime + 1, 5) != 1) {
        return fee;  // the exit is within the first hour
    }
    // The steps share tptime and must run in this order: ADD00TIME charges up to midnight,
    // ADDONEDAY one whole day per call until the clock is on the exit's date, and ADDENDTIME the
    // rest of that day. A stay within one date needs only the last.
    if (sameday() == 0) {
        fee += ADD00TIME();
        while (sameday() == 0) {
            fee += ADDONEDAY();
        }
    }
    return fee + ADDENDTIME();
}

TEST(CalMoneyCalendar, MatchesAStepByStepReplay) {
    std::mt19937 rng(20241222);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < 400; ++i) {
        // Months up to October keep everything in 2024: 45 days of stay, or 47 days for a listed
        // date, added to 31 October still end in December.
        Stamp in{24, pick(1, 10), 1, pick(0, 23), pick(0, 59), pick(0, 59)};
        in.d = pick(1, daysInMonth(in.y, in.mo));
        Stamp out = in;
        addDays(out, pick(0, 45));
        // The exit's time is drawn regardless of the entry's, so on the same date it can be
        // earlier. Both computations must then give 0.
        out.h = pick(0, 23);
        out.mi = pick(0, 59);
        out.s = pick(0, 59);

        BlockWriter w(134);
        // Bytes 20 and 21 are left 0, which means no charge per calendar day and a scale of 100,
        // the factor used in the comparison below.
        w.byte(0, HexBcd(uchar(pick(0, 59))))
            .clock(1, {pick(0, 23), pick(0, 1) * 30})
            .clock(3, {pick(0, 23), pick(0, 59)})
            .word(5, unsigned(pick(0, 900)))
            .word(7, unsigned(pick(0, 900)))
            .word(9, unsigned(pick(0, 900)))
            .bytes(11, {pick(0, 255), pick(0, 255), pick(0, 255)})
            .word(14, unsigned(pick(0, 9000)))
            .word(16, unsigned(pick(0, 9000)));
        // Lists of dates around the stay: some duplicates, some empty.
        for (int entryNo = 0; entryNo < 34; ++entryNo) {
            // A quarter of the places stay 00 00 00, so the search through a list also meets gaps
            // between real dates.
            if (pick(0, 3) == 0) {
                continue;
            }
            Stamp d = in;
            addDays(d, pick(0, 47));
            // The 34 places run from 32 to 133 across both lists, so the same date can turn up as
            // an extra working day and as a holiday; the two computations must settle that alike.
            w.bytes(size_t(32 + 3 * entryNo),
                    {HexBcd(uchar(d.y)), HexBcd(uchar(d.mo)), HexBcd(uchar(d.d))});
        }
        const Block block = w.done();
        const auto entry = entryTime(in);
        const auto exit = exitTime(out);

        // The replay has to come first and its final clock be saved at once, because CalMoney
        // works on the same tptime.
        const uint expected = replayMode3(block, entry, exit);
        std::array<uchar, 7> replayClock;
        std::memcpy(replayClock.data(), tptime, 7);

        Block copy = block;
        auto e = entry;
        auto x = exit;
        uchar amount[3];
        const ulong fee = CalMoney(3, copy.data(), 0, e.data(), x.data(), amount);
        ASSERT_EQ(fee, ulong(expected) * 100) << "case " << i;
        // The clocks are compared only for a charged stay with the exit after the entry. The
        // replay returns from a free stay before it sets tptime, so there the clock says nothing
        // about the walk.
        if (expected > 0 && Arrycmp(block2 + 1, strTime + 1, 6) == 1) {
            EXPECT_EQ(std::memcmp(tptime, replayClock.data(), 7), 0) << "case " << i;
        }
    }
}

}  // namespace
