#include "address_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace qzt {
namespace internal {

bool isIpv4Text(const char* ip) {
    if (ip == nullptr) {
        return false;
    }
    const size_t length = strnlen(ip, kMaxIpTextLength + 1);
    in_addr parsed;
    // inet_aton() alone would also take a trailing blank and anything after
    // it; the character set keeps the text to the numbers and the dots.
    return length > 0 && length <= kMaxIpTextLength &&
           strspn(ip, "0123456789abcdefABCDEFxX.") == length && inet_aton(ip, &parsed) != 0;
}

}  // namespace internal
}  // namespace qzt
