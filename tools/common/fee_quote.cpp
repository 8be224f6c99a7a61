#include "fee_quote.h"

#include <qztsdk/calmoney.h>

namespace qzttools {

FeeQuote quoteFee(int mode, const Bytes& block, const CivilTime& entry, const CivilTime& exit,
                  bool withdrawFreePeriod) {
    Bytes parameters = block;
    parameters.resize(134, 0);  // the calculator may read up to 134 bytes
    Bytes in = encodeClock(entry);
    const Bytes clock = encodeClock(exit);
    // The exit as CalMoney takes it: the weekday first, then YY MM DD hh mm ss.
    Bytes out{clock[6]};
    out.insert(out.end(), clock.begin(), clock.begin() + 6);
    FeeQuote q;
    // The full fee as a number tells an overflow that a rounding format has
    // turned from 99 99 99 into 99 99 00 or 99 99 90.
    unsigned long full = CalMoney(static_cast<uchar>(mode), parameters.data(),
                                  withdrawFreePeriod ? 1 : 0, in.data(), out.data(), q.bcd);
    const long amount = bcdAmount(q.bcd);
    q.payable = full < 1000000 && amount >= 0 &&
                !(q.bcd[0] == 0x99 && q.bcd[1] == 0x99 && q.bcd[2] == 0x99);
    q.hundredths = q.payable ? amount : 0;
    return q;
}

}  // namespace qzttools
