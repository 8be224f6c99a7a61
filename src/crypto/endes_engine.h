// The fast DES engine behind endes, undes, triple_des and the MAC routines.
//
// A block is held as two 32-bit halves, bit 1 of DES in the most significant
// bit of the left half.  Inside the rounds each half is kept rotated right by
// three bits ("working form"): then the eight 6-bit groups of the expansion E
// sit in the low six bits of the bytes of the half (groups 1, 3, 5, 7) and of
// the half rotated left by four (groups 2, 4, 6, 8), so E costs one rotation and
// two masks.  Each S-box is merged with P (and the working-form rotation) into
// one table of 64 words, so a round is eight lookups.
//
// The key schedule never moves single bits.  PC-1 is eight lookups, one per key
// byte.  C and D are each stored twice side by side, so the halves rotated by
// the running total of the round's shifts are a single shift away, and PC-2 is
// eight lookups on 7-bit pieces of them, giving the subkey directly in the
// layout the round needs.  Any round's subkey can be made from PC-1's output in
// any order, so single DES computes its subkeys inside the rounds and stores
// none.
#ifndef QZTSDK_SRC_ENDES_ENGINE_H
#define QZTSDK_SRC_ENDES_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <utility>

#include "endes_tables.h"

#if defined(__GNUC__) || defined(__clang__)
#define ENDES_INLINE inline __attribute__((always_inline))
#define ENDES_NOINLINE __attribute__((noinline))
#else
#define ENDES_INLINE inline
#define ENDES_NOINLINE
#endif

namespace endes_internal {

// The subkey of one round: groups 1, 3, 5, 7 (odd) and 2, 4, 6, 8 (even) of
// its 48 bits, each group in the low six bits of one byte, first group in the
// most significant byte.
struct RoundKey {
    std::uint32_t odd;
    std::uint32_t even;
};

struct KeySchedule {
    RoundKey round[16];
};

// C and D after PC-1, each held twice: bits 55..28 and 27..0 carry the same 28
// bits, first bit of the half most significant.
struct KeyHalves {
    std::uint64_t c;
    std::uint64_t d;
};

constexpr unsigned kWorkRotation = 3;

constexpr std::uint32_t rotr32(std::uint32_t v, unsigned s) {
    return (v >> (s & 31)) | (v << ((32 - s) & 31));
}
constexpr std::uint32_t rotl32(std::uint32_t v, unsigned s) {
    return (v << (s & 31)) | (v >> ((32 - s) & 31));
}

// ---------------------------------------------------------------------------
// Derived tables, computed at compile time from the FIPS tables.
// ---------------------------------------------------------------------------

struct SpTables {
    std::uint32_t box[8][64];  // indexed by the 6 S-box input bits, first bit most significant
};

constexpr SpTables makeSpTables() {
    SpTables sp{};
    for (int b = 0; b < 8; ++b) {
        for (unsigned x = 0; x < 64; ++x) {
            const unsigned row = ((x >> 4) & 2) | (x & 1);
            const unsigned col = (x >> 1) & 15;
            const std::uint32_t boxOut = std::uint32_t{kSBoxes[b][row][col]} << (28 - 4 * b);
            std::uint32_t permuted = 0;
            for (int i = 0; i < 32; ++i) {
                if ((boxOut >> (32 - kPermutation[i])) & 1) {
                    permuted |= std::uint32_t{1} << (31 - i);
                }
            }
            sp.box[b][x] = rotr32(permuted, kWorkRotation);
        }
    }
    return sp;
}

struct Pc1Tables {
    std::uint64_t byte[8][128];  // key byte k >> 1 -> its bits of C (55..28) and D (27..0)
};

constexpr Pc1Tables makePc1Tables() {
    Pc1Tables t{};
    for (int o = 0; o < 56; ++o) {
        const int keyBit = kPermutedChoice1[o] - 1;
        const int k = keyBit / 8;
        const int bitInIndex = 6 - keyBit % 8;
        for (unsigned v = 0; v < 128; ++v) {
            if ((v >> bitInIndex) & 1) {
                t.byte[k][v] |= std::uint64_t{1} << (55 - o);
            }
        }
    }
    return t;
}

struct Pc2Tables {
    // Pieces 0-3: bits 1-7, 8-14, 15-21, 22-28 of the rotated C; pieces 4-7 the
    // same of D.  Entry: RoundKey::odd in bits 63..32, RoundKey::even in 31..0.
    std::uint64_t piece[8][128];
};

constexpr Pc2Tables makePc2Tables() {
    Pc2Tables t{};
    for (int o = 0; o < 48; ++o) {
        const int source = kPermutedChoice2[o] - 1;
        const int half = source / 28;
        const int piece = half * 4 + (source % 28) / 7;
        const int bitInPiece = 6 - (source % 28) % 7;
        const int group = o / 6;
        const int position = (group % 2 == 0 ? 32 : 0) + 8 * (3 - group / 2) + (5 - o % 6);
        for (unsigned v = 0; v < 128; ++v) {
            if ((v >> bitInPiece) & 1) {
                t.piece[piece][v] |= std::uint64_t{1} << position;
            }
        }
    }
    return t;
}

struct RotationTotals {
    unsigned round[16];
};

constexpr RotationTotals makeRotationTotals() {
    RotationTotals t{};
    unsigned total = 0;
    for (int i = 0; i < 16; ++i) {
        total += kKeyShifts[i];
        t.round[i] = total;
    }
    return t;
}

inline constexpr SpTables kSp = makeSpTables();
inline constexpr Pc1Tables kPc1 = makePc1Tables();
inline constexpr Pc2Tables kPc2 = makePc2Tables();
inline constexpr RotationTotals kRotation = makeRotationTotals();
static_assert(kRotation.round[15] == 28, "the key halves turn once in 16 rounds");

// ---------------------------------------------------------------------------
// Bytes.
// ---------------------------------------------------------------------------

ENDES_INLINE std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

ENDES_INLINE void store64(unsigned char* p, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

// ---------------------------------------------------------------------------
// Key schedule.
// ---------------------------------------------------------------------------

ENDES_INLINE KeyHalves keyHalves(std::uint64_t key) {
    std::uint64_t cd = 0;
    for (int k = 0; k < 8; ++k) {
        cd |= kPc1.byte[k][(key >> (57 - 8 * k)) & 0x7f];
    }
    const std::uint64_t c = cd >> 28;
    const std::uint64_t d = cd & 0x0fffffff;
    return {(c << 28) | c, (d << 28) | d};
}

// Subkey of round `Round` (0 to 15).
template <unsigned Round>
ENDES_INLINE RoundKey roundKey(const KeyHalves& k) {
    // Shifting the doubled half right by 28 - r leaves it rotated left by r in
    // bits 27..0; piece q (7 bits) then starts 7 * (3 - q) bits higher.
    constexpr unsigned base = 28 - kRotation.round[Round];
    const auto& t = kPc2.piece;
    const std::uint64_t v = t[0][(k.c >> (base + 21)) & 0x7f] | t[1][(k.c >> (base + 14)) & 0x7f] |
                            t[2][(k.c >> (base + 7)) & 0x7f] | t[3][(k.c >> base) & 0x7f] |
                            t[4][(k.d >> (base + 21)) & 0x7f] | t[5][(k.d >> (base + 14)) & 0x7f] |
                            t[6][(k.d >> (base + 7)) & 0x7f] | t[7][(k.d >> base) & 0x7f];
    return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
}

template <std::size_t... Round>
ENDES_INLINE void expandKey(const KeyHalves& k, KeySchedule& ks, std::index_sequence<Round...>) {
    ((ks.round[Round] = roundKey<Round>(k)), ...);
}

ENDES_INLINE void expandKey(const KeyHalves& k, KeySchedule& ks) {
    expandKey(k, ks, std::make_index_sequence<16>{});
}

// ---------------------------------------------------------------------------
// Rounds.
// ---------------------------------------------------------------------------

// The cipher function f of one half in working form, result in working form.
ENDES_INLINE std::uint32_t cipherFunction(std::uint32_t half, RoundKey k) {
    const std::uint32_t odd = (half ^ k.odd) & 0x3f3f3f3f;
    const std::uint32_t even = (rotl32(half, 4) ^ k.even) & 0x3f3f3f3f;
    const auto& s = kSp.box;
    return s[0][odd >> 24] ^ s[2][(odd >> 16) & 0xff] ^ s[4][(odd >> 8) & 0xff] ^ s[6][odd & 0xff] ^
           s[1][even >> 24] ^ s[3][(even >> 16) & 0xff] ^ s[5][(even >> 8) & 0xff] ^
           s[7][even & 0xff];
}

// The halves are not exchanged between rounds: even rounds update the left
// half, odd rounds the right one.  After 16 rounds `left` holds L16 and
// `right` R16, so the preoutput is (right, left).
template <std::size_t Index>
ENDES_INLINE void feistelStep(std::uint32_t& left, std::uint32_t& right, RoundKey k) {
    if constexpr (Index % 2 == 0) {
        left ^= cipherFunction(right, k);
    } else {
        right ^= cipherFunction(left, k);
    }
}

template <bool Decrypt, std::size_t... Index>
ENDES_INLINE void rounds(std::uint32_t& left, std::uint32_t& right, const KeyHalves& k,
                         std::index_sequence<Index...>) {
    (feistelStep<Index>(left, right, roundKey < Decrypt ? 15 - Index : Index > (k)), ...);
}

template <bool Decrypt, std::size_t... Index>
ENDES_INLINE void rounds(std::uint32_t& left, std::uint32_t& right, const KeySchedule& ks,
                         std::index_sequence<Index...>) {
    (feistelStep<Index>(left, right, ks.round[Decrypt ? 15 - Index : Index]), ...);
}

// One DES pass on halves in working form, subkeys made on the fly (KeyHalves)
// or taken from a schedule.  The input halves are (L0, R0) of the pass; on
// return they hold its preoutput (R16, L16), which is also (L0, R0) of a
// following pass since IP undoes IP^-1.
template <bool Decrypt, typename Key>
ENDES_INLINE void pass(std::uint32_t& left, std::uint32_t& right, const Key& key) {
    rounds<Decrypt>(left, right, key, std::make_index_sequence<16>{});
    std::swap(left, right);
}

// ---------------------------------------------------------------------------
// Initial and final permutation.
// ---------------------------------------------------------------------------

// Exchanges the bits of `a` selected by `mask` << `shift` with the bits of `b`
// selected by `mask`.
ENDES_INLINE void swapBits(std::uint32_t& a, std::uint32_t& b, unsigned shift, std::uint32_t mask) {
    const std::uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// IP as five bit-block exchanges (IP is a transposition of the 8 x 8 bit
// matrix of the block, with its rows and columns reordered), then the halves
// into working form.
ENDES_INLINE void initialPermutation(std::uint64_t block, std::uint32_t& left,
                                     std::uint32_t& right) {
    std::uint32_t l = static_cast<std::uint32_t>(block >> 32);
    std::uint32_t r = static_cast<std::uint32_t>(block);
    swapBits(l, r, 4, 0x0f0f0f0f);
    swapBits(l, r, 16, 0x0000ffff);
    swapBits(r, l, 2, 0x33333333);
    swapBits(r, l, 8, 0x00ff00ff);
    swapBits(l, r, 1, 0x55555555);
    left = rotr32(l, kWorkRotation);
    right = rotr32(r, kWorkRotation);
}

// IP^-1 of the 64 bits (left, right) given in working form: the exchanges of
// initialPermutation in reverse order.
ENDES_INLINE std::uint64_t finalPermutation(std::uint32_t left, std::uint32_t right) {
    std::uint32_t l = rotl32(left, kWorkRotation);
    std::uint32_t r = rotl32(right, kWorkRotation);
    swapBits(l, r, 1, 0x55555555);
    swapBits(r, l, 8, 0x00ff00ff);
    swapBits(r, l, 2, 0x33333333);
    swapBits(l, r, 16, 0x0000ffff);
    swapBits(l, r, 4, 0x0f0f0f0f);
    return (std::uint64_t{l} << 32) | r;
}

// ---------------------------------------------------------------------------
// Whole blocks.
// ---------------------------------------------------------------------------

template <bool Decrypt>
ENDES_INLINE std::uint64_t desBlock(std::uint64_t block, std::uint64_t key) {
    const KeyHalves k = keyHalves(key);
    std::uint32_t l, r;
    initialPermutation(block, l, r);
    pass<Decrypt>(l, r, k);
    return finalPermutation(l, r);
}

// Two-key triple DES of one block: E_K1 D_K2 E_K1, or with `decrypt` its
// inverse D_K1 E_K2 D_K1.  `key1` and `key2` are the two DES keys as loaded by
// load64.  Defined in endes.cpp.
std::uint64_t tripleDes(std::uint64_t block, std::uint64_t key1, std::uint64_t key2, bool decrypt);

}  // namespace endes_internal

#endif  // QZTSDK_SRC_ENDES_ENGINE_H
