// The fee of one stay as `qztctl fee` gives it and qztd's quote route
// returns it: the library's CalMoney on a charging-parameter block.
#ifndef QZT_TOOLS_COMMON_FEE_QUOTE_H
#define QZT_TOOLS_COMMON_FEE_QUOTE_H

#include <cstdint>

#include "layout.h"

namespace qzttools {

struct FeeQuote {
    // False for the calculator's 99 99 99 (the fee does not fit six digits,
    // or the input was refused), also when a rounding format turned it into
    // 99 99 00 or 99 99 90.
    bool payable = false;
    long hundredths = 0;  // when payable
    uint8_t bcd[3] = {};  // the amount as the calculator wrote it
};

// `block` is 32 bytes (134 for mode 3); the exit not before the entry.
// Not re-entrant: the calculator works on globals.
FeeQuote quoteFee(int mode, const Bytes& block, const CivilTime& entry, const CivilTime& exit,
                  bool withdrawFreePeriod = false);

}  // namespace qzttools

#endif  // QZT_TOOLS_COMMON_FEE_QUOTE_H
