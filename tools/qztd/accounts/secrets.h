// Passwords, tokens and session ids, through libsodium.
//
// Passwords: argon2id with a salt of its own per hash, in libsodium's
// self-describing encoding ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), so
// a hash made with other costs still verifies after the costs change.
// Tokens and session ids: 256 random bits; the store keeps only a BLAKE2b
// digest of them, which is enough for a secret that long (no guessing
// dictionary exists for it) and cheap to check on every request.
#ifndef QZT_TOOLS_QZTD_ACCOUNTS_SECRETS_H
#define QZT_TOOLS_QZTD_ACCOUNTS_SECRETS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qztacc {

// The cost of one password hash: argon2id passes and memory.
struct HashCost {
    uint64_t passes = 3;
    size_t memoryKib = 64 * 1024;
};
constexpr uint64_t kMinPasses = 1;
constexpr size_t kMinMemoryKib = 8;

// Starts libsodium; false when it cannot (no random source).
bool initSecrets();

// The encoded hash; "" when it could not be made (memory).
std::string hashPassword(const std::string& password, const HashCost& cost);
bool verifyPassword(const std::string& encoded, const std::string& password);

// `bytes` random bytes as lower-case hex.
std::string randomHex(size_t bytes);
// BLAKE2b-256 of `text`, lower-case hex.
std::string digestHex(const std::string& text);

}  // namespace qztacc

#endif  // QZT_TOOLS_QZTD_ACCOUNTS_SECRETS_H
