// Softcal: the fee to pay and the fee waived under a free allowance.
#include <gtest/gtest.h>
#include <qztsdk/calmoney.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// "yy-mm-dd hh:mm[:ss]" as an entry (6 bytes) or an exit (weekday first).
std::array<uchar, 6> entryTime(const char* text) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_GE(std::sscanf(text, "%d-%d-%d %d:%d:%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 5)
        << text;
    std::array<uchar, 6> t{};
    for (int i = 0; i < 6; ++i) {
        t[i] = HexBcd(uchar(v[i]));
    }
    return t;
}

std::array<uchar, 7> exitTime(const char* text) {
    std::array<uchar, 6> t = entryTime(text);
    static const int offsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    int y = 2000 + BcdHex(t[0]), m = BcdHex(t[1]), d = BcdHex(t[2]);
    y -= m < 3;
    int sundayFirst = (y + y / 4 - y / 100 + y / 400 + offsets[m - 1] + d) % 7;
    return {uchar(sundayFirst == 0 ? 7 : sundayFirst), t[0], t[1], t[2], t[3], t[4], t[5]};
}

// A mode 1 reference block: free minutes 15 (BCD), k started
// hours cost 2k, a whole day costs dayPrice, the cap is `cap`, format 0.
std::vector<uchar> hourlyTable(int dayPrice = 30, unsigned cap = 100) {
    std::vector<uchar> block(32, 0);
    block[0] = 0x15;
    for (int k = 1; k <= 24; ++k) {
        block[k] = uchar(2 * k);
    }
    block[25] = uchar(dayPrice);
    block[26] = uchar(cap >> 8);
    block[27] = uchar(cap & 0xFF);
    return block;
}

// Mode 3: free minutes 10 (BCD), day slice from 08:00, night from 20:00;
// first hour 5 (working day, day slice), 3 (working night), 4 (rest day);
// then 2 per half hour by day, 1 per hour by night, 2 per hour on rest days;
// whole days 60 (working) and 40 (rest); no calendar entries.
std::vector<uchar> calendarRates() {
    std::vector<uchar> block(134, 0);
    const uchar head[18] = {0x10, 0x08, 0x00, 0x20, 0x00, 0, 5, 0, 3, 0, 4, 2, 1, 2, 0, 60, 0, 40};
    std::memcpy(block.data(), head, sizeof head);
    return block;
}

std::string text(const uchar* a) {
    char out[16];
    std::snprintf(out, sizeof out, "%02X %02X %02X", a[0], a[1], a[2]);
    return out;
}

struct Allowance {
    uchar days, hours, minutes;  // BCD
};

constexpr Allowance kWholeStay{0xA0, 0x00, 0x00};

struct Result {
    std::string pay, waived;
};

Result softcal(std::vector<uchar> block, Allowance allowance, int flag, const char* entry,
               const char* exit, int sta = 1, int mode = 1) {
    auto in = entryTime(entry);
    auto out = exitTime(exit);
    uchar mian[3] = {allowance.days, allowance.hours, allowance.minutes};
    uchar pay[3] = {0x55, 0x55, 0x55}, waived[3] = {0x55, 0x55, 0x55};
    Softcal(uchar(mode), block.data(), mian, uchar(sta), uchar(flag), in.data(), out.data(), pay,
            waived);
    EXPECT_EQ(text(consume), text(pay));
    EXPECT_EQ(text(tmpmoney), text(waived));
    // The caller's times are back in place.
    EXPECT_EQ(0, std::memcmp(block2 + 1, in.data(), 6));
    EXPECT_EQ(0, std::memcmp(strTime, out.data(), 7));
    return {text(pay), text(waived)};
}

struct Case {
    Allowance allowance;
    int flag;
    int sta;
    const char* exit;  // the entry is 24-05-06 10:00:00
    const char* pay;
    const char* waived;
};

void expectAll(const std::vector<uchar>& block, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        Result r = softcal(block, c.allowance, c.flag, "24-05-06 10:00:00", c.exit, c.sta);
        SCOPED_TRACE(std::string("exit ") + c.exit + " flag " + std::to_string(c.flag) + " sta " +
                     std::to_string(c.sta) + " allowance " + text(&c.allowance.days));
        EXPECT_EQ(r.pay, c.pay);
        EXPECT_EQ(r.waived, c.waived);
    }
}

}  // namespace

TEST(CalMoneySoftcal, WholeStayFree) {
    expectAll(hourlyTable(), {
                                 {kWholeStay, 0, 1, "24-05-06 12:30", "00 00 00", "00 06 00"},
                                 {kWholeStay, 1, 1, "24-05-06 12:30", "00 00 00", "00 06 00"},
                                 {kWholeStay, 0, 1, "24-05-06 10:00", "00 00 00", "00 00 00"},
                             });
}

TEST(CalMoneySoftcal, AllowanceTakenOffTheStay) {
    expectAll(hourlyTable(),
              {
                  // The exit moves to 11:30, or the entry to 11:00.
                  {{0x00, 0x01, 0x00}, 0, 1, "24-05-06 12:30", "00 04 00", "00 02 00"},
                  {{0x00, 0x01, 0x00}, 2, 1, "24-05-06 12:30", "00 04 00", "00 02 00"},
                  // The shortened stay of 7 minutes is charged without free
                  // minutes (flag 0) or with them (flag 4).
                  {{0x00, 0x00, 0x05}, 0, 1, "24-05-06 10:12", "00 02 00", "00 00 00"},
                  {{0x00, 0x00, 0x05}, 4, 1, "24-05-06 10:12", "00 00 00", "00 00 00"},
                  {{0x00, 0x03, 0x00}, 0, 1, "24-05-06 12:30", "00 00 00", "00 06 00"},
                  {{0x01, 0x00, 0x00}, 0, 1, "24-05-08 12:30", "00 36 00", "00 30 00"},
                  {{0x01, 0x00, 0x00}, 2, 1, "24-05-08 12:30", "00 36 00", "00 30 00"},
                  {{0x00, 0x00, 0x00}, 0, 1, "24-05-06 12:30", "00 06 00", "00 00 00"},
                  // 1 day 1:30 off 2 days 2:30 leaves 1 day 1:00.
                  {{0x01, 0x01, 0x30}, 0, 1, "24-05-08 12:30", "00 32 00", "00 34 00"},
              });
}

TEST(CalMoneySoftcal, AllowanceAtTheStartOfTheStay) {
    expectAll(hourlyTable(),
              {
                  {{0x00, 0x01, 0x00}, 1, 1, "24-05-06 12:30", "00 04 00", "00 02 00"},
                  // The first 10 minutes are within the free minutes ...
                  {{0x00, 0x00, 0x10}, 1, 1, "24-05-06 12:30", "00 06 00", "00 00 00"},
                  // ... unless the free period is withdrawn.
                  {{0x00, 0x00, 0x10}, 1, 0, "24-05-06 12:30", "00 04 00", "00 02 00"},
                  {{0x00, 0x03, 0x00}, 1, 1, "24-05-06 12:30", "00 00 00", "00 06 00"},
                  {{0x01, 0x00, 0x00}, 1, 1, "24-05-08 12:30", "00 36 00", "00 30 00"},
                  {{0x00, 0x00, 0x00}, 1, 1, "24-05-06 12:30", "00 06 00", "00 00 00"},
                  {{0x00, 0x01, 0x00}, 1, 1, "24-05-06 10:00", "00 00 00", "00 00 00"},
                  // The allowance costs more than the stay: waive the stay.
                  {{0x00, 0x03, 0x00}, 1, 1, "24-05-06 11:30", "00 00 00", "00 04 00"},
              });
}

TEST(CalMoneySoftcal, StepsTheWeekdayWithTheShiftedTimes) {
    // Friday 24-05-10.  Allowance at the start: its end gets the entry's
    // weekday, whatever the clock held before.
    tptime[6] = 6;
    Result start =
        softcal(calendarRates(), {0x00, 0x02, 0x00}, 1, "24-05-10 10:00", "24-05-10 14:00", 1, 3);
    EXPECT_EQ(start.waived, "00 09 00");  // 10:00-12:00 on a working day
    EXPECT_EQ(start.pay, "00 08 00");
    // Exit moved back from Monday over the weekend to Friday.
    Result back =
        softcal(calendarRates(), {0x03, 0x00, 0x00}, 0, "24-05-10 10:00", "24-05-13 12:00", 1, 3);
    EXPECT_EQ(back.pay, "00 09 00");
    EXPECT_EQ(back.waived, "01 40 00");  // 149 - 9
}

TEST(CalMoneySoftcal, OverflowOfTheFullFee) {
    const std::vector<uchar> dear = hourlyTable(255, 0xFFFF);  // 50 days: 12750 units
    expectAll(dear, {
                        {{0x00, 0x01, 0x00}, 0, 1, "24-06-25 10:00", "99 99 99", "00 00 00"},
                        {{0x00, 0x01, 0x00}, 1, 1, "24-06-25 10:00", "99 99 99", "00 02 00"},
                    });
}

TEST(CalMoneySoftcal, AllowanceBeyondTheEndsOfTheYearRange) {
    const std::vector<uchar> block = hourlyTable();
    // Exit moved back before 00-01-01: the allowance covers the whole stay.
    Result back = softcal(block, {0x02, 0x00, 0x00}, 0, "00-01-01 10:00", "00-01-01 12:30");
    EXPECT_EQ(back.pay, "00 00 00");
    EXPECT_EQ(back.waived, "00 06 00");
    // Entry moved past 99-12-31.
    Result forward = softcal(block, {0x02, 0x00, 0x00}, 2, "99-12-31 20:00", "99-12-31 22:30");
    EXPECT_EQ(forward.pay, "00 00 00");
    EXPECT_EQ(forward.waived, "00 06 00");
    // Allowance at the start reaching past 99-12-31.
    Result start = softcal(block, {0x02, 0x00, 0x00}, 1, "99-12-31 20:00", "99-12-31 22:30");
    EXPECT_EQ(start.pay, "00 00 00");
    EXPECT_EQ(start.waived, "00 06 00");
    // Inside the range near its end everything is ordinary.
    Result near = softcal(block, {0x00, 0x01, 0x00}, 1, "99-12-31 20:00", "99-12-31 22:30");
    EXPECT_EQ(near.pay, "00 04 00");
    EXPECT_EQ(near.waived, "00 02 00");
}

TEST(CalMoneySoftcal, MalformedInputIsNotPayable) {
    std::vector<uchar> block = hourlyTable();
    for (int flag : {0, 1, 2}) {
        Result valid = softcal(block, {0x00, 0x01, 0x00}, flag, "24-05-06 10:00", "24-05-06 12:30");
        EXPECT_EQ(valid.pay, "00 04 00");
        auto in = entryTime("24-05-06 10:00");
        auto out = exitTime("24-05-06 12:30");
        out[2] = 0x13;  // month 13
        uchar mian[3] = {0x00, 0x01, 0x00};
        uchar pay[3], waived[3];
        Softcal(1, block.data(), mian, 1, uchar(flag), in.data(), out.data(), pay, waived);
        EXPECT_EQ(text(pay), "99 99 99") << flag;
        EXPECT_EQ(text(waived), "00 00 00") << flag;
    }
    // A block that cannot give a fee (mode 7 with a unit of 0).
    std::vector<uchar> singleRate(32, 0);
    singleRate[1] = 2;
    singleRate[2] = 5;
    for (int flag : {0, 1}) {
        Result r =
            softcal(singleRate, {0x00, 0x01, 0x00}, flag, "24-05-06 10:00", "24-05-06 12:30", 1, 7);
        EXPECT_EQ(r.pay, "99 99 99") << flag;
        EXPECT_EQ(r.waived, "00 00 00") << flag;
    }
    // ... but a stay that is not valid costs nothing, as with CalMoney.
    Result none =
        softcal(singleRate, {0x00, 0x01, 0x00}, 1, "24-05-06 10:00", "24-05-06 09:00", 1, 7);
    EXPECT_EQ(none.pay, "00 00 00");
    EXPECT_EQ(none.waived, "00 00 00");
}

TEST(CalMoneySoftcalFuzz, RandomAllowancesAndFlagsEndWithBcdAmounts) {
    std::mt19937 rng(56);
    auto below = [&rng](int n) { return int(rng() % unsigned(n)); };
    for (int i = 0; i < 5000; ++i) {
        std::vector<uchar> block(134);
        for (uchar& v : block) {
            v = uchar(below(3) == 0 ? rng() : unsigned(below(10)));
        }
        block[1] = 0x08;
        block[3] = 0x20;
        int mode = 1 + below(10);
        char entry[32], exit[32];
        int y = below(100), month = 1 + below(12), day = 1 + below(28);
        std::snprintf(entry, sizeof entry, "%02d-%02d-%02d %02d:%02d:%02d", y, month, day,
                      below(24), below(60), below(60));
        std::snprintf(exit, sizeof exit, "%02d-%02d-%02d %02d:%02d:%02d", y, month,
                      day + below(29 - day), below(24), below(60), below(60));
        Allowance allowance{uchar(below(6) == 0 ? 0xA0 : rng()), uchar(rng()), uchar(rng())};
        auto in = entryTime(entry);
        auto out = exitTime(exit);
        uchar mian[3] = {allowance.days, allowance.hours, allowance.minutes};
        uchar pay[3], waived[3];
        Softcal(uchar(mode), block.data(), mian, uchar(below(2)), uchar(rng()), in.data(),
                out.data(), pay, waived);
        for (uchar b : {pay[0], pay[1], pay[2], waived[0], waived[1], waived[2]}) {
            ASSERT_TRUE((b >> 4) <= 9 && (b & 0x0F) <= 9) << "case " << i;
        }
    }
}
