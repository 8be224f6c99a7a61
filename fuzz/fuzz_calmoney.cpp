// CalMoney over arbitrary modes, blocks, times and free-period switches:
// it ends within the time budget, writes a valid BCD amount (or 99 99 99)
// that agrees with its return value and with consume, charges nothing for a
// stay that is not valid or a mode outside 1-10, and gives the same result
// whatever an earlier calculation left in the globals.
//
// Input: mode, sta, flags, entry (6), exit (7), block (134).  Flags: bit 0
// shapes the times into valid ones, bit 1 the slice starts, bit 2 steps the
// exit year, bit 3 takes the mode byte as it is (else 1 + mode % 10).
#include "support/fee_input.h"

using namespace qzt_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t modeByte = in.u8();
    const uint8_t sta = in.u8();
    const uint8_t flags = in.u8();
    const FeeInput input = readFeeInput(in, modeByte, flags);
    const uchar mode = input.mode;
    const Bytes &intime = input.intime, &outtime = input.outtime, &block = input.block;

    struct Outcome {
        ulong fee;
        uchar amount[3];
    };
    auto calculate = [&](uchar fill) {
        fillGlobals(fill);
        Bytes b = block, i = intime, o = outtime;
        Outcome r;
        memset(r.amount, 0xEE, 3);
        r.fee = CalMoney(mode, b.data(), sta, i.data(), o.data(), r.amount);
        FUZZ_CHECK(b == block && i == intime && o == outtime, "CalMoney changed its input");
        FUZZ_CHECK(memcmp(consume, r.amount, 3) == 0, "consume differs from the amount");
        return r;
    };
    Outcome first{};
    timed([&] { first = calculate(0); }, data, size);
    const Outcome second = calculate(0xA5);
    FUZZ_CHECK(first.fee == second.fee && memcmp(first.amount, second.amount, 3) == 0,
               "the result depends on what was left in the globals");

    FUZZ_CHECK(isAmount(first.amount), "not a BCD amount: " + hexOf(first.amount, 3));
    const unsigned amount = bcdValue(first.amount);
    if (first.fee >= 1000000) {
        FUZZ_CHECK(isOverflowAmount(amount),
                   "fee " + std::to_string(first.fee) + ", amount " + std::to_string(amount));
    } else if (!(amount == 999999 && first.fee == 0)) {  // 99 99 99 and 0: refused input
        FUZZ_CHECK(first.fee == amount,
                   "returned " + std::to_string(first.fee) + ", amount " + std::to_string(amount));
    }
    if (flags & 1) {
        // Valid times: a stay that is not after its entry, or an unlisted
        // mode, costs nothing.
        const bool after = memcmp(outtime.data() + 1, intime.data(), 6) > 0;
        if (!after || mode == 0 || mode > 10)
            FUZZ_CHECK(first.fee == 0 && amount == 0, "charged " + hexOf(first.amount, 3));
    }
    return 0;
}
