// The C interface: DES, triple DES, MAC and TAC with explicit lengths.
#include <qztsdk/endes.h>

#include <cctype>
#include <cstring>

#include "capi_internal.h"

using namespace qzt::internal::capi;

namespace {

// Each entry point here checks pointers and explicit lengths, copies its input into fixed local
// arrays, hands the copies to a cipher, MAC or TAC routine, and copies the result out only after
// that routine has run. The four block calls share one path, blockCall(), and differ in the key
// length and in the lambda that adapts the routine's argument order. The MAC and TAC calls carry
// their own checks. A call that fails one of these checks leaves the output bytes as they were.
constexpr size_t kBlock = 8;
constexpr size_t kDesKey = 8;
constexpr size_t kTripleDesKey = 16;
constexpr size_t kMaxMacData = 2147483640u;  // 2^31 - 8

// Pointers are judged first, then the key, the input and last the output size. Key and input
// lengths must match exactly, while the output may be larger than a block. Only a short output
// reports a needed size, because it is the one failure a larger buffer cures.
int checkBlockCall(const unsigned char* key, size_t key_len, size_t wantedKey,
                   const unsigned char* in, size_t in_len, const unsigned char* out,
                   size_t out_size) {
    if (key == nullptr || in == nullptr || out == nullptr) {
        return fail(QZT_E_ARGUMENT, "a key, input or output is null");
    }
    if (key_len != wantedKey) {
        return fail(QZT_E_ARGUMENT, "the key takes " + std::to_string(wantedKey) + " bytes, " +
                                        std::to_string(key_len) + " given");
    }
    if (in_len != kBlock) {
        return fail(QZT_E_ARGUMENT,
                    "the input takes one block of 8 bytes, " + std::to_string(in_len) + " given");
    }
    if (out_size < kBlock) {
        setNeededSize(kBlock);
        return fail(QZT_E_BUFFER,
                    "the output takes 8 bytes, " + std::to_string(out_size) + " given");
    }
    return QZT_OK;
}

// One block through `cipher` on copies, so that `out` may be `in`.
template <typename Cipher>
int blockCall(const unsigned char* key, size_t key_len, size_t wantedKey, const unsigned char* in,
              size_t in_len, unsigned char* out, size_t out_size, Cipher cipher) {
    return guarded([&] {
        int status = checkBlockCall(key, key_len, wantedKey, in, in_len, out, out_size);
        if (status != QZT_OK) {
            return status;
        }
        // The array is sized for the longer key. checkBlockCall() has already held key_len to 8 or
        // 16, so the copy below fits; a DES call fills just the first 8 bytes.
        unsigned char k[kTripleDesKey];
        unsigned char block[kBlock];
        unsigned char result[kBlock];
        memcpy(k, key, key_len);
        memcpy(block, in, kBlock);
        cipher(k, block, result);
        memcpy(out, result, kBlock);
        return succeed();
    });
}

}  // namespace

int qzt_des_encrypt(const unsigned char* key, size_t key_len, const unsigned char* in,
                    size_t in_len, unsigned char* out, size_t out_size) {
    return blockCall(key, key_len, kDesKey, in, in_len, out, out_size,
                     [](unsigned char* k, unsigned char* b, unsigned char* r) { endes(b, k, r); });
}

int qzt_des_decrypt(const unsigned char* key, size_t key_len, const unsigned char* in,
                    size_t in_len, unsigned char* out, size_t out_size) {
    return blockCall(key, key_len, kDesKey, in, in_len, out, out_size,
                     [](unsigned char* k, unsigned char* b, unsigned char* r) { undes(b, k, r); });
}

int qzt_3des_encrypt(const unsigned char* key, size_t key_len, const unsigned char* in,
                     size_t in_len, unsigned char* out, size_t out_size) {
    // triple_des() takes input, output, key, whereas endes() takes input, key, output. All three
    // are plain byte pointers, so a swapped pair would still compile; the lambda's k, b, r order
    // keeps blockCall() the same for both.
    return blockCall(
        key, key_len, kTripleDesKey, in, in_len, out, out_size,
        [](unsigned char* k, unsigned char* b, unsigned char* r) { triple_des(b, r, k); });
}

int qzt_3des_decrypt(const unsigned char* key, size_t key_len, const unsigned char* in,
                     size_t in_len, unsigned char* out, size_t out_size) {
    return blockCall(
        key, key_len, kTripleDesKey, in, in_len, out, out_size,
        [](unsigned char* k, unsigned char* b, unsigned char* r) { un_triple_des(b, r, k); });
}

// Null data is accepted only together with a zero length. A null iv means a start value of four
// zero bytes; otherwise exactly four bytes are read from it. mac has no size argument, so the
// caller must provide four writable bytes.
int qzt_mac(const unsigned char* key, size_t key_len, const unsigned char* iv,
            const unsigned char* data, size_t data_len, int padding, unsigned char mac[4]) {
    return guarded([&] {
        if (key == nullptr || mac == nullptr || (data == nullptr && data_len != 0)) {
            return fail(QZT_E_ARGUMENT, "a key, data or output is null");
        }
        if (key_len != kTripleDesKey) {
            return fail(QZT_E_ARGUMENT,
                        "the MAC key takes 16 bytes, " + std::to_string(key_len) + " given");
        }
        if (data_len > kMaxMacData) {
            return fail(QZT_E_ARGUMENT, "the MAC data is longer than 2147483640 bytes");
        }
        if (padding != QZT_MAC_ZEROS && padding != QZT_MAC_80) {
            return fail(QZT_E_ARGUMENT, "unknown MAC padding " + std::to_string(padding));
        }
        unsigned char k[kTripleDesKey];
        memcpy(k, key, sizeof k);
        // This array goes in holding the start value and comes back holding the MAC. Working on it
        // instead of on the caller's memory lets mac and iv be the same array.
        unsigned char value[4] = {0, 0, 0, 0};
        if (iv != nullptr) {
            memcpy(value, iv, sizeof value);
        }
        // The MAC routines read the data and never write it.
        unsigned char* bytes = const_cast<unsigned char*>(data);
        // Empty data may come with a null pointer; this byte gives the routine a valid address to
        // go with the length 0.
        static unsigned char none = 0;
        if (bytes == nullptr) {
            bytes = &none;
        }
        // The cast loses nothing, since data_len was limited to 2147483640 above.
        const unsigned int length = static_cast<unsigned int>(data_len);
        if (padding == QZT_MAC_ZEROS) {
            calmac(bytes, length, k, value);
        } else {
            calmac_KWRDP(bytes, length, k, value);
        }
        memcpy(mac, value, sizeof value);
        return succeed();
    });
}

int qzt_tac(const char* key_hex, const char* data, const char* card_no, char* tac_hex,
            size_t size) {
    return guarded([&] {
        if (key_hex == nullptr || data == nullptr || card_no == nullptr || tac_hex == nullptr) {
            return fail(QZT_E_ARGUMENT, "a TAC input or output is null");
        }
        int status = checkHex(key_hex, "the TAC key", 16);
        if (status != QZT_OK) {
            return status;
        }
        // checkHex() was given 16 bytes as an upper limit, so a shorter key can still get here;
        // this test demands the full 32 digits.
        if (strlen(key_hex) != 32) {
            return fail(QZT_E_ARGUMENT, "the TAC key takes 32 hex digits");
        }
        // The scan stops after 113 characters. A result of 112 therefore proves both the exact
        // length and a terminator at index 112, which the copy of 113 bytes below relies on.
        if (strnlen(data, 113) != 112) {
            return fail(QZT_E_ARGUMENT, "the TAC data takes 112 characters");
        }
        if (strnlen(card_no, 9) != 8) {
            return fail(QZT_E_ARGUMENT, "the card number takes 8 characters");
        }
        if (size < 9) {
            setNeededSize(9);
            return fail(QZT_E_BUFFER, "the TAC takes 9 bytes with its terminator");
        }
        char key[33];
        char text[113];
        char card[9];
        char result[9] = {};
        // The sizes 33, 113 and 9 include the terminators, so the local copies are complete
        // strings.
        memcpy(key, key_hex, sizeof key);
        memcpy(text, data, sizeof text);
        memcpy(card, card_no, sizeof card);
        if (tac(key, text, card, result) != 1) {
            return fail(QZT_E_INTERNAL, "the TAC routine refused its input");
        }
        // The terminator is set here whatever the routine left in the ninth byte, so the caller
        // receives a closed string of at most 8 characters.
        result[8] = '\0';
        memcpy(tac_hex, result, sizeof result);
        return succeed();
    });
}
