// The C interface's fee contexts and cryptography, from C++: the same
// results as the exported routines, no exported global touched, contexts in
// parallel threads, and every length checked.
#include <gtest/gtest.h>
#include <qztsdk/calmoney.h>
#include <qztsdk/endes.h>
#include <qztsdk/qzt.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Block = std::vector<uchar>;

// One random stay and tariff, in the argument layout of the calculator. `entry` holds year, month,
// day, hour, minute and second in BCD; `exit` has the same six fields behind a leading weekday
// byte, so its year is at index 1.
struct FeeCase {
    uchar mode;
    Block block;
    std::array<uchar, 6> entry;
    std::array<uchar, 7> exit;
    uchar sta;
    std::array<uchar, 3> mian;
    uchar flag;
};

// Outputs of one fee calculation and one allowance calculation for the same case. Callers start
// from `FeeResult{}`, so a field that a routine leaves unwritten compares as 0 on both sides.
struct FeeResult {
    ulong scaled;
    std::array<uchar, 3> amount;
    std::array<uchar, 3> pay;
    std::array<uchar, 3> waived;

    bool operator==(const FeeResult& o) const {
        return scaled == o.scaled && amount == o.amount && pay == o.pay && waived == o.waived;
    }
};

// Takes a two-digit year and a month from 1 to 12. The plain division by 4 is enough for 2000 to
// 2099: year 24, month 2 gives 29, year 25 gives 28.
int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && y % 4 == 0 ? 29 : days[m - 1];
}

// The arguments passed in these tests lie between 0 and 59, so the cast to `uchar` loses nothing.
uchar bcd(int v) {
    return HexBcd(uchar(v));
}

// Random tariffs whose slice starts are valid clock times and whose unit
// lengths are not 0 (so most are charged, not refused), on random stays of up
// to 90 days; every mode 0 to 11 and random allowances.
std::vector<FeeCase> feeCases(unsigned count) {
    // The fixed seed makes each run with the same standard library draw the same cases. Adding,
    // removing or reordering a `pick` call shifts the draws that follow it and so changes later
    // cases.
    std::mt19937 rng(20241224);
    auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(rng);
    };
    std::vector<FeeCase> cases;
    for (unsigned i = 0; i < count; ++i) {
        FeeCase c{};
        // With 600 cases, each of the 12 modes comes up 50 times.
        c.mode = uchar(i % 12);
        c.block.resize(134);
        for (uchar& b : c.block) {
            b = uchar(pick(0, 255));
        }
        // Bytes 0 to 5 become three pairs of hour and minute, written over the random fill.
        for (int at = 0; at < 6; at += 2) {
            c.block[size_t(at)] = bcd(pick(0, 23));
            c.block[size_t(at + 1)] = bcd(pick(0, 59));
        }
        // Index 3 is also the minute of the second pair above. Its clock value is replaced by 1 to
        // 6, which is still a valid minute, so the order of the two loops matters only for that
        // byte.
        for (size_t unit : {3, 6, 8, 10, 13}) {
            c.block[unit] = uchar(pick(1, 6));
        }
        // About one case in four overwrites the hour of the third pair, so this has to come after
        // the loop that fills the pairs.
        if (pick(0, 3) == 0) {
            c.block[4] = 0xFF;  // mode 2 with two slices
        }
        // The day is drawn last because its upper limit depends on the year and month already
        // drawn; this keeps dates such as 30 February out.
        int y = pick(20, 30), m = pick(1, 12), d = pick(1, daysInMonth(y, m));
        int hour = pick(0, 23), minute = pick(0, 59), weekday = pick(1, 7);
        c.entry = {bcd(y), bcd(m), bcd(d), bcd(hour), bcd(minute), bcd(pick(0, 59))};
        // A quarter of the stays are kept to 90 minutes or less. Drawn evenly from 129600 minutes,
        // such short stays would hardly occur.
        int minutes = pick(0, 3) == 0 ? pick(0, 90) : pick(0, 90 * 1440);
        // Minutes counted from midnight of the entry day. Entry at 23:30 and a stay of 45 minutes
        // give 1410 + 45 = 1455: one midnight is crossed, and 1455 % 1440 = 15 makes the exit time
        // 00:15.
        int t = hour * 60 + minute + minutes;
        // Walks the date forward one midnight at a time so that weekday, day, month and year stay
        // consistent with each other. Weekday 7 is followed by 1.
        for (int day = 0; day < t / 1440; ++day) {
            weekday = weekday % 7 + 1;
            if (++d > daysInMonth(y, m)) {
                d = 1;
                if (++m > 12) {
                    m = 1;
                    ++y;
                }
            }
        }
        t %= 1440;
        // The exit seconds are drawn independently of the entry seconds. With a stay of 0 minutes
        // the exit can therefore lie some seconds before the entry, and both interfaces must still
        // give equal results.
        c.exit = {uchar(weekday), bcd(y),      bcd(m),          bcd(d),
                  bcd(t / 60),    bcd(t % 60), bcd(pick(0, 59))};
        c.sta = uchar(pick(0, 1));
        // One case in ten gets 0xA0 as the first byte, which is not a valid BCD number, so this
        // path is compared as well.
        c.mian = {pick(0, 9) == 0 ? uchar(0xA0) : bcd(pick(0, 2)), bcd(pick(0, 5)),
                  bcd(pick(0, 59))};
        c.flag = uchar(pick(0, 7));
        cases.push_back(c);
    }
    return cases;
}

// Gives the reference result through the exported routines. The case is taken by value, so
// anything written through the pointers stays in this copy and the shared list is unchanged. These
// routines work on process-wide globals, so the test calls this from one thread, before the others
// start.
FeeResult withGlobals(FeeCase c) {
    FeeResult r{};
    r.scaled =
        CalMoney(c.mode, c.block.data(), c.sta, c.entry.data(), c.exit.data(), r.amount.data());
    Softcal(c.mode, c.block.data(), c.mian.data(), c.sta, c.flag, c.entry.data(), c.exit.data(),
            r.pay.data(), r.waived.data());
    return r;
}

// Runs the same two calculations through a caller-owned context. Each thread passes its own `fee`,
// while the case is shared read-only.
FeeResult withContext(qzt_fee* fee, const FeeCase& c) {
    FeeResult r{};
    unsigned long scaled = 0;
    int s1 = qzt_fee_calc(fee, c.mode, c.block.data(), c.block.size(), c.sta, c.entry.data(),
                          c.exit.data(), r.amount.data(), &scaled);
    int s2 =
        qzt_fee_allowance(fee, c.mode, c.block.data(), c.block.size(), c.mian.data(), c.sta, c.flag,
                          c.entry.data(), c.exit.data(), r.pay.data(), r.waived.data());
    r.scaled = scaled;
    // A refusal is reported, with the amounts of the exported routines.
    EXPECT_TRUE(s1 == QZT_OK || s1 == QZT_E_ARGUMENT) << s1;
    // Random tariffs can be refused, so either status is accepted here; the comparison of the
    // amounts in the caller decides whether the case passes.
    EXPECT_TRUE(s2 == QZT_OK || s2 == QZT_E_ARGUMENT) << s2;
    return r;
}

// Everything the calculator's exported globals hold.
std::vector<uchar> globalsSnapshot() {
    // Joins the globals byte by byte in a fixed order, so two snapshots compare with a plain `==`.
    // A global added here also needs its pattern in the test below.
    std::vector<uchar> all;
    auto add = [&all](const void* p, size_t n) {
        const uchar* b = static_cast<const uchar*>(p);
        all.insert(all.end(), b, b + n);
    };
    add(buf, sizeof buf);
    add(block2, sizeof block2);
    add(strTime, sizeof strTime);
    add(tptime, sizeof tptime);
    add(&stopday, sizeof stopday);
    add(&stophour, 1);
    add(&stopmin, 1);
    add(&mianfei, 1);
    add(consume, sizeof consume);
    add(tmpmoney, sizeof tmpmoney);
    return all;
}

TEST(CInterfaceFeeThreads, EightContextsMatchTheExportedRoutinesAndLeaveTheGlobalsAlone) {
    const std::vector<FeeCase> cases = feeCases(600);
    std::vector<FeeResult> expected;
    int charged = 0;
    for (const FeeCase& c : cases) {
        // The references are computed before the pattern is written, because the exported routines
        // themselves change the globals.
        expected.push_back(withGlobals(c));
        charged += expected.back().scaled != 0 ? 1 : 0;
    }
    // Guards against an empty comparison: if nearly all 600 cases came out as 0, matching results
    // would prove little.
    ASSERT_GT(charged, 200) << "the cases should mostly charge something";

    // A pattern in every global; the contexts must leave it as it is.
    memset(buf, 0x5C, sizeof buf);
    memset(block2, 0x5C, sizeof block2);
    memset(strTime, 0x5C, sizeof strTime);
    memset(tptime, 0x5C, sizeof tptime);
    stopday = 0x5C5C5C5C;
    stophour = stopmin = mianfei = 0x5C;
    memset(consume, 0x5C, sizeof consume);
    memset(tmpmoney, 0x5C, sizeof tmpmoney);
    const std::vector<uchar> before = globalsSnapshot();

    // One counter per thread. Distinct `int` elements can be written in parallel without a lock,
    // and they are read only after the joins.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // A single context serves all 600 cases of its thread, so state left over from one
            // case would show up as a mismatch in a later one.
            qzt_fee* fee = qzt_fee_new();
            // Inside the lambda a failed ASSERT ends this thread's work only, but the failure is
            // still recorded for the test.
            ASSERT_NE(fee, nullptr);
            for (size_t k = 0; k < cases.size(); ++k) {
                // The offset 75 is 600 / 8, which spreads the starting points evenly. Thread 7
                // starts at case 525 and wraps to case 0 after 75 cases.
                size_t i = (k + size_t(t) * 75) % cases.size();  // each thread its own order
                if (!(withContext(fee, cases[i]) == expected[i])) {
                    ++mismatches[size_t(t)];
                }
            }
            qzt_fee_free(fee);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
    }
    EXPECT_EQ(globalsSnapshot(), before);
}

// The mode 1 tariff of the fee front end's worked examples: free minutes 15,
// k started hours cost 2k, day price 30, cap 100.
Block hourlyTable() {
    Block b(32, 0);
    b[0] = 0x15;
    for (int k = 1; k <= 24; ++k) {
        // Prices are plain binary, unlike the BCD free minutes in byte 0: five hours cost 10,
        // stored as 0x0A.
        b[size_t(k)] = uchar(2 * k);
    }
    b[25] = 30;
    b[27] = 100;
    return b;
}

TEST(CInterfaceFee, WorkedExamplesAndRefusals) {
    qzt_fee* fee = qzt_fee_new();
    const Block block = hourlyTable();
    const uchar entry[6] = {0x24, 0x05, 0x06, 0x10, 0x00, 0x00};
    const uchar exit[7] = {1, 0x24, 0x05, 0x06, 0x12, 0x30, 0x00};
    uchar amount[3];
    unsigned long scaled = 0;
    ASSERT_EQ(qzt_fee_calc(fee, 1, block.data(), block.size(), 0, entry, exit, amount, &scaled),
              QZT_OK);
    // From 10:00 to 12:30 is two and a half hours, so three hours are started and byte 3 of the
    // table gives 6. `scaled` is a hundred times that.
    EXPECT_EQ(scaled, 600u);
    // The explicit length 3 is needed because the expected bytes begin with a zero, where a C
    // string would end.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(amount), 3), std::string("\x00\x06\x00", 3));

    uchar pay[3], waived[3];
    const uchar hour[3] = {0x00, 0x01, 0x00};
    ASSERT_EQ(
        qzt_fee_allowance(fee, 1, block.data(), block.size(), hour, 1, 0, entry, exit, pay, waived),
        QZT_OK);
    // An allowance of one hour leaves 1:30, two started hours at 4. The waived part is the
    // difference from the full fee, 6 - 4 = 2.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pay), 3), std::string("\x00\x04\x00", 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(waived), 3), std::string("\x00\x02\x00", 3));

    // Checked before calculating.
    EXPECT_EQ(qzt_fee_calc(nullptr, 1, block.data(), 32, 0, entry, exit, amount, nullptr),
              QZT_E_ARGUMENT);
    // The table for mode 1 takes 32 bytes, so one byte less is refused.
    EXPECT_EQ(qzt_fee_calc(fee, 1, block.data(), 31, 0, entry, exit, amount, nullptr),
              QZT_E_ARGUMENT);
    EXPECT_EQ(qzt_fee_calc(fee, 3, block.data(), 32, 0, entry, exit, amount, nullptr),
              QZT_E_ARGUMENT)
        << "mode 3 reads its calendar table";
    // Cut down to a byte, 256 would turn into mode 0, so the check has to look at the full `int`.
    EXPECT_EQ(qzt_fee_calc(fee, 256, block.data(), 32, 0, entry, exit, amount, nullptr),
              QZT_E_ARGUMENT);
    // Refused by the calculator: the amount is the one CalMoney writes.
    const uchar badEntry[6] = {0x24, 0x13, 0x06, 0x10, 0x00, 0x00};
    // Month 13 passes the length checks and is caught by the calculator. The null `scaled` pointer
    // does not stop the amount from being written.
    EXPECT_EQ(qzt_fee_calc(fee, 1, block.data(), 32, 0, badEntry, exit, amount, nullptr),
              QZT_E_ARGUMENT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(amount), 3), std::string("\x99\x99\x99", 3));
    EXPECT_NE(std::string(qzt_last_error()).find("refused"), std::string::npos);
    EXPECT_EQ(qzt_fee_allowance(fee, 1, block.data(), 32, hour, 1, 0, badEntry, exit, pay, waived),
              QZT_E_ARGUMENT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pay), 3), std::string("\x99\x99\x99", 3));
    qzt_fee_free(fee);
    qzt_fee_free(nullptr);
}

TEST(CInterfaceCrypto, SameResultsAsTheExportedRoutines) {
    uchar key16[16], block[8], data[21];
    // Values wrap at a byte: index 15 gives 255 + 3 = 258, stored as 2.
    for (int i = 0; i < 16; ++i)
        key16[i] = uchar(0x11 * i + 3);
    for (int i = 0; i < 8; ++i)
        block[i] = uchar(0xA0 + i);
    for (int i = 0; i < 21; ++i)
        data[i] = uchar(7 * i);

    uchar expected[8], got[8];
    // `endes` gets the 16-byte array, while the C interface is told to use a key of 8; equal
    // results show that the first 8 bytes decide.
    endes(block, key16, expected);
    ASSERT_EQ(qzt_des_encrypt(key16, 8, block, 8, got, 8), QZT_OK);
    EXPECT_EQ(memcmp(got, expected, 8), 0);
    uchar back[8];
    ASSERT_EQ(qzt_des_decrypt(key16, 8, got, 8, back, 8), QZT_OK);
    EXPECT_EQ(memcmp(back, block, 8), 0);

    // `triple_des` takes the output before the key, the reverse of `endes`. The C calls then run
    // with input and output in the same buffer, which has to work in both directions.
    triple_des(block, expected, key16);
    uchar inPlace[8];
    memcpy(inPlace, block, 8);
    ASSERT_EQ(qzt_3des_encrypt(key16, 16, inPlace, 8, inPlace, 8), QZT_OK);
    EXPECT_EQ(memcmp(inPlace, expected, 8), 0);
    ASSERT_EQ(qzt_3des_decrypt(key16, 16, inPlace, 8, inPlace, 8), QZT_OK);
    EXPECT_EQ(memcmp(inPlace, block, 8), 0);

    // Covers empty data, exactly one DES block, one byte more, and a last block that is partly
    // filled.
    for (size_t length : {0, 8, 9, 21}) {
        uchar iv[4] = {1, 2, 3, 4};
        uchar zeros[4] = {0, 0, 0, 0};
        uchar mine[4];
        // The exported routine reads the initial value from the buffer it writes the MAC to, so
        // the buffer is loaded again before each call. `qzt_mac` keeps the two apart.
        memcpy(expected, iv, 4);
        calmac(data, unsigned(length), key16, expected);
        ASSERT_EQ(qzt_mac(key16, 16, iv, data, length, QZT_MAC_ZEROS, mine), QZT_OK);
        EXPECT_EQ(memcmp(mine, expected, 4), 0) << length;
        memcpy(expected, zeros, 4);
        calmac_KWRDP(data, unsigned(length), key16, expected);
        // A null initial value must act like four zero bytes, and null data is accepted when the
        // length is 0.
        ASSERT_EQ(qzt_mac(key16, 16, nullptr, length ? data : nullptr, length, QZT_MAC_80, mine),
                  QZT_OK);
        EXPECT_EQ(memcmp(mine, expected, 4), 0) << length;
    }

    char key[] = "00112233445566778899AABBCCDDEEFF";
    std::string text;
    for (int i = 0; i < 112; ++i)
        text += char('A' + i % 26);
    char card[] = "12345678";
    char expectedTac[9] = {};
    // `tac` reports success as 1, whereas the C interface returns QZT_OK. The result is eight hex
    // digits, so both buffers hold nine characters.
    ASSERT_EQ(tac(key, &text[0], card, expectedTac), 1);
    char tacHex[9];
    ASSERT_EQ(qzt_tac(key, text.c_str(), card, tacHex, sizeof tacHex), QZT_OK);
    EXPECT_STREQ(tacHex, expectedTac);
}

TEST(CInterfaceCrypto, LengthsAreChecked) {
    uchar key[16] = {}, block[8] = {}, out[8];
    struct Case {
        const char* name;
        int status;
        int expected;
    };
    std::string text(112, 'x');
    char tacHex[9];
    // The calls run while this table is being built; the loop below only compares statuses. An
    // output that is too small gives QZT_E_BUFFER, other bad lengths QZT_E_ARGUMENT. Eight
    // characters are too few for a TAC because the terminator needs the ninth.
    const Case cases[] = {
        {"DES key of 16", qzt_des_encrypt(key, 16, block, 8, out, 8), QZT_E_ARGUMENT},
        {"triple DES key of 8", qzt_3des_encrypt(key, 8, block, 8, out, 8), QZT_E_ARGUMENT},
        {"block of 7", qzt_des_decrypt(key, 8, block, 7, out, 8), QZT_E_ARGUMENT},
        {"output of 7", qzt_3des_decrypt(key, 16, block, 8, out, 7), QZT_E_BUFFER},
        {"null key", qzt_des_encrypt(nullptr, 8, block, 8, out, 8), QZT_E_ARGUMENT},
        {"MAC key of 8", qzt_mac(key, 8, nullptr, block, 8, QZT_MAC_ZEROS, out), QZT_E_ARGUMENT},
        {"MAC null data", qzt_mac(key, 16, nullptr, nullptr, 8, QZT_MAC_ZEROS, out),
         QZT_E_ARGUMENT},
        {"MAC padding 2", qzt_mac(key, 16, nullptr, block, 8, 2, out), QZT_E_ARGUMENT},
        {"TAC key of 31",
         qzt_tac("00112233445566778899AABBCCDDEEF", text.c_str(), "12345678", tacHex, 9),
         QZT_E_ARGUMENT},
        {"TAC key not hex",
         qzt_tac("0011223344556677889900AABBCCDDZZ", text.c_str(), "12345678", tacHex, 9),
         QZT_E_ARGUMENT},
        {"TAC data of 111",
         qzt_tac("00112233445566778899AABBCCDDEEFF", text.substr(0, 111).c_str(), "12345678",
                 tacHex, 9),
         QZT_E_ARGUMENT},
        {"TAC card of 9",
         qzt_tac("00112233445566778899AABBCCDDEEFF", text.c_str(), "123456789", tacHex, 9),
         QZT_E_ARGUMENT},
        {"TAC output of 8",
         qzt_tac("00112233445566778899AABBCCDDEEFF", text.c_str(), "12345678", tacHex, 8),
         QZT_E_BUFFER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, c.expected) << c.name;
    }
}

}  // namespace
