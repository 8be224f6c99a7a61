// Text helpers: str2Date and str2DateTime read every complete date in range
// and refuse (writing nothing) everything else; tranPwd writes only its 15
// bytes, keeps the two published keys, and otherwise permutes and
// substitutes the first 12 characters (blank-padded) into hex digits.
//
// Input: selector byte, then the text.
#include <qztsdk/AppProtocol.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>

#include "support/fuzz_support.h"

using namespace qzt_fuzz;

namespace {

// Reads one "%d" at p: blanks, an optional sign, digits.  False when there is
// no digit; `overflow` when the number does not fit an int.
bool readInt(const char*& p, long long& value, bool& overflow) {
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    const char* q = p;
    bool negative = false;
    if (*q == '+' || *q == '-')
        negative = *q++ == '-';
    if (!isdigit(static_cast<unsigned char>(*q)))
        return false;
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(*q))) {
        if (v < 10000000000LL)
            v = v * 10 + (*q - '0');
        ++q;
    }
    if (v > INT_MAX)
        overflow = true;
    value = negative ? -v : v;
    p = q;
    return true;
}

// Reads the numbers of `format` ("%d-%d-%d" or "%d-%d-%d %d:%d:%d").
int readNumbers(const char* p, bool withTime, long long out[6], bool& overflow) {
    const char seps[] = {'-', '-', ' ', ':', ':'};
    const int count = withTime ? 6 : 3;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            const char sep = seps[i - 1];
            if (sep == ' ') {
                while (isspace(static_cast<unsigned char>(*p)))
                    ++p;
            } else if (*p == sep) {
                ++p;
            } else {
                return i;
            }
        }
        if (!readInt(p, out[i], overflow))
            return i;
    }
    return count;
}

bool sameTm(const tm& a, const tm& b) {
    return memcmp(&a, &b, sizeof(tm)) == 0;
}

void checkDate(const std::string& text, bool withTime) {
    tm value;
    memset(&value, 0x5C, sizeof(value));
    const tm untouched = value;
    const int r = withTime ? CAppProtocol::str2DateTime(text.c_str(), value)
                           : CAppProtocol::str2Date(text.c_str(), value);
    long long n[6] = {0, 0, 0, 0, 0, 0};
    bool overflow = false;
    const int got = readNumbers(text.c_str(), withTime, n, overflow);
    const int count = withTime ? 6 : 3;
    FUZZ_CHECK(r == 0 || r == -1, std::to_string(r));
    if (r == -1) {
        FUZZ_CHECK(sameTm(value, untouched), "a refused text changed the record");
    } else {
        FUZZ_CHECK(value.tm_year >= 1900 && value.tm_mon >= 1 && value.tm_mon <= 12 &&
                       value.tm_mday >= 1 && value.tm_mday <= 31,
                   "date out of range accepted: " + text);
        if (withTime)
            FUZZ_CHECK(value.tm_hour >= 0 && value.tm_hour <= 23 && value.tm_min >= 0 &&
                           value.tm_min <= 59 && value.tm_sec >= 0 && value.tm_sec <= 59,
                       "time out of range accepted: " + text);
        FUZZ_CHECK(got >= 1, "a text without numbers was accepted: " + text);
        // Only the fields named by the format are written.
        tm rest = value;
        rest.tm_year = untouched.tm_year;
        rest.tm_mon = untouched.tm_mon;
        rest.tm_mday = untouched.tm_mday;
        if (withTime) {
            rest.tm_hour = untouched.tm_hour;
            rest.tm_min = untouched.tm_min;
            rest.tm_sec = untouched.tm_sec;
        }
        FUZZ_CHECK(sameTm(rest, untouched), "a field outside the date was written");
    }
    if (got == count && !overflow) {
        const bool inRange = n[0] >= 1900 && n[1] >= 1 && n[1] <= 12 && n[2] >= 1 && n[2] <= 31 &&
                             (!withTime || (n[3] >= 0 && n[3] <= 23 && n[4] >= 0 && n[4] <= 59 &&
                                            n[5] >= 0 && n[5] <= 59));
        FUZZ_CHECK((r == 0) == inRange, "complete text '" + text + "' gave " + std::to_string(r));
        if (r == 0) {
            FUZZ_CHECK(value.tm_year == n[0] && value.tm_mon == n[1] && value.tm_mday == n[2],
                       "date fields of '" + text + "'");
            if (withTime)
                FUZZ_CHECK(value.tm_hour == n[3] && value.tm_min == n[4] && value.tm_sec == n[5],
                           "time fields of '" + text + "'");
        }
    }
}

bool isKey(const char* p) {
    return strncmp(p, "FFFFFFFFFFFF", 12) == 0 || strncmp(p, "A0A1A2A3A4A5", 12) == 0;
}

// tranPwd into a zero-filled 15-byte area followed by guard bytes.
std::string scramble(const std::string& pwd) {
    char out[32];
    memset(out, 0, 15);
    memset(out + 15, 0xEE, sizeof(out) - 15);
    FUZZ_CHECK(CAppProtocol::tranPwd(pwd.c_str(), out), "tranPwd returned false");
    for (size_t i = 15; i < sizeof(out); ++i)
        FUZZ_CHECK(static_cast<unsigned char>(out[i]) == 0xEE, "tranPwd writes past 15 bytes");
    return std::string(out, 15);
}

void checkPassword(const std::string& text) {
    const std::string pwd(text.c_str());
    const std::string out = scramble(pwd);
    if (pwd == "FFFFFFFFFFFF" || pwd == "A0A1A2A3A4A5") {
        FUZZ_CHECK(out == pwd + std::string(3, '\0'), "published key not kept");
        return;
    }
    if (out == std::string(15, '\0'))
        return;  // scrambled into a key: sent empty
    FUZZ_CHECK(out.compare(12, 3, std::string(3, '\0')) == 0, "bytes 12-14 written");
    for (int i = 0; i < 12; ++i)
        FUZZ_CHECK(isxdigit(static_cast<unsigned char>(out[i])) &&
                       !islower(static_cast<unsigned char>(out[i])),
                   "not an upper-case hex digit: " + out.substr(0, 12));
    FUZZ_CHECK(!isKey(out.c_str()), "a key left the scrambler");
    // A permutation, then the substitution: the same characters as
    // substituting the 12 (blank-padded) characters in place.
    std::string twelve = pwd.substr(0, 12);
    twelve.resize(12, ' ');
    std::string substituted;
    for (char c : twelve)
        substituted += CAppProtocol::tranChar(c);
    std::string a = out.substr(0, 12), b = substituted;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    FUZZ_CHECK(a == b, "not a permutation of the substituted characters");
    // Only the first 12 characters count, and blanks pad.
    if (pwd.size() > 12 && !isKey(pwd.c_str()))
        FUZZ_CHECK(scramble(pwd.substr(0, 12)) == out, "characters after the 12th used");
    if (pwd.size() < 12)
        FUZZ_CHECK(scramble(twelve) == out, "padding is not blanks");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // tranChar maps the 16 upper-case hex digits one-to-one onto hex digits
    // and everything outside '0'..'F' to '0'.
    std::string image;
    for (const char* d = "0123456789ABCDEF"; *d; ++d)
        image += CAppProtocol::tranChar(*d);
    std::string sorted = image;
    std::sort(sorted.begin(), sorted.end());
    FUZZ_CHECK(sorted == "0123456789ABCDEF", "tranChar is not one-to-one: " + image);
    for (int c = 0; c < 256; ++c) {
        const char out = CAppProtocol::tranChar(static_cast<char>(c));
        if (c < '0' || c > 'F')
            FUZZ_CHECK(out == '0', "tranChar of " + std::to_string(c));
        FUZZ_CHECK(strchr("0123456789ABCDEF", out) != nullptr && out != 0, "tranChar range");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t selector = in.u8();
    const Bytes raw = in.take(64);
    const std::string text(raw.begin(), raw.end());
    switch (selector % 3) {
        case 0:
            checkDate(text, false);
            break;
        case 1:
            checkDate(text, true);
            break;
        default:
            checkPassword(text);
            break;
    }
    return 0;
}
