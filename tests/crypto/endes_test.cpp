// DES and triple DES: known answers, OpenSSL as an oracle, the bit-array
// building blocks and the buffer rules of the block ciphers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <qztsdk/endes.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace {

using Block = std::array<unsigned char, 8>;
using Key16 = std::array<unsigned char, 16>;

// Reads two digits for each of the N bytes and ignores whatever follows them. A string that ends
// early makes substr or stoul throw, so a mistyped vector fails the test rather than passing as a
// short block.
template <std::size_t N>
std::array<unsigned char, N> fromHex(const std::string& hex) {
    std::array<unsigned char, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        // For i = 1 and "0123...", substr(2, 2) is "23", which gives the byte 0x23.
        out[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

// The parameters are taken by value, so endes works on private copies and the caller's arrays keep
// their contents for the next comparison. The helper also gives input, key and output separate
// buffers, which makes it the reference for the aliasing test.
Block endesOf(Block in, Block key) {
    Block out;
    endes(in.data(), key.data(), out.data());
    return out;
}

Block undesOf(Block in, Block key) {
    Block out;
    undes(in.data(), key.data(), out.data());
    return out;
}

// triple_des takes its output second and its key third, while endes takes the key second. Both are
// plain byte pointers, so the compiler does not notice a swap; this wrapper keeps the order in one
// place.
Block tripleOf(Block in, Key16 key) {
    Block out;
    triple_des(in.data(), out.data(), key.data());
    return out;
}

Block untripleOf(Block in, Key16 key) {
    Block out;
    un_triple_des(in.data(), out.data(), key.data());
    return out;
}

// OpenSSL declares its key and input blocks without const.
const_DES_cblock* cblock(const unsigned char* p) {
    // The cast is sound only for blocks that are read. Output blocks are cast separately to
    // DES_cblock by the callers. p must point to at least 8 bytes.
    return reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(p));
}

// OpenSSL's DES, the oracle.
Block opensslDes(Block in, const unsigned char* key, int enc) {
    DES_key_schedule ks;
    // The unchecked setter is needed because random keys rarely have odd parity and
    // 0101010101010101 is a weak DES key; the checked setter would reject both.
    DES_set_key_unchecked(cblock(key), &ks);
    Block out;
    DES_ecb_encrypt(cblock(in.data()), reinterpret_cast<DES_cblock*>(out.data()), &ks, enc);
    return out;
}

// The first 8 key bytes make k1 and the last 8 make k2. DES_ecb2_encrypt runs encrypt, decrypt,
// encrypt with k1, k2, k1, and the reverse when enc is DES_DECRYPT.
Block opensslTriple(Block in, const Key16& key, int enc) {
    DES_key_schedule k1, k2;
    DES_set_key_unchecked(cblock(key.data()), &k1);
    DES_set_key_unchecked(cblock(key.data() + 8), &k2);
    Block out;
    DES_ecb2_encrypt(cblock(in.data()), reinterpret_cast<DES_cblock*>(out.data()), &k1, &k2, enc);
    return out;
}

// Keeps the low 8 bits of each generator draw. With a fixed seed the bytes depend on the order of
// the calls, so an added call changes the data of the cases after it.
template <std::size_t N>
std::array<unsigned char, N> randomBytes(std::mt19937& rng) {
    std::array<unsigned char, N> out;
    for (auto& b : out) {
        b = static_cast<unsigned char>(rng());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Known answers
// ---------------------------------------------------------------------------

struct DesVector {
    // All three fields are 16 hex digits, the length that fromHex<8> consumes.
    const char* key;
    const char* plain;
    const char* cipher;
};

// The worked example of the DES literature, classic single vectors and a
// selection of the NIST variable-plaintext (key 0101...) and variable-key
// (plaintext 0) known-answer tests.
const DesVector kDesVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "4000000000000000", "DD7F121CA5015619"},
    {"0101010101010101", "2000000000000000", "2E8653104F3834EA"},
    {"0101010101010101", "1000000000000000", "4BD388FF6CD81D4F"},
    {"0101010101010101", "0800000000000000", "20B9E767B2FB1456"},
    {"0101010101010101", "0400000000000000", "55579380D77138EF"},
    {"0101010101010101", "0200000000000000", "6CC5DEFAAF04512F"},
    {"0101010101010101", "0100000000000000", "0D9F279BA5D87260"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    {"4001010101010101", "0000000000000000", "0EEC1487DD8C26D5"},
    {"2001010101010101", "0000000000000000", "7AD16FFB79C45926"},
    {"1001010101010101", "0000000000000000", "D3746294CA6A6CF3"},
    {"0801010101010101", "0000000000000000", "809F5F873C1FD761"},
    {"0401010101010101", "0000000000000000", "C02FAFFEC989D1FC"},
    {"0201010101010101", "0000000000000000", "4615AA1D33E72F10"},
    {"0101010101010102", "0000000000000000", "869EFD7F9F265A09"},
};

TEST(DesKnownAnswer, EnciphersAndDeciphersPublishedVectors) {
    for (const DesVector& v : kDesVectors) {
        // The EXPECT checks below do not stop the loop, so the trace names the vector behind each
        // failure.
        SCOPED_TRACE(std::string("key ") + v.key + " plain " + v.plain);
        const Block key = fromHex<8>(v.key), plain = fromHex<8>(v.plain);
        const Block cipher = fromHex<8>(v.cipher);
        EXPECT_EQ(endesOf(plain, key), cipher);
        EXPECT_EQ(undesOf(cipher, key), plain);
    }
}

TEST(TripleDesKnownAnswer, TwoKeyVectorAndEqualHalvesAsSingleDes) {
    // Check value of the usual test key: the zero block under it.
    const Key16 key = fromHex<16>("0123456789ABCDEFFEDCBA9876543210");
    const Block zero{}, check = fromHex<8>("08D7B4FB629D0885");
    EXPECT_EQ(tripleOf(zero, key), check);
    EXPECT_EQ(untripleOf(check, key), zero);

    // With equal halves, encrypt, decrypt, encrypt under one key collapses to a single encryption,
    // because the middle step undoes the first. The single DES vectors therefore serve as triple
    // DES answers too.
    for (const DesVector& v : kDesVectors) {
        Key16 doubled;
        const Block half = fromHex<8>(v.key);
        std::copy(half.begin(), half.end(), doubled.begin());
        std::copy(half.begin(), half.end(), doubled.begin() + 8);
        EXPECT_EQ(tripleOf(fromHex<8>(v.plain), doubled), fromHex<8>(v.cipher)) << v.key;
        EXPECT_EQ(untripleOf(fromHex<8>(v.cipher), doubled), fromHex<8>(v.plain)) << v.key;
    }
}

// ---------------------------------------------------------------------------
// OpenSSL as the oracle
// ---------------------------------------------------------------------------

TEST(DesOracle, RandomBlocksAndKeysMatchOpenSsl) {
    // The fixed seed makes a failing index i reproducible from run to run.
    std::mt19937 rng(20240606);
    for (int i = 0; i < 5000; ++i) {
        const Block in = randomBytes<8>(rng), key = randomBytes<8>(rng);
        const Key16 key16 = randomBytes<16>(rng);
        ASSERT_EQ(endesOf(in, key), opensslDes(in, key.data(), DES_ENCRYPT)) << i;
        // Deciphering a random block is legitimate: under a given key DES is a permutation of all
        // 64-bit blocks, so any block is some plaintext's cipher.
        ASSERT_EQ(undesOf(in, key), opensslDes(in, key.data(), DES_DECRYPT)) << i;
        ASSERT_EQ(tripleOf(in, key16), opensslTriple(in, key16, DES_ENCRYPT)) << i;
        ASSERT_EQ(untripleOf(in, key16), opensslTriple(in, key16, DES_DECRYPT)) << i;
    }
}

// ---------------------------------------------------------------------------
// Buffer rules of the block ciphers
// ---------------------------------------------------------------------------

TEST(DesKeys, ParityBitsDoNotMatter) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        const Block in = randomBytes<8>(rng);
        Block key = randomBytes<8>(rng), flipped = key;
        Key16 key16 = randomBytes<16>(rng), flipped16 = key16;
        // The lowest bit of each key byte is its parity bit, which the DES key schedule drops. All
        // eight are flipped here, so using even one of them would change the result.
        for (auto& b : flipped) {
            b ^= 0x01;
        }
        // The 16-byte key gets a random subset of its parity bits flipped, so that mixed patterns
        // are tried as well as the all-flipped one above.
        for (std::size_t j = 0; j < 16; ++j) {
            flipped16[j] ^= static_cast<unsigned char>(rng() & 1);
        }
        EXPECT_EQ(endesOf(in, key), endesOf(in, flipped));
        EXPECT_EQ(undesOf(in, key), undesOf(in, flipped));
        EXPECT_EQ(tripleOf(in, key16), tripleOf(in, flipped16));
        EXPECT_EQ(untripleOf(in, key16), untripleOf(in, flipped16));
    }
}

TEST(DesBuffers, OutputMayBeTheInputOrTheKey) {
    std::mt19937 rng(11);
    for (int i = 0; i < 50; ++i) {
        Block in = randomBytes<8>(rng), key = randomBytes<8>(rng);
        Key16 key16 = randomBytes<16>(rng);

        // The expected value comes from endesOf with separate buffers, and in stays unchanged, so
        // buf can be reloaded from it before each of the four calls.
        Block buf = in;
        endes(buf.data(), key.data(), buf.data());
        EXPECT_EQ(buf, endesOf(in, key));
        buf = in;
        undes(buf.data(), key.data(), buf.data());
        EXPECT_EQ(buf, undesOf(in, key));
        buf = in;
        triple_des(buf.data(), buf.data(), key16.data());
        EXPECT_EQ(buf, tripleOf(in, key16));
        buf = in;
        un_triple_des(buf.data(), buf.data(), key16.data());
        EXPECT_EQ(buf, untripleOf(in, key16));

        // Here the output lands on the key. The result would differ if the cipher wrote any output
        // before it had finished reading the key.
        Block k = key;
        endes(in.data(), k.data(), k.data());
        EXPECT_EQ(k, endesOf(in, key));
        k = key;
        undes(in.data(), k.data(), k.data());
        EXPECT_EQ(k, undesOf(in, key));
        k = key;
        // The extreme case: one buffer is input, key and output at once, compared with enciphering
        // the key under itself from separate copies.
        endes(k.data(), k.data(), k.data());
        EXPECT_EQ(k, endesOf(key, key));
    }
}

// ---------------------------------------------------------------------------
// Bit-array building blocks
// ---------------------------------------------------------------------------

// Initial permutation and expansion of FIPS 46-3, for a DES made of the
// exported building blocks alone.
// clang-format off
constexpr unsigned char kIp[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,
    60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6,
    64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17,  9, 1,
    59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5,
    63, 55, 47, 39, 31, 23, 15, 7,
};
// Entries are 1-based bit positions, with 1 the most significant bit of the half. Each row is a
// group of four bits with its two neighbours, and the ends wrap round: the first row begins with
// bit 32 and the last ends with bit 1.
constexpr unsigned char kE[48] = {
    32,  1,  2,  3,  4,  5,
     4,  5,  6,  7,  8,  9,
     8,  9, 10, 11, 12, 13,
    12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21,
    20, 21, 22, 23, 24, 25,
    24, 25, 26, 27, 28, 29,
    28, 29, 30, 31, 32,  1,
};
// clang-format on

// DES the textbook way, on GenSubKey, SReplace, ASCII2Bin and Bin2ASCII.
Block bitArrayDes(Block in, Block key, bool decrypt) {
    unsigned char subkeys[16][8];
    GenSubKey(key.data(), subkeys);
    unsigned char bits[64], permuted[64];
    ASCII2Bin(in.data(), bits);
    for (int i = 0; i < 64; ++i) {
        // The table is 1-based and the array 0-based. For i = 0 the source is bits[57], which is
        // bit 58 of the block, the second bit of its last byte.
        permuted[i] = bits[kIp[i] - 1];
    }
    Block halves;
    Bin2ASCII(permuted, halves.data());
    std::array<unsigned char, 4> left, right;
    std::copy(halves.begin(), halves.begin() + 4, left.begin());
    std::copy(halves.begin() + 4, halves.end(), right.begin());
    for (int round = 0; round < 16; ++round) {
        // Deciphering is the same network with the subkeys in reverse: round 0 takes row 15 and
        // round 15 takes row 0.
        const unsigned char* subkey = subkeys[decrypt ? 15 - round : round];
        // ASCII2Bin expands 8 bytes, so the 4-byte half is padded with zeros. kE refers to bits 1
        // to 32 alone, so the padding is never selected.
        unsigned char half[8] = {right[0], right[1], right[2], right[3]};
        unsigned char halfBits[64], expanded[64] = {};
        ASCII2Bin(half, halfBits);
        for (int i = 0; i < 48; ++i) {
            expanded[i] = halfBits[kE[i] - 1];
        }
        unsigned char f[8];
        Bin2ASCII(expanded, f);
        // The 48 subkey bits fill the first six bytes of a row. expanded was zeroed beyond entry
        // 47, so f[6] and f[7] are 0 here.
        for (int i = 0; i < 6; ++i) {
            f[i] ^= subkey[i];
        }
        // Leaves the whole round function value, substitution and permutation, in f[0] to f[3].
        SReplace(f);
        // The old right half must be saved before the loop overwrites it, since it becomes the
        // next left half.
        const auto previousRight = right;
        for (int i = 0; i < 4; ++i) {
            right[i] = f[i] ^ left[i];
        }
        left = previousRight;
    }
    Block preoutput;
    // The right half goes first: the last round's swap is undone before the final permutation.
    // Without this, running the subkeys backwards would not decipher.
    std::copy(right.begin(), right.end(), preoutput.begin());
    std::copy(left.begin(), left.end(), preoutput.begin() + 4);
    ASCII2Bin(preoutput.data(), bits);
    for (int i = 0; i < 64; ++i) {
        // Writing to the table position instead of reading from it applies the inverse of kIp, so
        // no second table is needed.
        permuted[kIp[i] - 1] = bits[i];
    }
    Block out;
    Bin2ASCII(permuted, out.data());
    return out;
}

TEST(DesBuildingBlocks, TextbookDesOnThemMatchesOpenSsl) {
    std::mt19937 rng(3);
    for (int i = 0; i < 300; ++i) {
        const Block in = randomBytes<8>(rng), key = randomBytes<8>(rng);
        ASSERT_EQ(bitArrayDes(in, key, false), opensslDes(in, key.data(), DES_ENCRYPT)) << i;
        ASSERT_EQ(bitArrayDes(in, key, true), opensslDes(in, key.data(), DES_DECRYPT)) << i;
    }
}

// Turns 8 raw bytes into an array that EXPECT_EQ can compare and print. p must have 8 readable
// bytes.
Block rowOf(const unsigned char* p) {
    Block out;
    std::copy(p, p + 8, out.begin());
    return out;
}

TEST(DesBuildingBlocks, WorkedExampleSubkeysAndSubstitution) {
    Block key = fromHex<8>("133457799BBCDFF1");
    unsigned char subkeys[16][8];
    // The 0xAA fill shows that GenSubKey itself writes the zeros expected in bytes 6 and 7 of each
    // row.
    std::fill(&subkeys[0][0], &subkeys[0][0] + sizeof subkeys, 0xAA);
    GenSubKey(key.data(), subkeys);
    EXPECT_EQ(rowOf(subkeys[0]), fromHex<8>("1B02EFFC70720000"));
    EXPECT_EQ(rowOf(subkeys[15]), fromHex<8>("CB3D8B0E17F50000"));
    for (const auto& row : subkeys) {
        EXPECT_EQ(row[6], 0);
        EXPECT_EQ(row[7], 0);
    }

    // E(R0) XOR K1 of the same example, and f(R0, K1).
    Block s = fromHex<8>("6117BA866527FFFF");
    // The trailing FFFF is filler outside the 48 input bits, and the result must not depend on it.
    SReplace(s.data());
    EXPECT_EQ(s, fromHex<8>("234AA9BB00000000"));
}

TEST(DesBuildingBlocks, SReplaceIgnoresBytesSixAndSevenAndClearsFourToSeven) {
    std::mt19937 rng(5);
    for (int i = 0; i < 100; ++i) {
        Block a = randomBytes<8>(rng), b = a;
        // The complement guarantees that byte 6 differs between a and b, where a random byte could
        // happen to match.
        b[6] = static_cast<unsigned char>(~a[6]);
        b[7] = static_cast<unsigned char>(rng());
        SReplace(a.data());
        SReplace(b.data());
        EXPECT_EQ(a, b);
        // The OR is 0 only if all four bytes are 0.
        EXPECT_EQ(a[4] | a[5] | a[6] | a[7], 0);
    }
}

TEST(DesBuildingBlocks, BitArraysRoundTripInPlaceAndPackUnmasked) {
    // In place: the 8 bytes and the bit array share the buffer.
    unsigned char buf[64] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // The bits of the first byte alone cover buf[0] to buf[7], where all the input lies, so a
    // plain front-to-back expansion would destroy bytes not yet read.
    ASCII2Bin(buf, buf);
    const unsigned char byte1[8] = {0, 0, 1, 0, 0, 0, 1, 1};  // 0x23
    EXPECT_TRUE(std::equal(byte1, byte1 + 8, buf + 8));
    for (unsigned char e : buf) {
        // The entries are the numbers 0 and 1, not the characters '0' and '1'.
        EXPECT_LE(e, 1);
    }
    Bin2ASCII(buf, buf);
    EXPECT_EQ(rowOf(buf), fromHex<8>("0123456789ABCDEF"));

    // Entries are summed as they are: 2*128 + 127 = 383, low 8 bits 0x7F.
    unsigned char bits[64] = {2, 1, 1, 1, 1, 1, 1, 1};
    Block packed;
    Bin2ASCII(bits, packed.data());
    // 383 is 0x17F. The excess 256 is dropped, and the next byte stays 0.
    EXPECT_EQ(packed, fromHex<8>("7F00000000000000"));
}

}  // namespace
