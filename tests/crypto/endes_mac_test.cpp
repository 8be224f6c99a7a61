// MAC, TAC and hex text: ISO/IEC 9797-1 MAC algorithm 3 and the TAC built on
// OpenSSL's DES as oracles, padding rules, length refusals and strtol-like
// hex reading.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <qztsdk/endes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Block = std::array<unsigned char, 8>;
using Mac = std::array<unsigned char, 4>;

// OpenSSL's const_DES_cblock is a non-const array type in spite of its name, so the const has to
// be cast away. `p` must point to at least 8 bytes.
const_DES_cblock* cblock(const unsigned char* p) {
    return reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(p));
}

// One block under the 8-byte key at `key`. The unchecked key setup matters: random keys rarely
// have correct DES parity, and the checking variant would refuse them. The result is returned by
// value, so a caller may assign it back to its own input.
Block opensslDes(const Block& in, const unsigned char* key, int enc) {
    DES_key_schedule ks;
    DES_set_key_unchecked(cblock(key), &ks);
    Block out;
    DES_ecb_encrypt(cblock(in.data()), reinterpret_cast<DES_cblock*>(out.data()), &ks, enc);
    return out;
}

// Encrypts with the first key half, decrypts with the second and encrypts with the first again.
Block opensslTriple(const Block& in, const unsigned char* key16) {
    DES_key_schedule k1, k2;
    DES_set_key_unchecked(cblock(key16), &k1);
    DES_set_key_unchecked(cblock(key16 + 8), &k2);
    Block out;
    DES_ecb2_encrypt(cblock(in.data()), reinterpret_cast<DES_cblock*>(out.data()), &k1, &k2,
                     DES_ENCRYPT);
    return out;
}

// ISO/IEC 9797-1 MAC algorithm 3 on OpenSSL's single DES: the padding given
// by `padByte` (0x00: zeros only, 0x80: method 2) applied to a partial last
// block only, the chaining value started from the initial value and four
// zero bytes, the result cut to 4 bytes.
Mac referenceMac(const Bytes& data, const unsigned char* key, const Mac& iv,
                 unsigned char padByte) {
    Bytes padded = data;
    // Empty data and whole blocks get no padding at all. 9 bytes become 10 with the pad byte and
    // are then filled with zeros to 16; 7 bytes become 8 and need no zeros.
    if (padded.size() % 8 != 0) {
        padded.push_back(padByte);
        padded.resize((padded.size() + 7) / 8 * 8, 0);
    }
    Block chain{iv[0], iv[1], iv[2], iv[3], 0, 0, 0, 0};
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        for (int j = 0; j < 8; ++j) {
            chain[j] ^= padded[i + j];
        }
        // Chaining uses the left key half only; the right half enters once, in the final step.
        chain = opensslDes(chain, key, DES_ENCRYPT);
    }
    // Together with the last encryption of the loop this makes a two-key triple DES of the last
    // block. For empty data the loop does not run, and this step works on the initial value alone.
    chain = opensslDes(opensslDes(chain, key + 8, DES_DECRYPT), key, DES_ENCRYPT);
    return {chain[0], chain[1], chain[2], chain[3]};
}

// The routine takes non-const pointers and replaces the initial value with the MAC in the same 4
// bytes. Passing everything by value keeps the caller's data, key and initial value fit for a
// second call.
Mac calmacOf(Bytes data, std::array<unsigned char, 16> key, Mac iv) {
    calmac(data.data(), static_cast<unsigned>(data.size()), key.data(), iv.data());
    return iv;
}

Mac kwrdpOf(Bytes data, std::array<unsigned char, 16> key, Mac iv) {
    calmac_KWRDP(data.data(), static_cast<unsigned>(data.size()), key.data(), iv.data());
    return iv;
}

// Keeps the low byte of each draw. The generators have fixed seeds, so a failing case comes back
// on every run.
template <std::size_t N>
std::array<unsigned char, N> randomArray(std::mt19937& rng) {
    std::array<unsigned char, N> out;
    for (auto& b : out) {
        b = static_cast<unsigned char>(rng());
    }
    return out;
}

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) {
        b = static_cast<unsigned char>(rng());
    }
    return out;
}

// A separate conversion, so that the expected texts do not depend on byte_to_hex, which is itself
// under test.
std::string hexOf(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// ---------------------------------------------------------------------------
// MAC
// ---------------------------------------------------------------------------

TEST(MacOracle, BothPaddingsMatchMacAlgorithm3ForEveryLengthUpToFiveBlocks) {
    std::mt19937 rng(9797);
    // 0 to 40 covers every remainder modulo 8, with and without whole blocks in front.
    for (std::size_t length = 0; length <= 40; ++length) {
        for (int trial = 0; trial < 20; ++trial) {
            const Bytes data = randomBytes(rng, length);
            const auto key = randomArray<16>(rng);
            const Mac iv = randomArray<4>(rng);
            ASSERT_EQ(calmacOf(data, key, iv), referenceMac(data, key.data(), iv, 0x00))
                << "length " << length;
            ASSERT_EQ(kwrdpOf(data, key, iv), referenceMac(data, key.data(), iv, 0x80))
                << "length " << length;
        }
    }
    // 100003 is 12500 blocks and 3 bytes, so the long run ends in a padded block too.
    const Bytes large = randomBytes(rng, 100003);
    const auto key = randomArray<16>(rng);
    const Mac iv = randomArray<4>(rng);
    EXPECT_EQ(calmacOf(large, key, iv), referenceMac(large, key.data(), iv, 0x00));
    EXPECT_EQ(kwrdpOf(large, key, iv), referenceMac(large, key.data(), iv, 0x80));
}

TEST(MacPadding, PaddingsDifferOnlyInTheByteAfterPartialData) {
    std::mt19937 rng(1);
    const auto key = randomArray<16>(rng);
    const Mac iv = randomArray<4>(rng);
    for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 23u}) {
        SCOPED_TRACE(length);
        const Bytes data = randomBytes(rng, length);
        if (length % 8 == 0) {
            // Without a partial block neither routine adds anything, so the two must agree.
            EXPECT_EQ(kwrdpOf(data, key, iv), calmacOf(data, key, iv));
        } else {
            Bytes marked = data;
            // Adding the marker by hand leaves only zeros to fill in. At lengths 7, 15 and 23 the
            // marker itself completes the block.
            marked.push_back(0x80);
            EXPECT_EQ(kwrdpOf(data, key, iv), calmacOf(marked, key, iv));
            // The two padded blocks differ, so the full 8-byte results do as well. Only the 4-byte
            // cut could coincide, and the fixed seed keeps the outcome the same from run to run.
            EXPECT_NE(kwrdpOf(data, key, iv), calmacOf(data, key, iv));
        }
    }
}

TEST(MacPadding, TrailingZerosWithinTheLastBlockDoNotChangeTheZeroPaddedMac) {
    std::mt19937 rng(2);
    const auto key = randomArray<16>(rng);
    const Mac iv = randomArray<4>(rng);
    const Bytes data = randomBytes(rng, 9);
    Bytes zeros = data;
    // Seven zeros after 9 bytes are just what calmac adds by itself, so both calls process the
    // same two blocks.
    zeros.resize(16, 0);
    EXPECT_EQ(calmacOf(zeros, key, iv), calmacOf(data, key, iv));
    zeros.resize(17, 0);  // one more block
    EXPECT_NE(calmacOf(zeros, key, iv), calmacOf(data, key, iv));
}

TEST(MacEmpty, AllThreeRoutinesGiveTheFinalStepOfTheInitialValue) {
    std::array<unsigned char, 16> key{};
    std::mt19937 rng(3);
    key = randomArray<16>(rng);
    const Mac iv = {0x12, 0x34, 0xAB, 0xCD};
    Block chain{iv[0], iv[1], iv[2], iv[3], 0, 0, 0, 0};
    // Builds the expected value with the library's own single DES, in place: the right key half
    // decrypts first, then the left one encrypts. Swapping the two calls would give another value.
    undes(chain.data(), key.data() + 8, chain.data());
    endes(chain.data(), key.data(), chain.data());
    const Mac expected{chain[0], chain[1], chain[2], chain[3]};

    Mac mac = iv;
    // A null data pointer is accepted with length 0.
    calmac(nullptr, 0, key.data(), mac.data());
    EXPECT_EQ(mac, expected);
    mac = iv;
    calmac_KWRDP(nullptr, 0, key.data(), mac.data());
    EXPECT_EQ(mac, expected);

    // The same initial value as `iv`, written in lower case; the result is expected in upper case.
    std::string keyHex = hexOf(key.data(), 16), macHex = "1234abcd";
    unsigned char* macText = reinterpret_cast<unsigned char*>(macHex.data());
    calmac_hexout(nullptr, 0, reinterpret_cast<unsigned char*>(keyHex.data()), &macText);
    EXPECT_EQ(macHex, hexOf(expected.data(), 4));
}

TEST(MacBuffers, WritesOnlyTheMacAndAllowsOverlaps) {
    std::mt19937 rng(4);
    auto key = randomArray<16>(rng);
    const Bytes data = randomBytes(rng, 21);

    // Guard bytes around the MAC stay as they were.
    std::array<unsigned char, 8> out{0xEE, 0xEE, 1, 2, 3, 4, 0xEE, 0xEE};
    Bytes copy = data;
    // The bytes 1 to 4 in the middle of `out` are the initial value, which must be read before the
    // MAC replaces it.
    calmac(copy.data(), 21, key.data(), out.data() + 2);
    const Mac expected = calmacOf(data, key, {1, 2, 3, 4});
    EXPECT_EQ((std::array<unsigned char, 8>{0xEE, 0xEE, expected[0], expected[1], expected[2],
                                            expected[3], 0xEE, 0xEE}),
              out);

    // The initial value and the MAC in the first bytes of the data.
    copy = data;
    // The output lies on the first data block, so it may be written only after the data has been
    // read. Of the 21 bytes the first 4 change and the other 17 must stay.
    calmac_KWRDP(copy.data(), 21, key.data(), copy.data());
    const Mac inData = kwrdpOf(data, key, {data[0], data[1], data[2], data[3]});
    EXPECT_TRUE(std::equal(inData.begin(), inData.end(), copy.begin()));
    EXPECT_TRUE(std::equal(data.begin() + 4, data.end(), copy.begin() + 4));

    // The MAC over the key itself.
    auto keyCopy = key;
    // The MAC lands on the last 4 key bytes, which belong to the right half needed in the final
    // step. Writing any part of the result earlier would spoil the key.
    calmac(keyCopy.data(), 16, keyCopy.data(), keyCopy.data() + 12);
    const Mac overKey =
        calmacOf(Bytes(key.begin(), key.end()), key, {key[12], key[13], key[14], key[15]});
    EXPECT_TRUE(std::equal(overKey.begin(), overKey.end(), keyCopy.begin() + 12));
}

TEST(MacHexOut, MatchesCalmacAndLeavesTheRestOfTheText) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        auto key = randomArray<16>(rng);
        const Mac iv = randomArray<4>(rng);
        Bytes data = randomBytes(rng, rng() % 30);
        std::string keyHex = hexOf(key.data(), 16);
        // The text after the 8 digits shows any terminator or extra digit written past the MAC.
        std::string macHex = hexOf(iv.data(), 4) + "tail";
        if (trial % 2 == 1) {  // hex text is read in either case
            std::transform(keyHex.begin(), keyHex.end(), keyHex.begin(), ::tolower);
            std::transform(macHex.begin(), macHex.begin() + 8, macHex.begin(), ::tolower);
        }
        unsigned char* macText = reinterpret_cast<unsigned char*>(macHex.data());
        // The MAC text serves as input and output: its 8 digits give the initial value and are
        // then overwritten in place.
        calmac_hexout(data.data(), static_cast<unsigned>(data.size()),
                      reinterpret_cast<unsigned char*>(keyHex.data()), &macText);
        const Mac expected = calmacOf(data, key, iv);
        EXPECT_EQ(macHex, hexOf(expected.data(), 4) + "tail");
    }
}

// ---------------------------------------------------------------------------
// TAC
// ---------------------------------------------------------------------------

// The TAC built step by step on OpenSSL's two-key triple DES.
std::string referenceTac(const std::string& keyHex, const std::string& data,
                         const std::string& cardNo) {
    // Needs 32 hex digits of key, 112 characters of data and 8 of card number, and checks none of
    // them. A pair such as "zz" would make stoul throw.
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) {
        key[i] = static_cast<unsigned char>(std::stoul(keyHex.substr(2 * i, 2), nullptr, 16));
    }
    Block x{};
    // Folds the 14 blocks of 8 characters into one by XOR, so x[0] combines characters 0, 8, 16
    // and so on up to 104.
    for (std::size_t i = 0; i < 112; ++i) {
        x[i % 8] ^= static_cast<unsigned char>(data[i]);
    }
    Block card, inverted;
    for (int i = 0; i < 8; ++i) {
        card[i] = static_cast<unsigned char>(cardNo[i]);
        inverted[i] = static_cast<unsigned char>(~card[i]);
    }
    // The card's own 16-byte key: the card number encrypted under the main key, followed by its
    // bitwise complement encrypted the same way. The folded data is then encrypted under this key,
    // and its first 4 bytes become the 8 digits of the TAC.
    unsigned char cardKey[16];
    const Block left = opensslTriple(card, key), right = opensslTriple(inverted, key);
    std::copy(left.begin(), left.end(), cardKey);
    std::copy(right.begin(), right.end(), cardKey + 8);
    const Block t = opensslTriple(x, cardKey);
    return hexOf(t.data(), 4);
}

std::string randomText(std::mt19937& rng, std::size_t n) {
    std::string s(n, ' ');
    for (auto& c : s) {
        // Yields 0x20 to 0x7E, printable characters without a NUL, which would end the text early
        // for a routine that gets no lengths.
        c = static_cast<char>(0x20 + rng() % 95);
    }
    return s;
}

// Runs tac on copies of the texts; `out` is the 9-character TAC buffer.
int tacOf(std::string key, std::string data, std::string cardNo, std::string& out) {
    // No lengths are passed, so the texts must be NUL-terminated, and `out` must have room for 8
    // characters.
    return tac(key.data(), data.data(), cardNo.data(), out.data());
}

TEST(Tac, MatchesTheConstructionOnOpenSsl) {
    std::mt19937 rng(6);
    for (int trial = 0; trial < 200; ++trial) {
        unsigned char keyBytes[16];
        for (auto& b : keyBytes) {
            b = static_cast<unsigned char>(rng());
        }
        const std::string key = hexOf(keyBytes, 16);
        const std::string data = randomText(rng, 112), cardNo = randomText(rng, 8);
        // The ninth character has to survive: tac writes 8 digits and no terminator.
        std::string out = "########!";
        ASSERT_EQ(tacOf(key, data, cardNo, out), 1);
        EXPECT_EQ(out, referenceTac(key, data, cardNo) + "!");
    }
}

TEST(Tac, KeyTextIsReadAsHexToByteReadsIt) {
    std::mt19937 rng(7);
    const std::string data = randomText(rng, 112), cardNo = "12345678";
    std::string a = "#########", b = "#########";
    // Lower case equals upper case; "zz" and "G1" read as 0x00, "1G" as 0x01.
    ASSERT_EQ(tacOf("0123456789abcdefFEDCBA98zzG11G00", data, cardNo, a), 1);
    // Two calls of tac are compared here because the reference cannot read a pair like "zz".
    ASSERT_EQ(tacOf("0123456789ABCDEFFEDCBA9800000100", data, cardNo, b), 1);
    EXPECT_EQ(a, b);
}

TEST(Tac, RefusesWrongLengthsAndNullsWithoutWriting) {
    const std::string key(32, 'A'), data(112, 'd'), cardNo(8, '7');
    struct Case {
        const char* what;
        std::string key, data, cardNo;
    };
    // Each case spoils a single text, mostly by one character, while the other two stay valid, so
    // a refusal can only come from that length.
    const Case cases[] = {
        {"data 111", key, data.substr(1), cardNo}, {"data 113", key, data + "d", cardNo},
        {"key 31", key.substr(1), data, cardNo},   {"key 33", key + "A", data, cardNo},
        {"card 7", key, data, cardNo.substr(1)},   {"card 9", key, data, cardNo + "7"},
        {"empty data", key, "", cardNo},
    };
    for (const Case& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(tacOf(c.key, c.data, c.cardNo, out), 0) << c.what;
        EXPECT_EQ(out, "untouched") << c.what;
    }
    std::string k = key, d = data, n = cardNo, out = "untouched";
    // One null at a time with the rest valid, so every pointer's check is reached on its own.
    EXPECT_EQ(tac(nullptr, d.data(), n.data(), out.data()), 0);
    EXPECT_EQ(tac(k.data(), nullptr, n.data(), out.data()), 0);
    EXPECT_EQ(tac(k.data(), d.data(), nullptr, out.data()), 0);
    EXPECT_EQ(tac(k.data(), d.data(), n.data(), nullptr), 0);
    EXPECT_EQ(out, "untouched");
}

TEST(Tac, OutputMayOverlapTheCardNumber) {
    std::mt19937 rng(8);
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    const std::string data = randomText(rng, 112);
    std::string cardNo = "87654321";
    // Computed first, since the call overwrites the card number.
    const std::string expected = referenceTac(key, data, cardNo);
    std::string k = key, d = data;
    // The 8 digits exactly cover the 8 characters of the card number, which must therefore be used
    // up before the first digit is written.
    ASSERT_EQ(tac(k.data(), d.data(), cardNo.data(), cardNo.data()), 1);
    EXPECT_EQ(cardNo, expected);
}

// ---------------------------------------------------------------------------
// Hex text
// ---------------------------------------------------------------------------

TEST(ByteToHex, WritesTwoUpperCaseDigitsPerByteAndNoTerminator) {
    unsigned char bytes[] = {0x0A, 0xFF};
    char out[6] = {'#', '#', '#', '#', '#', '#'};
    // The count is in bytes, so 2 bytes fill 4 characters and the last two marks stay.
    byte_to_hex(bytes, 2, out);
    EXPECT_EQ(std::string(out, 6), "0AFF##");

    // Every byte value, and back; in place both ways.
    unsigned char all[512];
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<unsigned char>(i);
    }
    // Byte i grows into positions 2i and 2i+1. A plain pass from the front would overwrite byte 1
    // with the second digit of byte 0 before reading it.
    byte_to_hex(all, 256, reinterpret_cast<char*>(all));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(all), 6), "000102");
    // Offset 506 is twice 253, so these are the last three bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(all) + 506, 6), "FDFEFF");
    // The way back shrinks: byte i comes from positions 2i and 2i+1, so writing from the front
    // never overtakes the reading.
    hex_to_byte(reinterpret_cast<char*>(all), 256, all);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(all[i], i);
    }
}

TEST(HexToByte, ReadsEachPairAsStrtolDoes) {
    struct Case {
        const char* pair;
        unsigned char byte;
    };
    // Signs and leading white space count as strtol takes them, and the value is cut to a byte:
    // "-F" is -15, which becomes 241 or 0xF1. Reading stops at the first character that does not
    // fit, so "7 " is 7 and "G1" is 0.
    const Case cases[] = {
        {"1G", 0x01}, {"G1", 0x00}, {"ff", 0xFF}, {"Ff", 0xFF},  {"-1", 0xFF},
        {"-F", 0xF1}, {"+7", 0x07}, {" 7", 0x07}, {"\t7", 0x07}, {"7 ", 0x07},
        {"  ", 0x00}, {"- ", 0x00}, {"0x", 0x00}, {"--", 0x00},
    };
    for (const Case& c : cases) {
        // No terminator follows the pair, so the routine must not rely on one.
        char text[3] = {c.pair[0], c.pair[1], '#'};
        unsigned char byte = 0xAA;
        hex_to_byte(text, 1, &byte);
        EXPECT_EQ(byte, c.byte) << '"' << c.pair << '"';
    }

    // Every pair of characters against strtol itself.
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            char text[3] = {static_cast<char>(a), static_cast<char>(b), '\0'};
            unsigned char byte;
            hex_to_byte(text, 1, &byte);
            ASSERT_EQ(byte, static_cast<unsigned char>(std::strtol(text, nullptr, 16)))
                << a << ' ' << b;
        }
    }
}

TEST(HexToByte, CountsOutputBytesAndEndsAPairAtANul) {
    // Four pairs without a terminator. The second begins with a NUL, so it gives 0x00 and its 7 is
    // ignored, yet the next pair still starts two characters further on; "-1" gives 0xFF and " 9"
    // gives 0x09.
    const char text[8] = {'0', '1', '\0', '7', '-', '1', ' ', '9'};
    char copy[8];
    std::memcpy(copy, text, sizeof copy);
    std::array<unsigned char, 5> out;
    out.fill(0xAA);
    // The 4 counts output bytes, so 8 characters are read and the fifth output byte keeps its
    // 0xAA.
    hex_to_byte(copy, 4, out.data());
    EXPECT_EQ(out, (std::array<unsigned char, 5>{0x01, 0x00, 0xFF, 0x09, 0xAA}));
}

}  // namespace
