// Softcal over arbitrary modes, blocks, times, allowances and flags: it ends
// within the time budget, writes two valid BCD amounts, never waives more
// than the full fee (but for the overflow case of an allowance at the start
// of the stay), restores the caller's entry and exit, and gives the same
// result whatever an earlier calculation left in the globals.
//
// Input: mode, sta, flag, flags, allowance (3), entry (6), exit (7), block
// (134).  Flags as in fuzz_calmoney; bit 4 shapes the allowance into BCD.
#include "support/fee_input.h"

using namespace qzt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t modeByte = in.u8();
    const uint8_t sta = in.u8();
    const uint8_t flag = in.u8();
    const uint8_t flags = in.u8();
    Bytes mian = in.take(3);
    mian.resize(3);
    const FeeInput input = readFeeInput(in, modeByte, flags);
    const uchar mode = input.mode;
    const Bytes &intime = input.intime, &outtime = input.outtime, &block = input.block;
    if (flags & 16) {
        if (mian[0] != 0xA0)
            mian[0] = bcd(mian[0] % 100);
        mian[1] = bcd(mian[1] % 24);
        mian[2] = bcd(mian[2] % 60);
    }

    struct Outcome {
        uchar pay[3];
        uchar waived[3];
    };
    auto calculate = [&](uchar fill) {
        fillGlobals(fill);
        Bytes b = block, m = mian, i = intime, o = outtime;
        Outcome r;
        memset(&r, 0xEE, sizeof(r));
        Softcal(mode, b.data(), m.data(), sta, flag, i.data(), o.data(), r.pay, r.waived);
        FUZZ_CHECK(b == block && m == mian && i == intime && o == outtime,
                   "Softcal changed its input");
        FUZZ_CHECK(memcmp(consume, r.pay, 3) == 0 && memcmp(tmpmoney, r.waived, 3) == 0,
                   "consume / tmpmoney differ from the amounts");
        return r;
    };
    Outcome first{};
    timed([&] { first = calculate(0); }, data, size);
    const Outcome second = calculate(0x5A);
    FUZZ_CHECK(memcmp(&first, &second, sizeof(first)) == 0,
               "the result depends on what was left in the globals");

    FUZZ_CHECK(isAmount(first.pay) && isAmount(first.waived),
               "not BCD amounts: " + hexOf(first.pay, 3) + " " + hexOf(first.waived, 3));
    const unsigned pay = bcdValue(first.pay), waived = bcdValue(first.waived);
    if (!isOverflowAmount(pay)) {
        // The full fee is what is paid plus what is waived; both parts come
        // from one fee of at most six digits.
        FUZZ_CHECK(pay + waived <= 999999, hexOf(first.pay, 3) + " + " + hexOf(first.waived, 3));
    } else if ((flag & 1) == 0) {
        FUZZ_CHECK(waived == 0, "an overflowed fee with a waiver " + hexOf(first.waived, 3));
    }
    if (flags & 1) {
        const bool after = memcmp(outtime.data() + 1, intime.data(), 6) > 0;
        if (!after || mode == 0 || mode > 10)
            FUZZ_CHECK(pay == 0 && waived == 0,
                       "charged " + hexOf(first.pay, 3) + " / " + hexOf(first.waived, 3));
    }
    return 0;
}
