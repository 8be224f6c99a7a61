// CalMoney over a mixed set of stays, from minutes to 60 days, per charging
// mode.  The time per call is the mean over the mix; the counters median_ns
// and max_ns give the median and the slowest stay of the mix (each stay timed
// on its own after the main loop).
#include <benchmark/benchmark.h>
#include <qztsdk/calmoney.h>
#include <qztsdk/qzt.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace {

using Block = std::vector<uchar>;

// Times as they are passed to CalMoney: entry is year, month, day, hour, minute and a fixed last
// byte in BCD; exit has the weekday in front, 1 for Monday to 7 for Sunday, which shifts the rest
// by one.
struct Stay {
    std::array<uchar, 6> entry;
    std::array<uchar, 7> exit;
};

int daysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && y % 4 == 0 ? 29 : days[m - 1];
}

// A stay from `minutes` past an entry on 24-05-06 + day at hh:mm, with the
// exit weekday (24-05-06 is a Monday).
Stay makeStay(int day, int hour, int minute, int minutes) {
    int y = 24, m = 5, d = 6, weekday = 1;
    // Moves the captured date and weekday together, carrying into month and year, so the exit
    // weekday fits the exit date; 7 % 7 + 1 takes Sunday back to Monday.
    auto nextDay = [&] {
        weekday = weekday % 7 + 1;
        if (++d > daysInMonth(y, m)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
    };
    for (int i = 0; i < day; ++i) {
        nextDay();
    }
    Stay s;
    // Filled before the date moves on to the exit day, because nextDay changes the same y, m and
    // d.
    s.entry = {HexBcd(uchar(y)),    HexBcd(uchar(m)),      HexBcd(uchar(d)),
               HexBcd(uchar(hour)), HexBcd(uchar(minute)), 0x10};
    // Minutes past midnight of the entry day, with the whole days of the stay left out; below 2880
    // for a valid entry time, so it adds at most one day to the loop. Day 5 at 22:55 with 45 *
    // 1440 + 77 minutes: 1375 + 77 = 1452, so the date moves 45 + 1 = 46 days on from 24-05-11 and
    // 12 minutes remain. The exit is 24-06-26 at 00:12, weekday 3.
    int timeOfDay = hour * 60 + minute + minutes % 1440;
    for (int i = 0; i < minutes / 1440 + timeOfDay / 1440; ++i) {
        nextDay();
    }
    timeOfDay %= 1440;
    s.exit = {uchar(weekday),
              HexBcd(uchar(y)),
              HexBcd(uchar(m)),
              HexBcd(uchar(d)),
              HexBcd(uchar(timeOfDay / 60)),
              HexBcd(uchar(timeOfDay % 60)),
              0x25};
    return s;
}

const std::vector<Stay>& mixedStays() {
    // Built on the first call and shared after that: 15 lengths times 4 entries, 60 stays. The
    // entries fall on a Monday, Tuesday, Friday and Saturday, before, between and after the slice
    // starts 08:00 and 20:00.
    static const std::vector<Stay> stays = [] {
        const int minutes[] = {5,
                               20,
                               45,
                               90,
                               180,
                               420,
                               780,
                               1430,
                               1560,
                               3 * 1440,
                               7 * 1440 + 300,
                               15 * 1440,
                               30 * 1440,
                               45 * 1440 + 77,
                               60 * 1440};
        const int entries[][3] = {{0, 7, 40}, {1, 10, 25}, {4, 19, 10}, {5, 22, 55}};
        std::vector<Stay> all;
        for (int length : minutes) {
            for (const auto& e : entries) {
                all.push_back(makeStay(e[0], e[1], e[2], length));
            }
        }
        return all;
    }();
    return stays;
}

// Stores v in two bytes, high byte first: 60 becomes 00 3C. The caller must keep at + 1 inside the
// block.
void word(Block& b, size_t at, unsigned v) {
    b[at] = uchar(v >> 8);
    b[at + 1] = uchar(v);
}

// One reference tariff per mode, two-slice modes with slices from 08:00 and
// 20:00.
Block blockFor(int mode) {
    // Zero-filled, so a case can leave out bytes that are 0; a mode outside 1 to 10 would get the
    // block all zero.
    Block b(134, 0);
    // Writes the two slice starts as BCD hours and leaves the byte after each at 0. That takes
    // four bytes, so after slices(1) the tariff goes on at byte 5 and after slices(2) at byte 6.
    auto slices = [&b](size_t at) {
        b[at] = 0x08;
        b[at + 2] = 0x20;
    };
    switch (mode) {
        case 1:
            b[0] = 0x15;
            for (int k = 1; k <= 24; ++k) {
                b[k] = uchar(2 * k);
            }
            b[25] = 30;
            word(b, 26, 0xFFFF);
            break;
        case 2: {
            const uchar starts[6] = {0x07, 0x00, 0x12, 0x00, 0x19, 0x00};
            // The 6 bytes of starts and the 25 of rest lie end to end, bytes 0 to 30; a value
            // inserted in rest shifts those after it.
            std::copy(starts, starts + 6, b.begin());
            const uchar rest[] = {15,   15,   15, 5,    8, 3, 20, 0x01, 0x00, 2,    4, 1,   0x00,
                                  0x30, 0x04, 0,  0x08, 1, 0, 0,  0x04, 0,    0x01, 2, 0x05};
            std::copy(rest, rest + sizeof rest, b.begin() + 6);
            break;
        }
        case 3: {
            slices(1);
            const uchar prices[] = {0, 5, 0, 3, 0, 4, 2, 1, 2, 0, 60, 0, 40};
            std::copy(prices, prices + sizeof prices, b.begin() + 5);
            b[0] = 0x10;
            // 24-05-08 in BCD, two days after the first entry date, so a stay of three days from
            // 24-05-06 spans it.
            const uchar holiday[3] = {0x24, 0x05, 0x08};
            std::copy(holiday, holiday + 3, b.begin() + 62);
            break;
        }
        case 4:
            slices(2);
            b[0] = 10;
            b[6] = 2, b[7] = 5, b[8] = 1, b[9] = 2, b[10] = 0x05;
            b[11] = 2, b[12] = 3, b[13] = 2, b[14] = 2;
            word(b, 16, 40);
            word(b, 18, 0xFFFF);
            break;
        case 5:
            slices(1);
            b[0] = 10, b[5] = 10, b[6] = 6;
            word(b, 7, 30);
            b[9] = 0x02, b[11] = 5, b[12] = 0x03, b[14] = 4, b[15] = 0x00;
            break;
        case 6:
            slices(1);
            b[0] = 10;
            b[5] = 0x05, b[6] = 0x01, b[7] = 3, b[8] = 12;
            b[9] = 0x08, b[10] = 0x02, b[11] = 2, b[12] = 6, b[13] = 0x10;
            word(b, 14, 15);
            break;
        case 7:
            b[0] = 10, b[1] = 2, b[2] = 5, b[3] = 1, b[4] = 2, b[5] = 0x05;
            break;
        case 8:
            slices(1);
            b[0] = 10;
            b[5] = 2, b[6] = 6, b[7] = 1, b[8] = 2;
            word(b, 9, 20);
            b[11] = 2, b[12] = 2, b[13] = 2, b[14] = 1;
            word(b, 15, 10);
            b[17] = 0x05;
            word(b, 18, 25);
            word(b, 20, 0xFFFF);
            break;
        case 9: {
            slices(1);
            b[0] = 10;
            // Two rows of ten bytes, at 5 to 14 and 15 to 24; the bytes set singly go on at 25.
            const uchar tariffs[] = {2, 1, 5, 6, 2, 8, 2, 10, 0, 100,
                                     1, 2, 3, 4, 2, 2, 2, 2,  0, 20};
            std::copy(tariffs, tariffs + sizeof tariffs, b.begin() + 5);
            b[25] = 0x10;
            word(b, 26, 60);
            b[28] = 0x10;
            break;
        }
        case 10: {
            slices(1);
            const uchar tariffs[] = {15, 4, 0, 5, 2, 0, 3, 0x05, 0, 50,
                                     15, 4, 0, 3, 4, 0, 2, 0x05, 0, 20};
            std::copy(tariffs, tariffs + sizeof tariffs, b.begin() + 5);
            word(b, 25, 60);
            break;
        }
    }
    return b;
}

double nanosecondsPerCall(int mode, Block& block, Stay& stay, int repeats) {
    uchar amount[3];
    // The clock is read once before and once after all repeats, so its own cost is spread over
    // them. DoNotOptimize keeps calls with an unused result from being dropped.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; ++i) {
        benchmark::DoNotOptimize(
            CalMoney(uchar(mode), block.data(), 0, stay.entry.data(), stay.exit.data(), amount));
    }
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / repeats;
}

void BM_CalMoney(benchmark::State& state) {
    const int mode = int(state.range(0));
    Block block = blockFor(mode);
    // A copy, since mixedStays hands out const stays and the calls below take writable pointers
    // into them.
    std::vector<Stay> stays = mixedStays();
    uchar amount[3];
    size_t next = 0;
    for (auto _ : state) {
        Stay& s = stays[next];
        benchmark::DoNotOptimize(
            CalMoney(uchar(mode), block.data(), 0, s.entry.data(), s.exit.data(), amount));
        next = next + 1 == stays.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());

    // Outside the state loop, so these 60 * 200 calls don't enter the time per call.
    std::vector<double> perStay;
    for (Stay& s : stays) {
        perStay.push_back(nanosecondsPerCall(mode, block, s, 200));
    }
    std::sort(perStay.begin(), perStay.end());
    // With 60 sorted values this is index 30, the upper of the two middle ones.
    state.counters["median_ns"] = perStay[perStay.size() / 2];
    state.counters["max_ns"] = perStay.back();
}

BENCHMARK(BM_CalMoney)->ArgName("mode")->DenseRange(1, 10);

void BM_CalMoneySixtyDays(benchmark::State& state) {
    const int mode = int(state.range(0));
    Block block = blockFor(mode);
    // From 24-05-06 10:25 to 24-07-05 10:25, the longest length in the mix, on its own.
    Stay s = makeStay(0, 10, 25, 60 * 1440);
    uchar amount[3];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            CalMoney(uchar(mode), block.data(), 0, s.entry.data(), s.exit.data(), amount));
    }
}

BENCHMARK(BM_CalMoneySixtyDays)->ArgName("mode")->DenseRange(1, 10);

// The same mix on a context of the C interface (qzt_fee_calc), one context
// per thread: the price of the context and of the argument checks, and how
// the calculation scales over threads now that it shares no state.
void BM_FeeContext(benchmark::State& state) {
    const int mode = int(state.range(0));
    Block block = blockFor(mode);
    std::vector<Stay> stays = mixedStays();
    // Made and freed outside the timed loop, so the time per call includes neither. The library
    // runs this function once in each thread, so block, stays and context are local to it.
    qzt_fee* fee = qzt_fee_new();
    uchar amount[3];
    unsigned long scaled = 0;
    size_t next = 0;
    for (auto _ : state) {
        Stay& s = stays[next];
        benchmark::DoNotOptimize(qzt_fee_calc(fee, mode, block.data(), block.size(), 0,
                                              s.entry.data(), s.exit.data(), amount, &scaled));
        next = next + 1 == stays.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
    qzt_fee_free(fee);
}

BENCHMARK(BM_FeeContext)->ArgName("mode")->DenseRange(1, 10)->ThreadRange(1, 2);

}  // namespace

BENCHMARK_MAIN();
