// Card cryptography: DES and triple DES against OpenSSL's DES and against
// their own inverses, parity bits ignored, results unchanged when the output
// is the input buffer; the MACs against the retail MAC built from OpenSSL's
// DES, their hex form, and buffers that overlap; the TAC against its
// definition; the bit-array helpers and the hex helpers round trip.
//
// Input: flags, 8-byte block, 16-byte key, 4-byte initial value, then data.
#include <openssl/des.h>
#include <qztsdk/endes.h>

#include <algorithm>
#include <array>

#include "support/fuzz_support.h"

using namespace qzt_fuzz;

namespace {

using Block = std::array<unsigned char, 8>;

// Runs one 8-byte block through OpenSSL's single DES and returns it by value. The block and key
// are copied into local DES_cblock arrays, so any eight readable bytes will do as arguments,
// including the middle of a longer key.
Block sslDes(const unsigned char* in, const unsigned char* key, bool encrypt) {
    DES_cblock k;
    memcpy(k, key, 8);
    DES_key_schedule ks;
    // The unchecked setter accepts keys with wrong parity or weak values. Fuzzed keys are
    // arbitrary, and the checking variant would reject such keys.
    DES_set_key_unchecked(&k, &ks);
    DES_cblock i, o;
    memcpy(i, in, 8);
    DES_ecb_encrypt(&i, &o, &ks, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    Block out;
    memcpy(out.data(), o, 8);
    return out;
}

// Two-key triple DES: encrypt with the left half, decrypt with the right, encrypt with the left.
// With encrypt false each direction flips, which gives the exact inverse.
Block ssl3Des(const unsigned char* in, const unsigned char* key16, bool encrypt) {
    Block a = sslDes(in, key16, encrypt);
    Block b = sslDes(a.data(), key16 + 8, !encrypt);
    return sslDes(b.data(), key16, encrypt);
}

// ISO/IEC 9797-1 MAC algorithm 3 with DES; padding 0 (zero bytes) or 0x80.
Block retailMac(const Bytes& data, const unsigned char* key16, const unsigned char* iv,
                unsigned char pad) {
    Bytes d = data;
    // Padding is added only to an incomplete last block: 13 bytes get the pad byte and two zeros
    // to reach 16, while 16 bytes or none stay as they are, even when the pad is 0x80.
    if (d.size() % 8 != 0) {
        d.push_back(pad);
        while (d.size() % 8 != 0)
            d.push_back(0);
    }
    // Only four bytes are read from iv; the other half of the chaining value starts at zero.
    // Callers can therefore pass a 4-byte buffer.
    Block c = {iv[0], iv[1], iv[2], iv[3], 0, 0, 0, 0};
    for (size_t i = 0; i < d.size(); i += 8) {
        for (int j = 0; j < 8; ++j)
            c[j] ^= d[i + j];
        c = sslDes(c.data(), key16, true);
    }
    // The loop chains with the left key half alone. These two steps complete triple DES on the
    // last block; for empty data they act on the initial value only.
    c = sslDes(c.data(), key16 + 8, false);
    return sslDes(c.data(), key16, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    Reader in(input, size);
    const uint8_t flags = in.u8();
    Bytes m = in.take(8), k = in.take(16), iv = in.take(4);
    // Short inputs are filled up with zeros, so the fixed-size reads below stay in bounds and even
    // an empty input runs the DES checks.
    m.resize(8);
    k.resize(16);
    iv.resize(4);
    Bytes data = in.take(4096);

    // DES.
    Block e, d;
    endes(m.data(), k.data(), e.data());
    FUZZ_CHECK(e == sslDes(m.data(), k.data(), true), "endes differs from DES");
    undes(e.data(), k.data(), d.data());
    FUZZ_CHECK(Bytes(d.begin(), d.end()) == m, "undes(endes(m)) != m");
    FUZZ_CHECK(d == sslDes(e.data(), k.data(), false), "undes differs from DES");
    Bytes parity = k;
    // DES ignores the lowest bit of each key byte. Flag bit i % 8 flips that bit in byte i: flags
    // 0x05 changes bytes 0, 2, 8 and 10.
    for (int i = 0; i < 16; ++i)
        parity[i] ^= (flags >> (i % 8)) & 1;
    Block e2;
    endes(m.data(), parity.data(), e2.data());
    FUZZ_CHECK(e2 == e, "parity bits changed the result");
    Block same;
    memcpy(same.data(), m.data(), 8);
    endes(same.data(), k.data(), same.data());
    FUZZ_CHECK(same == e, "endes in place");
    // Continues from the ciphertext that the in-place endes left in the buffer, so the order of
    // the two calls matters.
    undes(same.data(), k.data(), same.data());
    FUZZ_CHECK(Bytes(same.begin(), same.end()) == m, "undes in place");

    // Triple DES.
    Block t, u;
    // The output comes before the key here, the reverse of endes and undes.
    triple_des(m.data(), t.data(), k.data());
    FUZZ_CHECK(t == ssl3Des(m.data(), k.data(), true), "triple_des differs from 3DES");
    un_triple_des(t.data(), u.data(), k.data());
    FUZZ_CHECK(Bytes(u.begin(), u.end()) == m, "un_triple_des(triple_des(m)) != m");
    memcpy(same.data(), m.data(), 8);
    triple_des(same.data(), same.data(), k.data());
    FUZZ_CHECK(same == t, "triple_des in place");
    un_triple_des(same.data(), same.data(), k.data());
    FUZZ_CHECK(Bytes(same.begin(), same.end()) == m, "un_triple_des in place");
    // With both halves equal, the first encryption and the decryption cancel out, leaving a single
    // DES that must match e.
    Bytes k11(k.begin(), k.begin() + 8);
    k11.insert(k11.end(), k.begin(), k.begin() + 8);
    triple_des(m.data(), same.data(), k11.data());
    FUZZ_CHECK(same == e, "triple_des with equal halves != endes");

    // MACs: determinism, reference, overlap, hex form.
    for (unsigned char pad : {0x00, 0x80}) {
        auto mac = [pad](unsigned char* p, unsigned int n, unsigned char* key, unsigned char* out) {
            if (pad == 0) {
                calmac(p, n, key, out);
            } else {
                calmac_KWRDP(p, n, key, out);
            }
        };
        Bytes buffer = data;
        Block want = retailMac(data, k.data(), iv.data(), pad);
        // The first four bytes carry the initial value in and the MAC out; the 0xEE bytes behind
        // them reveal a write that is too long.
        unsigned char out[8] = {iv[0], iv[1], iv[2], iv[3], 0xEE, 0xEE, 0xEE, 0xEE};
        mac(buffer.data(), static_cast<unsigned int>(buffer.size()), k.data(), out);
        FUZZ_CHECK(memcmp(out, want.data(), 4) == 0, "MAC differs from the retail MAC");
        FUZZ_CHECK(out[4] == 0xEE && out[7] == 0xEE, "MAC writes past 4 bytes");
        FUZZ_CHECK(buffer == data, "MAC changed its data");
        // The first call replaced the initial value in out with the MAC, so the repeat needs a
        // fresh copy.
        unsigned char again[4] = {iv[0], iv[1], iv[2], iv[3]};
        mac(buffer.data(), static_cast<unsigned int>(buffer.size()), k.data(), again);
        FUZZ_CHECK(memcmp(out, again, 4) == 0, "MAC not deterministic");
        if (data.size() >= 4) {
            // The initial value and the result in the first bytes of the data.
            Bytes shared = data;
            // The first four data bytes are both the initial value and part of the message. The
            // reference is computed from the untouched data, since the call overwrites those bytes
            // in shared.
            Block wantShared = retailMac(data, k.data(), data.data(), pad);
            mac(shared.data(), static_cast<unsigned int>(shared.size()), k.data(), shared.data());
            FUZZ_CHECK(memcmp(shared.data(), wantShared.data(), 4) == 0, "MAC over its own data");
        }
    }
    {
        const std::string keyHex = hexOf(k);
        // Eight hex digits of initial value are replaced by eight digits of MAC; "tail" must
        // survive behind them.
        std::string macHex = hexOf(iv) + "tail";
        std::vector<unsigned char> keyText(keyHex.begin(), keyHex.end());
        keyText.push_back(0);
        std::vector<unsigned char> macText(macHex.begin(), macHex.end());
        macText.push_back(0);
        unsigned char* macPtr = macText.data();
        Bytes buffer = data;
        calmac_hexout(buffer.data(), static_cast<unsigned int>(buffer.size()), keyText.data(),
                      &macPtr);
        Block want = retailMac(data, k.data(), iv.data(), 0);
        FUZZ_CHECK(std::string(macText.begin(), macText.begin() + 8) == hexOf(want.data(), 4),
                   "calmac_hexout");
        FUZZ_CHECK(std::string(macText.begin() + 8, macText.end() - 1) == "tail",
                   "calmac_hexout writes past 8 characters");
    }

    // TAC: 32 hex key, 112 data characters, 8 card characters.
    if (data.size() >= 120) {
        std::string key = hexOf(k);
        std::string text(data.begin(), data.begin() + 112);
        std::string card(data.begin() + 112, data.begin() + 120);
        // A zero byte ends a C string early, so such a text or card has the wrong length and tac
        // must return 0.
        const bool clean =
            text.find('\0') == std::string::npos && card.find('\0') == std::string::npos;
        // The ninth byte is a guard: the result is eight hex digits without a terminator, checked
        // on refusal too.
        char tacOut[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0x5C};
        const int r = tac(key.data(), text.data(), card.data(), tacOut);
        if (clean) {
            FUZZ_CHECK(r == 1, "tac refused valid lengths");
            // Folds the 112 characters, 14 blocks of 8, into one block by XOR.
            Block x = {0, 0, 0, 0, 0, 0, 0, 0};
            for (size_t i = 0; i < 112; ++i)
                x[i % 8] ^= static_cast<unsigned char>(text[i]);
            Block b, nb;
            memcpy(b.data(), card.data(), 8);
            for (int i = 0; i < 8; ++i)
                nb[i] = static_cast<unsigned char>(~b[i]);
            // The card characters, taken as raw bytes, and their complement are each encrypted
            // under the main key to form the two halves of the card key. The TAC is the first four
            // bytes of the folded block encrypted under that key.
            Block c1 = ssl3Des(b.data(), k.data(), true), c2 = ssl3Des(nb.data(), k.data(), true);
            unsigned char cardKey[16];
            memcpy(cardKey, c1.data(), 8);
            memcpy(cardKey + 8, c2.data(), 8);
            Block want = ssl3Des(x.data(), cardKey, true);
            FUZZ_CHECK(std::string(tacOut, 8) == hexOf(want.data(), 4), "tac");
        } else {
            FUZZ_CHECK(r == 0, "tac accepted a short text");
        }
        FUZZ_CHECK(tacOut[8] == 0x5C, "tac writes past 8 characters");
    }

    // Bit arrays and hex text.
    unsigned char bits[64];
    // One array entry per bit, 64 for 8 bytes. Only the round trip is checked, not the order of
    // the bits.
    ASCII2Bin(m.data(), bits);
    Block packed;
    Bin2ASCII(bits, packed.data());
    FUZZ_CHECK(Bytes(packed.begin(), packed.end()) == m, "Bin2ASCII(ASCII2Bin(m)) != m");
    unsigned char s[8];
    memcpy(s, k.data(), 8);
    SReplace(s);
    FUZZ_CHECK(s[4] == 0 && s[5] == 0 && s[6] == 0 && s[7] == 0, "SReplace bytes 4-7");
    // One guard byte follows the digits: 3 data bytes give 6 digits and a final 0x5C that must
    // remain.
    std::vector<char> hex(2 * data.size() + 1, 0x5C);
    byte_to_hex(data.data(), static_cast<unsigned int>(data.size()), hex.data());
    FUZZ_CHECK(std::string(hex.begin(), hex.end() - 1) == hexOf(data), "byte_to_hex");
    FUZZ_CHECK(hex.back() == 0x5C, "byte_to_hex writes a terminator");
    Bytes back(data.size() + 1, 0xEE);
    // The length counts output bytes, not digits, and the digits are followed by the guard instead
    // of a terminator.
    hex_to_byte(hex.data(), static_cast<unsigned int>(data.size()), back.data());
    FUZZ_CHECK(Bytes(back.begin(), back.end() - 1) == data && back.back() == 0xEE, "hex_to_byte");
    return 0;
}
