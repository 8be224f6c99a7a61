// DES and two-key triple DES: the bit-array building blocks and the block
// ciphers.  The ciphers run on the table-driven engine of endes_engine.h; the
// building blocks keep the textbook bit-array form their callers expect.
#include <qztsdk/endes.h>

#include <cstdint>
#include <cstring>

#include "endes_engine.h"
#include "endes_tables.h"

using namespace endes_internal;

namespace {

// The 32 bits of the S-box outputs for the 48 input entries at `in`, in box
// order, each entry 0 or 1.
void substitute(const unsigned char* in, unsigned char* out) {
    for (int b = 0; b < 8; ++b) {
        const unsigned char* six = in + 6 * b;
        const int row = (six[0] << 1) | six[5];
        const int col = (six[1] << 3) | (six[2] << 2) | (six[3] << 1) | six[4];
        const unsigned value = kSBoxes[b][row][col];
        for (int j = 0; j < 4; ++j) {
            out[4 * b + j] = (value >> (3 - j)) & 1;
        }
    }
}

}  // namespace

void ASCII2Bin(unsigned char* bit, unsigned char* uchar) {
    unsigned char bytes[8];
    std::memcpy(bytes, bit, sizeof bytes);
    for (int k = 0; k < 8; ++k) {
        for (int j = 0; j < 8; ++j) {
            uchar[8 * k + j] = (bytes[k] >> (7 - j)) & 1;
        }
    }
}

void Bin2ASCII(unsigned char* uchar, unsigned char* bit) {
    unsigned char bytes[8];
    for (int k = 0; k < 8; ++k) {
        unsigned sum = 0;
        for (int j = 0; j < 8; ++j) {
            sum += unsigned{uchar[8 * k + j]} << (7 - j);
        }
        bytes[k] = static_cast<unsigned char>(sum);
    }
    std::memcpy(bit, bytes, sizeof bytes);
}

void GenSubKey(unsigned char* oldkey, unsigned char (*newkey)[8]) {
    unsigned char keyBits[64];
    ASCII2Bin(oldkey, keyBits);
    // C and D each stored twice in a row: rotated left by r they are the 28
    // entries from offset r.
    unsigned char c[56], d[56];
    for (int i = 0; i < 28; ++i) {
        c[i] = c[i + 28] = keyBits[kPermutedChoice1[i] - 1];
        d[i] = d[i + 28] = keyBits[kPermutedChoice1[i + 28] - 1];
    }
    unsigned total = 0;
    for (int round = 0; round < 16; ++round) {
        total += kKeyShifts[round];
        unsigned char joined[56];
        std::memcpy(joined, c + total, 28);
        std::memcpy(joined + 28, d + total, 28);
        unsigned char subkey[64] = {};
        for (int i = 0; i < 48; ++i) {
            subkey[i] = joined[kPermutedChoice2[i] - 1];
        }
        Bin2ASCII(subkey, newkey[round]);
    }
}

void SReplace(unsigned char* s_bit) {
    unsigned char in[64];
    ASCII2Bin(s_bit, in);
    unsigned char boxed[32];
    substitute(in, boxed);
    unsigned char out[64] = {};
    for (int i = 0; i < 32; ++i) {
        out[i] = boxed[kPermutation[i] - 1];
    }
    Bin2ASCII(out, s_bit);
}

namespace {

// A DES pass on a stored schedule, out of line: triple DES runs it twice.
template <bool Decrypt>
ENDES_NOINLINE void scheduledPass(std::uint32_t& left, std::uint32_t& right,
                                  const KeySchedule& ks) {
    pass<Decrypt>(left, right, ks);
}

template <bool Decrypt>
std::uint64_t tripleDesBlock(std::uint64_t block, std::uint64_t key1, std::uint64_t key2) {
    KeySchedule k1;
    expandKey(keyHalves(key1), k1);
    std::uint32_t l, r;
    initialPermutation(block, l, r);
    // IP^-1 of one pass and IP of the next cancel, so the three passes run
    // back to back on the halves.
    scheduledPass<Decrypt>(l, r, k1);
    pass<!Decrypt>(l, r, keyHalves(key2));
    scheduledPass<Decrypt>(l, r, k1);
    return finalPermutation(l, r);
}

}  // namespace

namespace endes_internal {

std::uint64_t tripleDes(std::uint64_t block, std::uint64_t key1, std::uint64_t key2, bool decrypt) {
    return decrypt ? tripleDesBlock<true>(block, key1, key2)
                   : tripleDesBlock<false>(block, key1, key2);
}

}  // namespace endes_internal

void endes(unsigned char* m_bit, unsigned char* k_bit, unsigned char* e_bit) {
    store64(e_bit, desBlock<false>(load64(m_bit), load64(k_bit)));
}

void undes(unsigned char* m_bit, unsigned char* k_bit, unsigned char* e_bit) {
    store64(e_bit, desBlock<true>(load64(m_bit), load64(k_bit)));
}

void triple_des(unsigned char* inbuf, unsigned char* outbuf, unsigned char* skey) {
    store64(outbuf, tripleDes(load64(inbuf), load64(skey), load64(skey + 8), false));
}

void un_triple_des(unsigned char* inbuf, unsigned char* outbuf, unsigned char* skey) {
    store64(outbuf, tripleDes(load64(inbuf), load64(skey), load64(skey + 8), true));
}
