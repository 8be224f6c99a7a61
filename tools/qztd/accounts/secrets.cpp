/*
 * Gives the accounts their password hashes, random values and digests as plain strings over
 * libsodium. initSecrets() must have succeeded before the others are called.
 */
#include "secrets.h"

#include <sodium.h>

#include <vector>

namespace qztacc {

namespace {

// sodium_bin2hex also writes a closing NUL, hence the extra byte, which is then removed: 32 bytes
// need 65 and give 64 digits.
std::string hex(const unsigned char* data, size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(&out[0], out.size(), data, size);
    out.pop_back();
    return out;
}

}  // namespace

bool initSecrets() {
    // sodium_init returns 1 when it has already run, so repeated calls succeed too.
    return sodium_init() >= 0;
}

std::string hashPassword(const std::string& password, const HashCost& cost) {
    char out[crypto_pwhash_STRBYTES];
    // libsodium takes the memory in bytes: the default 65536 KiB becomes 67108864.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.passes,
                              cost.memoryKib * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return "";
    }
    return out;
}

bool verifyPassword(const std::string& encoded, const std::string& password) {
    // An empty string is what hashPassword returns on failure, so a failed hash never matches any
    // password. The size limit leaves room for the closing NUL.
    if (encoded.empty() || encoded.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    return crypto_pwhash_str_verify(encoded.c_str(), password.data(), password.size()) == 0;
}

std::string randomHex(size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return hex(buffer.data(), buffer.size());
}

std::string digestHex(const std::string& text) {
    unsigned char digest[crypto_generichash_BYTES];
    // No key is used, so equal texts give equal digests and can be looked up by them.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    return hex(digest, sizeof digest);
}

}  // namespace qztacc
