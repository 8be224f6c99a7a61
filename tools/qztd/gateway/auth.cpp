#include "auth.h"

namespace qztgw {

bool sameSecret(const std::string& given, const std::string& expected) {
    if (expected.empty()) {
        return false;
    }
    // Walk the expected text in full whatever was given; a length mismatch
    // counts as a difference but does not cut the loop short.
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
    }
    return diff == 0;
}

std::string bearerToken(const std::string& header) {
    static const std::string kScheme = "Bearer ";
    if (header.size() <= kScheme.size()) {
        return "";
    }
    for (size_t i = 0; i < kScheme.size(); ++i) {
        char c = header[i];
        char k = kScheme[i];
        if (c != k && !(c >= 'a' && c <= 'z' && c - 'a' + 'A' == k) &&
            !(c >= 'A' && c <= 'Z' && c - 'A' + 'a' == k)) {
            return "";
        }
    }
    return header.substr(kScheme.size());
}

}  // namespace qztgw
