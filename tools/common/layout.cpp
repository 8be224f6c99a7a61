/*
 * Converts between in-memory values and the byte layouts and text forms the tools use: hex, BCD,
 * civil time, pass records, money and free-space counts. The layers build on each other: the BCD
 * helpers serve the six-byte time code, which in turn serves the clock and record codecs. Encoders
 * take their input as given and keep just the digits that fit, while decoders check size and BCD
 * first and write their output argument only on success. Calendar arithmetic goes through a day
 * count from 1970-01-01, which also yields the weekday. Apart from constant tables and the reading
 * of the host clock, no state is kept between calls.
 */
#include "layout.h"

#include <cstdio>
#include <ctime>

namespace qzttools {

std::string toHex(const uint8_t* data, size_t size, bool spaced) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 3);
    for (size_t i = 0; i < size; ++i) {
        if (spaced && i > 0) {
            out += ' ';
        }
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

// Returns -1 for a character that is no hex digit, which fromHex tests before it combines two
// digits.
static int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes into a local buffer, so out keeps its old content when a bad digit turns up halfway.
// Empty text succeeds and gives an empty result.
bool fromHex(const std::string& text, Bytes& out) {
    if (text.size() % 2 != 0) {
        return false;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]);
        int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    out = std::move(bytes);
    return true;
}

bool isHex(const std::string& text) {
    Bytes ignored;
    return fromHex(text, ignored);
}

bool isBcd(uint8_t byte) {
    return (byte >> 4) <= 9 && (byte & 0x0F) <= 9;
}
// Without the check, 0x1A gives 1 * 10 + 10 = 20, so callers that need strict input ask isBcd
// first.
int fromBcd(uint8_t byte) {
    return (byte >> 4) * 10 + (byte & 0x0F);
}
// Only the last two decimal digits survive: 123 gives 0x23.
uint8_t toBcd(int value) {
    return static_cast<uint8_t>(((value / 10) % 10) * 16 + value % 10);
}

static bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month indexes the table directly and must already be 1 to 12.
static int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

bool isValidCivil(const CivilTime& t) {
    // The month range is tested before the day, because daysInMonth would otherwise read outside
    // its table.
    return t.year >= 1970 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= daysInMonth(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
           t.minute <= 59 && t.second >= 0 && t.second <= 59;
}

// Days from 1970-01-01 (H. Hinnant's days_from_civil).
static int64_t daysFromCivil(int y, int m, int d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the counted year. For 1970-01-01 this gives y = 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t civilToSeconds(const CivilTime& t) {
    return daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

CivilTime civilFromSeconds(int64_t seconds) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates towards zero, so times before 1970 need a step back: -1 gives day 0 and
    // rest -1, corrected to day -1 and 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0, so 10 and 11 are January and February, and the year below
    // gains one for them.
    const int64_t mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest / 60 % 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

int weekdayOf(const CivilTime& t) {
    // 1970-01-01 was a Thursday (4).
    int64_t days = daysFromCivil(t.year, t.month, t.day);
    // Day 0 gives 3 here and 4 after the final + 1, which is Thursday. The remainder is negative
    // for days well before 1970 and is lifted back into 0 to 6.
    int64_t w = (days + 3) % 7;
    if (w < 0) {
        w += 7;
    }
    return static_cast<int>(w) + 1;
}

bool parseDateTime(const std::string& text, CivilTime& out) {
    CivilTime t;
    char sep = 0;
    int used = 0;
    // The widths are upper limits, so "2024-5-6 1:2:3" is read too. %n is not counted among the
    // seven conversions; comparing it with the text length refuses trailing characters.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &t.year, &t.month, &t.day, &sep,
                    &t.hour, &t.minute, &t.second, &used) != 7 ||
        (sep != ' ' && sep != 'T') || static_cast<size_t>(used) != text.size() ||
        !isValidCivil(t)) {
        return false;
    }
    out = t;
    return true;
}

std::string formatDateTime(const CivilTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

CivilTime localNow() {
    std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    CivilTime t;
    t.year = tmNow.tm_year + 1900;
    t.month = tmNow.tm_mon + 1;
    t.day = tmNow.tm_mday;
    t.hour = tmNow.tm_hour;
    t.minute = tmNow.tm_min;
    // A leap second is reported as 60, which isValidCivil would refuse, so it is held at 59.
    t.second = tmNow.tm_sec > 59 ? 59 : tmNow.tm_sec;
    return t;
}

// Writes the year as its last two digits; getTime6 adds 2000 again, so only 2000 to 2099 survive
// the round trip.
static void putTime6(Bytes& out, const CivilTime& t) {
    out.push_back(toBcd(t.year % 100));
    out.push_back(toBcd(t.month));
    out.push_back(toBcd(t.day));
    out.push_back(toBcd(t.hour));
    out.push_back(toBcd(t.minute));
    out.push_back(toBcd(t.second));
}

// Needs six readable bytes at p. BCD is checked before decoding, and the calendar check then
// refuses dates such as 30 February.
static bool getTime6(const uint8_t* p, CivilTime& out) {
    for (int i = 0; i < 6; ++i) {
        if (!isBcd(p[i])) {
            return false;
        }
    }
    CivilTime t;
    t.year = 2000 + fromBcd(p[0]);
    t.month = fromBcd(p[1]);
    t.day = fromBcd(p[2]);
    t.hour = fromBcd(p[3]);
    t.minute = fromBcd(p[4]);
    t.second = fromBcd(p[5]);
    if (!isValidCivil(t)) {
        return false;
    }
    out = t;
    return true;
}

Bytes encodeClock(const CivilTime& t) {
    Bytes out;
    putTime6(out, t);
    out.push_back(static_cast<uint8_t>(weekdayOf(t)));
    return out;
}

// A seventh byte is accepted but not looked at, so a wrong weekday does not make the clock
// invalid.
bool decodeClock(const Bytes& bytes, CivilTime& out) {
    if (bytes.size() != 6 && bytes.size() != 7) {
        return false;
    }
    return getTime6(bytes.data(), out);
}

Bytes encodeRecord(const PassRecord& r) {
    Bytes out;
    out.push_back(static_cast<uint8_t>(r.card >> 24));
    out.push_back(static_cast<uint8_t>(r.card >> 16));
    out.push_back(static_cast<uint8_t>(r.card >> 8));
    out.push_back(static_cast<uint8_t>(r.card));
    out.push_back(r.event);
    putTime6(out, r.time);
    out.push_back(r.lane);
    // The fee is split into pairs of decimal digits, highest first: 123456 becomes 12 34 56.
    out.push_back(toBcd(static_cast<int>(r.feeHundredths / 10000 % 100)));
    out.push_back(toBcd(static_cast<int>(r.feeHundredths / 100 % 100)));
    out.push_back(toBcd(static_cast<int>(r.feeHundredths % 100)));
    out.push_back(r.cardType);
    return out;
}

// Only the size, the time and the fee can make a record invalid. Event, lane and card type are
// taken as they come; the name functions below have a fallback text for unlisted codes.
bool decodeRecord(const Bytes& bytes, PassRecord& out) {
    if (bytes.size() != kRecordSize) {
        return false;
    }
    PassRecord r;
    r.card = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
             static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    r.event = bytes[4];
    if (!getTime6(&bytes[5], r.time)) {
        return false;
    }
    r.lane = bytes[11];
    long fee = bcdAmount(&bytes[12]);
    if (fee < 0) {
        return false;
    }
    r.feeHundredths = static_cast<uint32_t>(fee);
    r.cardType = bytes[15];
    out = r;
    return true;
}

const char* recordEventName(uint8_t event) {
    switch (event) {
        case 0x01:
            return "entry";
        case 0x02:
            return "exit";
        case 0x03:
            return "refused card";
        default:
            return "unknown event";
    }
}

const char* cardTypeName(uint8_t type) {
    switch (type) {
        case 0x01:
            return "temporary";
        case 0x02:
            return "monthly";
        case 0x03:
            return "stored value";
        default:
            return "unknown";
    }
}

long bcdAmount(const uint8_t* bcd3) {
    long value = 0;
    for (int i = 0; i < 3; ++i) {
        if (!isBcd(bcd3[i])) {
            return -1;
        }
        // Each byte adds two decimal digits: 01 23 45 goes through 1 and 123 to 12345.
        value = value * 100 + fromBcd(bcd3[i]);
    }
    return value;
}

std::string formatMoney(long hundredths) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld.%02ld", hundredths / 100, hundredths % 100);
    return text;
}

// 1234 becomes 0x12 0x34; digits above the fourth are dropped.
Bytes encodeFreeLots(int lots) {
    return Bytes{toBcd(lots / 100 % 100), toBcd(lots % 100)};
}

bool decodeFreeLots(const Bytes& bytes, int& lots) {
    if (bytes.size() != 2 || !isBcd(bytes[0]) || !isBcd(bytes[1])) {
        return false;
    }
    lots = fromBcd(bytes[0]) * 100 + fromBcd(bytes[1]);
    return true;
}

// The index is not checked and must be 0 to kSetupItems - 1. The reference points into a static
// table and stays valid.
const SetupItem& setupItem(int index) {
    static const SetupItem items[kSetupItems] = {
        {"voice prompts", false},
        {"monthly cards need confirmation", false},
        {"temporary cards accepted", false},
        {"charging without host", false},
        {"overwrite oldest record when full", false},
        {"anti-passback", false},
        {"LED board attached", false},
        {"card reader beep", false},
        {"barrier closes by itself", false},
        {"vehicle loop required", false},
        {"night mode", false},
        {"clock follows host", false},
        {"free minutes", true},
        {"barrier open seconds", true},
        {"voice volume", true},
        {"LED brightness", true},
        {"expiry warning for monthly cards", false},
        {"refuse entry when full", false},
        {"print receipt", false},
        {"show fee on LED", false},
        {"camera trigger", false},
        {"reserved 21", false},
        {"reserved 22", false},
        {"reserved 23", false},
    };
    return items[index];
}

Bytes sampleTariff() {
    Bytes block(32, 0);
    block[0] = 0x15;
    // Bytes 1 to 24 are plain binary, not BCD: three started hours read 6 from byte 3, and 24
    // hours read 48 from byte 24.
    for (int k = 1; k <= 24; ++k) {
        block[k] = static_cast<uint8_t>(2 * k);
    }
    block[25] = 30;
    block[27] = 100;
    return block;
}

}  // namespace qzttools
