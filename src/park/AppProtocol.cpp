/*
 * Builds the byte frames for controllers and LED boards, and converts between raw bytes, hex text,
 * status codes, passwords and dates. The setters and setData() fill one shared set of fields, and
 * the frame builders then lay those fields out in a caller's buffer, so the fields have to be set
 * first. A refused payload leaves the previous one in place, so the result of setData() must be
 * tested before a frame is built. The builders do not know the size of the buffer. The conversion
 * helpers work on their arguments and leave the frame fields alone.
 */
#include <qztsdk/AppProtocol.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hex_digits.h"

namespace {

using qzt::hexDigitValue;
using qzt::kHexDigits;

// One payload byte from a pair of characters: a pair that does not start
// with a hex digit reads as 0, one whose second character is not a hex digit
// reads as its first digit alone.
unsigned char hexPairValue(char high, char low) {
    int h = hexDigitValue(high);
    if (h < 0)
        return 0;
    int l = hexDigitValue(low);
    if (l < 0)
        return static_cast<unsigned char>(h);
    // Both digits lie in 0..15, so the result fits one byte: "3C" gives 3 * 16 + 12 = 60.
    return static_cast<unsigned char>(h * 16 + l);
}

// Reads 2 * pairs characters without looking for a terminator, so the caller must have checked
// both lengths.
void hexTextToBytes(const char* src, size_t pairs, unsigned char* dst) {
    for (size_t i = 0; i < pairs; ++i) {
        dst[i] = hexPairValue(src[2 * i], src[2 * i + 1]);
    }
}

struct StatusMapping {
    const char* code;
    const char* result;
};

// Controller status codes and the results they stand for; anything not
// listed maps to "2".
const StatusMapping kStatusTable[] = {
    {"88", "0"}, {"E0", "2"}, {"E1", "3"}, {"E2", "4"}, {"E3", "5"}, {"E4", "6"},
    {"E5", "7"}, {"E6", "8"}, {"E7", "1"}, {"E8", "C"}, {"E9", "2"},
};
const char kUnknownStatusResult[] = "2";

// The two published MIFARE Classic keys that travel unscrambled.
const char kTransportKey[] = "FFFFFFFFFFFF";
const char kDirectoryKey[] = "A0A1A2A3A4A5";
const int kPasswordLength = 12;
const int kScrambledBufferBytes = 15;

// Substitution of the password characters '0'..'F' (23 codes): the sixteen
// hex digits are mapped one-to-one onto themselves in a scrambled order, the
// seven characters between '9' and 'A' map to '0'.
const char kSubstitution[23] = {
    '7', 'C', '3', 'A', '0', '9', 'E', '5', 'B', '1',  // '0'..'9'
    '0', '0', '0', '0', '0', '0', '0',                 // ':'..'@'
    '8', 'F', '2', 'D', '6', '4',                      // 'A'..'F'
};

// Position i of the reordered password takes the character at
// kReorder[i] of the original.
const int kReorder[kPasswordLength] = {7, 2, 10, 4, 0, 9, 5, 11, 1, 6, 3, 8};

// Reads a decimal integer the way "%d" does: leading white space, an
// optional sign, digits.  False when no digit follows; values outside the
// range of int are reported as INT_MIN/INT_MAX so range checks refuse them.
bool readInt(const char*& p, int& value) {
    char* end = nullptr;
    // strtol() does not reset errno, so an ERANGE left by an earlier call would turn a good number
    // into a limit value.
    errno = 0;
    long v = strtol(p, &end, 10);
    if (end == p)
        return false;
    // Where long is wider than int, 3000000000 raises no ERANGE, so the int limits are compared as
    // well.
    if (errno == ERANGE || v > INT_MAX || v < INT_MIN) {
        v = v < 0 ? INT_MIN : INT_MAX;
    }
    value = static_cast<int>(v);
    // The cursor moves on success alone and lands right behind the digits: in "2024-1-5" the first
    // call stops at the '-' that readLiteral() expects.
    p = end;
    return true;
}

bool readLiteral(const char*& p, char c) {
    if (*p != c)
        return false;
    ++p;
    return true;
}

// Reads "Y-M-D" into fields[0..2]; false unless all three are present.
bool readDate(const char*& p, int fields[3]) {
    return readInt(p, fields[0]) && readLiteral(p, '-') && readInt(p, fields[1]) &&
           readLiteral(p, '-') && readInt(p, fields[2]);
}

bool inRange(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

bool validDate(const int f[3]) {
    return f[0] >= 1900 && inRange(f[1], 1, 12) && inRange(f[2], 1, 31);
}

}  // namespace

CAppProtocol::CAppProtocol()
    : dataLength(0), command(0), address(0xFF), version(0), productType(0), addressLength(1) {}

CAppProtocol::~CAppProtocol() {}

void CAppProtocol::setProductType(unsigned char value) {
    productType = value;
}
void CAppProtocol::setVersion(unsigned char value) {
    version = value;
}
void CAppProtocol::setAddress(unsigned char value) {
    address = value;
}
void CAppProtocol::setCommand(unsigned char value) {
    command = value;
}
void CAppProtocol::setAddressLength(unsigned char value) {
    addressLength = value;
}

// The checks come before the first write, so a refused call leaves the old bytes and dataLength
// intact. Length 0 is valid even with null bytes; the array then keeps its old content, which is
// harmless because dataLength bounds its use.
bool CAppProtocol::setData(const unsigned char* bytes, int length) {
    if (length < 0 || length > kMaxDataLength || (length > 0 && bytes == nullptr)) {
        return false;
    }
    dataLength = length;
    if (length == 0) {
        return true;
    }
    memset(data, 0, sizeof(data));
    memcpy(data, bytes, static_cast<size_t>(length));
    return true;
}

// Takes two characters for a byte: "1A2B" stores 1A 2B with dataLength 2. Odd or oversized text is
// refused before decoding because the local buffer holds kMaxDataLength bytes. Characters that are
// not hex digits are not refused; they decode by the rule of hexPairValue().
bool CAppProtocol::setData(std::string text) {
    if (text.size() % 2 != 0 || text.size() / 2 > static_cast<size_t>(kMaxDataLength)) {
        return false;
    }
    unsigned char bytes[kMaxDataLength];
    size_t length = text.size() / 2;
    hexTextToBytes(text.data(), length, bytes);
    return setData(bytes, static_cast<int>(length));
}

unsigned char CAppProtocol::getDataXor() {
    unsigned char x = 0;
    for (int i = 0; i < dataLength; ++i)
        x ^= data[i];
    return x;
}

// The sum wraps at 256: FF and 02 give 01. An empty payload gives 0 here and in getDataXor().
unsigned char CAppProtocol::getDataSum() {
    unsigned char s = 0;
    for (int i = 0; i < dataLength; ++i)
        s = static_cast<unsigned char>(s + data[i]);
    return s;
}

// Frame without an address, dataLength + 12 bytes long. Product type, version and command are
// written twice, while the length goes out high byte first: 300 becomes 01 2C.
bool CAppProtocol::getBytes2(unsigned char* buffer, int* length) {
    int n = dataLength;
    unsigned char* p = buffer;
    *p++ = send_stx;
    *p++ = productType;
    *p++ = productType;
    *p++ = version;
    *p++ = version;
    *p++ = command;
    *p++ = command;
    *p++ = static_cast<unsigned char>(n / 256);
    *p++ = static_cast<unsigned char>(n % 256);
    memcpy(p, data, static_cast<size_t>(n));
    p += n;
    *p++ = getDataXor();
    *p++ = getDataSum();
    *p++ = send_etx;
    *length = static_cast<int>(p - buffer);
    return true;
}

// Frame with an address, dataLength + 14 bytes long. If addressLength is 1, address and length
// repeat one byte; otherwise they are two-byte values, high byte first. Address 05 with 16 payload
// bytes gives 05 05 and 10 10, or else 00 05 and 00 10.
bool CAppProtocol::getBytes(unsigned char* buffer, int* length) {
    int n = dataLength;
    bool oneByteFields = addressLength == 1;
    unsigned char* p = buffer;
    *p++ = send_stx;
    *p++ = productType;
    *p++ = productType;
    *p++ = version;
    *p++ = version;
    *p++ = oneByteFields ? address : 0x00;
    *p++ = address;
    *p++ = command;
    *p++ = command;
    *p++ = static_cast<unsigned char>(oneByteFields ? n % 256 : n / 256);
    *p++ = static_cast<unsigned char>(n % 256);
    memcpy(p, data, static_cast<size_t>(n));
    p += n;
    *p++ = getDataXor();
    *p++ = getDataSum();
    *p++ = send_etx;
    *length = static_cast<int>(p - buffer);
    return true;
}

// LED frame of five head bytes and the payload, with no length field, checksum or end mark. The
// caller must provide room for dataLength + 5 bytes.
bool CAppProtocol::getBytesLed(unsigned char* buffer, int* length) {
    int n = dataLength;
    buffer[0] = 0x0A;
    buffer[1] = address;
    buffer[2] = address;
    buffer[3] = command;
    buffer[4] = command;
    memcpy(buffer + 5, data, static_cast<size_t>(n));
    *length = n + 5;
    return true;
}

bool CAppProtocol::getDeleteRecord(unsigned char* buffer, int* length) {
    buffer[0] = 0xAA;
    buffer[1] = 0x55;
    buffer[2] = addressLength == 1 ? address : 0x00;
    buffer[3] = address;
    *length = 4;
    return true;
}

bool CAppProtocol::getDeleteRecord2(unsigned char* buffer, int* length) {
    buffer[0] = 0xAA;
    buffer[1] = 0x55;
    *length = 2;
    return true;
}

std::string CAppProtocol::bin2hex(const unsigned char* buffer, int length) {
    if (buffer == nullptr || length <= 0) {
        return std::string();
    }
    std::string text(static_cast<size_t>(length) * 2, '0');
    for (int i = 0; i < length; ++i) {
        text[2 * i] = kHexDigits[buffer[i] >> 4];
        text[2 * i + 1] = kHexDigits[buffer[i] & 0x0F];
    }
    return text;
}

// dst_size is the capacity in bytes, and a negative one counts as 0. The number of bytes written,
// strlen(src) / 2, is not reported, so the caller has to know it.
bool CAppProtocol::hex2bin(unsigned char* dst, int dst_size, const char* src) {
    if (src == nullptr) {
        return false;
    }
    size_t length = strlen(src);
    if (length % 2 != 0) {
        return false;
    }
    if (length / 2 > static_cast<size_t>(dst_size < 0 ? 0 : dst_size)) {
        return false;
    }
    hexTextToBytes(src, length / 2, dst);
    return true;
}

// The match is exact, including case: "E1" gives "3", but "e1" is not found and gives "2".
std::string CAppProtocol::getErrorCode(std::string err) {
    for (const StatusMapping& m : kStatusTable) {
        if (err == m.code) {
            return m.result;
        }
    }
    return kUnknownStatusResult;
}

char CAppProtocol::tranChar(char c) {
    // The unsigned wrap lets one comparison refuse characters below '0' too: a blank becomes 240
    // and gives '0', while 'A' is index 17 and gives '8'.
    unsigned char k = static_cast<unsigned char>(c - '0');
    return k < sizeof(kSubstitution) ? kSubstitution[k] : '0';
}

// Reorders the password by kReorder, then substitutes it through tranChar(): "123456789ABC"
// becomes "BAF9C8E23501". dstPwd needs at least 15 bytes and must be zeroed beforehand, since the
// ordinary path writes twelve characters and no terminator.
bool CAppProtocol::tranPwd(const char* srcPwd, char* dstPwd) {
    if (srcPwd == nullptr) {
        srcPwd = "";
    }
    if (strcmp(srcPwd, kTransportKey) == 0 || strcmp(srcPwd, kDirectoryKey) == 0) {
        memcpy(dstPwd, srcPwd, sizeof(kTransportKey));
        return true;
    }
    char padded[kPasswordLength];
    size_t given = strnlen(srcPwd, kPasswordLength);
    // Short passwords are filled up with blanks, which tranChar() turns into '0', so "12" gives
    // "0000C0003000". Characters after the twelfth are ignored.
    memset(padded, ' ', sizeof(padded));
    memcpy(padded, srcPwd, given);

    char scrambled[kPasswordLength + 1];
    for (int i = 0; i < kPasswordLength; ++i) {
        scrambled[i] = tranChar(padded[kReorder[i]]);
    }
    scrambled[kPasswordLength] = '\0';
    // A scrambled text equal to a published key would be indistinguishable from that key sent as
    // it is, so the output is zeroed instead. "BBBBBBBBBBBB" is such a case, as 'B' maps to 'F'.
    if (strcmp(scrambled, kTransportKey) == 0 || strcmp(scrambled, kDirectoryKey) == 0) {
        memset(dstPwd, 0, kScrambledBufferBytes);
    } else {
        memcpy(dstPwd, scrambled, kPasswordLength);
    }
    return true;
}

// Returns 0 on success and -1 on null, malformed or out-of-range text. outVal is written after the
// checks, so a failure leaves it unchanged; text after the day is ignored.
int CAppProtocol::str2Date(const char* str, tm& outVal) {
    int f[3];
    const char* p = str;
    if (p == nullptr || !readDate(p, f) || !validDate(f)) {
        return -1;
    }
    outVal.tm_year = f[0];
    outVal.tm_mon = f[1];
    outVal.tm_mday = f[2];
    return 0;
}

int CAppProtocol::str2DateTime(const char* str, tm& outVal) {
    int d[3];
    int t[3];
    const char* p = str;
    if (p == nullptr || !readDate(p, d)) {
        return -1;
    }
    // A blank in a scanf format matches any run of white space, also none.
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (!readInt(p, t[0]) || !readLiteral(p, ':') || !readInt(p, t[1]) || !readLiteral(p, ':') ||
        !readInt(p, t[2])) {
        return -1;
    }
    // Ranges are tested once the whole text has been read, and before outVal is touched, so a bad
    // time does not leave a new date behind.
    if (!validDate(d) || !inRange(t[0], 0, 23) || !inRange(t[1], 0, 59) || !inRange(t[2], 0, 59)) {
        return -1;
    }
    outVal.tm_year = d[0];
    outVal.tm_mon = d[1];
    outVal.tm_mday = d[2];
    outVal.tm_hour = t[0];
    outVal.tm_min = t[1];
    outVal.tm_sec = t[2];
    return 0;
}
