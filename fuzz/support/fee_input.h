// Input shaping and checks shared by the fee calculator targets.
#ifndef QZT_FUZZ_FEE_INPUT_H
#define QZT_FUZZ_FEE_INPUT_H

#include <qztsdk/calmoney.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/fuzz_support.h"

namespace qzt_fuzz {

inline uchar bcd(unsigned v) {
    return static_cast<uchar>((v / 10) << 4 | (v % 10));
}
inline bool isBcd(uchar b) {
    return (b >> 4) <= 9 && (b & 15) <= 9;
}
inline unsigned bcdValue(const uchar* a) {  // three BCD bytes
    unsigned v = 0;
    for (int i = 0; i < 3; ++i)
        v = v * 100 + (a[i] >> 4) * 10 + (a[i] & 15);
    return v;
}
inline bool isAmount(const uchar* a) {
    return isBcd(a[0]) && isBcd(a[1]) && isBcd(a[2]);
}
// The overflow amount 99 99 99 (never rounded by the format byte).
inline bool isOverflowAmount(unsigned v) {
    return v == 999999;
}

// Turns raw bytes into valid entry and exit times: BCD fields in range, the
// exit year equal to or one after the entry year.
inline void shapeTimes(uchar* in, uchar* out, uchar yearStep) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    auto shape = [](uchar* t, unsigned year) {
        t[0] = bcd(year);
        const unsigned month = t[1] % 12 + 1;
        t[1] = bcd(month);
        const unsigned days = kDays[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
        t[2] = bcd(t[2] % days + 1);
        t[3] = bcd(t[3] % 24);
        t[4] = bcd(t[4] % 60);
        t[5] = bcd(t[5] % 60);
    };
    const unsigned year = in[0] % 100;
    shape(in, year);
    out[0] = static_cast<uchar>(out[0] % 7 + 1);
    shape(out + 1, year + (yearStep & 1) > 99 ? year : year + (yearStep & 1));
}

// Gives the slice starts a mode reads valid BCD hh mm values.
inline void shapeSlices(uchar mode, uchar* block) {
    auto hhmm = [block](int at) {
        block[at] = bcd(block[at] % 24);
        block[at + 1] = bcd(block[at + 1] % 60);
    };
    switch (mode) {
        case 2:
            hhmm(0);
            hhmm(2);
            if (block[4] != 0xFF)
                hhmm(4);
            break;
        case 4:
            hhmm(2);
            hhmm(4);
            break;
        case 3:
        case 5:
        case 6:
        case 8:
        case 9:
        case 10:
            hhmm(1);
            hhmm(3);
            break;
        default:
            break;
    }
}

// The mode, entry (6 bytes), exit (7) and block (134) of a fee input, read
// after the leading bytes and shaped as `flags` says: bit 0 valid times, bit
// 1 valid slice starts, bit 2 steps the exit year, bit 3 takes the mode byte
// as it is (else 1 + mode % 10).
struct FeeInput {
    uchar mode;
    Bytes intime, outtime, block;
};
inline FeeInput readFeeInput(Reader& in, uint8_t modeByte, uint8_t flags) {
    FeeInput f;
    f.intime = in.take(6);
    f.outtime = in.take(7);
    f.block = in.take(134);
    f.intime.resize(6);
    f.outtime.resize(7);
    f.block.resize(134);
    f.mode = (flags & 8) ? modeByte : static_cast<uchar>(1 + modeByte % 10);
    if (flags & 1)
        shapeTimes(f.intime.data(), f.outtime.data(), flags >> 2);
    if (flags & 2)
        shapeSlices(f.mode, f.block.data());
    return f;
}

// Sets every global of the calculator to `fill`, to show a result that
// depends on what an earlier calculation left behind.
inline void fillGlobals(uchar fill) {
    memset(buf, fill, sizeof(buf));
    memset(block2, fill, sizeof(block2));
    memset(strTime, fill, sizeof(strTime));
    memset(tptime, fill, sizeof(tptime));
    memset(consume, fill, sizeof(consume));
    memset(tmpmoney, fill, sizeof(tmpmoney));
    stopday = fill * 0x01010101u;
    stophour = stopmin = mianfei = fill;
}

// Runs `call` and reports it when it takes more than the budget (10 ms, or
// QZT_FUZZ_SLOW_MS): the slowest of such inputs is printed with its time,
// and with QZT_FUZZ_SLOW_ABORT=1 the run stops so that libFuzzer keeps the
// input.  A slow first run is repeated to tell it from a busy machine.
template <typename Call>
void timed(Call call, const uint8_t* data, size_t size) {
    using Clock = std::chrono::steady_clock;
    static const double budgetMs =
        getenv("QZT_FUZZ_SLOW_MS") ? atof(getenv("QZT_FUZZ_SLOW_MS")) : 10.0;
    static const bool abortOnSlow =
        getenv("QZT_FUZZ_SLOW_ABORT") && atoi(getenv("QZT_FUZZ_SLOW_ABORT"));
    static double slowest = 0;
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        call();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (best <= budgetMs)
            return;
    }
    if (best > slowest) {
        slowest = best;
        fprintf(stderr, "SLOW INPUT: %.1f ms: %s\n", best,
                hexOf(data, size < 160 ? size : 160).c_str());
    }
    FUZZ_CHECK(!abortOnSlow, "input took " + std::to_string(best) + " ms");
}

}  // namespace qzt_fuzz

#endif  // QZT_FUZZ_FEE_INPUT_H
