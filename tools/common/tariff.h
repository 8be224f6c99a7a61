// Tariff files: one charging-parameter block of the fee calculator written as
// a readable TOML file (mode, free minutes, slice starts as "hh:mm", prices in
// currency units, caps, units, the calendar of mode 3 as dates, the output
// format), and back.  docs/fee.md documents every field of every mode.
//
// The model is one table of fields per mode; compiling, showing and the list
// of bytes a mode reads all come from that table, so a file and a block always
// say the same thing.
#ifndef QZT_TOOLS_COMMON_TARIFF_H
#define QZT_TOOLS_COMMON_TARIFF_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "layout.h"

namespace qzttools {

// A compiled tariff: the charging mode and its block (32 bytes, 134 for mode
// 3), as CalMoney() takes them.
struct Tariff {
    int mode = 0;
    Bytes block;
};

// A tariff file that cannot be compiled.  `field` is the dotted name of the
// field at fault ("slice1.unit", "mode"); the message names it and, for a
// value out of range, the allowed range.
struct TariffError : std::runtime_error {
    TariffError(const std::string& f, const std::string& message)
        : std::runtime_error(f.empty() ? message : f + ": " + message), field(f) {}
    std::string field;
};

// The size of the block of a mode: 134 for mode 3, else 32.
size_t tariffBlockSize(int mode);

// Compiles the text of a tariff file.  `origin` names the file in parse
// errors.  Throws TariffError: unknown field, field of another mode, missing
// field, value of the wrong type or out of range, a block the calculator
// would refuse.
Tariff compileTariff(const std::string& toml, const std::string& origin = "tariff");
// Reads and compiles a file; a file that cannot be read is a TariffError too.
Tariff loadTariffFile(const std::string& path);

// The tariff file of a block (at least tariffBlockSize(mode) bytes; mode
// 1-10).  Values that have no readable form (a BCD field that is not BCD, a
// time that is not a time) are written as raw bytes "0x..", which compile
// accepts for every field that is not a switch.  Bytes and bits the mode does
// not read are left out and listed in a closing comment when they are not 0:
// compiling the text gives back the block with them cleared.
std::string showTariff(int mode, const Bytes& block);

// For each byte of the block, the bits a tariff file keeps (the bits the mode
// reads); compileTariff(showTariff(m, b)).block == b & tariffKeptBits(m, b).
Bytes tariffKeptBits(int mode, const Bytes& block);

// The tariff in plain words, one sentence per line.
std::string explainTariff(const Tariff& tariff);

// The short name of a mode ("hourly table", ...); "" outside 1-10.
const char* tariffModeName(int mode);

// Digits after the decimal point of the block's prices (0 whole units, 1
// tenths, 2 hundredths), from its format byte.
int tariffPriceDecimals(const Tariff& tariff);

// A limit of the fee worth marking on a plot: a cap on the whole fee or a
// daily maximum, in hundredths of the currency unit.
struct TariffLimit {
    std::string name;  // "cap", "daily maximum"
    long hundredths = 0;
};
std::vector<TariffLimit> tariffLimits(const Tariff& tariff);

// The fee of one stay by the library's calculator, in hundredths of the
// currency unit; -1 when the amount overflows (99 99 99).  The exit weekday is
// computed from the date.
long tariffFee(const Tariff& tariff, const CivilTime& entry, const CivilTime& exit,
               bool withdrawFreePeriod = false);

}  // namespace qzttools

#endif  // QZT_TOOLS_COMMON_TARIFF_H
