// Payload layouts of the simulated devices, shared by qztsim (which builds
// them) and qztctl (which decodes them).  docs/simulator.md describes every
// layout in words; this header is the one place the code keeps them.
#ifndef QZT_TOOLS_COMMON_LAYOUT_H
#define QZT_TOOLS_COMMON_LAYOUT_H

#include <cstdint>
#include <string>
#include <vector>

namespace qzttools {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Hex text and BCD.
// ---------------------------------------------------------------------------

// Upper-case hex text, two digits per byte, optionally with blanks between.
std::string toHex(const uint8_t* data, size_t size, bool spaced = false);
inline std::string toHex(const Bytes& bytes, bool spaced = false) {
    return toHex(bytes.data(), bytes.size(), spaced);
}
// Strict reading of hex text: an even number of hex digits, nothing else.
bool fromHex(const std::string& text, Bytes& out);
bool isHex(const std::string& text);

bool isBcd(uint8_t byte);
int fromBcd(uint8_t byte);  // 0x42 -> 42 (no check)
uint8_t toBcd(int value);   // 42 -> 0x42, value 0..99

// ---------------------------------------------------------------------------
// Civil time: a date and time of day without a time zone.
// ---------------------------------------------------------------------------

struct CivilTime {
    int year = 2000;  // full year
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

bool isValidCivil(const CivilTime& t);
// Seconds since 1970-01-01 00:00:00 of the same calendar (no time zone).
int64_t civilToSeconds(const CivilTime& t);
CivilTime civilFromSeconds(int64_t seconds);
// Weekday 1 (Monday) to 7 (Sunday).
int weekdayOf(const CivilTime& t);
// "YYYY-MM-DD hh:mm:ss"; the 'T' form "YYYY-MM-DDThh:mm:ss" is read as well.
bool parseDateTime(const std::string& text, CivilTime& out);
std::string formatDateTime(const CivilTime& t);
// The host's local time now.
CivilTime localNow();

// ---------------------------------------------------------------------------
// Clock (controller commands 0x02 and 0x03, LED commands 0x30 and 0x31):
// 7 bytes  YY MM DD hh mm ss WW, BCD except WW, the weekday 1 (Monday) to
// 7 (Sunday) in binary.  The year is 2000 + YY.  A clock that is set may be
// given as the first 6 bytes only; the weekday is always recomputed.
// ---------------------------------------------------------------------------

constexpr size_t kClockSize = 7;
Bytes encodeClock(const CivilTime& t);
// Reads 6 or 7 bytes; false when a field is not BCD or out of range.
bool decodeClock(const Bytes& bytes, CivilTime& out);

// ---------------------------------------------------------------------------
// Pass record (controller command 0x07, kind-0x05 answer).  The answer body is
// two bytes (the number of records stored, big-endian, this one included)
// followed by the 16-byte record; the library hands on the record alone after
// its "05##" prefix.
//   0-3   card number, big-endian binary
//   4     event: 0x01 entry, 0x02 exit, 0x03 refused card
//   5-10  time YY MM DD hh mm ss (BCD)
//   11    lane number (binary)
//   12-14 fee in hundredths, six BCD digits
//   15    card type (binary): 0x01 temporary, 0x02 monthly, 0x03 stored value
// ---------------------------------------------------------------------------

constexpr size_t kRecordSize = 16;

struct PassRecord {
    uint32_t card = 0;
    uint8_t event = 1;
    CivilTime time;
    uint8_t lane = 1;
    uint32_t feeHundredths = 0;  // 0..999999
    uint8_t cardType = 1;
};

Bytes encodeRecord(const PassRecord& r);
bool decodeRecord(const Bytes& bytes, PassRecord& out);
const char* recordEventName(uint8_t event);
const char* cardTypeName(uint8_t type);

// Six BCD digits (3 bytes) as a number of hundredths; -1 when not BCD.
long bcdAmount(const uint8_t* bcd3);
// 1234 -> "12.34".
std::string formatMoney(long hundredths);

// ---------------------------------------------------------------------------
// Free spaces (LED commands 0x33, 0x40, 0x41): 2 bytes, four BCD digits.
// ---------------------------------------------------------------------------

Bytes encodeFreeLots(int lots);  // 0..9999
bool decodeFreeLots(const Bytes& bytes, int& lots);

// ---------------------------------------------------------------------------
// System setup: the 24 items of controller command 0x12.
// ---------------------------------------------------------------------------

struct SetupItem {
    const char* name;
    bool isByte;  // items 12 to 15 hold a byte value, the others are switches
};
constexpr int kSetupItems = 24;
const SetupItem& setupItem(int index);

// ---------------------------------------------------------------------------
// Firmware information (command 0x20): a kind-0x02 answer of 16 bytes whose
// 10 data bytes are ASCII text.  Identity number (command 0x10): 6 bytes.
// ---------------------------------------------------------------------------

constexpr size_t kFirmwareSize = 10;
constexpr size_t kIdentitySize = 6;

// The mode 1 charging-parameter block every simulated controller starts with
// as template 1, and the tariff qztctl's `fee ... sample` uses: 15 free
// minutes, 2.00 per started hour (byte k = 2k for k started hours), 30.00 per
// whole day, at most 100.00, prices in whole units.
Bytes sampleTariff();

}  // namespace qzttools

#endif  // QZT_TOOLS_COMMON_LAYOUT_H
