// MAC and TAC of card transactions, and the hex text converters.
#include <qztsdk/endes.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "endes_engine.h"
#include "hex_digits.h"

using namespace endes_internal;
using qzt::hexDigitValue;
using qzt::kHexDigits;

namespace {

constexpr std::size_t kTacKeyLength = 32;
constexpr std::size_t kTacDataLength = 112;
constexpr std::size_t kTacCardNumberLength = 8;

// ISO/IEC 9797-1 MAC algorithm 3 with DES over `length` bytes, a partial last
// block padded with `padByte` and then zeros.  The chaining value stays in the
// IP domain from block to block (IP is linear, so XORing IP(block) into IP(chain)
// is IP of their XOR): each block costs IP of the data and one DES pass, and
// IP^-1 is done once at the end.  The data is read block by block, so any
// length is fine and nothing is allocated.
std::uint32_t retailMac(const unsigned char* data, std::size_t length, const unsigned char* key,
                        std::uint32_t initialValue, unsigned char padByte) {
    KeySchedule k1;
    expandKey(keyHalves(load64(key)), k1);
    const KeyHalves k2 = keyHalves(load64(key + 8));

    std::uint32_t l, r;
    initialPermutation(std::uint64_t{initialValue} << 32, l, r);
    auto chain = [&](std::uint64_t block) {
        std::uint32_t bl, br;
        initialPermutation(block, bl, br);
        l ^= bl;
        r ^= br;
        pass<false>(l, r, k1);
    };
    const std::size_t fullBlocks = length / 8;
    for (std::size_t i = 0; i < fullBlocks; ++i) {
        chain(load64(data + 8 * i));
    }
    const std::size_t rest = length % 8;
    if (rest != 0) {
        unsigned char last[8] = {};
        std::memcpy(last, data + 8 * fullBlocks, rest);
        last[rest] = padByte;
        chain(load64(last));
    }
    pass<true>(l, r, k2);
    pass<false>(l, r, k1);
    return static_cast<std::uint32_t>(finalPermutation(l, r) >> 32);
}

std::uint32_t load32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

void store32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void writeHex(const unsigned char* bytes, std::size_t count, char* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
}

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtol(text, nullptr, 16) of the text of at most two characters at `pair`
// (it ends early at a NUL), cut to its low 8 bits.  A "0x" prefix reads as the
// digit 0 followed by a non-digit, as strtol does when no digit follows it.
unsigned char readHexPair(const char* pair) {
    int i = 0;
    while (i < 2 && isCSpace(pair[i])) {
        ++i;
    }
    bool negative = false;
    if (i < 2 && (pair[i] == '+' || pair[i] == '-')) {
        negative = pair[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < 2 && pair[i] != '\0'; ++i) {
        const int digit = hexDigitValue(pair[i]);
        if (digit < 0) {
            break;
        }
        value = value * 16 + digit;
    }
    return static_cast<unsigned char>(negative ? -value : value);
}

void readHex(const char* text, std::size_t count, unsigned char* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = readHexPair(text + 2 * i);
    }
}

// True when the NUL-terminated `text` has exactly `length` characters; reads
// at most length + 1 of them.
bool hasLength(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\0') {
            return false;
        }
    }
    return text[length] == '\0';
}

}  // namespace

void calmac(unsigned char* pbData, unsigned int cbDataLen, unsigned char* key, unsigned char* mac) {
    store32(mac, retailMac(pbData, cbDataLen, key, load32(mac), 0x00));
}

void calmac_KWRDP(unsigned char* pbData, unsigned int cbDataLen, unsigned char* key,
                  unsigned char* mac) {
    store32(mac, retailMac(pbData, cbDataLen, key, load32(mac), 0x80));
}

void calmac_hexout(unsigned char* pbData, unsigned int cbDataLen, unsigned char* key_hex,
                   unsigned char** mac_hex) {
    unsigned char key[16];
    readHex(reinterpret_cast<const char*>(key_hex), sizeof key, key);
    unsigned char mac[4];
    readHex(reinterpret_cast<const char*>(*mac_hex), sizeof mac, mac);
    store32(mac, retailMac(pbData, cbDataLen, key, load32(mac), 0x00));
    writeHex(mac, sizeof mac, reinterpret_cast<char*>(*mac_hex));
}

int tac(char* _tac_key, char* _data, char* _tl_cardno, char* _pTac) {
    if (_tac_key == nullptr || _data == nullptr || _tl_cardno == nullptr || _pTac == nullptr) {
        return 0;
    }
    if (!hasLength(_data, kTacDataLength) || !hasLength(_tac_key, kTacKeyLength) ||
        !hasLength(_tl_cardno, kTacCardNumberLength)) {
        return 0;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(_data);
    std::uint64_t combined = 0;
    for (std::size_t piece = 0; piece < kTacDataLength / 8; ++piece) {
        combined ^= load64(data + 8 * piece);
    }
    unsigned char masterKey[16];
    readHex(_tac_key, sizeof masterKey, masterKey);
    const std::uint64_t card = load64(reinterpret_cast<const unsigned char*>(_tl_cardno));

    const std::uint64_t master1 = load64(masterKey), master2 = load64(masterKey + 8);
    const std::uint64_t cardKey1 = tripleDes(card, master1, master2, false);
    const std::uint64_t cardKey2 = tripleDes(~card, master1, master2, false);
    const std::uint64_t t = tripleDes(combined, cardKey1, cardKey2, false);
    unsigned char result[4];
    store32(result, static_cast<std::uint32_t>(t >> 32));
    writeHex(result, sizeof result, _pTac);
    return 1;
}

void byte_to_hex(unsigned char* inbuf, unsigned int inbuf_len, char* outbuf) {
    // Back to front, so that the text may replace the bytes in place.
    for (std::size_t i = inbuf_len; i-- > 0;) {
        const unsigned char b = inbuf[i];
        outbuf[2 * i] = kHexDigits[b >> 4];
        outbuf[2 * i + 1] = kHexDigits[b & 15];
    }
}

void hex_to_byte(char* inbuf, unsigned int inbuf_len, unsigned char* outbuf) {
    // Byte i is written after pair i is read and never lies past it, so the
    // bytes may replace the text in place.
    readHex(inbuf, inbuf_len, outbuf);
}
